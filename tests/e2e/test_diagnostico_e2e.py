# -*- coding: utf-8 -*-
"""The support self-check from end to end: `python -m ...diagnostico` run from the root of a
package tree, against the real peer, with one settings file per case.

    peer/with-peer /usr/bin/python2.7 -B tests/e2e/test_diagnostico_e2e.py
    peer/with-peer wine .../python.exe -B tests/e2e/test_diagnostico_e2e.py   (VADRO_STAGE: the x64 build's)

Each case writes the runner's settings with some values changed and reads the report: which
checks fail (every other line must be OK), what their lines say, the exit status, and that no
secret is shown. The cases that need a name other than localhost run the module through a
driver that answers name lookups itself, so no query leaves the machine.
"""
import ConfigParser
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
PROXY_PASSWORD = 'proxy-password-7q2'
# Lookups answered here: the names above, loopback's own; any other name does not exist.
DRIVER = r'''
import json, runpy, socket, sys
names = json.loads(sys.argv[1])
real = socket.getaddrinfo
def getaddrinfo(host, port, *rest):
    host = names.get(host, host if host in ('localhost', '127.0.0.1') else None)
    if host is None:
        raise socket.gaierror(getattr(socket, 'EAI_NONAME', 8), 'Name or service not known')
    return real(host, port, *rest)
socket.getaddrinfo = getaddrinfo
sys.argv[1:] = []
runpy.run_module(%r, run_name='__main__', alter_sys=True)
''' % MODULE
LINE = re.compile(r'^(OK|FAIL|SKIP) +([^:]+): (.+)$')
CHECKS = ['enlazor', 'settings file', 'requests', 'trusted CAs', 'proxies', 'time limit',
          'server name', 'server connection', 'server TLS', 'serverCaes name', 'serverCaes connection',
          'serverCaes TLS', 'client (clientId, clientSecret)', 'consultation account (passwordConsulta)',
          'tokenIntrospeccion', 'CAE application']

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


