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
import py_compile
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
from tree import PYTHON, Tree, child_text, write_text  # noqa: E402
from enlazor_env import utf16  # noqa: E402
from scripted_server import not_inherited  # noqa: E402
from standin_proxy import StandInProxy  # noqa: E402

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
    if isinstance(host, list):
        # A stand-in reached at its own port whatever port is asked: the port asked is recorded.
        with open(host[2], 'a') as record:
            record.write('%%s\n' %% port)
        host, port = host[0], host[1]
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
LINE = re.compile(r'^(OK|FAIL|SKIP|NOTE) +([^:]+): (.+)$')
CHECKS = ['enlazor', 'settings file', 'requests', 'trusted CAs', 'proxies', 'time limit',
          'server name', 'server connection', 'server TLS', 'serverCaes name', 'serverCaes connection',
          'serverCaes TLS', 'server proxy', 'serverCaes proxy', 'client (clientId, clientSecret)',
          'consultation account (passwordConsulta)', 'tokenIntrospeccion', 'CAE application', 'server and serverCaes',
          'trust']
# Lines that a report has only in some cases: absent unless a case expects them.
SOMETIMES = ('server proxy', 'serverCaes proxy', 'server and serverCaes')
PROXY_NAME = 'proxy.invalid'          # the driver sends it to a stand-in proxy, recording the port asked
# Proxy credentials of one to three characters are made of these, which no report otherwise holds.
MARKS = '!$*'
# A proxy that offers only the sign-in schemes of Windows domains.
WINDOWS_SIGN_IN = ('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n'
                   'Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n')
RESULTS = {'FAIL': 'Result: some checks did not pass; see the lines marked FAIL.',
           'NOTE': 'Result: every check passed; the lines marked NOTE were checked directly, which the plug-in '
                   'does not do.',
           'OK': 'Result: every check passed.'}

tree = workdir = None


class Without(str):
    """Words that a line must not hold."""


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


def run(values=None, drop=(), names=None, code=None, env=None, edit=None, script=False, hide=None, system=None,
        compiled=None, link=False, alongside=False):
    """Runs the self-check on settings changed by `values`; returns (status, lines, seconds).
    `names`: lookups the driver answers; `system`: the proxies it gives as the system's; `code`:
    a program of its own instead; `env`: more environment (None removes a variable); `edit`: a
    function that changes the settings file's text; `script`: run by its path from another
    folder, the tree's root not on the path; `link`: the same through a symbolic link in another
    folder, with the settings in enlazor.ini beside the module; `hide`: a file of the tree that
    is away during the run; `compiled`: a module of the tree present only as its .pyc during the
    run. With `alongside`, returns at once a function that waits for the run and returns that."""
    settings = [(k, (values or {}).get(k, v)) for k, v in runner_settings() if k not in drop]
    handle, path = tempfile.mkstemp(prefix='enlazor-', suffix='.ini', dir=workdir)
    os.close(handle)
    text = '[enlazor]\n' + ''.join('%s = %s\n' % item for item in settings)
    environment = {'ENLAZOR_CONFIG': path, 'REQUESTS_CA_BUNDLE': ENV['PEER_CA']}
    environment.update(env or {})
    cwd = tree.root
    beside = os.path.join(tree.root, *MODULE.split('.')[:-1] + ['enlazor.ini'])
    if code is not None:
        command = ['-c', code]
    elif names is not None or system is not None:
        command = ['-c', DRIVER, json.dumps(names or {})] + ([json.dumps(system)] if system else [])
    elif script or link:
        command = [os.path.join(tree.root, *MODULE.split('.')) + '.py']
        cwd = workdir
        environment['PYTHONPATH'] = os.pathsep.join(tree.path[1:])
        if link:
            folder = tempfile.mkdtemp(prefix='links-', dir=workdir)
            os.symlink(command[0], os.path.join(folder, 'vadro-diagnostico'))
            command[0] = os.path.join(folder, 'vadro-diagnostico')
            path = beside
            environment['ENLAZOR_CONFIG'] = None
    else:
        command = ['-m', MODULE]
    write_text(path, edit(text) if edit else text)
    if hide:
        os.rename(os.path.join(tree.root, hide), os.path.join(workdir, 'away'))
    if compiled:
        py_compile.compile(os.path.join(tree.root, compiled), doraise=True)
        os.rename(os.path.join(tree.root, compiled), os.path.join(workdir, 'away.py'))
    child = tree.env(**dict((k, v) for k, v in environment.items() if v is not None))
    for name in [k for k, v in environment.items() if v is None]:
        child.pop(name, None)
    outcome = {}

    def wait():
        try:
            started = time.time()
            proc = subprocess.Popen([PYTHON, '-B'] + command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=child)
            # The silent servers never answer: a wait that no time limit ends is ended here.
            watchdog = threading.Timer(STALL, proc.kill)
            watchdog.start()
            try:
                out, err = proc.communicate()
            finally:
                watchdog.cancel()
            outcome['result'] = proc.returncode, child_text(out + err).splitlines(), time.time() - started
        finally:
            if hide:
                os.rename(os.path.join(workdir, 'away'), os.path.join(tree.root, hide))
            if compiled:
                os.rename(os.path.join(workdir, 'away.py'), os.path.join(tree.root, compiled))
                os.remove(os.path.join(tree.root, compiled + 'c'))
            if link:
                os.remove(beside)

    if not alongside:
        wait()
        return outcome['result']
    # A run that only waits on silent peers goes on while the others run.
    waiter = threading.Thread(target=wait)
    waiter.start()

    def result():
        waiter.join()
        return outcome['result']
    return result


