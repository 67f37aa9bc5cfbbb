# -*- coding: utf-8 -*-
"""enlazor from end to end: the built module, the real `requests`, the loopback peer servers.

    peer/with-peer /usr/bin/python2.7 -B tests/e2e/test_enlazor_e2e.py
    peer/with-peer wine .../python.exe -B tests/e2e/test_enlazor_e2e.py   (VADRO_STAGE: the x64 build's)

The module is imported once, in this interpreter, from a temporary package tree with the
recording wx stand-in; its settings are the runner's (ENLAZOR_CONFIG), and the run's CA is
the only one trusted. A test that needs a server elsewhere rebinds `server` / `serverCaes`
for the length of a `with` block. What the module prints is captured by swapping sys.stdout;
the one check that needs a real pipe runs in a child interpreter.
"""
import ast
import collections
import contextlib
import errno
import hashlib
import importlib
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
from enlazor_facts import CONNECTION_FAILURE  # noqa: E402
from tree import ENLAZOR, WINDOWS, Tree  # noqa: E402

ENV = os.environ
URL = ENV['PEER_URL']
CAES_URL = ENV['PEER_CAES_URL']
UNTRUSTED_URL = ENV['PEER_UNTRUSTED_URL']
# What the management application stored, as it exports it after each change (a Windows
# process cannot wait for a program of the peer's machine).
ACTIONS = os.path.join(ENV['PEER_DATA'], 'actions.json')

TOKEN_SHAPE = r'^[A-Za-z0-9]{30}$'
UNKNOWN_TOKEN = 'a' * 30
CHILD_REPORT = 'child report: '

enlazor = None   # the module under test, imported by setUpModule
wx = None        # the wx stand-in that the module bound
tree = None
workdir = None


def text(name):
    """An exported value as unicode. The runner exports UTF-8; Windows' Python 2 reads the
    environment in the ANSI code page."""
    return ENV[name].decode('mbcs' if WINDOWS else 'utf-8')


def utf8(name):
    """An exported value as UTF-8 bytes, on either platform."""
    return text(name).encode('utf-8')


def setUpModule():
    global enlazor, wx, tree, workdir
    os.environ['REQUESTS_CA_BUNDLE'] = ENV['PEER_CA']
    tree = Tree(wx=True)
    tree.activate()
    enlazor = importlib.import_module(ENLAZOR)
    wx = enlazor.wx
    workdir = tempfile.mkdtemp(prefix='enlazor-e2e-')


def tearDownModule():
    tree.close()
    shutil.rmtree(workdir, ignore_errors=True)


# ---- Calling the module and watching what it does -------------------------------------------

class Capture(object):
    """A stand-in for sys.stdout that keeps what is written."""
    softspace = 0

    def __init__(self):
        self.parts = []

    def write(self, data):
        self.parts.append(data.encode('utf-8') if isinstance(data, unicode) else data)

    def lines(self):
        written = ''.join(self.parts)
        assert written == '' or written.endswith('\n'), repr(written)
        return written.split('\n')[:-1]


Outcome = collections.namedtuple('Outcome', 'result error lines events')


def call(function, *args, **kwargs):
    """Calls a function of the module; returns its result or the exception it raised, the
    lines it printed and what happened to wx dialogs meanwhile."""
    wx.reset()
    capture, saved = Capture(), sys.stdout
    sys.stdout = capture
    result = error = None
    try:
        result = function(*args, **kwargs)
    except Exception as exc:
        error = exc
    finally:
        sys.stdout = saved
    return Outcome(result, error, capture.lines(), list(wx.events))


