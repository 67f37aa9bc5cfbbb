"""trust = system against the real peer, with the peer's CA trusted by the operating system only:
getToken signs in with the setting and fails without it, and the peer's copy whose CA is not
trusted for TLS servers is refused with it; the support self-check, run in the same process as
the plug-in may run it, passes and fails with the module, and advises trust = system only where
the setting would help.

    peer/with-peer /usr/bin/python2.7 -B tests/e2e/test_trust_e2e.py

On Linux the system's bundle is the one SSL_CERT_FILE names (the peer's CA). With VADRO_WIN_PYTHON
(python.exe of the Windows test interpreter, VADRO_STAGE the x64 build's stage) the client runs
under wine, in a wine prefix of its own made for the run, with the peer's CA imported into that
prefix's machine ROOT store: the store that the interpreter's ssl.enum_certificates reads; the
CA of the peer's copy is there too, trusted by the store for e-mail only.
requests' own CA settings are left out of the client's environment in both.

An office whose proxy inspects https is played too: loopback proxies of the test's own (they
want a user name and password) answer CONNECT with a certificate for the name asked, signed by
an office CA that only the operating system trusts (in its bundle, or its ROOT store), or with
an expired one, one for another name, or the peer's copy's; the servers' name resolves only at
the proxy.
"""
import ast
import base64
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
import trust_fixtures  # noqa: E402
from enlazor_facts import CONNECTION_FAILURE  # noqa: E402
from tree import PYTHON, Tree, child_text  # noqa: E402
from wine_prefix import WINE, private_prefix, windows_path  # noqa: E402
sys.path.insert(0, HERE)
from standin_proxy import StandInProxy  # noqa: E402

ENV = os.environ
WINDOWS_PYTHON = ENV.get('VADRO_WIN_PYTHON')
# Trusted by nothing but the operating system, so none of these may reach the client.
REQUESTS_CA = ('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE')
UNIX_CA = ('SSL_CERT_FILE', 'SSL_CERT_DIR')

OTHER_NAME = 'otro-nombre.invalid'  # the peer under a name its certificate is not for
# The inspecting proxies' user name and password; in the proxy setting the password is
# percent-encoded, as requests decodes it.
PROXY_USER, PROXY_PASSWORD = 'oficina7', 'clave@proxy9'
# Each server is signed in to, then self-checked in the same process (the same module, as the
# plug-in runs the self-check): the peer, its copy whose CA is not trusted for TLS servers, and
# the peer by another name, which this process looks up itself (no query leaves the machine);
# then the peer through each inspecting proxy of `inspected`, [(name, proxy setting)], with
# localhost resolving only at the proxy.
CLIENT = '''
import os, socket, sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
from Vadro.librerias.interfazTervo_v23440.caes import diagnostico
real = socket.getaddrinfo
hidden = []
def getaddrinfo(host, *rest):
    if host in hidden:
        raise socket.gaierror(getattr(socket, 'EAI_NONAME', 8), 'Name or service not known')
    return real('127.0.0.1' if host == %(name)r else host, *rest)
socket.getaddrinfo = getaddrinfo
servers = [('peer', os.environ['PEER_URL'], None), ('stray', os.environ['PEER_UNTRUSTED_URL'], None),
           ('misnamed', os.environ['PEER_URL'].replace('localhost', %(name)r), None)]
servers += [(name, os.environ['PEER_URL'], proxy) for name, proxy in %(inspected)r]
results = {}
sys.stdout = open(os.devnull, 'w')
for name, url, proxy in servers:
    m.server = url
    hidden[:] = ['localhost'] if proxy else []
    os.environ.pop('HTTPS_PROXY', None)
    os.environ.update({'HTTPS_PROXY': proxy} if proxy else {})
    results[name] = (m.getToken(os.environ['PEER_CONSULTA_USER'], os.environ['PEER_CONSULTA_PASSWORD']),
                     diagnostico.diagnostica())
sys.stdout = sys.__stdout__
print repr(results)
'''


def openssl(*args):
    with open(os.devnull, 'w') as quiet:
        subprocess.check_call(('openssl',) + args, stdout=quiet, stderr=quiet)