def run(values=None, drop=(), names=None, code=None, env=None):
    """Runs the self-check on settings changed by `values`; returns (status, lines, seconds).
    `names`: lookups the driver answers; `code`: a program of its own instead; `env`: more
    environment."""
    settings = [(k, (values or {}).get(k, v)) for k, v in runner_settings() if k not in drop]
    path = os.path.join(workdir, 'enlazor.ini')
    with open(path, 'w') as f:
        f.write('[enlazor]\n' + ''.join('%s = %s\n' % item for item in settings))
    if code is not None:
        command = ['-c', code]
    elif names is not None:
        command = ['-c', DRIVER, json.dumps(names)]
    else:
        command = ['-m', MODULE]
    started = time.time()
    proc = subprocess.Popen([PYTHON, '-B'] + command, cwd=tree.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=tree.env(ENLAZOR_CONFIG=path, REQUESTS_CA_BUNDLE=ENV['PEER_CA'], **(env or {})))
    out, err = proc.communicate()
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
        secrets = [ENV['PEER_CLIENT_SECRET'], ENV['PEER_INTROSPECTION_TOKEN'], ENV['PEER_CONSULTA_PASSWORD'],
                   PROXY_PASSWORD]
        secrets += [v for k, v in values.items() if k in ('clientSecret', 'tokenIntrospeccion', 'passwordConsulta')]
        for secret in secrets:
            self.assertNotIn(secret, '\n'.join(lines), label)

    def test_cases(self):
        refusing, silent = listening(None), listening(8)
        self.addCleanup(refusing.close)
        self.addCleanup(silent.close)
        refused, hanging = refusing.getsockname()[1], silent.getsockname()[1]
        expired = ExpiredServer()
        self.addCleanup(expired.stop)
        untrusted = ENV['PEER_UNTRUSTED_URL']
        client_refused = {'client (clientId, clientSecret)': ('FAIL', ['invalid_client', 'clientId or clientSecret']),
                          'consultation account (passwordConsulta)': ('SKIP', ['client was not accepted'])}
        unreachable = {'client (clientId, clientSecret)': ('SKIP', ['cannot be reached']),
                       'consultation account (passwordConsulta)': ('SKIP', ['cannot be reached']),
                       'tokenIntrospeccion': ('SKIP', ['cannot be reached'])}
        proxy = 'http://127.0.0.1:%d/' % refused
        # label, settings changed, more keywords of run(), {check: (status, words)} for every
        # check that is not OK and the words its line holds
        cases = [
            ('healthy', {}, None, {}),
            ('wrong clientSecret', {'clientSecret': other(ENV['PEER_CLIENT_SECRET'])}, None, client_refused),
            ('wrong clientId', {'clientId': other(ENV['PEER_CLIENT_ID'])}, None, client_refused),
            ('wrong tokenIntrospeccion', {'tokenIntrospeccion': other(ENV['PEER_INTROSPECTION_TOKEN'])}, None,
             {'tokenIntrospeccion': ('FAIL', ['refused it (HTTP 403)', 'tokenIntrospeccion is wrong'])}),
            ('wrong passwordConsulta', {'passwordConsulta': other(ENV['PEER_CONSULTA_PASSWORD'])}, None,
             {'consultation account (passwordConsulta)': ('FAIL', ['invalid_grant', 'passwordConsulta is wrong'])}),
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
            ('closed port', {'server': base(refused)}, None,
             dict(unreachable, **{'server connection': ('FAIL', ['no connection to port %d' % refused]),
                                  'server TLS': ('absent', [])})),
            ('http:// to the https port', {'server': 'http://127.0.0.1:%d/' % PEER_PORT}, None,
             dict(unreachable, **{'server TLS': ('OK', ['not used (http:// to this machine)']),
                                  'client (clientId, clientSecret)': ('FAIL', ['the request failed'])})),
            ('a proxy that refuses', {},
             {'env': {'HTTPS_PROXY': proxy.replace('//', '//diag:%s@' % PROXY_PASSWORD)}},
             dict(unreachable, **{
                 'proxies': ('OK', ['https: %s (with a user name and password, not shown)' % proxy]),
                 'server connection': ('OK', ['requests goes through the proxy ' + proxy]),
                 'client (clientId, clientSecret)': ('FAIL', ['the request failed (ProxyError']),
                 'CAE application': ('FAIL', ['the request failed (ProxyError'])})),
            ('a server that never answers', {'server': base(hanging), 'serverCaes': base(hanging) + 'gestion/'}, None,
             dict(unreachable, **{
                 'server TLS': ('FAIL', ['did not answer the TLS handshake within 10 s']),
                 'serverCaes TLS': ('FAIL', ['did not answer the TLS handshake within 10 s']),
                 'CAE application': ('SKIP', ['serverCaes cannot be reached'])})),
            ('settings the module refuses', {}, {'drop': ['passwordConsulta']},
             dict([('enlazor', ('FAIL', ['cannot be imported: ImportError',
                                         'lacks in section [enlazor]: passwordConsulta']))] +
                  [(check, ('absent', [])) for check in CHECKS
                   if check not in ('enlazor', 'requests', 'trusted CAs', 'proxies')])),
        ]
        for label, values, how, expected in cases:
            status, lines, seconds = run(values, **(how or {}))
            found = self.findings(lines, label)
            self.assertEqual(status, 1 if expected else 0, (label, lines))
            self.assertEqual(lines[-1], 'Result: every check passed.' if not expected else
                             'Result: some checks did not pass; see the lines marked FAIL.', label)
            for check in CHECKS:
                want, words = expected.get(check, ('OK', []))
                if want == 'absent':
                    self.assertNotIn(check, found, (label, lines))
                    continue
                self.assertIn(check, found, (label, lines))
                self.assertEqual(found[check][0], want, (label, check, found[check]))
                for word in words:
                    self.assertIn(word, found[check][1], (label, check))
                if want == 'FAIL':
                    self.assertRegexpMatches(found[check][1], r'\. What to do: \w', (label, check))
            self.assertEqual(sorted(found), sorted(c for c in CHECKS if expected.get(c, ('OK',))[0] != 'absent'), label)
            self.assertNoSecret(lines, values, label)
            # Two silent servers, ten seconds each: well within a minute.
            self.assertLess(seconds, 45, label)

    def test_the_plug_in_calls_it_with_a_time_limit_of_its_own(self):
        silent = listening(8)
        self.addCleanup(silent.close)
        code = ('import sys\nfrom %s import diagnostica\ntext, passed = diagnostica(limite=1)\n'
                'sys.stdout.write(text + repr(passed) + "\\n")\n') % MODULE
        status, lines, seconds = run({'server': base(silent.getsockname()[1])}, code=code)
        self.assertEqual((status, lines[-1]), (0, 'False'), lines)
        found = self.findings(lines[:-1], 'limite=1')
        self.assertIn('within 1 s', found['server TLS'][1])
        self.assertEqual(found['CAE application'][0], 'OK', lines)
        self.assertLess(seconds, 10)


if __name__ == '__main__':
    unittest.main()