@contextlib.contextmanager
def rebound(**values):
    """Rebinds module attributes (settings) for the length of the block."""
    saved = dict((name, getattr(enlazor, name)) for name in values)
    for name, value in values.items():
        setattr(enlazor, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(enlazor, name, value)


@contextlib.contextmanager
def closed_port():
    """The base URL of a loopback port that refuses connections: bound, never listening."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(('127.0.0.1', 0))
    try:
        yield 'https://127.0.0.1:%d/' % holder.getsockname()[1]
    finally:
        holder.close()


def quietly(function, *args):
    """The result of a call made only to set a test up or to look at its effects."""
    outcome = call(function, *args)
    if outcome.error is not None:
        raise outcome.error
    return outcome.result


def login(user=None, password=None):
    token = quietly(enlazor.getToken, user or ENV['PEER_DEMO_USER'], password or ENV['PEER_DEMO_PASSWORD'])
    assert isinstance(token, unicode), token
    return token


def stored_actions(last=False):
    """What the management application has stored, read on its side."""
    with open(ACTIONS, 'rb') as f:
        actions = json.load(f)
    return (actions[-1] if actions else None) if last else actions


def child(code, args=(), **env):
    """Runs `code` in a fresh interpreter on the test tree, its standard output a pipe.
    The code reports by calling report(value); returns (what the module printed, the value)."""
    prologue = ('import sys\n'
                'def report(value):\n'
                '    sys.stderr.write("\\n" + %r + repr(value) + "\\n")\n' % CHILD_REPORT)
    rc, out, err = tree.run(prologue + code, args=args, **env)
    assert rc == 0, err
    reports = [line[len(CHILD_REPORT):] for line in err.split('\n') if line.startswith(CHILD_REPORT)]
    assert len(reports) == 1, err
    return out, ast.literal_eval(reports[0])


def project_file(name, content, as_given=str):
    """Writes a project file; returns its path as the module will be given it. A byte path
    names a file in the file system's encoding (the ANSI code page on Windows), so the file is
    made through the path as given."""
    path = as_given(os.path.join(workdir, name))
    with open(path, 'wb') as f:
        f.write(content)
    return path


class E2ETestCase(unittest.TestCase):
    maxDiff = None

    def assertShownError(self, outcome, kind, label):
        """conexion's failure report: None back, the error written once and shown once in a
        modal error dialog that is then destroyed; nothing raised. The stand-in keeps wx's
        rule that a dialog's message is text: the exception offered is refused, and the dialog
        is made with its text."""
        self.assertIsNone(outcome.error, label)
        self.assertIsNone(outcome.result, label)
        self.assertEqual([e[0] for e in outcome.events], ['refused', 'MessageDialog', 'ShowModal', 'Destroy'], label)
        (_, offered, _, _), (_, args, kwargs), (_, shown), (_, destroyed) = outcome.events
        self.assertEqual(len(args), 4, label)
        parent, message, caption, style = args
        self.assertEqual((parent, caption, type(caption), style, kwargs),
                         (None, u'Error', unicode, wx.OK | wx.ICON_ERROR, {}), label)
        self.assertIs(shown, destroyed, label)
        err = offered[1]
        self.assertEqual((offered[0],) + offered[2:], (parent, caption, style), label)
        self.assertIsInstance(err, kind, label)
        self.assertEqual(outcome.lines[-1:], [str(err)], label)
        self.assertEqual((message, type(message)), (str(err).decode('ascii'), unicode), label)
        return err


# ---- Identity server ---------------------------------------------------------------------

class GetTokenTest(E2ETestCase):
    TOKEN_URL = URL + 'o/token/'

    def test_accounts_sign_in(self):
        special = text('PEER_SPECIAL_PASSWORD')
        self.assertTrue(set(u'&+=%ñ ') <= set(special))
        cases = [  # label, user, password, owner of the token
            ('demo user', ENV['PEER_DEMO_USER'], ENV['PEER_DEMO_PASSWORD'], u'demo'),
            ('consultation account', 'usuarioConsulta', ENV['PEER_CONSULTA_PASSWORD'], u'usuarioConsulta'),
            ('unicode user name with a non-ASCII letter', text('PEER_ACCENT_USER'),
             ENV['PEER_ACCENT_PASSWORD'], u'toño'),
            ('password with & + = % ñ and blanks, as UTF-8 bytes', ENV['PEER_SPECIAL_USER'],
             utf8('PEER_SPECIAL_PASSWORD'), u'especial'),
            ('password with & + = % ñ and blanks, as unicode', ENV['PEER_SPECIAL_USER'], special, u'especial'),
        ]
        for label, user, password, owner in cases:
            outcome = call(enlazor.getToken, user, password)
            self.assertIsNone(outcome.error, label)
            self.assertIsInstance(outcome.result, unicode, label)
            self.assertRegexpMatches(outcome.result, TOKEN_SHAPE, label)
            self.assertEqual((outcome.lines, outcome.events), ([self.TOKEN_URL], []), label)
            self.assertEqual(quietly(enlazor.getUserInfo, outcome.result)['username'], owner, label)

    def test_refused_sign_in_returns_the_servers_error(self):
        cases = [  # label, arguments, error
            ('wrong password', (ENV['PEER_DEMO_USER'], 'x' + ENV['PEER_DEMO_PASSWORD']), u'invalid_grant'),
            ('password cut at its "&"', (ENV['PEER_SPECIAL_USER'], text('PEER_SPECIAL_PASSWORD').split(u'&')[0]),
             u'invalid_grant'),
            ('unknown user', (u'nadie', 'x'), u'invalid_grant'),
            ('no arguments: empty user name and password', (), u'invalid_request'),
        ]
        for label, args, error in cases:
            outcome = call(enlazor.getToken, *args)
            self.assertIsNone(outcome.error, label)
            answer = outcome.result
            self.assertIsInstance(answer, dict, label)
            self.assertEqual(answer['error'], error, label)
            self.assertNotIn('access_token', answer, label)
            description = answer['error_description']
            self.assertTrue(description, label)
            self.assertEqual(outcome.lines, [self.TOKEN_URL, str(answer), 'Error: ' + str(description),
                                             str(answer)], label)
            self.assertEqual(outcome.events, [], label)

    def test_wrong_client_secret(self):
        # The toolkit refuses the client with 401 invalid_client and no description, so
        # reading the description fails once the answer has been printed.
        with rebound(clientSecret='x' * 128):
            outcome = call(enlazor.getToken, ENV['PEER_DEMO_USER'], ENV['PEER_DEMO_PASSWORD'])
        self.assertIsInstance(outcome.error, KeyError)
        self.assertEqual(outcome.error.args, ('error_description',))
        self.assertEqual(outcome.lines, [self.TOKEN_URL, str({u'error': u'invalid_client'})])
        # Rebinding back is all it takes to sign in again.
        self.assertRegexpMatches(login(), TOKEN_SHAPE)


class CompruebaTokenTest(E2ETestCase):
    INTROSPECT_URL = URL + 'o/introspect/'

    def test_answers_whether_a_token_is_active(self):
        cases = [  # label, arguments, active
            ('fresh login', (login(),), True),
            ('seeded token', (ENV['PEER_PLAIN_TOKEN'],), True),
            ('unknown token', (UNKNOWN_TOKEN,), False),
            ('expired token', (ENV['PEER_EXPIRED_TOKEN'],), False),
            ('no argument: empty token', (), False),
        ]
        for label, args, active in cases:
            outcome = call(enlazor.compruebaToken, *args)
            self.assertIsNone(outcome.error, label)
            answer = outcome.result
            self.assertIs(answer['active'], active, label)
            if active:
                self.assertEqual((answer['username'], answer['client_id']),
                                 (u'demo', text('PEER_CLIENT_ID')), label)
            else:
                self.assertEqual(answer, {u'active': False}, label)
            self.assertEqual(len(outcome.lines), 3, label)
            url, body, decoded = outcome.lines
            self.assertEqual((url, json.loads(body), decoded), (self.INTROSPECT_URL, answer, str(answer)), label)
            self.assertEqual(outcome.events, [], label)

    def test_caller_without_introspection_scope(self):
        # The toolkit answers 403 with an empty body, which is no JSON.
        with rebound(tokenIntrospeccion=ENV['PEER_PLAIN_TOKEN']):
            outcome = call(enlazor.compruebaToken, ENV['PEER_PLAIN_TOKEN'])
        self.assertIsInstance(outcome.error, ValueError)
        self.assertEqual(outcome.lines, [self.INTROSPECT_URL, ''])


class GetUserInfoTest(E2ETestCase):
    PROFILE_URL = URL + 'profile'

    def test_profiles_with_accents_printed_to_a_pipe(self):
        # A child interpreter whose standard output is a pipe (no encoding declared).
        expected = [
            {u'username': u'demo', u'first_name': u'José', u'last_name': u'Muñoz',
             u'email': text('PEER_DEMO_EMAIL')},
            {u'username': u'toño'},
        ]
        tokens = [login(), login(text('PEER_ACCENT_USER'), ENV['PEER_ACCENT_PASSWORD'])]
        code = ('from %s import getUserInfo\n'
                'report([getUserInfo(token) for token in sys.argv[1:]])\n' % ENLAZOR)
        out, results = child(code, args=tokens, PYTHONIOENCODING='')
        self.assertEqual(len(results), len(expected))
        printed = out.split('\n')
        self.assertEqual(printed.pop(), '')
        for profile, want in zip(results, expected):
            for key, value in want.items():
                self.assertEqual(profile[key], value)
                self.assertIsInstance(profile[key], unicode)
            url, body, decoded = printed[:3]
            del printed[:3]
            self.assertEqual((url, json.loads(body), decoded), (self.PROFILE_URL, profile, str(profile)))
        self.assertEqual(printed, [])

    def test_refused_tokens_come_back_as_answers(self):
        cases = [  # label, arguments, error
            ('expired token', (ENV['PEER_EXPIRED_TOKEN'],), u'invalid_token'),
            ('unknown token', (UNKNOWN_TOKEN,), u'invalid_token'),
            ('no argument: empty token', (), u'invalid_token'),
            ('token without the read scope', (ENV['PEER_INTROSPECTION_TOKEN'],), u'insufficient_scope'),
        ]
        for label, args, error in cases:
            outcome = call(enlazor.getUserInfo, *args)
            self.assertIsNone(outcome.error, label)
            self.assertEqual(outcome.result['error'], error, label)
            self.assertEqual(outcome.lines[0::2], [self.PROFILE_URL, str(outcome.result)], label)
            self.assertEqual(outcome.events, [], label)


# ---- CAE management application ------------------------------------------------------------

class CaeActionTest(E2ETestCase):

    @classmethod
    def setUpClass(cls):
        cls.token = login()

    def create(self, *args, **kwargs):
        outcome = call(enlazor.postCreacionActuacionCae, *args, **kwargs)
        self.assertIsNone(outcome.error)
        return outcome

    def test_action_with_form_and_project_file(self):
        # Bytes that a careless multipart encoder would mangle: line ends, NULs, a boundary-like line.
        content = os.urandom(70000) + '\r\n--\x00\r\n\r\n' + os.urandom(100)
        form = {'nombre': 'Proyecto 1', 'municipio': u'A Coruña', 'provincia': 'A Coru\xc3\xb1a',
                'usos': ['vivienda', 'oficina']}
        fields = {u'nombre': u'Proyecto 1', u'municipio': u'A Coruña', u'provincia': u'A Coruña',
                  u'usos': [u'vivienda', u'oficina']}
        cases = [  # label, file name, path as given
            ('plain name', 'edificio.xml', str),
            ('name with a non-ASCII letter, path as UTF-8 bytes', 'proyecto año.xml', str),
            ('name with a non-ASCII letter, path as unicode', 'proyecto niño.xml', lambda p: p.decode('utf-8')),
        ]
        for label, name, as_given in cases:
            path = project_file(name, content, as_given)
            outcome = self.create(form, self.token, path)
            self.assertEqual((outcome.lines, outcome.events), ([], []), label)
            answer = outcome.result
            self.assertEqual(answer['file'], {u'name': name.decode('utf-8'), u'size': len(content),
                                              u'sha256': hashlib.sha256(content).hexdigest()}, label)
            self.assertEqual((answer['user'], answer['content_type'], answer['fields'], answer['file_parts']),
                             (u'demo', u'multipart/form-data', fields, [u'upload_file']), label)
            self.assertEqual(stored_actions(last=True), answer, label)

    def test_action_without_file(self):
        cases = [  # label, arguments, stored fields, stored content type
            ('file None', {'dicc': {'nombre': 'Sin archivo'}, 'file': None}, {u'nombre': u'Sin archivo'},
             u'application/x-www-form-urlencoded'),
            ('file the empty string', {'dicc': {'plantas': '3'}, 'file': ''}, {u'plantas': u'3'},
             u'application/x-www-form-urlencoded'),
            ('form and file omitted: no body at all', {}, {}, u''),
        ]
        ids = set()
        for label, kwargs, fields, content_type in cases:
            outcome = self.create(token=self.token, **kwargs)
            self.assertEqual((outcome.lines, outcome.events), ([], []), label)
            answer = outcome.result
            self.assertEqual((answer['user'], answer['fields'], answer['content_type'], answer['file'],
                              answer['file_parts']), (u'demo', fields, content_type, None, []), label)
            ids.add(answer['id'])
        self.assertEqual(len(ids), len(cases))

    def test_without_token_the_consultation_account_signs_in(self):
        path = project_file('consulta.xml', '<proyecto/>')
        for label, args, kwargs in [('token None', ({'nombre': 'Consulta'}, None, path), {}),
                                    ('token omitted', (), {'dicc': {'nombre': 'Consulta'}, 'file': path})]:
            outcome = self.create(*args, **kwargs)
            self.assertEqual((outcome.lines, outcome.events), ([URL + 'o/token/'], []), label)
            answer = outcome.result
            self.assertEqual((answer['user'], answer['fields'], answer['file']['size']),
                             (u'usuarioConsulta', {u'nombre': u'Consulta'}, len('<proyecto/>')), label)
        self.assertEqual(stored_actions(last=True), answer)

    def test_refused_uploads_store_nothing(self):
        before = stored_actions()
        path = project_file('rechazado.xml', '<proyecto/>')

        # A token the application does not know: its 401 answer is the result, no dialog.
        for label, token in [('unknown token', UNKNOWN_TOKEN), ('expired token', ENV['PEER_EXPIRED_TOKEN'])]:
            outcome = self.create({'nombre': 'x'}, token, path)
            self.assertEqual((outcome.lines, outcome.events), ([], []), label)
            self.assertEqual(outcome.result['error'], u'invalid_token', label)

        # A project file that is not there: the IOError is written and shown; nothing is sent.
        missing = os.path.join(workdir, 'no-existe.xml')
        outcome = self.create({'nombre': 'x'}, self.token, missing)
        err = self.assertShownError(outcome, IOError, 'missing file')
        self.assertEqual((err.errno, err.filename), (errno.ENOENT, missing))
        self.assertEqual(outcome.lines, [str(err)])

        self.assertEqual(stored_actions(), before)


# ---- Servers that cannot be reached ---------------------------------------------------------

class ConnectionFailureTest(E2ETestCase):

    def check_servers(self, base, kind):
        token = login()
        path = project_file('sin-conexion.xml', '<proyecto/>')
        with rebound(server=base, serverCaes=base + 'gestion/'):
            identity = [
                ('getToken', enlazor.getToken, (ENV['PEER_DEMO_USER'], ENV['PEER_DEMO_PASSWORD']), 'o/token/'),
                ('compruebaToken', enlazor.compruebaToken, (token,), 'o/introspect/'),
                ('getUserInfo', enlazor.getUserInfo, (token,), 'profile'),
            ]
            for label, function, args, path_of in identity:
                outcome = call(function, *args)
                self.assertIsNone(outcome.error, label)
                self.assertEqual(outcome.result, CONNECTION_FAILURE, label)
                self.assertEqual(type(outcome.result['error_description']), str, label)
                self.assertEqual((outcome.lines, outcome.events), ([base + path_of], []), label)

            uploads = [  # label, arguments, lines before the error
                ('upload with a token', ({'nombre': 'x'}, token, path), []),
                ('upload without a file', ({'nombre': 'x'}, token), []),
                # The consultation login meets the same failure; the upload is still tried.
                ('upload without a token', ({'nombre': 'x'}, None, path), [base + 'o/token/']),
            ]
            for label, args, before in uploads:
                outcome = call(enlazor.postCreacionActuacionCae, *args)
                err = self.assertShownError(outcome, kind, label)
                self.assertEqual(outcome.lines, before + [str(err)], label)
                self.assertIn('creacionActuacionCaeDesdeTervo', str(err), label)

            outcome = call(enlazor.conexion, {'nombre': 'x'}, base + 'gestion/creacionActuacionCaeDesdeTervo/',
                           {'Authorization': 'Bearer ' + token}, path)
            self.assertShownError(outcome, kind, 'conexion called directly')

    def test_closed_port(self):
        with closed_port() as base:
            self.check_servers(base, enlazor.ConnectionError)

    def test_untrusted_certificate(self):
        # The failed handshake is a ConnectionError too; it is written as the exception itself.
        self.check_servers(UNTRUSTED_URL, enlazor.SSLError)


# ---- Settings with a time limit ------------------------------------------------------------

class TimeLimitTest(E2ETestCase):

    def test_exchanges_work_with_a_time_limit_set(self):
        with open(ENV['ENLAZOR_CONFIG']) as f:
            settings = f.read()
        config = os.path.join(workdir, 'enlazor-timeout.ini')
        with open(config, 'w') as f:
            # A limit that no answer of the peer meets, however busy the machine.
            f.write(settings.rstrip('\n') + '\ntimeout = 60\n')
        os.chmod(config, 0o600)
        code = ('import os\n'
                'import %s as e\n'
                'token = e.getToken(os.environ["PEER_DEMO_USER"], os.environ["PEER_DEMO_PASSWORD"])\n'
                'report([token, e.compruebaToken(token)["active"], e.getUserInfo(token)["username"],\n'
                '        e.postCreacionActuacionCae({"nombre": "con plazo"})["user"]])\n' % ENLAZOR)
        token, active, owner, creator = child(code, ENLAZOR_CONFIG=config)[1]
        self.assertRegexpMatches(token, TOKEN_SHAPE)
        self.assertEqual((active, owner, creator), (True, u'demo', u'usuarioConsulta'))


if __name__ == '__main__':
    unittest.main()