def office_certificates(folder):
    """An office CA, and three certificates that it signed with one key (leaf.key): for localhost
    (good.pem), the same expired a day before it began (expired.pem), and one for OTHER_NAME
    (misnamed.pem)."""
    path = lambda name: os.path.join(folder, name)
    ec = ('-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes')
    openssl('req', '-x509', *ec + ('-days', '2', '-subj', '/CN=Vadro office test CA', '-keyout', path('ca.key'),
                                   '-out', path('ca.pem'), '-addext', 'basicConstraints=critical,CA:TRUE',
                                   '-addext', 'keyUsage=critical,keyCertSign,cRLSign'))
    openssl('req', '-new', *ec + ('-subj', '/CN=localhost', '-keyout', path('leaf.key'), '-out', path('leaf.csr')))
    for name, days, host in (('good', '2', 'localhost'), ('expired', '-1', 'localhost'),
                             ('misnamed', '2', OTHER_NAME)):
        with open(path(name + '.ext'), 'w') as f:
            f.write('subjectAltName = DNS:%s\nbasicConstraints = critical, CA:FALSE\n'
                    'extendedKeyUsage = serverAuth\n' % host)
        openssl('x509', '-req', '-in', path('leaf.csr'), '-CA', path('ca.pem'), '-CAkey', path('ca.key'),
                '-set_serial', '0x%s' % os.urandom(8).encode('hex'), '-days', days, '-sha256',
                '-extfile', path(name + '.ext'), '-out', path(name + '.pem'))


