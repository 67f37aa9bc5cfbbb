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
"""
import ast
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
import trust_fixtures  # noqa: E402
from enlazor_facts import CONNECTION_FAILURE  # noqa: E402
from tree import PYTHON, Tree, child_text  # noqa: E402

ENV = os.environ
WINDOWS_PYTHON = ENV.get('VADRO_WIN_PYTHON')
WINE = ENV.get('VADRO_WINE') or 'wine'
# Trusted by nothing but the operating system, so none of these may reach the client.
REQUESTS_CA = ('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE')
UNIX_CA = ('SSL_CERT_FILE', 'SSL_CERT_DIR')

OTHER_NAME = 'otro-nombre.invalid'  # the peer under a name its certificate is not for
# Each server is signed in to, then self-checked in the same process (the same module, as the
# plug-in runs the self-check): the peer, its copy whose CA is not trusted for TLS servers, and
# the peer by another name, which this process looks up itself (no query leaves the machine).
CLIENT = '''
import os, socket, sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
from Vadro.librerias.interfazTervo_v23440.caes import diagnostico
real = socket.getaddrinfo
socket.getaddrinfo = lambda host, *rest: real('127.0.0.1' if host == %(name)r else host, *rest)
servers = [('peer', os.environ['PEER_URL']), ('stray', os.environ['PEER_UNTRUSTED_URL']),
           ('misnamed', os.environ['PEER_URL'].replace('localhost', %(name)r))]
results = {}
sys.stdout = open(os.devnull, 'w')
for name, url in servers:
    m.server = url
    results[name] = (m.getToken(os.environ['PEER_CONSULTA_USER'], os.environ['PEER_CONSULTA_PASSWORD']),
                     diagnostico.diagnostica())
sys.stdout = sys.__stdout__
print repr(results)
''' % {'name': OTHER_NAME}


def windows_path(path):
    return 'Z:' + path.replace('/', '\\')


class TrustE2ETest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)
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
            self.command = [WINE, WINDOWS_PYTHON, '-B', '-c', CLIENT]
            for name in UNIX_CA:
                self.env.pop(name, None)
            self.env['PYTHONPATH'] = ';'.join(windows_path(p) for p in self.tree.path)
            self.env.update(WINEPREFIX=self.private_prefix(), WINEDEBUG='-all')
        else:
            self.command = [PYTHON, '-B', '-c', CLIENT]
            self.env['SSL_CERT_FILE'] = ENV['PEER_CA']
            self.env.pop('SSL_CERT_DIR', None)

    def private_prefix(self):
        """A new wine prefix, removed after the test, with the peer's CA in its machine ROOT store;
        the suites' own prefix is never touched."""
        prefix = tempfile.mkdtemp(prefix='trust-wineprefix-')
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG='-all')

        def remove():
            subprocess.call(['wineserver', '-k'], env=env)
            subprocess.call(['wineserver', '-w'], env=env)
            shutil.rmtree(prefix, ignore_errors=True)
        self.addCleanup(remove)
        with open(os.devnull, 'w') as quiet:
            subprocess.check_call(['wineboot', '-i'], env=env, stdout=quiet, stderr=quiet)
            registry = os.path.join(prefix, 'peer-ca.reg')
            with open(registry, 'wb') as f:
                f.write(trust_fixtures.registry_file([
                    (ENV['PEER_CA'], None),
                    (os.path.join(ENV['PEER_DATA'], 'untrusted-ca.pem'), [trust_fixtures.EMAIL_PROTECTION])]))
            subprocess.check_call([WINE, 'regedit', '/S', windows_path(registry)], env=env, stdout=quiet,
                                  stderr=quiet)
        return prefix

    def client(self, trust):
        env = dict(self.env, ENLAZOR_CONFIG=self.configs[trust])
        proc = subprocess.Popen(self.command, env=env, cwd=self.tree.root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate()
        out, err = child_text(out), child_text(err)
        self.assertEqual((proc.returncode, err), (0, ''), 'trust = %s: %s' % (trust, err))
        for secret in (ENV['PEER_CLIENT_SECRET'], ENV['PEER_CONSULTA_PASSWORD']):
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

    def test_the_peer_s_ca_only_in_the_system_s_store(self):
        held = 'certificates of the Windows stores CA and ROOT' if WINDOWS_PYTHON else 'the system\'s bundle'
        stray_issuer = 'issuer CN=Peer untrusted test CA is not among the trusted CAs'
        misnamed = 'for localhost, 127.0.0.1, not for %s' % OTHER_NAME
        found = self.client('system')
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
        # Without the setting: requests' own bundle, which does not hold the peer's CA.
        found = self.client(None)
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
