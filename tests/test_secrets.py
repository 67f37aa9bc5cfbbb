# -*- coding: utf-8 -*-
"""The plug-in's secrets (clientSecret, tokenIntrospeccion, passwordConsulta) travel to the
servers only: nothing that enlazor writes to standard output or standard error, no
exception it raises or lets through, no dialog it shows and no import error quotes one;
and the built libraries carry none, neither the values the tests use nor the placeholders
of the example settings file.

The calls run in a child interpreter with its real standard streams; whatever escapes is
printed there with its traceback, as a host program would log it, and the dialogs the
wx stand-in recorded are printed as the user would read them.
"""
import ConfigParser
import glob
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'support'))

import enlazor_env  # noqa: E402
from scripted_server import ScriptedServer, closed_port_url  # noqa: E402
from tree import ENLAZOR, STAGE, SUFFIX, Tree  # noqa: E402

SECRET_KEYS = ('clientSecret', 'tokenIntrospeccion', 'passwordConsulta')


def example_secrets():
    """The values that the example settings file holds for the secret keys."""
    parser = ConfigParser.RawConfigParser()
    parser.optionxform = str
    parser.read(os.path.join(HERE, '..', 'enlazor', 'enlazor.ini.example'))
    return dict((k, parser.get('enlazor', k)) for k in SECRET_KEYS if parser.has_option('enlazor', k))


def form_encoded(value):
    """A value as the token request's body carries it: letters and digits as they are,
    every other byte as %XX."""
    return ''.join(c if c.isalnum() and ord(c) < 128 else '%%%02X' % ord(c) for c in value)


class SecretsCase(unittest.TestCase):
    def assertNoSecret(self, text, where):
        for key, secret in sorted(enlazor_env.SECRETS.items()):
            for shown in set([secret, form_encoded(secret)]):
                self.assertNotIn(shown, text, '%s shows the setting %s' % (where, key))


# Runs one call after another; each one's value goes to stdout, an escaping exception to
# stderr with its traceback, and every dialog shown to stderr.
CALLS = r'''
import sys, traceback
import wx
from Vadro.librerias.interfazTervo_v23440.caes import enlazor
servers = %(servers)r
project = %(project)r
calls = [
    ('getToken', ('ana', 'pw'), {'server': servers['ok']}),
    ('getToken', ('ana', 'wrong'), {'server': servers['denied']}),
    ('getToken', (), {'server': servers['html']}),
    ('getToken', (), {'server': servers['unreachable']}),
    ('getToken', (), {'server': 'no-scheme/'}),
    ('getToken', (u'Mu\xf1oz', 'a&b=c'), {'server': servers['ok']}),
    ('compruebaToken', ('t',), {'server': servers['ok']}),
    ('compruebaToken', ('t',), {'server': servers['denied']}),
    ('compruebaToken', (), {'server': servers['unreachable']}),
    ('compruebaToken', (), {'server': servers['html']}),
    ('getUserInfo', ('t',), {'server': servers['ok']}),
    ('getUserInfo', (), {'server': servers['unreachable']}),
    ('conexion', ({'a': 'b'}, servers['ok']), {}),
    ('conexion', ({'a': 'b'}, servers['ok'], {}, project), {}),
    ('conexion', ({}, servers['html']), {}),
    ('conexion', ({}, servers['unreachable']), {}),
    ('conexion', ({}, servers['ok'], {}, '/nonexistent/proyecto.ctz'), {}),
    ('conexion', (), {}),
    ('postCreacionActuacionCae', ({'a': 1},), {'server': servers['ok'], 'serverCaes': servers['ok']}),
    ('postCreacionActuacionCae', ({'a': 1}, None, project), {'server': servers['denied'], 'serverCaes': servers['ok']}),
    ('postCreacionActuacionCae', (), {'server': servers['unreachable'], 'serverCaes': servers['unreachable']}),
    ('postCreacionActuacionCae', (), {'server': servers['html'], 'serverCaes': servers['ok']}),
    ('postCreacionActuacionCae', ({}, 'tok'), {'serverCaes': 'no-scheme/'}),
    ('getToken', (1, 2, 3), {}),
    ('compruebaToken', (), {'tokenIntrospeccion': u'\xf1'}),
]
for name, args, settings in calls:
    for key, value in settings.items():
        setattr(enlazor, key, value)
    wx.reset()
    try:
        print repr(getattr(enlazor, name)(*args))
    except Exception:
        traceback.print_exc()
    for dialog in wx.dialogs():
        sys.stderr.write('dialog: %%s / %%r\n' %% (dialog[1], dialog[1]))
    sys.stdout.flush()
'''

SERVERS = {
    'ok': (200, {'access_token': 'tok', 'active': True, 'username': 'ana', 'id': 3}),
    'denied': (401, {'error': 'invalid_client', 'error_description': 'Client authentication failed'}),
    'html': (500, '<html>Server Error</html>', [('Content-Type', 'text/html')]),
}


