# -*- coding: utf-8 -*-
"""The road of one CAE action, walked through the built modules against the peer servers.

    peer/with-peer /usr/bin/python2.7 -B demo/demo.py      (scripts/demo does it all)

A person at the plug-in signs in, checks the token, reads the profile, and creates a CAE action
from a project file; then the form's catalogs are shown. The plug-in is assembled from the
build's stage tree in a temporary directory, with this directory's stand-ins for the parts the
product does not ship: Vadro.idiomaComplemento (the language, here Spanish as it is) and wx
(the error dialog, written to standard error).

The demo's own narration is marked with "*", the calls with ">>>", and the lines that the
module prints for diagnosis come out as they are, behind "enlazor |". Secrets from the
settings file are never shown; the access token only by its first letters.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

DEMO = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(DEMO)
STAGE = os.environ.get('VADRO_STAGE') or os.path.join(ROOT, 'build', 'stage')
PY2SITE = os.environ.get('PY2SITE') or os.path.join(ROOT, 'build', 'py2site')
PROJECT = os.path.join(DEMO, 'proyecto_demo.xml')
ENLAZOR = 'Vadro.librerias.interfazTervo_v23440.caes.enlazor'

OUT = sys.stdout
ENCODING = getattr(OUT, 'encoding', None) or 'utf-8'


# ---- Narration ---------------------------------------------------------------------------

def say(text=u'', mark=u'*'):
    if isinstance(text, str):
        text = text.decode('utf-8')
    for line in text.split(u'\n'):
        OUT.write(((u'  %s %s' % (mark, line)) if line else u'').encode(ENCODING, 'backslashreplace') + '\n')
    OUT.flush()


def heading(number, title):
    say(u'')
    title = u'%s. %s' % (number, title) if number else title
    OUT.write('%s\n%s\n' % (title.encode(ENCODING, 'backslashreplace'), '=' * len(title)))


def calling(text):
    say(text, u'>>>')


def fail(text):
    say(u'STOP: ' + text, u'!!')
    sys.exit(1)


def short(token):
    """An access token as the narration shows it: its first letters and its length."""
    return u'%s... (%d characters)' % (token[:4], len(token))


class ModuleLines(object):
    """sys.stdout while the module runs: its lines pass through, marked as the module's."""
    softspace = 0
    prefix = '      enlazor | '

    def __init__(self, stream):
        self.stream = stream
        self.line_start = True

    def write(self, data):
        if isinstance(data, unicode):
            data = data.encode(ENCODING, 'backslashreplace')
        for piece in data.splitlines(True):
            if self.line_start:
                self.stream.write(self.prefix)
            self.stream.write(piece)
            self.line_start = piece.endswith('\n')

    def flush(self):
        self.stream.flush()


# ---- The plug-in --------------------------------------------------------------------------

def assemble_plugin(where):
    """The staged package, as installed in the plug-in, plus the demo's idiomaComplemento."""
    if not os.path.isdir(os.path.join(STAGE, 'Vadro')):
        fail(u'no built package in %s: run scripts/build first' % STAGE)
    for dirpath, _, filenames in os.walk(STAGE):
        target = os.path.join(where, os.path.relpath(dirpath, STAGE))
        if not os.path.isdir(target):
            os.makedirs(target)
        for name in filenames:
            if not name.endswith('.pyc'):
                os.symlink(os.path.join(dirpath, name), os.path.join(target, name))
    shutil.copy(os.path.join(DEMO, 'idiomaComplemento.py'), os.path.join(where, 'Vadro'))
    sys.path[:0] = [where, PY2SITE]   # this directory (wx) is already first


def project_form(path):
    """The form fields the plug-in's form would fill in from the project's general data."""
    general = ElementTree.parse(path).getroot().find('DatosGenerales')
    fields = [('nombre', 'NombreDelProyecto'), ('direccion', 'Direccion'), ('municipio', 'Municipio'),
              ('provincia', 'Provincia'), ('zonaClimatica', 'ZonaClimatica'), ('uso', 'Uso'),
              ('superficieUtil', 'SuperficieUtil'), ('anoConstruccion', 'AnoConstruccion')]
    return dict((field, general.findtext(tag)) for field, tag in fields)


def stored_action():
    """The newest action, as the management application reads it from its own database."""
    manage = os.path.join(os.environ['PEER_HOME'], 'manage.py')
    return json.loads(subprocess.check_output(['/usr/bin/python3', manage, 'actions', '--last']))


# ---- The road ------------------------------------------------------------------------------

