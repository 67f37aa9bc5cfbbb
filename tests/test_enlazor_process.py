"""enlazor in fresh interpreters: what the import needs and does (settings file,
libraries, failures and retries), the time limit setting, and printing to the real
standard output of a process."""
import ast
import collections
import ConfigParser
import json
import os
import re
import socket
import subprocess
import sys
import threading
import unittest
from cStringIO import StringIO

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'support'))

import enlazor_env  # noqa: E402
from enlazor_env import KEYS, SECRETS, SETTINGS, utf16  # noqa: E402
from enlazor_facts import CONNECTION_FAILURE, DOTTED, FUNCTIONS  # noqa: E402
import scripted_server  # noqa: E402
from scripted_server import TIME_SCALE, NotTLS, ScriptedServer  # noqa: E402
from tree import PYTHON, WINDOWS, Tree, child_text  # noqa: E402
import trust_fixtures  # noqa: E402
from trust_fixtures import OFFICE_CA, OFFICE_IN_ROOT, STRAY_CA, stand_in_stores  # noqa: E402

EXAMPLE = os.path.join(HERE, '..', 'enlazor', 'enlazor.ini.example')

# Imports the module after `setup` and prints, as a Python literal, what came of it.
PROBE = '''
import sys
%(setup)s
try:
    import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
except BaseException as e:
    tb = sys.exc_info()[2]
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    import Vadro.librerias.interfazTervo_v23440.caes as caes
    print repr((type(e).__name__, str(e), names, '%(dotted)s' in sys.modules, hasattr(caes, 'enlazor')))
else:
    print repr(('ok', m.__name__))
'''

# Stands for requests in the module's namespace: records the keywords of every call.
RECORDING_REQUESTS = '''
class Answer(object):
    def __init__(self, text):
        self.text = text

class Recorder(object):
    def __init__(self, *texts):
        self.texts = list(texts)
        self.calls = []
    def _call(self, method, args, kwargs):
        self.calls.append((method, sorted(kwargs), kwargs.get('timeout')))
        text = self.texts.pop(0) if len(self.texts) > 1 else self.texts[0]
        if isinstance(text, BaseException):
            raise text
        return Answer(text)
    def post(self, *args, **kwargs):
        return self._call('post', args, kwargs)
    def get(self, *args, **kwargs):
        return self._call('get', args, kwargs)
'''