class WrittenTest(SecretsCase):
    def test_no_secret_in_what_the_functions_write_raise_or_show(self):
        servers = dict((name, ScriptedServer(default=answer).start()) for name, answer in SERVERS.items())
        try:
            urls = dict((name, s.url) for name, s in servers.items())
            urls['unreachable'] = closed_port_url()
            with Tree() as tree:
                config = enlazor_env.write_config(tree)
                project = tree.write('proyecto.ctz', '<proyecto/>')
                rc, out, err = tree.run(CALLS % {'servers': urls, 'project': project}, ENLAZOR_CONFIG=config)
        finally:
            for s in servers.values():
                s.stop()
        self.assertEqual(rc, 0, err[-3000:])
        # The paths were walked: values, escaping exceptions and dialogs all showed.
        self.assertIn("u'tok'", out)
        self.assertIn('Traceback', err)
        self.assertIn('dialog: ', err)
        # And the secrets went where they belong.
        sent = [r.body + ' ' + ' '.join(v for _, v in r.headers) for s in servers.values() for r in s.requests]
        for key in SECRET_KEYS:
            secret = enlazor_env.SETTINGS[key]
            self.assertTrue([b for b in sent if secret in b or form_encoded(secret) in b], key)
        self.assertNoSecret(out, 'standard output')
        self.assertNoSecret(err, 'standard error')


END_OF_CASE = '--- end of the case'


class ImportErrorTest(SecretsCase):
    """Settings files that are broken where a secret stands."""

    secret = enlazor_env.SECRETS['clientSecret']
    token = enlazor_env.SECRETS['tokenIntrospeccion']
    password = enlazor_env.SECRETS['passwordConsulta']
    CASES = [
        ('a secret before any section', 'clientSecret = %s\n' % secret + enlazor_env.settings_text()),
        ('a secret on a line without an equals sign', enlazor_env.settings_text() + '%s\n' % token),
        ('a secret as a continuation line',
         '[enlazor]\n  %s\n' % password + enlazor_env.settings_text().split('\n', 1)[1]),
        ('a secret as the time limit', enlazor_env.settings_text(timeout=password)),
        ('a secret as a section name', '[%s]\n' % secret + enlazor_env.settings_text().split('\n', 1)[1]),
        ('a secret as a key', enlazor_env.settings_text(drop=('server',)) + '%s = x\n' % token),
        ('a password as a key', enlazor_env.settings_text() + '%s: x\n' % password),
        ('secrets beside a missing key', enlazor_env.settings_text(drop=('serverCaes',))),
    ]

    def test_no_secret_in_import_errors(self):
        # All in one interpreter, one import after another: a failed import leaves nothing
        # behind, and the cases share the seconds an interpreter takes to start under wine.
        code = ('import os, sys, traceback\nfor path in sys.argv[1:]:\n'
                '    os.environ["ENLAZOR_CONFIG"] = path\n'
                '    try:\n        import %s\n    except ImportError:\n        traceback.print_exc()\n'
                '    else:\n        print "imported"\n'
                '    print %r\n    print >>sys.stderr, %r\n' % (ENLAZOR, END_OF_CASE, END_OF_CASE))
        with Tree() as tree:
            paths = [tree.write('settings/case-%d.ini' % n, text) for n, (_, text) in enumerate(self.CASES)]
            rc, out, err = tree.run(code, args=paths)
        self.assertEqual(rc, 0, err)
        outs, errs = out.split(END_OF_CASE + '\n'), err.split(END_OF_CASE + '\n')
        self.assertEqual((len(outs), len(errs)), (len(self.CASES) + 1,) * 2, out + err)
        for (what, _), out, err in zip(self.CASES, outs, errs):
            self.assertIn('ImportError', err, what)
            self.assertNoSecret(out + err, what)


class LibrariesTest(SecretsCase):
    def libraries(self):
        found = [p for p in glob.glob(os.path.join(STAGE, 'Vadro', '*' + SUFFIX)) +
                 glob.glob(os.path.join(STAGE, 'Vadro', 'librerias', '*', '*', '*' + SUFFIX))]
        self.assertEqual(len(found), 2, found)
        return found

    def test_no_secret_value_in_the_built_libraries(self):
        values = dict(('test ' + k, v) for k, v in enlazor_env.SECRETS.items())
        values.update(('example ' + k, v) for k, v in example_secrets().items())
        self.assertEqual(len(values), 6, values)
        for path in self.libraries():
            data = open(path, 'rb').read()
            for what, value in sorted(values.items()):
                self.assertNotIn(value, data, '%s: %s' % (os.path.basename(path), what))

    def test_no_text_shaped_like_a_client_secret_in_the_built_libraries(self):
        # A client secret is 128 letters and digits; the longest such run of a symbol name
        # here is some 50.
        for path in self.libraries():
            runs = re.findall(r'[A-Za-z0-9]{64,}', open(path, 'rb').read())
            self.assertEqual(runs, [], os.path.basename(path))


if __name__ == '__main__':
    unittest.main()