def walk(enlazor, module_lines):
    env = os.environ
    user = env['PEER_DEMO_USER']

    def run(function, *args):
        OUT.flush()
        sys.stdout = module_lines
        try:
            return function(*args)
        finally:
            sys.stdout = OUT
            OUT.flush()

    heading(1, u'Signing in')
    say(u'%s signs in at the identity server with user name and password (OAuth2 password grant).'
        % env['PEER_DEMO_FIRST_NAME'].decode('utf-8'))
    calling(u"getToken(user=%r, password=<the user's password>)" % user)
    token = run(enlazor.getToken, user, env['PEER_DEMO_PASSWORD'])
    if not isinstance(token, unicode):
        fail(u'no access token: %r' % (token,))
    say(u'Access token: %s' % short(token))

    heading(2, u'Checking the token')
    say(u'The plug-in asks the identity server whether the token is still good (introspection).')
    calling(u'compruebaToken(token)')
    check = run(enlazor.compruebaToken, token)
    if check.get('active') is not True:
        fail(u'the token is not active: %r' % (check,))
    say(u'Active: yes; owner %s; scopes "%s"' % (check.get('username'), check.get('scope')))

    heading(3, u'Reading the profile')
    calling(u'getUserInfo(token)')
    profile = run(enlazor.getUserInfo, token)
    if 'username' not in profile:
        fail(u'no profile: %r' % (profile,))
    say(u'Signed in as %s %s <%s> (user name %s, id %s)' % (
        profile['first_name'], profile['last_name'], profile['email'], profile['username'], profile['id']))

    heading(4, u'Creating a CAE action')
    with open(PROJECT, 'rb') as f:
        content = f.read()
    digest = hashlib.sha256(content).hexdigest()
    dicc = project_form(PROJECT)
    say(u'Project file: demo/%s (%d bytes, sha256 %s...)' % (os.path.basename(PROJECT), len(content), digest[:16]))
    say(u'Form fields taken from it:')
    for name in sorted(dicc):
        say(u'    %-15s %s' % (name, dicc[name]))
    calling(u'postCreacionActuacionCae(dicc, token, %r)' % os.path.relpath(PROJECT, ROOT))
    answer = run(enlazor.postCreacionActuacionCae, dicc, token, PROJECT)
    if not isinstance(answer, dict) or 'id' not in answer:
        fail(u'the action was not created: %r' % (answer,))
    say(u'The management application answered: action #%s stored for user %s.' % (answer['id'], answer['user']))
    sent = answer['file'] or {}
    say(u'It received the file %s, %s bytes; its sha256 %s the project file\'s.' % (
        sent.get('name'), sent.get('size'), u'equals' if sent.get('sha256') == digest else u'DIFFERS FROM'))
    fields_ok = answer['fields'] == dicc
    say(u'Its form fields %s the ones sent.' % (u'equal' if fields_ok else u'DIFFER FROM'))
    stored = stored_action()
    say(u'What it keeps in its database (manage.py actions --last):')
    say(json.dumps(stored, indent=2, sort_keys=True, ensure_ascii=False, separators=(',', ': ')), u' ')
    if sent.get('sha256') != digest or not fields_ok or stored != answer:
        fail(u'what was stored is not what was sent')

    heading(5, u'When the project file is missing')
    say(u'The same upload, with a project file that is not there: the module writes the error,\n'
        u'shows it in its error dialog (on standard error here) and gives back None.')
    missing = os.path.join(os.path.dirname(PROJECT), 'no_existe.xml')
    calling(u'postCreacionActuacionCae(dicc, token, %r)' % os.path.relpath(missing, ROOT))
    result = run(enlazor.postCreacionActuacionCae, dicc, token, missing)
    if result is not None:
        fail(u'expected None, got %r' % (result,))
    after = stored_action()
    say(u'Result: None; newest stored action is still #%s: nothing was sent.' % after['id'])
    if after != stored:
        fail(u'something was stored')


def show_catalogs():
    import Vadro.idiomaComplemento as idioma
    import Vadro.listados as listados

    heading(6, u'Catalogs of Vadro.listados')
    say(u'Built once at import, each label through the plug-in\'s _ (%d calls). The keys are fixed\n'
        u'Spanish texts; the labels come in the plug-in\'s language (here Spanish, so mostly the\n'
        u'same text; a key is shown where it differs).' % len(idioma.calls))
    for name, first in [('listadoSiNo', None), ('listadoTipoEnergia', 9), ('listaTipoEquipoIluminacion', None)]:
        catalog = getattr(listados, name)
        say(u'%s (%d choices):' % (name, len(catalog)))
        for key, label in catalog[:first]:
            say(u'    %s%s' % (label or u'(blank)', u'' if key == label else u'   [key %s]' % (key if isinstance(key, unicode) else repr(key))))
        if first is not None and len(catalog) > first:
            say(u'    ...')
    say(u'dictTipologia (typology key -> label, %d entries), a few:' % len(listados.dictTipologia))
    for key in sorted(listados.dictTipologia)[:4]:
        say(u'    %-15s -> %s' % (key, listados.dictTipologia[key]))


def main():
    workdir = tempfile.mkdtemp(prefix='vadro-demo-')
    try:
        assemble_plugin(workdir)
        heading(None, u'Vadro: the road of one CAE action')
        enlazor = __import__(ENLAZOR, fromlist=['getToken'])
        say(u'Module: %s' % os.path.relpath(os.path.realpath(enlazor.__file__), ROOT))
        say(u'Identity server:            %s' % enlazor.server)
        say(u'CAE management application: %s' % enlazor.serverCaes)
        say(u'(client credentials, introspection token and consultation password come from the\n'
            u' settings file that ENLAZOR_CONFIG names; they are not shown)')
        walk(enlazor, ModuleLines(OUT))
        show_catalogs()
        say(u'')
        say(u'Done: one CAE action created and stored, as sent.')
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == '__main__':
    main()
