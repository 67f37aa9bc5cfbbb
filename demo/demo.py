# -*- coding: utf-8 -*-
"""The road of one CAE action, walked through the built modules against the peer servers.

    bash scripts/demo      (sets up, builds, and runs this under peer/with-peer)

A person at the plug-in signs in, checks the token, reads the profile, and creates a CAE action
from a project file; then the form's catalogs are shown in Spanish and in Catalan. The plug-in
is assembled in a temporary directory: links to the build's staged modules (build/stage), and
this directory's stand-ins for the parts the product does not ship: Vadro.idiomaComplemento
(the plug-in's language: Spanish, or Catalan from po/ca.po compiled into build/locale) and wx
(the error dialog, written to standard error).

The demo's own narration is marked with "*", the calls with ">>>", and the lines that the
module prints for diagnosis come out behind "enlazor |", with the values of the settings file's
credentials (the client id among them) masked. The access token is shown only by its first
letters.
"""
import os
import sys

HOW_TO_RUN = ('demo/demo.py runs under /usr/bin/python2.7 against the loopback servers that '
              'peer/with-peer starts; run it as:  bash scripts/demo')
if sys.version_info[:2] != (2, 7):
    sys.exit('demo: this is Python %d.%d. %s' % (sys.version_info[0], sys.version_info[1], HOW_TO_RUN))
PEER_SETTINGS = ['ENLAZOR_CONFIG', 'PEER_HOME', 'PEER_DEMO_USER', 'PEER_DEMO_PASSWORD', 'PEER_DEMO_FIRST_NAME',
                 'PEER_CLIENT_ID', 'PEER_CLIENT_SECRET', 'PEER_INTROSPECTION_TOKEN', 'PEER_CONSULTA_PASSWORD']
if not all(os.environ.get(name) for name in PEER_SETTINGS):
    sys.exit('demo: the loopback servers are not running. ' + HOW_TO_RUN)

import hashlib
import json
import shutil
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree

import wx  # the demo's own, from this directory

DEMO = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(DEMO)
STAGE = os.environ.get('VADRO_STAGE') or os.path.join(ROOT, 'build', 'stage')
PY2SITE = os.environ.get('PY2SITE') or os.path.join(ROOT, 'build', 'py2site')
LOCALE = os.path.join(ROOT, 'build', 'locale')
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
    """sys.stdout while the module runs: its lines pass through, marked as the module's, with
    the credentials masked (the introspection answer, which the module prints, names the client)."""
    softspace = 0
    prefix = '      enlazor | '

    def __init__(self, stream, masked):
        self.stream = stream
        self.line_start = True
        self.masked = masked  # [(value, what to show instead)]

    def write(self, data):
        if isinstance(data, unicode):
            data = data.encode(ENCODING, 'backslashreplace')
        for value, shown in self.masked:
            data = data.replace(value, shown)
        for piece in data.splitlines(True):
            if self.line_start:
                self.stream.write(self.prefix)
            self.stream.write(piece)
            self.line_start = piece.endswith('\n')

    def flush(self):
        self.stream.flush()


# ---- The plug-in --------------------------------------------------------------------------

def assemble_plugin(where):
    """The plug-in's tree: links to the staged package's files, plus the demo's idiomaComplemento."""
    if not os.path.isdir(os.path.join(STAGE, 'Vadro')):
        fail(u'no built package in %s: run it as  bash scripts/demo' % STAGE)
    if not os.path.isfile(os.path.join(LOCALE, 'ca', 'LC_MESSAGES', 'listados.mo')):
        fail(u'no Catalan translation in %s (msgfmt builds it): run it as  bash scripts/demo' % LOCALE)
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
        u'shows it in its error dialog (on standard error here) and gives back None. The demo\'s\n'
        u'wx keeps wxPython\'s rule that a dialog\'s message is str or unicode.')
    missing = os.path.join(os.path.dirname(PROJECT), 'no_existe.xml')
    calling(u'postCreacionActuacionCae(dicc, token, %r)' % os.path.relpath(missing, ROOT))
    del wx.refused[:], wx.shown[:]
    result = run(enlazor.postCreacionActuacionCae, dicc, token, missing)
    if result is not None:
        fail(u'expected None, got %r' % (result,))
    for args, error in wx.refused:
        say(u'wx refused a message of type %s: %s: %s' % (type(args[1]).__name__, type(error).__name__, error))
    if len(wx.shown) != 1:
        fail(u'expected one error dialog, %d were shown' % len(wx.shown))
    dialog = wx.shown[0]
    say(u'The dialog that wx was shown:\n'
        u'    caption  %s (%s)\n'
        u'    message  %s (%s)\n'
        u'    style    %#x (wx.OK | wx.ICON_ERROR: %s)'
        % (dialog.caption, type(dialog.caption).__name__, dialog.message, type(dialog.message).__name__,
           dialog.style, u'yes' if dialog.style == wx.OK | wx.ICON_ERROR else u'NO'))
    after = stored_action()
    say(u'Result: None; newest stored action is still #%s: nothing was sent.' % after['id'])
    if after != stored:
        fail(u'something was stored')