def listening(backlog):
    """A loopback socket that refuses (backlog None: bound, never listening) or accepts into
    its backlog and never answers."""
    holder = not_inherited(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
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
                connection = not_inherited(self.listener.accept()[0])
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
        # The short ones, made of characters nothing else in a report holds, in any form.
        for mark in MARKS:
            for form in (mark, '%%%02X' % ord(mark), '%%%02x' % ord(mark)):
                self.assertNotIn(form, text, '%s: a proxy credential is shown (%s):\n%s' % (label, form, text))

    def assertReached(self, label, record, port, standin, tunnelled):
        """Every lookup of the stand-in proxy's name, the self-check's and requests', asked for
        `port`; the stand-in tunnelled to the peer (`tunnelled`) or was asked for TLS."""
        with open(record) as f:
            asked = f.read().split()
        os.remove(record)
        self.assertTrue(len(asked) >= 2 and set(asked) == set([str(port)]),
                        '%s: the proxy was looked up at ports %s, not only at %d (the self-check\'s and '
                        'requests\' lookups)' % (label, asked, port))
        got = standin.take()
        self.assertIn('CONNECT localhost:%d HTTP/1.0' % PEER_PORT if tunnelled else '(a TLS handshake)', got,
                      '%s: the stand-in got %s' % (label, got))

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
            if isinstance(word, Without):
                self.assertNotIn(word, found[check][1], '%s: expected no %r in the line of %s, found: %s'
                                 % (label, str(word), check, line))
            else:
                self.assertIn(word, found[check][1], '%s: expected %r in the line of %s, found: %s'
                              % (label, word, check, line))
        if want == 'FAIL':
            self.assertRegexpMatches(found[check][1], r'\. What to do: \w', '%s: no "What to do" in: %s'
                                     % (label, line))

    def test_cases(self):
        refusing, silent, silent_http, silent_proxy = listening(None), listening(8), listening(8), listening(8)
        for holder in (refusing, silent, silent_http, silent_proxy):
            self.addCleanup(holder.close)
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
        tunnel, asks_auth = StandInProxy(), StandInProxy('HTTP/1.1 407 Proxy Authentication Required\r\n'
                                                           'Proxy-Authenticate: Basic realm="x"\r\n'
                                                           'Content-Length: 0\r\n\r\n')
        refuses_tunnel = StandInProxy('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n')
        signs_in = StandInProxy(WINDOWS_SIGN_IN)
        self.addCleanup(tunnel.stop)
        self.addCleanup(asks_auth.stop)
        self.addCleanup(refuses_tunnel.stop)
        self.addCleanup(signs_in.stop)
        # A proxy-only network: this process cannot resolve the servers' name; the proxy can.
        unresolvable = dict((setting + ' name', ('NOTE', ['localhost does not resolve', 'checked directly, not '
                                                          'through the proxy', 'this alone does not stop the plug-in']))
                            for setting in ('server', 'serverCaes'))
        unresolvable.update((setting + ' ' + line, ('absent', [])) for setting in ('server', 'serverCaes')
                            for line in ('connection', 'TLS'))

        def through_proxy(setting, port=None, env='HTTPS_PROXY'):
            """A proxy-only network's row with `setting` in `env`; with `port`, the setting names
            the stand-in by PROXY_NAME, which the driver sends to it, recording the port asked."""
            record = os.path.join(workdir, 'asked-%d' % len(cases))
            names = {'localhost': None, PROXY_NAME: ['127.0.0.1', tunnel.port, record]} if port else {'localhost': None}
            how = {'names': names, 'env': {env: setting}}
            tunnelled = not setting.startswith('https://')
            after = (lambda label: self.assertReached(label, record, port, tunnel, tunnelled)) if port else None
            return how, after

        def proxied(shown, port, through_ok=True):
            """What a proxy-only network's report says when the proxy is `shown` at `port`."""
            lines = dict(unresolvable)
            lines.update((setting + ' proxy', ('OK', ['requests goes to %s through the proxy %s (from HTTPS_PROXY): '
                                                      'port %d of 127.0.0.1 accepts connections'
                                                      % (setting, shown, port)]))
                         for setting in ('server', 'serverCaes'))
            if not through_ok:
                lines.update(unreachable)
                lines['client (clientId, clientSecret)'] = ('FAIL', [
                    'requests cannot go through the proxy %s (from HTTPS_PROXY): this Python\'s requests cannot '
                    'reach an https server through an https:// proxy' % shown, 'write HTTPS_PROXY as http://'])
                lines['CAE application'] = ('FAIL', ['requests cannot go through the proxy %s' % shown])
            return lines
        cases = []
        # label, settings changed, more keywords of run(), {check: (status, words)} for every
        # check that is not OK or whose words matter
        cases += [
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
            # Both of requests' CA variables empty would make requests verify nothing: the self-check
            # says so, and verifies as the plug-in does, with requests' own bundle.
            ('CA variables set empty', {'server': untrusted, 'serverCaes': untrusted + 'gestion/'},
             {'code': 'import os, runpy\nos.environ.update(REQUESTS_CA_BUNDLE="", CURL_CA_BUNDLE="")\n'
                      'runpy.run_module(%r, run_name="__main__", alter_sys=True)\n' % MODULE},
             dict(unreachable, **{
                 'trusted CAs': ('FAIL', ['REQUESTS_CA_BUNDLE and CURL_CA_BUNDLE set empty in this environment: that '
                                          'turns certificate verification off in requests for every other program',
                                          'the plug-in verifies anyway, against ', "requests' certifi names)",
                                          'remove the empty REQUESTS_CA_BUNDLE and CURL_CA_BUNDLE']),
                 'server TLS': ('FAIL', ['issuer CN=Peer untrusted test CA is not among the trusted CAs']),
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
             {'names': {STALLING_NAME: 'stall'}, 'alongside': True},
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
             {'server': 'http://127.0.0.1:%d/' % silent_http.getsockname()[1]}, {'alongside': True},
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
            ('a server that never answers', {'server': base(hanging), 'serverCaes': base(hanging) + 'gestion/'},
             {'alongside': True},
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
            ('run by its path from another folder', {}, {'script': True}, healthy),
            # The servers left out of a proxy that is down: nothing goes to it, nothing blames it.
            ('a proxy that is down, no_proxy covering both servers', {},
             {'env': {'HTTPS_PROXY': proxy, 'no_proxy': 'example.invalid,localhost'}},
             dict(healthy, proxies=('OK', ['https: %s' % proxy, 'no: example.invalid,localhost']))),
            # The server's requests go through a proxy whose port takes the connection and says
            # nothing; serverCaes's, left out of it, directly.
            ('a proxy that never answers', {'serverCaes': ENV['PEER_CAES_URL'].replace('localhost', '127.0.0.1')},
             {'env': {'HTTPS_PROXY': 'http://127.0.0.1:%d' % silent_proxy.getsockname()[1], 'no_proxy': '127.0.0.1'},
              'alongside': True},
             dict(unreachable, **{
                 'server proxy': ('OK', ['port %d of 127.0.0.1 accepts connections' % silent_proxy.getsockname()[1]]),
                 'client (clientId, clientSecret)': ('FAIL', [
                     'the proxy http://127.0.0.1:%d (from HTTPS_PROXY) took the connection but did not answer within '
                     '10 s' % silent_proxy.getsockname()[1], 'names the proxy\'s own port', 'add it to no_proxy']),
                 'CAE application': ('OK', ['answered HTTP 405'])})),
            # Python takes a folder with only __init__.pyc for a package: only the other is named.
            ('a plug-in folder without __init__.py, another with only its .pyc', {},
             {'script': True, 'hide': os.path.join('Vadro', 'librerias', 'interfazTervo_v23440', '__init__.py'),
              'compiled': os.path.join('Vadro', 'librerias', '__init__.py')},
             dict(not_imported, enlazor=('FAIL', [
                 'the plug-in\'s folders are not a Python package: %s missing ('
                 % os.path.join(tree.root, 'Vadro', 'librerias', 'interfazTervo_v23440', '__init__.py'),
                 'then run it again by its path: python %s.py' % os.path.join(tree.root, *MODULE.split('.'))]))),
            ('server and serverCaes swapped', {'server': ENV['PEER_CAES_URL'], 'serverCaes': ENV['PEER_URL']}, None,
             {'server and serverCaes': ('FAIL', [
                 'the two look swapped: the identity server answers under serverCaes (%s), not under server (%s)'
                 % (ENV['PEER_URL'], ENV['PEER_CAES_URL']),
                 'the CAE application\'s creation endpoint creacionActuacionCaeDesdeTervo/ answers under server, '
                 'not under serverCaes', 'swap the values of server and serverCaes']),
              'client (clientId, clientSecret)': ('SKIP', ['server and serverCaes look swapped']),
              'consultation account (passwordConsulta)': ('SKIP', ['server and serverCaes look swapped']),
              'tokenIntrospeccion': ('SKIP', ['server and serverCaes look swapped']),
              'CAE application': ('SKIP', ['server and serverCaes look swapped'])}),
            # The servers reached only through the proxy, as the plug-in reaches them.
            ('a proxy-only network', {}, through_proxy('http://127.0.0.1:%d' % tunnel.port)[0],
             dict(healthy, **proxied('http://127.0.0.1:%d' % tunnel.port, tunnel.port))),
            # There the exchanges run whatever the direct lines found: they too verify.
            ('CA variables set empty, a proxy-only network', {'server': untrusted, 'serverCaes': untrusted + 'gestion/'},
             dict(through_proxy('http://127.0.0.1:%d' % tunnel.port)[0],
                  env={'HTTPS_PROXY': 'http://127.0.0.1:%d' % tunnel.port, 'REQUESTS_CA_BUNDLE': '',
                       'CURL_CA_BUNDLE': ''}),
             dict(unreachable, **dict(proxied('http://127.0.0.1:%d' % tunnel.port, tunnel.port), **{
                 'trusted CAs': ('FAIL', ['REQUESTS_CA_BUNDLE and CURL_CA_BUNDLE set empty']),
                 'client (clientId, clientSecret)': ('FAIL', ['requests refused the TLS connection',
                                                              'CERTIFICATE_VERIFY_FAILED']),
                 'CAE application': ('FAIL', ['requests refused the TLS connection'])}))),
            ('a proxy-only network, the proxy stopped', {}, through_proxy(proxy)[0],
             dict(unreachable, **dict(unresolvable, **dict([
                 ('client (clientId, clientSecret)', ('FAIL', [through + proxy + ' (from HTTPS_PROXY)',
                                                               'check that the proxy runs'])),
                 ('CAE application', ('FAIL', [through + proxy]))] + [
                 (setting + ' proxy', ('FAIL', ['no connection to the proxy %s (from HTTPS_PROXY), port %d'
                                                % (proxy, refused)])) for setting in ('server', 'serverCaes')])))),
            ('a proxy-only network, a proxy that wants a password', {},
             through_proxy('http://127.0.0.1:%d' % asks_auth.port)[0],
             dict(unreachable, **dict(proxied('http://127.0.0.1:%d' % asks_auth.port, asks_auth.port), **{
                 'client (clientId, clientSecret)': ('FAIL', [
                     through + 'http://127.0.0.1:%d (from HTTPS_PROXY): Tunnel connection failed: 407'
                     % asks_auth.port, 'a 407 means it wants another user name or password']),
                 'CAE application': ('FAIL', [through + 'http://127.0.0.1:%d' % asks_auth.port])}))),
            # requests shows the 407 alone: the schemes it offers are had through a tunnel of the
            # self-check's own.
            ('a proxy-only network, a proxy that wants Windows sign-in', {},
             through_proxy('http://127.0.0.1:%d' % signs_in.port)[0],
             dict(unreachable, **dict(proxied('http://127.0.0.1:%d' % signs_in.port, signs_in.port), **{
                 'client (clientId, clientSecret)': ('FAIL', [
                     through + 'http://127.0.0.1:%d (from HTTPS_PROXY): it wants Windows sign-in (its 407 offers only '
                     'Negotiate and NTLM), which this Python\'s requests cannot give' % signs_in.port,
                     'What to do: ask the office\'s IT to let localhost, port %d (server and serverCaes) through the '
                     'proxy without sign-in; or for a proxy account that signs in with Basic, then write HTTPS_PROXY '
                     'as http://USER:PASSWORD@127.0.0.1:%d' % (PEER_PORT, signs_in.port)]),
                 'CAE application': ('FAIL', [through + 'http://127.0.0.1:%d' % signs_in.port,
                                              'it wants Windows sign-in'])}))),
            ('a proxy-only network, a proxy that refuses the tunnel', {},
             through_proxy('http://127.0.0.1:%d' % refuses_tunnel.port)[0],
             dict(unreachable, **dict(proxied('http://127.0.0.1:%d' % refuses_tunnel.port, refuses_tunnel.port), **{
                 'client (clientId, clientSecret)': ('FAIL', [
                     through + 'http://127.0.0.1:%d (from HTTPS_PROXY): Tunnel connection failed: 403'
                     % refuses_tunnel.port,
                     'the proxy would not open the way to localhost, port %d (HTTP 403): ask whoever runs it'
                     % PEER_PORT]),
                 'CAE application': ('FAIL', [through + 'http://127.0.0.1:%d' % refuses_tunnel.port])}))),
        ] + [
            # The module and the self-check's own reading of the time limit read UTF-16 alike.
            ('settings in UTF-16 ' + order, {},
             {'edit': lambda text, order=order: utf16(text + 'timeout = 30\n', order)},
             dict(healthy, **{'time limit': ('OK', ['timeout = 30 s for each exchange'])}))
            for order in ('le', 'be')
        ] + [
            ('settings in UTF-16 cut short', {}, {'edit': lambda text: utf16(text, 'le')[:-1]},
             dict(not_imported, enlazor=('FAIL', ['cannot be imported: ImportError',
                                                  'cannot be read as UTF-16 little-endian, which its byte-order mark '
                                                  'announces']))),
        ]
        # As docs/support.md tells support staff: by its path from any folder, a symbolic link to
        # it too (on Windows, whose Python 2.7 makes none, the page says to run the file itself).
        if hasattr(os, 'symlink'):
            beside = os.path.join(tree.root, *MODULE.split('.')[:-1] + ['enlazor.ini'])
            cases.append(('run through a symbolic link in another folder', {}, {'link': True}, dict(healthy, **{
                'settings file': ('OK', ['%s (beside the module)' % beside])})))
        # The peer's CA trusted by the operating system (the bundle SSL_CERT_FILE names) and not by
        # requests' CAs (a bundle without it): where the interpreter lists Windows' stores instead,
        # these rows are tests/e2e/test_trust_e2e.py's, with the CA in a private wine prefix's store.
        if not hasattr(ssl, 'enum_certificates'):
            import trust_fixtures
            office = {'env': {'SSL_CERT_FILE': ENV['PEER_CA'], 'REQUESTS_CA_BUNDLE': trust_fixtures.STRAY_CA}}
            cases += [
                ('an issuer that only the operating system trusts', {}, office, dict(unreachable, **{
                    'server TLS': ('FAIL', ['issuer CN=Peer main test CA is not among the trusted CAs',
                                            'add the line trust = system to [enlazor] in ',
                                            'or else add that CA to a CA bundle (PEM) and set REQUESTS_CA_BUNDLE']),
                    'serverCaes TLS': ('FAIL', ['add the line trust = system']),
                    'CAE application': ('SKIP', ['serverCaes cannot be reached']),
                    'trust': ('OK', ["requests' (the trusted CAs above"])})),
                ('trust = system', {}, dict(office, edit=lambda text: text + 'trust = system\n'), dict(healthy, **{
                    'trust': ('OK', ['trust = system: what the operating system trusts for TLS servers (the '
                                     'system\'s bundle %s)' % ENV['PEER_CA']])})),
                # trust = system would not make it pass: the name is wrong whoever trusts the issuer.
                ('an issuer that only the operating system trusts, for another name',
                 {'server': base(PEER_PORT, OTHER_NAME)}, dict(office, names={OTHER_NAME: '127.0.0.1'}),
                 dict(unreachable, **{
                     'server TLS': ('FAIL', ['it is for localhost, 127.0.0.1, not for %s' % OTHER_NAME,
                                             Without('trust = system')]),
                     'serverCaes TLS': ('FAIL', ['add the line trust = system']),
                     'CAE application': ('SKIP', ['serverCaes cannot be reached'])})),
            ]
        # A proxy's default port is its own scheme's, as requests reads it, whatever the server's;
        # its credentials (an empty user or password, percent-encoded, one to three characters)
        # are never shown.
        for setting, shown, port in [('!:*@%s' % PROXY_NAME, PROXY_NAME + hidden, 80),
                                     ('http://:!$*@%s' % PROXY_NAME, 'http://%s%s' % (PROXY_NAME, hidden), 80),
                                     ('https://$*:@%s' % PROXY_NAME, 'https://%s%s' % (PROXY_NAME, hidden), 443),
                                     ('%%21u:p%%24%%2A@%s:3128' % PROXY_NAME, PROXY_NAME + ':3128' + hidden, 3128),
                                     ('http://%%21:%%2A%%24@%s:8080/' % PROXY_NAME,
                                      'http://%s:8080/%s' % (PROXY_NAME, hidden), 8080),
                                     ('https://!*$:!@%s:8443' % PROXY_NAME, 'https://%s:8443%s' % (PROXY_NAME, hidden),
                                      8443)]:
            how, after = through_proxy(setting, port)
            lines = proxied(shown, port, through_ok=not setting.startswith('https://'))
            cases.append(('a proxy-only network, the proxy %s' % setting, {}, how,
                          dict(healthy, **lines) if not setting.startswith('https://') else lines, after))
        # The runs that only wait on silent peers start first and go on beside the others; those
        # that take files out of the tree come last, once those runs ended.
        cases.sort(key=lambda case: bool(case[2] and (case[2].get('hide') or case[2].get('compiled'))))
        waiting = dict((case[0], run(case[1], **case[2])) for case in cases if (case[2] or {}).get('alongside'))
        # (after a failure too, before their silent peers close)
        self.addCleanup(lambda: [result() for result in waiting.values()])
        for case in cases:
            label, values, how, expected = case[:4]
            if how and (how.get('hide') or how.get('compiled')):
                for result in waiting.values():
                    result()
            status, lines, seconds = waiting[label]() if label in waiting else run(values, **(how or {}))
            # Every wait met (two silent servers, a stalled name lookup) ended by a time limit.
            self.assertLess(seconds, STALL, '%s: still running after %.0f s, when the stalled lookup ends and the '
                            'run is stopped: a wait that no time limit ended; the report:\n%s'
                            % (label, seconds, '\n'.join(lines)))
            found = self.findings(lines, label)
            # Line by line first: a failure shows the line that differs.
            for check in CHECKS:
                want, words = expected.get(check, ('absent' if check in SOMETIMES else 'OK', []))
                self.assertLine(label, check, found, want, words, lines)
            wants = set(want for want, _ in expected.values())
            failing = bool(wants - set(['OK', 'absent', 'NOTE']))
            self.assertEqual(status, 1 if failing else 0, '%s: exit status %d; the report:\n%s'
                             % (label, status, '\n'.join(lines)))
            self.assertEqual(lines[-1], RESULTS['FAIL' if failing else 'NOTE' if 'NOTE' in wants else 'OK'], label)
            self.assertEqual(sorted(found), sorted(c for c in CHECKS if expected.get(
                c, ('absent' if c in SOMETIMES else 'OK',))[0] != 'absent'), label)
            self.assertNoSecret(lines, values, label)
            if len(case) > 4:
                case[4](label)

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
