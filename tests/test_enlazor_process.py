"""enlazor in fresh interpreters: what the import needs and does (settings file,
libraries, failures and retries), the time limit setting, and printing to the real
standard output of a process."""
import ast
import os
import re
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'support'))

import enlazor_env  # noqa: E402
from enlazor_env import KEYS, SECRETS, SETTINGS  # noqa: E402
from enlazor_facts import DOTTED, FUNCTIONS  # noqa: E402
from scripted_server import TIME_SCALE, ScriptedServer  # noqa: E402
from tree import PYTHON, WINDOWS, Tree, child_text  # noqa: E402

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


class SettingsTest(ProcessCase):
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
            (enlazor_env.settings_text() + 'c1ientId = x\n', KEYS, ['shown']),
            (enlazor_env.settings_text(drop=('serverCaes', 'clientSecret')), ['serverCaes', 'clientSecret'], []),
            (enlazor_env.settings_text(drop=KEYS[3:]), KEYS[3:], []),
            (secret_first, [], ['line 1 comes before any section header', 'must begin with [enlazor]']),
            (bare_secret, [], ['line 2 is not a section header']),
            (wrapped_secret, [], ['line 6 is not a section header', 'must begin with a blank']),
            (bare_secret.replace('[enlazor]\n', '[enlazor]\n+\n-\n', 1), [], ['lines 2, 3, 4 are not']),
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

    def test_a_byte_order_mark_is_accepted(self):
        config = enlazor_env.write_config(self.tree, text='\xef\xbb\xbf' + enlazor_env.settings_text())
        self.assertEqual(self.probe(ENLAZOR_CONFIG=config), ('ok', DOTTED))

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


if __name__ == '__main__':
    unittest.main()
