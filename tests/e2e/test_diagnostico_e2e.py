# -*- coding: utf-8 -*-
"""The support self-check from end to end: `python -m ...diagnostico` run from the root of a
package tree, against the real peer, with one settings file per case.

    peer/with-peer /usr/bin/python2.7 -B tests/e2e/test_diagnostico_e2e.py
    peer/with-peer wine .../python.exe -B tests/e2e/test_diagnostico_e2e.py   (VADRO_STAGE: the x64 build's)

Each case writes the runner's settings with some values changed and reads the report: which
checks fail (every other line must be OK), what their lines say, the exit status, and that no
secret is shown. The cases that need a name other than localhost run the module through a
driver that answers name lookups itself, so no query leaves the machine; it can also stall
one, as a resolver that gets no answer does.
"""
import ConfigParser
import ast
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urlparse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
from tree import PYTHON, Tree, child_text  # noqa: E402

ENV = os.environ
MODULE = 'Vadro.librerias.interfazTervo_v23440.caes.diagnostico'
PEER_PORT = urlparse.urlsplit(ENV['PEER_URL']).port
OTHER_NAME = 'otro-nombre.invalid'    # the driver resolves it to the peer's address
NO_NAME = 'no-existe.invalid'         # the driver says it does not exist
STALLING_NAME = 'lento.invalid'       # the driver's lookup of it stalls
# Seconds the stalled lookup takes before it fails as a resolver that gave up, and that a run
# may last at most: far longer than the self-check's time limits (10 s a step), so that a run
# ending sooner shows that the limits ended its waits, however busy the machine.
STALL = 300
# A proxy's user name and password, decoded; in the settings, the password is percent-encoded.
PROXY_USER, PROXY_PASSWORD = 'proxy_user7', 'proxy-password@7q2'
PROXY_CREDENTIALS = PROXY_USER + ':' + PROXY_PASSWORD.replace('@', '%40')
SCHEME_LIKE_USER = 'soporte7'          # letters and digits: read as a scheme when there is none
# Lookups answered here: the names above, loopback's own; any other name does not exist.
DRIVER = r'''
import json, runpy, socket, sys, time, urllib
names = json.loads(sys.argv[1])
if len(sys.argv) > 2:
    # The proxies of the system's settings (on Windows, the registry's), as urllib gives them.
    system = json.loads(sys.argv[2])
    urllib.getproxies = lambda: dict(system)
real = socket.getaddrinfo
def getaddrinfo(host, port, *rest):
    host = names.get(host, host if host in ('localhost', '127.0.0.1') else None)
    if host == 'stall':
        time.sleep(%d)
        raise socket.gaierror(getattr(socket, 'EAI_AGAIN', 2), 'Temporary failure in name resolution')
    if host is None:
        raise socket.gaierror(getattr(socket, 'EAI_NONAME', 8), 'Name or service not known')
    return real(host, port, *rest)
socket.getaddrinfo = getaddrinfo
sys.argv[1:] = []
runpy.run_module(%r, run_name='__main__', alter_sys=True)
''' % (STALL, MODULE)
LINE = re.compile(r'^(OK|FAIL|SKIP) +([^:]+): (.+)$')
CHECKS = ['enlazor', 'settings file', 'requests', 'trusted CAs', 'proxies', 'time limit',
          'server name', 'server connection', 'server TLS', 'serverCaes name', 'serverCaes connection',
          'serverCaes TLS', 'server proxy', 'serverCaes proxy', 'client (clientId, clientSecret)',
          'consultation account (passwordConsulta)', 'tokenIntrospeccion', 'CAE application']
# Lines that a report has only in some cases: absent unless a case expects them.
SOMETIMES = ('server proxy', 'serverCaes proxy')

tree = workdir = None


def setUpModule():
    global tree, workdir
    tree = Tree(wx=True)
    workdir = tempfile.mkdtemp(prefix='diagnostico-e2e-')


def tearDownModule():
    tree.close()
    shutil.rmtree(workdir, ignore_errors=True)