def run_python(args, env, cwd):
    proc = subprocess.Popen([PYTHON] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
    out, err = proc.communicate()
    return proc.returncode, child_text(out), child_text(err)


class ProcessCase(unittest.TestCase):
    longMessage = True

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.config = enlazor_env.write_config(cls.tree)

    @classmethod
    def tearDownClass(cls):
        cls.tree.close()

    def run_code(self, code, tree=None, args=(), **env):
        """Runs code in a fresh interpreter on a tree; nothing it shows may hold a secret."""
        env.setdefault('ENLAZOR_CONFIG', self.config)
        rc, out, err = (tree or self.tree).run(code, args=list(args), **env)
        for key, secret in SECRETS.items():
            self.assertNotIn(secret, out + err, 'the setting %s was shown' % key)
        return rc, out, err

    def probe(self, setup='', tree=None, **env):
        rc, out, err = self.run_code(PROBE % {'setup': setup, 'dotted': DOTTED}, tree=tree, **env)
        self.assertEqual((rc, err), (0, ''), err)
        return ast.literal_eval(out)

    def probe_each(self, paths, setups=None):
        """What came of importing the module with ENLAZOR_CONFIG naming each of `paths` in
        turn (after the code `setup` of each (setup, undo) in `setups`, and followed by its
        `undo`), all in one interpreter. Only for imports that fail: a failed import leaves
        nothing behind (test_a_failed_import_can_be_retried), so each attempt reads its file
        as the first import of a process would, and the cases share one start of the
        interpreter, which costs seconds under wine in an emulated machine."""
        setups = setups or [('', '')] * len(paths)
        code = ('import os, sys\nfor path, (setup, undo) in zip(sys.argv[1:], %r):\n'
                '    os.environ["ENLAZOR_CONFIG"] = path\n    exec setup\n' % (setups,) +
                '\n'.join('    ' + line for line in (PROBE % {'setup': '', 'dotted': DOTTED}).splitlines()) +
                '\n    exec undo\n')
        rc, out, err = self.run_code(code, args=paths)
        self.assertEqual((rc, err), (0, ''), err)
        outcomes = [ast.literal_eval(line) for line in out.splitlines()]
        self.assertEqual(len(outcomes), len(paths), out)
        return outcomes

    def assert_failed_import(self, outcome, error, message=None, what='the import'):
        """The import failed with `error` and left no module behind; `what` names the case."""
        if outcome[0] == 'ok':
            self.fail('%s: expected %s, but the module imported' % (what, error))
        kind, text, names, in_modules, in_package = outcome
        self.assertEqual(kind, error, '%s: %s' % (what, text))
        if message is not None:
            self.assertEqual(text, message, what)
        self.assertIn('init ' + DOTTED, names, what)
        self.assertEqual((in_modules, in_package), (False, False), what)
        return text


# Plain http to another machine, look-alikes of this one's names among them. The host is
# what follows the last "@" of the authority, which ends at the first "/", "?" or "#".
REMOTE_CLEARTEXT = [
    ('server', 'http://idp.example.invalid/'),
    ('serverCaes', 'http://caes.example.invalid/gestion/'),
    ('server', 'http://localhost.example.org/'),
    ('server', 'http://127.0.0.1.example/'),
    ('server', 'http://localhost@idp.example.invalid/'),
    ('serverCaes', 'http://127.0.0.1:9@caes.example.invalid/gestion/'),
    ('server', 'http://u@localhost:1@idp.example.invalid/'),    # the last "@", not the first
    ('server', 'http://[::1]:8000@idp.example.invalid/'),       # "@" before brackets
    ('server', 'http://idp.example.invalid?@localhost/'),       # "?" ends the authority
    ('serverCaes', 'http://caes.example.invalid#@127.0.0.1/gestion/'),  # so does "#"
    ('server', 'http://localhost;idp.example.invalid/'),        # only ":" ends the name
    ('server', 'http://128.0.0.1/'),
    ('server', 'http://127.0.0.256/'),
    ('server', 'http://127.0.0.019/'),     # not a number to the resolver: a name
    ('server', 'http://127.0.0.1.1/'),
    ('server', 'http://10.127.0.1/'),
    ('server', 'http://[::2]/'),
    ('server', 'http://[::1].example/'),
]
# (server, serverCaes) that import.
LOOPBACK_OR_TLS = [
    ('http://localhost:8000/', 'http://LOCALHOST/gestion/'),
    ('http://127.0.0.1/', 'http://127.255.3.9:8443/gestion/'),
    ('http://[::1]:8000/', 'http://user@[::1]/gestion/'),
    ('https://idp.example.invalid/', 'https://caes.example.invalid:8443/gestion/'),
    # What looks like another machine's name is userinfo, or after the authority's end.
    ('http://idp.example.invalid@localhost/', 'http://a@b@127.0.0.1:8000/gestion/'),
    ('http://localhost?@idp.example.invalid/', 'http://[::1]#@caes.example.invalid/gestion/'),
]

# For each (setting, URL) of argv[1]: 'https', 'this machine', 'another machine' (its host),
# or 'nowhere' (requests refuses the URL), for every URL the module makes of the setting.
WHERE_REQUESTS_CONNECTS = r'''
import ast, re, sys, urlparse
import requests
session = requests.Session()

def reached(url):
    try:
        prepared = requests.Request('GET', url).prepare()
        host = session.get_adapter(prepared.url).get_connection(prepared.url).host
    except Exception:
        return 'nowhere'
    if prepared.url.startswith('https://'):
        return 'https'
    loopback_ipv4 = re.match(r'^127(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$', host)
    if host.lower() == 'localhost' or host in ('[::1]', '::1') or loopback_ipv4:
        return 'this machine'
    return 'another machine: ' + host

out = []
for key, base in ast.literal_eval(sys.argv[1]):
    made = ([urlparse.urljoin(base, path) for path in ('o/token/', 'o/introspect/', 'profile')]
            if key == 'server' else [base + 'creacionActuacionCaeDesdeTervo/'])
    ends = sorted(set(reached(url) for url in made))
    out.append(ends[0] if len(ends) == 1 else ' and '.join(ends))
print repr(out)
'''


def unparsable(count):
    """Settings after `count` lines that do not parse, each holding a secret."""
    return '[enlazor]\n' + '%s\n' % SECRETS['passwordConsulta'] * count + enlazor_env.settings_text()


@unittest.skipIf(scripted_server.fcntl is None, 'Python 2.7 on Windows makes sockets uninheritable only through ctypes')
class TestServersTest(unittest.TestCase):
    """A test server that has stopped is gone for the children started while it ran: a child
    that kept a copy of its listening socket would hold the port open, and a late call to it
    would wait for ever (under a slow interpreter, the suites then hung) instead of failing."""

    def test_a_stopped_server_s_port_refuses(self):
        for make in (ScriptedServer, NotTLS):
            with make() as server:
                port = int(server.url.rstrip('/').rsplit(':', 1)[1])
                child = subprocess.Popen([PYTHON, '-c', 'import sys; sys.stdin.read()'], stdin=subprocess.PIPE)
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                self.assertNotEqual(probe.connect_ex(('127.0.0.1', port)), 0,
                                    '%s: a child started while it ran still holds port %d open after it stopped'
                                    % (make.__name__, port))
            finally:
                probe.close()
                child.communicate('')


class KeyReadingParser(ConfigParser.RawConfigParser):
    """The parser the module reads its file with, noting each key it reads for [enlazor] (the keys
    of [DEFAULT] are read as [enlazor]'s) with the number of its line."""

    def __init__(self):
        ConfigParser.RawConfigParser.__init__(self)
        self.keys_read = []

    def optionxform(self, key):
        reading = sys._getframe(1)
        if reading.f_code.co_name == '_read':
            section = reading.f_locals['cursect']
            if section is self._defaults or section.get('__name__') == 'enlazor':
                self.keys_read.append((key, reading.f_locals['lineno']))
        return key


def first_key_given_twice(text):
    """(key, its first line, the line that repeats it) as the parser reads `text`, or None."""
    parser = KeyReadingParser()
    parser.readfp(StringIO(text))
    first_lines = {}
    for key, line in parser.keys_read:
        if key in first_lines:
            return key, first_lines[key], line
        first_lines[key] = line
    return None


# Ways of writing a key line that the parser reads: '=' or ':', blanks of each kind around it.
KEY_LINE_FORMS = ['%s' + before + separator + after + '%s' for separator in '=:'
                  for before in ('', ' ', '\t', ' \t\r\x0b\x0c') for after in ('', ' ', '\t')]


class SettingsTest(ProcessCase):
    def test_a_key_given_twice_is_found_as_the_parser_reads_it(self):
        """Each file lacks passwordConsulta: where the parser reads no key twice, that is what the
        import must say, so the repetition check and the parser cannot disagree unseen."""
        lacking = enlazor_env.settings_text(values={'clientSecret': 'A'}, drop=('passwordConsulta',))
        texts = [lacking + form % ('clientSecret', 'B') + '\n' for form in KEY_LINE_FORMS]
        texts += [lacking.replace('clientSecret = A', form % ('clientSecret', 'A')) + 'clientSecret=B\n'
                  for form in KEY_LINE_FORMS[1::2]]
        texts += [
            # Continued values: their lines are no keys, however they look.
            lacking + 'timeout = 5\n  same\n  same\n',
            lacking + 'timeout = 5\n\tclientSecret = x\n clientId: y\n',
            lacking + 'timeout = 5\n   \n timeout = 6\n',             # a blank line ends no value
            lacking + 'timeout = 5\n  more\ntimeout: 6\n',
            lacking.replace('\n', '\r\n') + 'clientId\t= x\r\n',
            # A value may hold '=' and ':'; the key ends at the first.
            lacking + 'timeout = 5:6=7\ntimeout:8=9\n',
            # Comments, and sections that are not [enlazor]
            lacking + '#clientSecret = x\n;clientSecret = x\nrem clientSecret = x\nREM\tclientSecret = x\n',
            lacking + '[otra]\nclientSecret = x\n  clientSecret = y\n',
            lacking + '[otra]\nclientSecret = x\n[enlazor]\nclientSecret: y\n',
            lacking + '[enlazor]\ntimeout = 5\n[enlazor] said twice\ntimeout = 6\n',
            '[DEFAULT]\ntimeout = 5\n' + lacking + 'timeout = 6\n',
            '[DEFAULT]\nclientSecret = x\n' + lacking.replace('clientSecret = A\n', ''),
            lacking + '[DEFAULT]\ntimeout = 5\n[DEFAULT]\ntimeout = 6\n',
        ]
        lacking_lines = lacking.splitlines()
        paths = [self.tree.write('settings/twice-%d.ini' % number, text) for number, text in enumerate(texts)]
        for text, path, outcome in zip(texts, paths, self.probe_each(paths)):
            given_twice = first_key_given_twice(text)
            if given_twice:
                message = ('settings file %s gives %s twice in section [enlazor], on lines %d and %d: keep one of '
                           'them' % ((path,) + given_twice))
            else:
                message = 'settings file %s lacks in section [enlazor]: passwordConsulta' % path
            read = '%s on lines %d and %d' % given_twice if given_twice else 'no key twice'
            what = 'the parser reads %s where the lines %r are added' % (
                read, [line for line in text.splitlines() if line not in lacking_lines])
            self.assert_failed_import(outcome, 'ImportError', message, what=what)

    def test_every_key_given_once_then_one_again(self):
        """With every key of the module's table given, a second of any one of them is still
        found: the table is read off the module's own message for an unknown key."""
        path = self.tree.write('settings/unknown.ini', enlazor_env.settings_text() + 'clave = x\n')
        message = self.assert_failed_import(self.probe(ENLAZOR_CONFIG=path), 'ImportError')
        listed = re.search(r'the keys of section \[enlazor\] are (.*) and the optional (.*), spelt exactly so',
                           message)
        self.assertTrue(listed, message)
        table = [key for part in listed.groups() for key in re.split(r', | and ', part)]
        every_key = collections.OrderedDict(SETTINGS, timeout='5', trust='requests')
        self.assertEqual(sorted(table), sorted(every_key), 'the keys the module names: ' + message)
        whole = '[enlazor]\n' + ''.join('%s = %s\n' % item for item in every_key.items())
        texts = [whole + '%s = %s\n' % (key, every_key[key][::-1]) for key in every_key]
        paths = [self.tree.write('settings/all-then-%s.ini' % key, text) for key, text in zip(every_key, texts)]
        for (number, key), path, outcome in zip(enumerate(every_key, 2), paths, self.probe_each(paths)):
            self.assert_failed_import(
                outcome, 'ImportError', 'settings file %s gives %s twice in section [enlazor], on lines %d and %d: '
                'keep one of them' % (path, key, number, len(every_key) + 2), what='every key, then %s again' % key)

    def test_settings_that_stop_the_import(self):
        # Files the parser rejects, with a secret on the line it would quote.
        secret_first = 'clientSecret = %s\n' % SECRETS['clientSecret'] + enlazor_env.settings_text()
        bare_secret = '[enlazor]\n%s\n' % SECRETS['tokenIntrospeccion'] + enlazor_env.settings_text()
        secret = SECRETS['clientSecret']
        wrapped_secret = enlazor_env.settings_text().replace(secret, secret[:64] + '\n' + secret[64:])
        twice = enlazor_env.settings_text() + 'clientSecret = %s\n' % secret[::-1]
        # The same key in a second [enlazor] section; a key of another section and a value
        # continued on a blank-led line are no repetition.
        twice_apart = (enlazor_env.settings_text() + '[otra]\nclientSecret = x\n[enlazor]\n#clientId = y\n'
                       'clientId = %s\n' % SETTINGS['clientId'][::-1])
        continued = enlazor_env.settings_text(timeout='5\n  clientSecret = x')
        cases = [
            # (file text; keys the message must name; words it must name, or phrases it must hold)
            ('', KEYS, []),
            (enlazor_env.settings_text().replace('[enlazor]', '[Enlazor]'), KEYS, []),
            # Keys that name no setting, misspelt optional ones among them: all keys are named.
            (enlazor_env.settings_text().replace('\nserver =', '\nServer ='), KEYS, ['Server', 'timeout']),
            (enlazor_env.settings_text().replace('\nclientId =', '\nclientid ='), KEYS, ['clientid', 'timeout']),
            (enlazor_env.settings_text() + 'timeuot = 5\ntime_out = 5\n', KEYS, ['timeuot', 'time_out', 'timeout']),
            ('[DEFAULT]\ntimeuot = 5\n' + enlazor_env.settings_text(timeout='5'), KEYS, ['timeuot']),
            # Where each unknown key is: its line and its section, [DEFAULT] too.
            ('[DEFAULT]\nidioma = es\n' + enlazor_env.settings_text() + 'Timeout = 5\n9 = x\n', KEYS,
             ['idioma (line 2, section [DEFAULT]), Timeout (line 10, section [enlazor]), a key not shaped like a '
              'name on line 11 (section [enlazor]; not shown', 'the keys of [DEFAULT] are read as keys of every']),
            (enlazor_env.settings_text() + 'c1ientId = x\n', KEYS, ['shown']),
            (enlazor_env.settings_text(drop=('serverCaes', 'clientSecret')), ['serverCaes', 'clientSecret'], []),
            (enlazor_env.settings_text(drop=KEYS[3:]), KEYS[3:], []),
            (secret_first, [], ['line 1 comes before any section header',
                                'the settings must start with the [enlazor] header, after any comments']),
            # Comments may come first; the line counted is the first that is neither.
            ('# made by hand\n\n;\n' + secret_first, [], ['line 4 comes before any section header']),
            (bare_secret, [], ['line 2 is not a section header']),
            (wrapped_secret, [], ['line 6 is not a section header', 'must begin with a blank']),
            (bare_secret.replace('[enlazor]\n', '[enlazor]\n+\n-\n', 1), [], ['lines 2, 3, 4 are not']),
            # Eight line numbers at most, then how many more.
            (unparsable(8), [], ['lines 2, 3, 4, 5, 6, 7, 8, 9 are not']),
            (unparsable(9), [], ['lines 2, 3, 4, 5, 6, 7, 8, 9 and 1 more are not']),
            (unparsable(12), [], ['lines 2, 3, 4, 5, 6, 7, 8, 9 and 4 more are not']),
            # UTF-16 is read by the same rules, and refused by its encoding where it is broken.
            (utf16(enlazor_env.settings_text(drop=('passwordConsulta',)), 'le'), ['passwordConsulta'], []),
            (utf16(secret_first, 'be'), [], ['line 1 comes before any section header']),
            (utf16(enlazor_env.settings_text(), 'le')[:-1], [],
             ['cannot be read as UTF-16 little-endian, which its byte-order mark announces']),
            (utf16(enlazor_env.settings_text(), 'be') + '\x00', [],
             ['cannot be read as UTF-16 big-endian, which its byte-order mark announces']),
            # A lone surrogate: a half of a character outside the basic plane.
            (utf16(enlazor_env.settings_text(), 'le').replace(utf16('\n', 'le')[2:], '\x00\xd8', 1), [],
             ['cannot be read as UTF-16 little-endian', 'broken at byte 20']),
            (twice, ['clientSecret'], ['gives clientSecret twice in section [enlazor], on lines 5 and 8']),
            (twice_apart, ['clientId'], ['gives clientId twice in section [enlazor], on lines 4 and 12']),
            (continued, [], ['timeout']),
            # The example as it is shipped, and each secret left as the example has it.
            (open(EXAMPLE).read(), ['server'], ['placeholder']),
        ] + [(enlazor_env.settings_text(values={key: 'EXAMPLE-PLACEHOLDER'}), [key], ['placeholder'])
             for key in SECRETS
        ] + [(enlazor_env.settings_text(values={'server': url}), ['server'], ['URL'])
             for url in ("'https://h.invalid/'", 'ftp://h.invalid/', 'https:///x/', '/o/', 'https://h.invalid/a b/',
                         'h.invalid/',
                         # requests' parser ends the authority at a backslash, urlparse does not
                         'http://idp.example.invalid\\@localhost/')
        ] + [(enlazor_env.settings_text(values={key: 'https://h.invalid/gestion'}), [key], ['URL'])
             for key in KEYS[:2]
        ] + [(enlazor_env.settings_text(values={key: url}), [key], ['https'])
             for key, url in REMOTE_CLEARTEXT
        ] + [(enlazor_env.settings_text(timeout=t), [], ['timeout']) for t in ('0', '-2', 'abc', 'nan', 'inf', '')]
        valid = enlazor_env.settings_text().splitlines()
        paths = [self.tree.write('settings/refused-%d.ini' % number, text) for number, (text, _, _) in enumerate(cases)]
        for (text, missing, words), path, outcome in zip(cases, paths, self.probe_each(paths)):
            # The case, by the lines in which its file differs from valid settings.
            what = repr([line for line in text.splitlines() if line not in valid] or text[:80])
            message = self.assert_failed_import(outcome, 'ImportError', what=what)
            self.assertIn(path, message, what)
            named = set(re.findall(r'\w+', message))
            self.assertEqual(set(KEYS) & named, set(missing), '%s: %s' % (what, message))
            self.assertLessEqual(set(w for w in words if ' ' not in w), named, '%s: %s' % (what, message))
            for phrase in (w for w in words if ' ' in w):
                self.assertIn(phrase, message, '%s: expected %r in %r' % (what, phrase, message))
            for value in SECRETS.values():
                self.assertNotIn(value[:8], message, what)
                self.assertNotIn(value[-8:], message, what)

    def test_cleartext_is_for_this_machine_only(self):
        code = 'import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m; print repr((m.server, m.serverCaes))'
        for server, caes in LOOPBACK_OR_TLS:
            config = enlazor_env.write_config(self.tree, values={'server': server, 'serverCaes': caes})
            self.assertEqual(run_python(['-c', code], self.tree.env(ENLAZOR_CONFIG=config), cwd='/'),
                             (0, repr((server, caes)) + '\n', ''), (server, caes))

    def test_the_tables_agree_with_where_requests_connects(self):
        # The URLs the module makes of each setting, and where requests would send them.
        urls = [(key, url) for key, url in REMOTE_CLEARTEXT]
        urls += [(key, url) for pair in LOOPBACK_OR_TLS for key, url in zip(KEYS, pair)]
        rc, out, err = run_python(['-c', WHERE_REQUESTS_CONNECTS, repr(urls)], self.tree.env(), cwd='/')
        self.assertEqual((rc, err), (0, ''))
        reached = dict(zip(urls, ast.literal_eval(out)))
        for key, url in REMOTE_CLEARTEXT:
            self.assertNotIn(reached[key, url], ('https', 'this machine'), '%s = %s' % (key, url))
        for key, url in urls[len(REMOTE_CLEARTEXT):]:
            self.assertIn(reached[key, url], ('https', 'this machine'), '%s = %s' % (key, url))

    def test_a_file_that_cannot_be_read_says_why(self):
        directory = os.path.dirname(self.config)
        missing = os.path.join(directory, 'no-such.ini')
        # Root reads any file whatever its mode: the refusal comes from a stand-in open.
        refusing_open = ('import __builtin__, errno\nreal_open = __builtin__.open\n'
                         'def refusing(path, *args):\n'
                         '    if path == %r:\n'
                         '        raise IOError(errno.EACCES, "Permission denied", path)\n'
                         '    return real_open(path, *args)\n'
                         '__builtin__.open = refusing\n' % self.config)
        cases = [
            # (setup, undo, ENLAZOR_CONFIG, the message)
            ('', '', missing, 'settings file %s (named by ENLAZOR_CONFIG) does not exist' % missing),
            ('', '', directory, 'settings file %s (named by ENLAZOR_CONFIG) is a directory' % directory),
            (refusing_open, '__builtin__.open = real_open', self.config,
             'cannot read settings file %s (named by ENLAZOR_CONFIG): permission denied' % self.config),
        ]
        outcomes = self.probe_each([path for _, _, path, _ in cases], [(setup, undo) for setup, undo, _, _ in cases])
        for (_, _, path, message), outcome in zip(cases, outcomes):
            self.assert_failed_import(outcome, 'ImportError', message, what=path)
        # Without ENLAZOR_CONFIG the default place is named, with the way to name another.
        tree = Tree()
        self.addCleanup(tree.close)
        env = tree.env()
        env.pop('ENLAZOR_CONFIG', None)
        kind, text = ast.literal_eval(run_python(['-c', PROBE % {'setup': '', 'dotted': DOTTED}], env, cwd='/')[1])[:2]
        default = os.path.normpath(os.path.join(tree.root, enlazor_env.ENLAZOR_DIR, 'enlazor.ini'))
        self.assertEqual((kind, text), ('ImportError', 'settings file %s does not exist (put enlazor.ini beside the '
                                        'module, or set ENLAZOR_CONFIG to the settings file\'s path)' % default))

    def test_what_windows_editors_save_is_read_as_utf8(self):
        # Notepad's "UTF-8" and "Unicode" (either byte order); a character outside the basic
        # plane is two units in UTF-16.
        client_id = u'Id \xf1\u20ac \U0001d11e'
        text = enlazor_env.settings_text(values={'clientId': client_id.encode('utf-8')})
        code = 'import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m; print repr((m.server, m.clientId))'
        for name, saved in [('UTF-8', '\xef\xbb\xbf' + text), ('UTF-16 LE', utf16(text, 'le')),
                            ('UTF-16 BE', utf16(text, 'be'))]:
            config = self.tree.write('settings/%s.ini' % name, saved)
            self.assertEqual(run_python(['-c', code], self.tree.env(ENLAZOR_CONFIG=config), cwd='/'),
                             (0, repr((SETTINGS['server'], client_id.encode('utf-8'))) + '\n', ''), name)

    def test_a_file_beside_the_module_is_the_default(self):
        tree = Tree()
        self.addCleanup(tree.close)
        # Values are taken as they are written: no interpolation, no case folding of values.
        values = {'server': 'https://idp.example.invalid/', 'clientId': 'Id%(x)s;y # z'}
        enlazor_env.write_config(tree, beside_module=True, values=values)
        code = 'import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m; print repr((m.server, m.clientId))'
        for config in (None, ''):
            env = tree.env(ENLAZOR_CONFIG=config)
            if config is None:
                del env['ENLAZOR_CONFIG']
            self.assertEqual(run_python(['-c', code], env, cwd='/'),
                             (0, repr((values['server'], values['clientId'])) + '\n', ''))

    def test_settings_the_host_names_in_os_environ_in_a_folder_of_any_name(self):
        """The host sets ENLAZOR_CONFIG in os.environ just before the import, and the plug-in
        may lie in a folder whose name is not ASCII. On Windows the interpreter's C runtime and
        the module's keep separate copies of the environment: only the process's own is shared."""
        tree = Tree()
        self.addCleanup(tree.close)
        # A name as the file system's encoding spells it (Windows' ANSI code page there).
        folder = os.path.join(tree.root, u'Certificaci\xf3n energ\xe9tica'.encode('mbcs' if WINDOWS else 'utf-8'))
        os.makedirs(folder)
        os.rename(os.path.join(tree.root, 'Vadro'), os.path.join(folder, 'Vadro'))
        beside = enlazor_env.settings_text(values={'server': 'https://beside.invalid/'})
        with open(os.path.join(folder, *enlazor_env.ENLAZOR_DIR.split('/') + ['enlazor.ini']), 'w') as f:
            f.write(beside)
        named = os.path.join(folder, 'named.ini')
        with open(named, 'w') as f:
            f.write(enlazor_env.settings_text(values={'server': 'https://named.invalid/'}))
        code = '''
import os, sys
sys.path.insert(0, %(folder)r)
%(setup)s
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
print m.server, m.__file__.startswith(%(folder)r)
'''
        env = tree.env()
        env.pop('ENLAZOR_CONFIG', None)
        for setup, server in [('', 'https://beside.invalid/'),
                              ('os.environ["ENLAZOR_CONFIG"] = %r' % named, 'https://named.invalid/')]:
            self.assertEqual(run_python(['-c', code % {'folder': folder, 'setup': setup}], env, cwd=tree.root),
                             (0, '%s True\n' % server, ''), setup)

    def test_a_time_limit_reaches_every_request(self):
        config = enlazor_env.write_config(self.tree, text=enlazor_env.settings_text(timeout='2.5'))
        code = RECORDING_REQUESTS + '''
import sys, os
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
m.requests = fake = Recorder('{"access_token": "t"}')
sys.stdout = open(os.devnull, 'w')
m.getToken(); m.compruebaToken(); m.getUserInfo()
m.conexion({}, 'http://h/', {}, None); m.conexion({}, 'http://h/', {}, sys.argv[1])
m.postCreacionActuacionCae()
sys.stdout = sys.__stdout__
print repr(fake.calls)
'''
        rc, out, err = self.run_code(code, args=[config], ENLAZOR_CONFIG=config)
        self.assertEqual((rc, err), (0, ''))
        # A number of seconds (2.5, not '2.5'), in every call, beside the usual keywords.
        self.assertEqual(ast.literal_eval(out), [
            ('post', ['data', 'headers', 'timeout'], 2.5),
            ('post', ['data', 'headers', 'timeout'], 2.5),
            ('get', ['headers', 'timeout'], 2.5),
            ('post', ['data', 'headers', 'timeout'], 2.5),
            ('post', ['data', 'files', 'headers', 'timeout'], 2.5),
            ('post', ['data', 'headers', 'timeout'], 2.5),
            ('post', ['data', 'headers', 'timeout'], 2.5),
        ])

    def test_the_example_filled_in_imports_with_its_time_limit(self):
        with open(EXAMPLE) as f:
            example = f.read()
        filled = re.sub(r'(?m)^(\w+) = .*PLACEHOLDER.*$', lambda m: '%s = %s' % (m.group(1), SETTINGS[m.group(1)]),
                        example)
        config = enlazor_env.write_config(self.tree, text=filled)
        code = RECORDING_REQUESTS + '''
import os, sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
m.requests = fake = Recorder('{"access_token": "t"}')
sys.stdout = open(os.devnull, 'w')
m.getToken()
sys.stdout = sys.__stdout__
print repr((m.server, fake.calls))
'''
        rc, out, err = self.run_code(code, ENLAZOR_CONFIG=config)
        self.assertEqual((rc, err), (0, ''), err)
        self.assertEqual(ast.literal_eval(out), (SETTINGS['server'], [('post', ['data', 'headers', 'timeout'], 60.0)]))

    def test_an_expired_time_limit(self):
        """A server slower than the limit: the read time-out is no ConnectionError, so the
        identity-server functions let it out, and conexion reports it."""
        config = enlazor_env.write_config(self.tree, text=enlazor_env.settings_text(timeout='0.2'))
        # The server answers only after far longer than the limits: both calls ending before
        # it shows that the limits ended them, however slow the machine.
        answer_after = 60 * TIME_SCALE
        code = '''
import sys, time
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
import wx
m.server = sys.argv[1]
start = time.time()
try:
    m.getToken()
except Exception as e:
    print >>sys.stderr, type(e).__name__
print >>sys.stderr, m.conexion({}, sys.argv[1]), [type(e[1][1]).__name__ for e in wx.events if e[0] in ('refused', 'MessageDialog')]
elapsed = time.time() - start
print >>sys.stderr, 'before the answer' if elapsed < float(sys.argv[2]) else 'after %.1f s' % elapsed
'''
        release = threading.Event()

        def slow(request):
            release.wait(answer_after)
            return (200, {'access_token': 'tarde'})
        with ScriptedServer(default=slow, lifetime=5 + 2 * answer_after / TIME_SCALE) as srv:
            try:
                rc, out, err = self.run_code(code, args=[srv.url, str(answer_after)], ENLAZOR_CONFIG=config)
            finally:
                release.set()
        self.assertEqual((rc, err), (0, 'ReadTimeout\nNone [\'ReadTimeout\', \'unicode\']\nbefore the answer\n'),
                         err)


class ImportTest(ProcessCase):
    def test_the_import_is_silent_even_with_warnings_as_errors(self):
        code = 'import Vadro.librerias.interfazTervo_v23440.caes.enlazor'
        for options in ([], ['-W', 'error']):
            self.assertEqual(run_python(options + ['-c', code], self.tree.env(ENLAZOR_CONFIG=self.config),
                                        cwd=self.tree.root), (0, '', ''))

    def test_libraries_that_stop_the_import(self):
        without_wx = Tree(wx=False)
        self.addCleanup(without_wx.close)
        self.assert_failed_import(self.probe(tree=without_wx), 'ImportError', 'No module named wx')
        # The others one after another in one interpreter, each setting undone after its import.
        cases = [
            # (setup, undo, error, message)
            ("sys.modules['requests'] = None", "del sys.modules['requests']", 'ImportError',
             'No module named requests'),
            ("sys.modules['json'] = None", "del sys.modules['json']", 'ImportError', 'No module named json'),
            ('import requests.exceptions as x; kept = x.SSLError; del x.SSLError', 'x.SSLError = kept', 'ImportError',
             'cannot import name SSLError'),
            ('import requests.exceptions as x; kept = x.HTTPError; del x.HTTPError', 'x.HTTPError = kept',
             'ImportError', 'cannot import name HTTPError'),
            ('import urlparse; kept = urlparse.urljoin; del urlparse.urljoin', 'urlparse.urljoin = kept',
             'ImportError', 'cannot import name urljoin'),
            ('import __builtin__; kept = __builtin__.open; del __builtin__.open', '__builtin__.open = kept',
             'NameError', "name 'open' is not defined"),
        ]
        outcomes = self.probe_each([self.config] * len(cases), [(setup, undo) for setup, undo, _, _ in cases])
        for (setup, _, error, message), outcome in zip(cases, outcomes):
            self.assert_failed_import(outcome, error, message, what=setup)

    def test_a_failed_import_can_be_retried(self):
        code = '''
import os, sys
good = os.environ['ENLAZOR_CONFIG']
os.environ['ENLAZOR_CONFIG'] = good + '.missing'
for attempt in range(2):
    try:
        import Vadro.librerias.interfazTervo_v23440.caes.enlazor
    except ImportError as e:
        print 'failed', '%(dotted)s' in sys.modules
os.environ['ENLAZOR_CONFIG'] = good
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as again
print m is again, m.server, sorted(n for n in vars(m) if not n.startswith('_'))
m.requests = None
print m.conexion()
''' % {'dotted': DOTTED}
        rc, out, err = self.run_code(code)
        self.assertEqual((rc, err.count('Traceback')), (0, 0), err)
        names = sorted(['json', 'requests', 'HTTPError', 'ConnectionError', 'SSLError', 'wx', 'sys', 'urljoin'] +
                       FUNCTIONS + KEYS)
        self.assertEqual(out.split('\n'), ['failed False', 'failed False',
                                           'True %s %s' % (SETTINGS['server'], names),
                                           "'NoneType' object has no attribute 'post'", 'None', ''])

    def test_what_the_import_asks_of_the_interpreter(self):
        """The libraries come through __import__ with Python 2's default semantics, and the
        open that conexion uses is the built-in as it was during the import."""
        code = RECORDING_REQUESTS + '''
import __builtin__, sys
real_import, real_open = __builtin__.__import__, __builtin__.open
seen, opened = [], []

def watched(name, globals=None, locals=None, fromlist=None, level=-1):
    if globals is not None and globals.get('__name__') == '%(dotted)s':
        seen.append((name, locals, fromlist, level, type(fromlist).__name__))
    return real_import(name, globals, locals, fromlist, level)

def recording_open(*args):
    opened.append(args)
    return real_open(*args)

__builtin__.__import__, __builtin__.open = watched, recording_open
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
__builtin__.__import__, __builtin__.open = real_import, real_open
print repr(seen)
m.requests = Recorder('{}')
del opened[:]  # the settings file was read through it too
m.conexion({}, 'http://h/', {}, sys.argv[1])
print repr(opened)
''' % {'dotted': DOTTED}
        rc, out, err = self.run_code(code, args=[self.config])
        self.assertEqual((rc, err), (0, ''), err)
        imports, opened = [ast.literal_eval(line) for line in out.splitlines()]
        self.assertEqual(imports, [
            ('json', {}, [], -1, 'list'),
            ('requests', {}, [], -1, 'list'),
            ('requests.exceptions', {}, ['HTTPError', 'ConnectionError', 'SSLError'], -1, 'list'),
            ('wx', {}, [], -1, 'list'),
            ('sys', {}, [], -1, 'list'),
            ('urlparse', {}, ['urljoin'], -1, 'list'),
        ])
        self.assertEqual(opened, [(self.config, 'rb')])

    def test_a_library_that_takes_the_module_out_of_sys_modules(self):
        """Code run by the import (here a wx in the package) may drop the half-built module
        from sys.modules; the import then fails cleanly instead of using a freed module."""
        tree = Tree()
        self.addCleanup(tree.close)
        tree.write(os.path.join(enlazor_env.ENLAZOR_DIR, 'wx.py'),
                   'import sys\ndel sys.modules[%r]\nOK, ICON_ERROR = 4, 0x200\n' % DOTTED)
        kind, text, _, in_modules, in_package = self.probe(tree=tree)
        self.assertIn(kind, ('ImportError', 'SystemError'), text)
        self.assertEqual((in_modules, in_package), (False, False))

    def test_imports_try_the_package_before_the_top_level(self):
        tree = Tree()
        self.addCleanup(tree.close)
        tree.write(os.path.join(enlazor_env.ENLAZOR_DIR, 'wx.py'), 'OK = 4\nICON_ERROR = 0x200\n')
        code = 'import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m; print m.wx.__name__, m.sys.__name__'
        rc, out, err = self.run_code(code, tree=tree)
        self.assertEqual((rc, out, err), (0, 'Vadro.librerias.interfazTervo_v23440.caes.wx sys\n', ''))


class ImportingAgainTest(ProcessCase):
    """Taken out of sys.modules and imported again (a plug-in reload), the module comes
    back as the interpreter's copy of its first namespace, holding the same function
    objects; these read the namespace of the module that sys.modules holds now."""

    CODE = RECORDING_REQUESTS + '''
import sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as first
first.requests = Recorder('{"via": "first"}')
first.server = 'http://first/'
del sys.modules['%(dotted)s']
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as second
print repr((second is first, second.getUserInfo is first.getUserInfo, second.server, second.requests is first.requests))
second.requests = Recorder('{"via": "second"}')
second.server = 'http://second/'
first.getUserInfo('t')
second.getUserInfo('t')
del sys.modules['%(dotted)s']   # with no module registered, the first one's namespace serves
second.getUserInfo('t')
sys.modules['%(dotted)s'] = 'not a module'
second.getUserInfo('t')
''' % {'dotted': DOTTED}

    def test_the_functions_read_the_module_registered_now(self):
        rc, out, err = self.run_code(self.CODE)
        self.assertEqual((rc, err), (0, ''), err)
        lines = out.splitlines()
        server = SETTINGS['server']
        # The copy is of the namespace as the first import left it, not as rebound since.
        self.assertEqual(ast.literal_eval(lines[0]), (False, True, server, False))
        self.assertEqual(lines[1:], [
            'http://second/profile', '{"via": "second"}', "{u'via': u'second'}",
            'http://second/profile', '{"via": "second"}', "{u'via': u'second'}",
            'http://first/profile', '{"via": "first"}', "{u'via': u'first'}",
            'http://first/profile', '{"via": "first"}', "{u'via': u'first'}",
        ])


class StandardOutputTest(ProcessCase):
    CODE = RECORDING_REQUESTS + '''
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
m.requests = Recorder(u'{"nombre": "Jos\\u00e9"}', u'{"error_description": "Contrase\\u00f1a de Jos\\u00e9"}',
                      ValueError(u'fall\\u00f3'))
m.compruebaToken('t')
m.getToken()
m.conexion({}, 'http://h/')
'''

    def test_text_the_stream_cannot_encode_is_escaped(self):
        url = SETTINGS['server']
        escaped = [
            url + 'o/introspect/', '{"nombre": "Jos\\xe9"}', "{u'nombre': u'Jos\\xe9'}",
            url + 'o/token/', "{u'error_description': u'Contrase\\xf1a de Jos\\xe9'}",
            'Error: Contrase\\xf1a de Jos\\xe9', "{u'error_description': u'Contrase\\xf1a de Jos\\xe9'}",
            'fall\\xf3', '']
        utf8 = list(escaped)
        utf8[1], utf8[5], utf8[7] = '{"nombre": "Jos\xc3\xa9"}', 'Error: Contrase\xc3\xb1a de Jos\xc3\xa9', 'fall\xc3\xb3'
        for encoding, expected in [(None, escaped), ('ascii', escaped), ('utf-8', utf8)]:
            env = {'PYTHONIOENCODING': encoding} if encoding else {}
            rc, out, err = self.run_code(self.CODE, **env)
            self.assertEqual((rc, err), (0, ''), err)
            self.assertEqual(out.split('\n'), expected, encoding)


# The ImportError or connection failure of `trust = system` when it has nothing to trust.
UNREADABLE_STORES = "the operating system's certificate stores cannot be read (setting trust = system)"
EMPTY_STORES = ("the operating system's certificate stores hold no certificate trusted for TLS servers "
                "(setting trust = system)")
UNWRITABLE = ("the operating system's trusted certificates cannot be written to a private folder of the user's "
              "temporary folder (setting trust = system)")
NO_BUNDLE = 'this system has no bundle of trusted certificates (setting trust = system)'
EMPTY_BUNDLE = "this system's bundle of trusted certificates holds no certificate (setting trust = system)"
UNREADABLE_BUNDLE = "this system's bundle of trusted certificates cannot be read (setting trust = system)"

# Stands for requests: records each call's keywords, and what the CA file it was given to
# verify against held at that moment (its bytes, its folder's names, the modes and owners).
TRUST_RECORDER = r"""
import os, stat
class Answer(object):
    def __init__(self, text):
        self.text = text

def seen(path):
    if not isinstance(path, str):
        return path
    folder = os.path.dirname(path)
    with open(path, 'rb') as f:
        held = f.read()
    modes = None
    if hasattr(os, 'getuid'):
        modes = [(stat.S_IMODE(os.lstat(p).st_mode), os.lstat(p).st_uid == os.getuid(), stat.S_ISLNK(os.lstat(p).st_mode))
                 for p in (folder, path)]
    return path, held, sorted(os.listdir(folder)), modes

class Recorder(object):
    def __init__(self, text='{"access_token": "t"}'):
        self.text = text
        self.calls = []
    def _call(self, method, args, kwargs):
        self.calls.append((method, sorted(kwargs), seen(kwargs.get('verify'))))
        return Answer(self.text)
    def post(self, *args, **kwargs):
        return self._call('post', args, kwargs)
    def get(self, *args, **kwargs):
        return self._call('get', args, kwargs)
"""

# Every function once, with and without a file, as the time limit's test calls them.
EVERY_REQUEST = """
m.getToken(); m.compruebaToken(); m.getUserInfo()
m.conexion({}, 'http://h/', {}, None); m.conexion({}, 'http://h/', {}, sys.argv[1])
m.postCreacionActuacionCae()
"""
TODAYS_KEYWORDS = [('post', ['data', 'headers']), ('post', ['data', 'headers']), ('get', ['headers']),
                   ('post', ['data', 'headers']), ('post', ['data', 'files', 'headers']),
                   ('post', ['data', 'headers']), ('post', ['data', 'headers'])]

# Every function once for each state of requests' CA variables in argv[2] (a JSON list of
# (REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE), None for unset): the keywords and the CA file of each call.
VERIFY_BY_ENVIRONMENT = """
import json, os, sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
import requests.utils
# requests' own bundle, as a file every machine of the runs has: Debian's requests names the
# system's bundle, which the x86 guest lacks, and the recorder reads the file a call names.
requests.utils.DEFAULT_CA_BUNDLE_PATH = os.environ['SSL_CERT_FILE']
m.requests = fake = Recorder()
fake.utils = requests.utils
own = requests.utils.extract_zipped_paths(requests.utils.DEFAULT_CA_BUNDLE_PATH)
results = []
for values in json.loads(sys.argv[2]):
    for name, value in zip(('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE'), values):
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = str(value)
    sys.stdout = open(os.devnull, 'w')
%(every_request)s
    sys.stdout = sys.__stdout__
    results.append([(method, keywords, verify if verify is None else
                     "requests' own bundle" if verify[0] == own else 'a file of its own')
                    for method, keywords, verify in fake.calls])
    del fake.calls[:]
# Where requests' own bundle cannot be found, nothing is sent.
del fake.utils
os.environ['REQUESTS_CA_BUNDLE'] = os.environ['CURL_CA_BUNDLE'] = ''
sys.stdout = open(os.devnull, 'w')
answer = m.getToken()
sys.stdout = sys.__stdout__
results.append((answer, fake.calls))
print repr(results)
"""

# Against real TLS servers, argv[1:]: getToken's answer and conexion's for each.
REACH = """
import os, sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
import wx
results = []
for url in sys.argv[1:]:
    m.server = url
    sys.stdout = open(os.devnull, 'w')
    results.append((m.getToken('u', 'p'), m.conexion({}, url + 'gestion/', {}, None)))
    sys.stdout = sys.__stdout__
print repr(results)
"""


class TrustTest(ProcessCase):
    """trust = system: the requests verify against what the operating system trusts (on Windows
    its certificate stores, as the interpreter lists them; elsewhere the distribution's bundle);
    without it, or with requests, nothing changes."""

    @classmethod
    def setUpClass(cls):
        super(TrustTest, cls).setUpClass()
        cls.system = cls.tree.write('settings/trust-system.ini', enlazor_env.settings_text() + trust_fixtures.SETTING)
        # A bundle that holds no certificate, for the cases that must not fall back to it.
        cls.no_certificate = cls.tree.write('settings/no-certificate.pem', 'nothing here\n')

    def ways_to_trust_the_office(self):
        """(what, setup, env) for each way the system may trust the office CA here: the stores
        (a stand-in for Windows' own, listed by the interpreter), and where no interpreter lists
        stores, the bundle that SSL_CERT_FILE names. requests' own CAs are the stray CA (named by
        REQUESTS_CA_BUNDLE: the emulated machine's requests has no bundle of its own)."""
        ways = [('stores', stand_in_stores(OFFICE_IN_ROOT), {'SSL_CERT_FILE': STRAY_CA})]
        if not WINDOWS:
            ways.append(('bundle', '', {'SSL_CERT_FILE': OFFICE_CA}))
        return [(what, setup, dict(env, REQUESTS_CA_BUNDLE=STRAY_CA)) for what, setup, env in ways]

    def run_code(self, code, tree=None, args=(), **env):
        """As ProcessCase's, with none of requests' own CA settings but those given: an empty
        REQUESTS_CA_BUNDLE would make requests verify nothing, one naming a CA would trust it."""
        given = env
        env = (tree or self.tree).env()
        for name in ('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE'):
            env.pop(name, None)
        env.update(given)
        rc, out, err = run_python(['-c', code] + list(args), env, cwd=(tree or self.tree).root)
        for key, secret in SECRETS.items():
            self.assertNotIn(secret, out + err, 'the setting %s was shown' % key)
        return rc, out, err

    def test_the_setting_s_values(self):
        refused = ['System', 'sytem', 'systems', 'requestsystem', 'none', 'requests system', '0']
        paths = [self.tree.write('settings/trust-%d.ini' % i, enlazor_env.settings_text() + 'trust = %s\n' % value)
                 for i, value in enumerate(refused)]
        for value, path, outcome in zip(refused, paths, self.probe_each(paths)):
            self.assert_failed_import(outcome, 'ImportError', 'setting trust in %s must be requests (the certificates '
                                      'requests comes with) or system (those the operating system trusts)' % path,
                                      what=value)
        # A misspelt key is named among the unknown ones, the optional keys beside it.
        path = self.tree.write('settings/trust-key.ini', enlazor_env.settings_text() + 'trsut = system\n')
        message = self.assert_failed_import(self.probe(ENLAZOR_CONFIG=path), 'ImportError')
        self.assertIn('unknown key: trsut (line 8, section [enlazor]); the keys of section [enlazor] are', message)
        self.assertIn('optional timeout and trust, spelt exactly so', message)

        code = TRUST_RECORDER + '%s\nimport os, sys\nimport Vadro.librerias.interfazTervo_v23440.caes.enlazor as m\n' \
            'm.requests = fake = Recorder()\nsys.stdout = open(os.devnull, "w")\n' + EVERY_REQUEST + \
            'sys.stdout = sys.__stdout__\nprint repr(fake.calls)\n'
        (_, setup, env), = self.ways_to_trust_the_office()[-1:]
        for value in (None, 'requests', 'system'):
            text = enlazor_env.settings_text() + ('trust = %s\n' % value if value else '')
            config = self.tree.write('settings/trust-%s.ini' % value, text)
            rc, out, err = self.run_code(code % setup, args=[config], ENLAZOR_CONFIG=config, **env)
            self.assertEqual((rc, err), (0, ''), value)
            calls = ast.literal_eval(out)
            if value != 'system':
                # Exactly today's requests: no keyword more.
                self.assertEqual([(method, keywords) for method, keywords, _ in calls], TODAYS_KEYWORDS, value)
                continue
            self.assertEqual([(method, keywords) for method, keywords, _ in calls],
                             [(method, sorted(keywords + ['verify'])) for method, keywords in TODAYS_KEYWORDS])
            # One CA file for every request, holding the office CA.
            self.assertEqual(len(set(verify[0] for _, _, verify in calls)), 1, calls)
            self.assertEqual(calls[0][2][1].strip(), trust_fixtures.pem(OFFICE_CA).strip())

    def test_a_server_that_only_the_system_trusts(self):
        with ScriptedServer(default=(200, {'access_token': 'ok'}), tls=trust_fixtures.OFFICE_SERVER) as office, \
                ScriptedServer(default=(200, {'access_token': 'stray'}), tls=trust_fixtures.STRAY_SERVER) as stray:
            reached = (u'ok', {u'access_token': u'ok'})
            refused = (CONNECTION_FAILURE, None)
            for what, setup, env in self.ways_to_trust_the_office():
                for config, expected in [(self.config, [refused]), (self.system, [reached, refused])]:
                    # The setting absent, the office CA in the system's store: still requests' CAs.
                    # With it, REQUESTS_CA_BUNDLE no longer counts (it names the stray CA).
                    urls = [office.url, stray.url][:len(expected)]
                    rc, out, err = self.run_code(setup + REACH, args=urls, ENLAZOR_CONFIG=config, **env)
                    self.assertEqual((rc, err), (0, ''), (what, config))
                    self.assertEqual(ast.literal_eval(out), expected, (what, config))

    def test_an_environment_that_turns_verification_off(self):
        """requests verifies nothing where the first of its two CA variables that is set is empty
        and no later one names a file: there, and only there, every request names requests' own
        bundle (as requests finds it); with trust = system, the system's CAs as always."""
        named = trust_fixtures.OFFICE_CA
        # (REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE) as os.environ holds them (None: unset); turned off?
        cases = [((None, None), False), (('', None), False), ((None, ''), True), (('', ''), True),
                 ((named, ''), False), (('', named), False)]
        code = TRUST_RECORDER + VERIFY_BY_ENVIRONMENT % {'every_request': '\n'.join(
            '    ' + line for line in EVERY_REQUEST.strip().splitlines())}
        combos = json.dumps([values for values, _ in cases])
        for trust in (None, 'system'):
            config = self.tree.write('settings/off-%s.ini' % trust, enlazor_env.settings_text(trust=trust))
            setup = stand_in_stores(OFFICE_IN_ROOT) if trust else ''
            rc, out, err = self.run_code(setup + code, args=[config, combos], ENLAZOR_CONFIG=config,
                                         SSL_CERT_FILE=OFFICE_CA)
            self.assertEqual((rc, err), (0, ''), trust)
            results = ast.literal_eval(out)
            if not trust:
                self.assertEqual(results[-1], (CONNECTION_FAILURE, []), "both variables empty, requests' own "
                                 'bundle not to be found: getToken sent nothing and answered')
            for (values, off), calls in zip(cases, results):
                what = 'trust = %s, %s' % (trust, ', '.join(
                    '%s %s' % (name, 'unset' if value is None else repr(value))
                    for name, value in zip(('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE'), values)))
                verify = 'a file of its own' if trust else "requests' own bundle" if off else None
                self.assertEqual(calls, [(method, sorted(keywords + ['verify']) if verify else keywords, verify)
                                         for method, keywords in TODAYS_KEYWORDS], what)

        # Real servers, both variables empty, requests' own bundle the office CA: the office's
        # server is reached, verified; one whose CA nobody trusts is refused.
        emptied = ("import os, requests.utils\nos.environ['REQUESTS_CA_BUNDLE'] = os.environ['CURL_CA_BUNDLE'] = ''\n"
                   "requests.utils.DEFAULT_CA_BUNDLE_PATH = %r\n" % OFFICE_CA)
        with ScriptedServer(default=(200, {'access_token': 'ok'}), tls=trust_fixtures.OFFICE_SERVER) as office, \
                ScriptedServer(default=(200, {'access_token': 'stray'}), tls=trust_fixtures.STRAY_SERVER) as stray:
            rc, out, err = self.run_code(emptied + REACH, args=[office.url, stray.url], ENLAZOR_CONFIG=self.config)
            self.assertEqual((rc, err), (0, ''))
            self.assertEqual(ast.literal_eval(out), [(u'ok', {u'access_token': u'ok'}), (CONNECTION_FAILURE, None)],
                             "both CA variables empty: the office's server (its CA requests' own bundle), then a "
                             'server whose CA nobody trusts')

    def test_the_file_written_from_the_stores(self):
        """Certificates for servers or for any use, from the CA and ROOT stores, written once to a
        file in a private folder, whole before it has its name; written again in a new folder when
        it can no longer be read; gone when the interpreter ends."""
        office_server = trust_fixtures.OFFICE_SERVER[0]
        stores = {
            'CA': [(office_server, 'x509_asn', set([trust_fixtures.SERVER_AUTHENTICATION,
                                                    trust_fixtures.EMAIL_PROTECTION]))],
            'ROOT': [(STRAY_CA, 'x509_asn', set([trust_fixtures.EMAIL_PROTECTION])),
                     (OFFICE_CA, 'x509_asn', True),
                     ('\x30\x03\x02\x01\x00', 'pkcs_7_asn', True),
                     (STRAY_CA, 'x509_asn', set())],
            'MY': [(STRAY_CA, 'x509_asn', True)],
        }
        import ssl
        expected = ''.join(ssl.DER_cert_to_PEM_cert(trust_fixtures.der(p)) for p in (office_server, OFFICE_CA))
        code = stand_in_stores(stores) + TRUST_RECORDER + r"""
import os, shutil, sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
m.requests = fake = Recorder()
sys.stdout = open(os.devnull, 'w')
m.getToken(); m.getUserInfo()
os.remove(fake.calls[-1][2][0])
m.getToken()
path = fake.calls[-1][2][0]
os.remove(path)
os.mkdir(path)
m.compruebaToken()
sys.stdout = sys.__stdout__
print repr(fake.calls)
print repr([os.path.isdir(os.path.dirname(call[2][0])) for call in fake.calls])
"""
        rc, out, err = self.run_code(code, ENLAZOR_CONFIG=self.system)
        self.assertEqual((rc, err), (0, ''), err)
        calls, still_there = [ast.literal_eval(line) for line in out.splitlines()]
        paths = [verify[0] for _, _, verify in calls]
        # A folder whose file could not be read is removed with it.
        self.assertEqual(still_there, [False, False, False, True], paths)
        # Made once; then anew, each time in a folder of its own, when it could not be read.
        self.assertEqual(paths[0], paths[1])
        self.assertEqual(len(set(os.path.dirname(p) for p in paths)), 3, paths)
        for path, held, names, modes in (verify for _, _, verify in calls):
            self.assertEqual(held, expected, path)
            self.assertEqual(names, ['trusted-cas.pem'], path)  # nothing left under another name
            self.assertTrue(os.path.dirname(path).startswith(tempfile_folder()), path)
            if modes is not None:
                # Only this user may enter the folder or change the file (on Windows the folder's
                # access list, given at creation, cannot be read without ctypes).
                self.assertEqual(modes, [(0o700, True, False), (0o600, True, False)], path)
        for path in paths:
            self.assertFalse(os.path.exists(os.path.dirname(path)), 'left behind: %s' % path)

    def test_nothing_to_trust(self):
        """Stores that cannot be read or hold nothing for servers, a temporary folder that takes
        nothing, a bundle missing or empty: a clear ImportError; and when the CA file can no longer
        be had after the import, a connection failure, nothing sent and no path shown."""
        missing = os.path.join(self.tree.root, 'no-such-folder')
        save = 'import os, ssl, tempfile\n_kept = getattr(ssl, "enum_certificates", None)\n'
        undo = ('if _kept is None: ssl.__dict__.pop("enum_certificates", None)\nelse: ssl.enum_certificates = _kept\n'
                'tempfile.tempdir = None\nos.environ.pop("SSL_CERT_FILE", None)\n')
        cases = [
            (stand_in_stores('OSError(5, "Access is denied")'), UNREADABLE_STORES),
            (stand_in_stores({}), EMPTY_STORES),
            (stand_in_stores({'ROOT': [(STRAY_CA, 'x509_asn', set([trust_fixtures.EMAIL_PROTECTION]))],
                              'MY': [(OFFICE_CA, 'x509_asn', True)]}), EMPTY_STORES),
            (stand_in_stores(OFFICE_IN_ROOT) + 'tempfile.tempdir = %r\n' % missing, UNWRITABLE),
        ]
        if not WINDOWS:
            cases += [('os.environ["SSL_CERT_FILE"] = %r\n' % self.no_certificate, EMPTY_BUNDLE),
                      ('os.environ["SSL_CERT_FILE"] = %r\n' % missing, NO_BUNDLE)]
        outcomes = self.probe_each([self.system] * len(cases), [(save + setup, undo) for setup, _ in cases])
        for (setup, message), outcome in zip(cases, outcomes):
            self.assert_failed_import(outcome, 'ImportError', message, what=setup)

        # After the import: the stores emptied and the file gone, or the bundle gone.
        bundle = self.tree.write('settings/bundle.pem', trust_fixtures.pem(OFFICE_CA))
        code = TRUST_RECORDER + r"""
import os, sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
import wx
m.requests = fake = Recorder()
out = sys.stdout = open(sys.argv[1], 'w')
m.getToken()
path = fake.calls[0][2][0]
%s
os.remove(path)
answers = [m.getToken(), m.getUserInfo(), m.conexion({}, 'http://h/', {}, None)]
sys.stdout = sys.__stdout__
out.close()
print repr((len(fake.calls), answers, [d[1] for d in wx.dialogs()], path in open(sys.argv[1]).read()))
"""
        printed = os.path.join(self.tree.root, 'printed.txt')
        ways = [(stand_in_stores(OFFICE_IN_ROOT), '_listed.clear()', {}, EMPTY_STORES)]
        if not WINDOWS:
            ways.append(('', '', {'SSL_CERT_FILE': bundle}, UNREADABLE_BUNDLE))
        for setup, after_import, env, message in ways:
            rc, out, err = self.run_code(setup + code % after_import, args=[printed], ENLAZOR_CONFIG=self.system,
                                         **env)
            self.assertEqual((rc, err), (0, ''), err)
            # Only the request before: none went out unverified or verified otherwise.
            self.assertEqual(ast.literal_eval(out), (1, [CONNECTION_FAILURE, CONNECTION_FAILURE, None],
                                                     [unicode(message)], False), message)


def tempfile_folder():
    import tempfile
    return tempfile.gettempdir()


if __name__ == '__main__':
    unittest.main()