# Run in a fresh interpreter for each language: the module translates once, at its import.
CATALOGS_CHILD = r"""
import json, sys
import Vadro.idiomaComplemento as idioma
import Vadro.listados as listados
names = sys.argv[1:]
catalogs = dict((name, getattr(listados, name)) for name in names)
json.dump({'calls': len(idioma.calls), 'catalogs': catalogs}, sys.stdout)
"""
SHOWN = ['listadoSiNo', 'listadoTipoEnergia', 'listaTipoEquipoIluminacion', 'dictTipologia']


def catalogs_in(language, where):
    env = dict(os.environ, VADRO_IDIOMA=language, VADRO_LOCALE=LOCALE,
               PYTHONPATH=where)
    out = subprocess.check_output([sys.executable, '-B', '-c', CATALOGS_CHILD] + SHOWN, env=env, cwd=where)
    return json.loads(out)


def show_catalogs(where):
    heading(6, u'Catalogs of Vadro.listados, in Spanish and in Catalan')
    spanish, catalan = catalogs_in('es', where), catalogs_in('ca', where)
    say(u'Built once at import, each label through the plug-in\'s _ (%d calls), so each language is\n'
        u'a fresh import. The keys are fixed (Spanish texts, or the positions 0 and 1 in\n'
        u'listadoSiNo); the labels come in the plug-in\'s language. Catalan comes from po/ca.po\n'
        u'through Python\'s gettext; a text it does not translate stays Spanish.' % spanish['calls'])

    def table(rows):
        rows = [(u'key', u'espa\xf1ol', u'catal\xe0')] + [
            (key if isinstance(key, unicode) else repr(key), es or u'(blank)', ca or u'(blank)')
            for key, es, ca in rows]
        widths = [max(len(r[column]) for r in rows) + 3 for column in (0, 1)]
        for key, es, ca in rows:
            say(u'    %s%s%s' % (key.ljust(widths[0]), es.ljust(widths[1]), ca))

    for name, first in [('listadoSiNo', None), ('listadoTipoEnergia', 9), ('listaTipoEquipoIluminacion', 6)]:
        es, ca = spanish['catalogs'][name], catalan['catalogs'][name]
        say(u'%s (%d choices):' % (name, len(es)))
        table([(key, es_label, ca_label) for (key, es_label), (_key, ca_label) in zip(es, ca)[:first]])
        if first is not None and len(es) > first:
            say(u'    ...')
    es, ca = spanish['catalogs']['dictTipologia'], catalan['catalogs']['dictTipologia']
    say(u'dictTipologia (typology key -> label, %d entries), a few:' % len(es))
    table([(key, es[key], ca[key]) for key in sorted(es)[:4]])


def main():
    workdir = tempfile.mkdtemp(prefix='vadro-demo-')
    try:
        assemble_plugin(workdir)
        heading(None, u'Vadro: the road of one CAE action')
        enlazor = __import__(ENLAZOR, fromlist=['getToken'])
        say(u'Plug-in tree: %s (links to the files of build/stage, and the demo\'s own\n'
            u'Vadro/idiomaComplemento.py)' % workdir)
        say(u'Module: %s -> %s' % (os.path.relpath(enlazor.__file__, workdir),
                                  os.path.relpath(os.path.realpath(enlazor.__file__), ROOT)))
        say(u'Identity server:            %s' % enlazor.server)
        say(u'CAE management application: %s' % enlazor.serverCaes)
        say(u'(client id and secret, introspection token and consultation password come from the\n'
            u' settings file that ENLAZOR_CONFIG names; they are not shown, and masked where the\n'
            u' module prints them)')
        masked = [(enlazor.clientId, '<client id>'), (enlazor.clientSecret, '<client secret>'),
                  (enlazor.tokenIntrospeccion, '<introspection token>'),
                  (enlazor.passwordConsulta, '<consultation password>')]
        walk(enlazor, ModuleLines(OUT, masked))
        show_catalogs(workdir)
        say(u'')
        say(u'Done: one CAE action created and stored, as sent.')
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == '__main__':
    main()