def runner_settings():
    parser = ConfigParser.RawConfigParser()
    parser.optionxform = str
    parser.read(ENV['ENLAZOR_CONFIG'])
    return parser.items('enlazor')


def other(value):
    """A value of the same shape that the servers do not know."""
    return ''.join('x' if c != 'x' else 'y' for c in value)


def run(values=None, drop=(), names=None, code=None, env=None, edit=None, script=False, hide=None, system=None):
    """Runs the self-check on settings changed by `values`; returns (status, lines, seconds).
    `names`: lookups the driver answers; `system`: the proxies it gives as the system's; `code`:
    a program of its own instead; `env`: more environment; `edit`: a function that changes the
    settings file's text; `script`: run as `python diagnostico.py` in its own folder, the tree's
    root not on the path; `hide`: a file of the tree that is away during the run."""
    settings = [(k, (values or {}).get(k, v)) for k, v in runner_settings() if k not in drop]
    path = os.path.join(workdir, 'enlazor.ini')
    text = '[enlazor]\n' + ''.join('%s = %s\n' % item for item in settings)
    with open(path, 'w') as f:
        f.write(edit(text) if edit else text)
    env = dict(env or {})
    cwd = tree.root
    if code is not None:
        command = ['-c', code]
    elif names is not None or system is not None:
        command = ['-c', DRIVER, json.dumps(names or {})] + ([json.dumps(system)] if system else [])
    elif script:
        command = ['diagnostico.py']
        cwd = os.path.join(tree.root, *MODULE.split('.')[:-1])
        env['PYTHONPATH'] = os.pathsep.join(tree.path[1:])
    else:
        command = ['-m', MODULE]
    if hide:
        os.rename(os.path.join(tree.root, hide), os.path.join(workdir, 'away'))
    try:
        started = time.time()
        proc = subprocess.Popen([PYTHON, '-B'] + command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=tree.env(ENLAZOR_CONFIG=path, REQUESTS_CA_BUNDLE=ENV['PEER_CA'], **env))
        # The silent servers never answer: a wait that no time limit ends is ended here.
        watchdog = threading.Timer(STALL, proc.kill)
        watchdog.start()
        try:
            out, err = proc.communicate()
        finally:
            watchdog.cancel()
    finally:
        if hide:
            os.rename(os.path.join(workdir, 'away'), os.path.join(tree.root, hide))
    return proc.returncode, child_text(out + err).splitlines(), time.time() - started