class InspectingProxy(StandInProxy):
    """A loopback proxy that inspects https: it wants PROXY_USER and PROXY_PASSWORD, answers
    CONNECT to a port of this machine, shakes hands with the client as that server with `leaf`
    and `key`, opens TLS to the peer (verified) and carries the data both ways, until stopped."""

    def __init__(self, leaf, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
        self.context.load_cert_chain(leaf, key)
        self.upstream = ssl.create_default_context(cafile=ENV['PEER_CA'])
        StandInProxy.__init__(self)
        self.setting = 'http://%s:%s@127.0.0.1:%d' % (PROXY_USER, PROXY_PASSWORD.replace('@', '%40'), self.port)

    def handle(self, connection):
        ends = [connection]
        try:
            head = self.request_head(connection)
            if not head.endswith('\r\n\r\n'):
                return
            method, host, port = self.connect_target(head)
            wanted = 'Proxy-Authorization: Basic ' + base64.b64encode(PROXY_USER + ':' + PROXY_PASSWORD)
            if wanted.lower() not in head.lower().split('\r\n'):
                connection.sendall('HTTP/1.0 407 Proxy Authentication Required\r\n'
                                   'Proxy-Authenticate: Basic realm="office"\r\n\r\n')
                return
            if method != 'CONNECT' or host not in ('localhost', '127.0.0.1') or not port.isdigit():
                connection.sendall('HTTP/1.0 502 Bad Gateway\r\n\r\n')
                return
            connection.sendall('HTTP/1.0 200 Connection established\r\n\r\n')
            ends[0] = self.context.wrap_socket(connection, server_side=True)
            ends.append(self.upstream.wrap_socket(socket.create_connection(('127.0.0.1', int(port)), 10),
                                                  server_hostname='localhost'))
            self.pump_tls(ends)
        except (socket.error, ssl.SSLError):
            pass  # the client refused the certificate, or either end hung up
        finally:
            for end in ends:
                end.close()

    @staticmethod
    def pump_tls(ends):
        """Carries the data between the two TLS ends until either ends or both stay silent."""
        for end in ends:
            end.setblocking(False)
        while True:
            ready = [end for end in ends if end.pending()] or select.select(ends, [], [], 30)[0]
            if not ready:
                return
            for source in ready:
                try:
                    data = source.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                if not data:
                    return
                ends[1 - ends.index(source)].sendall(data)


class TrustE2ETest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)
        self.office = tempfile.mkdtemp(prefix='office-ca-')
        self.addCleanup(shutil.rmtree, self.office, ignore_errors=True)
        office_certificates(self.office)
        self.proxies = {}
        for name, leaf, key in [(name, os.path.join(self.office, name + '.pem'), os.path.join(self.office, 'leaf.key'))
                                for name in ('good', 'expired', 'misnamed')] + [
                ('stray', os.path.join(ENV['PEER_DATA'], 'untrusted.pem'),
                 os.path.join(ENV['PEER_DATA'], 'untrusted.key'))]:
            self.proxies[name] = InspectingProxy(leaf, key)
            self.addCleanup(self.proxies[name].stop)
        with open(ENV['ENLAZOR_CONFIG']) as f:
            settings = f.read()
        self.configs = {
            None: self.tree.write('settings/as-given.ini', settings),
            'system': self.tree.write('settings/system.ini', settings + trust_fixtures.SETTING),
        }
        self.env = dict(self.tree.env())
        for name in REQUESTS_CA:
            self.env.pop(name, None)
        if WINDOWS_PYTHON:
            self.command = [WINE, WINDOWS_PYTHON, '-B', '-c', None]
            for name in UNIX_CA:
                self.env.pop(name, None)
            self.env['PYTHONPATH'] = ';'.join(windows_path(p) for p in self.tree.path)
            # The peer's CA in the prefix's machine ROOT store: the store that ssl.enum_certificates reads.
            prefix = private_prefix(self, [trust_fixtures.registry_file([
                (ENV['PEER_CA'], None), (os.path.join(self.office, 'ca.pem'), None),
                (os.path.join(ENV['PEER_DATA'], 'untrusted-ca.pem'), [trust_fixtures.EMAIL_PROTECTION])])])
            self.env.update(WINEPREFIX=prefix, WINEDEBUG='-all')
        else:
            self.command = [PYTHON, '-B', '-c', None]
            self.env['SSL_CERT_FILE'] = os.path.join(self.office, 'system.pem')
            with open(self.env['SSL_CERT_FILE'], 'wb') as f:
                f.write(trust_fixtures.pem(ENV['PEER_CA']) + trust_fixtures.pem(os.path.join(self.office, 'ca.pem')))
            self.env.pop('SSL_CERT_DIR', None)

    def client(self, trust, inspected):
        """What the client found for each server, the peer through the proxies `inspected` too."""
        env = dict(self.env, ENLAZOR_CONFIG=self.configs[trust])
        code = CLIENT % {'name': OTHER_NAME, 'inspected': [('inspected ' + name, self.proxies[name].setting)
                                                           for name in inspected]}
        command = self.command[:-1] + [code]
        proc = subprocess.Popen(command, env=env, cwd=self.tree.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        out, err = child_text(out), child_text(err)
        self.assertEqual((proc.returncode, err), (0, ''), 'trust = %s: %s' % (trust, err))
        for secret in (ENV['PEER_CLIENT_SECRET'], ENV['PEER_CONSULTA_PASSWORD'], PROXY_USER, PROXY_PASSWORD,
                       PROXY_PASSWORD.replace('@', '%40')):
            self.assertNotIn(secret, out)
        return ast.literal_eval(out.strip())

    def assertLine(self, label, report, check, status, words=(), without=()):
        """The self-check's report has the line of `check` with `status`, holding `words` and
        none of `without`."""
        found = re.search(r'^(OK|FAIL|SKIP|NOTE) +%s: (.*)$' % re.escape(check), report, re.M)
        self.assertTrue(found, '%s: no line "%s" in the self-check\'s report:\n%s' % (label, check, report))
        line = found.group(0)
        self.assertEqual(found.group(1), status, '%s: expected %s %s, found: %s' % (label, status, check, line))
        for word in words:
            self.assertIn(word, line, '%s: expected %r in: %s' % (label, word, line))
        for word in without:
            self.assertNotIn(word, line, '%s: expected no %r in: %s' % (label, word, line))

    def assertFirstFail(self, label, report, check, words, without):
        """The report's first FAIL is the line of `check`, and its fix holds `words`, none of `without`."""
        first = re.search(r'^FAIL +([^:]+): ', report, re.M)
        self.assertTrue(first, '%s: no FAIL in the self-check\'s report:\n%s' % (label, report))
        self.assertEqual(first.group(1), check, '%s: the first FAIL is %r, not %r:\n%s'
                         % (label, first.group(1), check, report))
        self.assertLine(label, report, check, 'FAIL', words, without)

    def test_the_peer_s_ca_only_in_the_system_s_store(self):
        held = 'certificates of the Windows stores CA and ROOT' if WINDOWS_PYTHON else 'the system\'s bundle'
        stray_issuer = 'issuer CN=Peer untrusted test CA is not among the trusted CAs'
        misnamed = 'for localhost, 127.0.0.1, not for %s' % OTHER_NAME
        found = self.client('system', ['good', 'expired', 'misnamed', 'stray'])
        signed_in, (report, passed) = found['peer']
        self.assertIsInstance(signed_in, unicode, 'with trust = system: %r' % (signed_in,))
        self.assertGreater(len(signed_in), 10)
        self.assertEqual(passed, True, 'the self-check with trust = system failed:\n' + report)
        self.assertLine('trust = system', report, 'trust', 'OK', ['trust = system: ', held])
        for server, words in (('stray', [stray_issuer]), ('misnamed', [misnamed])):
            label = 'the %s server, with trust = system' % server
            signed_in, (report, passed) = found[server]
            self.assertEqual(signed_in, CONNECTION_FAILURE, label)
            self.assertEqual(passed, False, '%s: the self-check passed:\n%s' % (label, report))
            self.assertLine(label, report, 'server TLS', 'FAIL', words)
        # Behind a proxy that inspects https, the certificate it presents decides the fix: with
        # the office's CA trusted by the operating system, the setting passes; a wrong certificate
        # is named (no CA fixes it); a CA the operating system does not trust is IT's to install.
        client = 'client (clientId, clientSecret)'
        signed = 'through the proxy http://127.0.0.1:%d (with a user name and password, not shown) (from HTTPS_PROXY)'
        no_ca = ['REQUESTS_CA_BUNDLE', 'Trusted Root']
        signed_in, (report, passed) = found['inspected good']
        self.assertIsInstance(signed_in, unicode, 'through the inspecting proxy, with trust = system: %r\n%s'
                              % (signed_in, report))
        self.assertEqual(passed, True, 'the self-check through the inspecting proxy with trust = system '
                         'failed:\n' + report)
        for server, words, without in (
                ('expired', ['the certificate presented for localhost (issued by CN=Vadro office test CA) is wrong: '
                             'it expired on ', 'What to do: have a valid certificate for localhost given',
                             "office's IT"], no_ca),
                ('misnamed', ['is wrong: it is for %s, not for localhost' % OTHER_NAME, "office's IT"], no_ca),
                ('stray', ['(issued by CN=Peer untrusted test CA): its issuer is not trusted by the operating system '
                           'either', "office's IT must install", 'Trusted Root Certification Authorities'],
                 ['REQUESTS_CA_BUNDLE'])):
            label = 'through the proxy presenting the %s certificate, with trust = system' % server
            signed_in, (report, passed) = found['inspected ' + server]
            self.assertEqual(signed_in, CONNECTION_FAILURE, label)
            self.assertEqual(passed, False, '%s: the self-check passed:\n%s' % (label, report))
            self.assertFirstFail(label, report, client, [signed % self.proxies[server].port] + words, without)
        # Without the setting: requests' own bundle, which does not hold the peer's CA.
        found = self.client(None, ['good', 'expired'])
        for server, words, without in (
                ('good', ["the operating system trusts its issuer, requests' CAs do not",
                          'What to do: the operating system trusts its issuer', 'add the line trust = system'], []),
                ('expired', ['it expired on ', "office's IT"], ['trust = system'] + no_ca)):
            label = 'through the proxy presenting the %s certificate, without trust = system' % server
            signed_in, (report, passed) = found['inspected ' + server]
            self.assertEqual(signed_in, CONNECTION_FAILURE, label)
            self.assertEqual(passed, False, '%s: the self-check passed:\n%s' % (label, report))
            self.assertFirstFail(label, report, client, [signed % self.proxies[server].port] + words, without)
        for server, words, without in (
                ('peer', ['issuer CN=Peer main test CA is not among the trusted CAs', 'add the line trust = system'],
                 []),
                # The setting would not help: the system does not trust that CA for TLS servers, or
                # the name is wrong whoever trusts the issuer.
                ('stray', [stray_issuer], ['trust = system']),
                ('misnamed', [misnamed], ['trust = system'])):
            label = 'the %s server, without trust = system' % server
            signed_in, (report, passed) = found[server]
            self.assertEqual(signed_in, CONNECTION_FAILURE, label)
            self.assertEqual(passed, False, '%s: the self-check passed:\n%s' % (label, report))
            self.assertLine(label, report, 'server TLS', 'FAIL', words, without)


if __name__ == '__main__':
    unittest.main()