def listening(backlog):
    """A loopback socket that refuses (backlog None: bound, never listening) or accepts into
    its backlog and never answers."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(('127.0.0.1', 0))
    if backlog:
        holder.listen(backlog)
    return holder


class ExpiredServer(object):
    """A loopback TLS server whose certificate (the peer's, for localhost) has expired: it
    shakes hands and hangs up, until stopped."""

    def __init__(self):
        self.listener = listening(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        files = dict((k, os.path.join(ENV['PEER_DATA'], name))
                     for k, name in (('certfile', 'expired.pem'), ('keyfile', 'main.key')))
        while self.running:
            try:
                connection = self.listener.accept()[0]
            except socket.timeout:
                continue
            try:
                connection.settimeout(10)
                ssl.wrap_socket(connection, server_side=True, **files).close()
            except (socket.error, ssl.SSLError):
                pass  # the client refused the certificate
            finally:
                connection.close()

    def stop(self):
        self.running = False
        self.thread.join()
        self.listener.close()


def base(port, host='127.0.0.1'):
    return 'https://%s:%d/' % (host, port)


class SelfCheckTest(unittest.TestCase):
    maxDiff = None

    def findings(self, lines, label):
        """{check: (status, text)} of a report, after checking its shape."""
        self.assertTrue(lines and lines[0].startswith('Self-check of '), (label, lines))
        self.assertTrue(lines[-1].startswith('Result: '), (label, lines))
        found = {}
        for line in lines[1:-1]:
            match = LINE.match(line)
            self.assertTrue(match, (label, line))
            self.assertNotIn(match.group(2), found, (label, line))
            found[match.group(2)] = (match.group(1), match.group(3))
        return found

    def assertNoSecret(self, lines, values, label):
        text = '\n'.join(lines)
        secrets = [ENV['PEER_CLIENT_SECRET'], ENV['PEER_INTROSPECTION_TOKEN'], ENV['PEER_CONSULTA_PASSWORD']]
        secrets += [v for k, v in values.items() if k in ('clientSecret', 'tokenIntrospeccion', 'passwordConsulta')]
        # Parts too, for a secret that the settings file wraps onto two lines.
        for secret in secrets:
            for part in (secret, secret[:12], secret[-12:]):
                self.assertNotIn(part, text, '%s: a secret is shown:\n%s' % (label, text))
        for credential in (PROXY_PASSWORD, PROXY_CREDENTIALS.split(':')[1], 'proxy-password', PROXY_USER,
                           SCHEME_LIKE_USER):
            self.assertNotIn(credential, text, '%s: a proxy credential is shown:\n%s' % (label, text))

    def assertLine(self, label, check, found, want, words, lines):
        """The report's line of `check` has the status `want` and holds `words`; a failure
        shows what was expected and the line that was found."""
        line = '%s %s: %s' % (found[check][0], check, found[check][1]) if check in found else '(no such line)'
        report = '\n    '.join(lines)
        if want == 'absent':
            self.assertNotIn(check, found, '%s: expected no line "%s", found: %s' % (label, check, line))
            return
        self.assertIn(check, found, '%s: expected a line "%s" (%s), found none in:\n    %s'
                      % (label, check, want, report))
        self.assertEqual(found[check][0], want, '%s: expected %s %s with %r, found: %s'
                         % (label, want, check, words, line))
        for word in words:
            self.assertIn(word, found[check][1], '%s: expected %r in the line of %s, found: %s'
                          % (label, word, check, line))
        if want == 'FAIL':
            self.assertRegexpMatches(found[check][1], r'\. What to do: \w', '%s: no "What to do" in: %s'
                                     % (label, line))

    def test_cases(self):
        refusing, silent, silent_http = listening(None), listening(8), listening(8)
        self.addCleanup(refusing.close)
        self.addCleanup(silent.close)
        self.addCleanup(silent_http.close)
        refused, hanging = refusing.getsockname()[1], silent.getsockname()[1]
        expired = ExpiredServer()
        self.addCleanup(expired.stop)
        untrusted = ENV['PEER_UNTRUSTED_URL']
        client_refused = {'client (clientId, clientSecret)': ('FAIL', ['invalid_client', 'clientId or clientSecret']),
                          'consultation account (passwordConsulta)': ('SKIP', ['client was not accepted'])}
        unreachable = {'client (clientId, clientSecret)': ('SKIP', ['cannot be reached']),
                       'consultation account (passwordConsulta)': ('SKIP', ['cannot be reached']),
                       'tokenIntrospeccion': ('SKIP', ['cannot be reached'])}
        not_imported = dict((check, ('absent', [])) for check in CHECKS
                            if check not in ('enlazor', 'requests', 'trusted CAs', 'proxies'))
        proxy = 'http://127.0.0.1:%d/' % refused
        hidden = ' (with a user name and password, not shown)'
        through = 'requests could not go through the proxy '
        # The verified certificate, not merely an answer: the report shows verification was on.
        verified = ['certificate verified: subject CN=localhost, issuer CN=Peer main test CA']
        healthy = {'server TLS': ('OK', verified), 'serverCaes TLS': ('OK', verified),
                   'CAE application': ('OK', ['creacionActuacionCaeDesdeTervo/ answered HTTP 405'])}
        secret = ENV['PEER_CLIENT_SECRET']
        # label, settings changed, more keywords of run(), {check: (status, words)} for every
        # check that is not OK or whose words matter
        cases = [
            ('healthy', {}, None, healthy),
            ('wrong clientSecret', {'clientSecret': other(ENV['PEER_CLIENT_SECRET'])}, None, client_refused),
            ('wrong clientId', {'clientId': other(ENV['PEER_CLIENT_ID'])}, None, client_refused),
            ('wrong tokenIntrospeccion', {'tokenIntrospeccion': other(ENV['PEER_INTROSPECTION_TOKEN'])}, None,
             {'tokenIntrospeccion': ('FAIL', ['refused it (HTTP 403)', 'tokenIntrospeccion is wrong'])}),
            ('wrong passwordConsulta', {'passwordConsulta': other(ENV['PEER_CONSULTA_PASSWORD'])}, None,
             {'consultation account (passwordConsulta)': ('FAIL', ['invalid_grant', 'passwordConsulta is wrong'])}),
            ('wrong serverCaes path', {'serverCaes': ENV['PEER_CAES_URL'].replace('/gestion/', '/gestoin/')}, None,
             {'CAE application': ('FAIL', ['the creation endpoint is not there: the path in serverCaes is wrong',
                                           'gestoin/creacionActuacionCaeDesdeTervo/ answered HTTP 404',
                                           'correct the path of serverCaes (now /gestoin/)'])}),
            ('untrusted CA', {'server': untrusted, 'serverCaes': untrusted + 'gestion/'}, None,
             dict(unreachable, **{
                 'server TLS': ('FAIL', ['issuer CN=Peer untrusted test CA is not among the trusted CAs',
                                         ENV['PEER_CA']]),
                 'serverCaes TLS': ('FAIL', ['issuer CN=Peer untrusted test CA']),
                 'CAE application': ('SKIP', ['serverCaes cannot be reached'])})),
            ('expired certificate', {'server': base(expired.port, 'localhost')}, None,
             dict(unreachable, **{'server TLS': ('FAIL', ['the certificate is not accepted: it expired on '])})),
            ('certificate for another name', {'server': base(PEER_PORT, OTHER_NAME)},
             {'names': {OTHER_NAME: '127.0.0.1'}},
             dict(unreachable, **{
                 'server TLS': ('FAIL', ['is for localhost, 127.0.0.1', 'not for %s' % OTHER_NAME])})),
            ('name that does not resolve', {'serverCaes': 'https://%s/gestion/' % NO_NAME}, {'names': {}},
             {'serverCaes name': ('FAIL', ['%s does not resolve' % NO_NAME]),
              'serverCaes connection': ('absent', []), 'serverCaes TLS': ('absent', []),
              'CAE application': ('SKIP', ['serverCaes cannot be reached'])}),
            ('a resolver that stalls', {'serverCaes': 'https://%s:%d/gestion/' % (STALLING_NAME, PEER_PORT)},
             {'names': {STALLING_NAME: 'stall'}},
             {'serverCaes name': ('FAIL', ['looking up the name %s got no answer within 10 s' % STALLING_NAME,
                                           'DNS servers']),
              'serverCaes connection': ('absent', []), 'serverCaes TLS': ('absent', []),
              'CAE application': ('SKIP', ['serverCaes cannot be reached'])}),
            ('closed port', {'server': base(refused)}, None,
             dict(unreachable, **{'server connection': ('FAIL', ['no connection to port %d' % refused]),
                                  'server TLS': ('absent', [])})),
            ('http:// to the https port', {'server': 'http://127.0.0.1:%d/' % PEER_PORT}, None,
             dict(unreachable, **{'server TLS': ('OK', ['not used (http:// to this machine)']),
                                  'client (clientId, clientSecret)': ('FAIL', [
                                      'the request failed', 'check that server names the service\'s scheme'])})),
            ('http:// to a server that never answers',
             {'server': 'http://127.0.0.1:%d/' % silent_http.getsockname()[1]}, None,
             dict(unreachable, **{'server TLS': ('OK', ['not used (http:// to this machine)']),
                                  'client (clientId, clientSecret)': ('FAIL', [
                                      'the server accepted the connection but did not answer the request within '
                                      '10 s: a stuck service, or a port that does not speak HTTP',
                                      'What to do: check that server names the service\'s address and port'])})),
            ('a proxy that refuses', {},
             {'env': {'HTTPS_PROXY': proxy.replace('//', '//%s@' % PROXY_CREDENTIALS)}},
             dict(unreachable, **dict([
                 ('proxies', ('OK', ['https: %s%s' % (proxy, hidden)])),
                 ('server connection', ('OK', ['checked directly, not through the proxy'])),
                 ('server TLS', ('OK', verified + ['checked directly'])),
                 ('client (clientId, clientSecret)', ('FAIL', [
                     through + proxy + hidden + ' (from HTTPS_PROXY)', 'add it to no_proxy'])),
                 ('CAE application', ('FAIL', [through + proxy]))] + [
                 (setting + ' proxy', ('FAIL', ['no connection to the proxy %s%s (from HTTPS_PROXY), port %d'
                                                % (proxy, hidden, refused), 'add it to no_proxy']))
                 for setting in ('server', 'serverCaes')]))),
            ('a proxy without a scheme, with a password', {},
             {'env': {'HTTPS_PROXY': '%s@127.0.0.1:%d' % (PROXY_CREDENTIALS, refused)}},
             dict(unreachable, **dict([
                 ('proxies', ('OK', ['https: 127.0.0.1:%d%s' % (refused, hidden)])),
                 ('client (clientId, clientSecret)', ('FAIL', [through + '127.0.0.1:%d%s' % (refused, hidden)])),
                 ('CAE application', ('FAIL', [through]))] + [
                 (setting + ' proxy', ('FAIL', ['no connection to the proxy 127.0.0.1:%d' % refused]))
                 for setting in ('server', 'serverCaes')]))),
            # requests reads "user:password@host" as a URL whose scheme is the user name.
            ('a proxy without a scheme whose user name reads as one', {},
             {'env': {'HTTPS_PROXY': '%s:%s@127.0.0.1:%d' % (SCHEME_LIKE_USER, PROXY_PASSWORD, refused)}},
             dict(unreachable, **dict([
                 ('client (clientId, clientSecret)', ('FAIL', [
                     'requests cannot use the proxy 127.0.0.1:%d%s (from HTTPS_PROXY)' % (refused, hidden)])),
                 ('CAE application', ('FAIL', ['requests cannot use the proxy']))] + [
                 (setting + ' proxy', ('FAIL', ['written without http://, its user name is read as the scheme',
                                                'write HTTPS_PROXY as http://USER:PASSWORD@127.0.0.1:%d' % refused]))
                 for setting in ('server', 'serverCaes')]))),
            # As urllib reads "user:password@host:port" from Windows' settings, one for all schemes.
            ('system proxy settings', {},
             {'system': dict((scheme, '%s://%s@127.0.0.1:%d' % (scheme, PROXY_CREDENTIALS, refused))
                             for scheme in ('http', 'https'))},
             dict(unreachable, **dict([
                 ('proxies', ('OK', ['https: https://127.0.0.1:%d%s' % (refused, hidden)])),
                 ('client (clientId, clientSecret)', ('FAIL', [
                     through + 'https://127.0.0.1:%d%s (from this computer\'s proxy settings' % (refused, hidden)])),
                 ('CAE application', ('FAIL', [through]))] + [
                 (setting + ' proxy', ('FAIL', ['no connection to the proxy https://127.0.0.1:%d' % refused,
                                                'from this computer\'s proxy settings']))
                 for setting in ('server', 'serverCaes')]))),
            ('a server that never answers', {'server': base(hanging), 'serverCaes': base(hanging) + 'gestion/'}, None,
             dict(unreachable, **{
                 'server TLS': ('FAIL', ['did not answer the TLS handshake within 10 s']),
                 'serverCaes TLS': ('FAIL', ['did not answer the TLS handshake within 10 s']),
                 'CAE application': ('SKIP', ['serverCaes cannot be reached'])})),
            ('settings the module refuses', {}, {'drop': ['passwordConsulta']},
             dict(not_imported, enlazor=('FAIL', ['cannot be imported: ImportError',
                                                  'lacks in section [enlazor]: passwordConsulta']))),
            ('a secret wrapped onto a second line', {},
             {'edit': lambda text: text.replace(secret, secret[:64] + '\n' + secret[64:])},
             dict(not_imported, enlazor=('FAIL', ['cannot be imported: ImportError',
                                                  'line 6 is not a section header, a key = value or a comment']))),
            ('a key given twice', {}, {'edit': lambda text: text + 'clientSecret = %s\n' % other(secret)},
             dict(not_imported, enlazor=('FAIL', ['gives clientSecret twice in section [enlazor], on lines 5 and 8']))),
            ('run as a script', {}, {'script': True},
             dict(not_imported, enlazor=('FAIL', ['this self-check was run as a script',
                                                  'run it from the folder that holds Vadro (',
                                                  'with -m and the module\'s full name: python -m ' + MODULE]))),
            ('a plug-in folder without __init__.py', {},
             {'script': True, 'hide': os.path.join('Vadro', 'librerias', '__init__.py')},
             dict(not_imported, enlazor=('FAIL', [
                 'the plug-in\'s folders are not a Python package: %s missing'
                 % os.path.join(tree.root, 'Vadro', 'librerias', '__init__.py')]))),
        ]
        for label, values, how, expected in cases:
            status, lines, seconds = run(values, **(how or {}))
            # Every wait met (two silent servers, a stalled name lookup) ended by a time limit.
            self.assertLess(seconds, STALL, '%s: still running after %.0f s, when the stalled lookup ends and the '
                            'run is stopped: a wait that no time limit ended; the report:\n%s'
                            % (label, seconds, '\n'.join(lines)))
            found = self.findings(lines, label)
            # Line by line first: a failure shows the line that differs.
            for check in CHECKS:
                want, words = expected.get(check, ('absent' if check in SOMETIMES else 'OK', []))
                self.assertLine(label, check, found, want, words, lines)
            failing = any(want not in ('OK', 'absent') for want, _ in expected.values())
            self.assertEqual(status, 1 if failing else 0, '%s: exit status %d; the report:\n%s'
                             % (label, status, '\n'.join(lines)))
            self.assertEqual(lines[-1], 'Result: every check passed.' if not failing else
                             'Result: some checks did not pass; see the lines marked FAIL.', label)
            self.assertEqual(sorted(found), sorted(c for c in CHECKS if expected.get(
                c, ('absent' if c in SOMETIMES else 'OK',))[0] != 'absent'), label)
            self.assertNoSecret(lines, values, label)

    def test_the_plug_in_calls_it_with_a_time_limit_of_its_own(self):
        silent = listening(8)
        self.addCleanup(silent.close)
        # The call's own time, against the wait of one step under the self-check's own limit,
        # which limite=1 replaces.
        code = ('import sys, time\nfrom %s import diagnostica, LIMIT\nstarted = time.time()\n'
                'text, passed = diagnostica(limite=1)\nseconds = time.time() - started\n'
                'sys.stdout.write(text + repr(passed) + "\\n" + repr((seconds, LIMIT)) + "\\n")\n') % MODULE
        status, lines, _ = run({'server': base(silent.getsockname()[1])}, code=code)
        self.assertEqual((status, lines[-2]), (0, 'False'), lines)
        found = self.findings(lines[:-2], 'limite=1')
        self.assertIn('within 1 s', found['server TLS'][1])
        self.assertEqual(found['CAE application'][0], 'OK', lines)
        seconds, default = ast.literal_eval(lines[-1])
        self.assertLess(seconds, default, 'diagnostica(limite=1) took %.1f s, as long as one step under the '
                        'default limit of %s s' % (seconds, default))


if __name__ == '__main__':
    unittest.main()
