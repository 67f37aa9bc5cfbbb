"""trust = system against the real peer, with the peer's CA trusted by the operating system only:
getToken signs in with the setting and fails without it, and the peer's copy whose CA nobody
trusts is refused with it.

    peer/with-peer /usr/bin/python2.7 -B tests/e2e/test_trust_e2e.py

On Linux the system's bundle is the one SSL_CERT_FILE names (the peer's CA). With VADRO_WIN_PYTHON
(python.exe of the Windows test interpreter, VADRO_STAGE the x64 build's stage) the client runs
under wine, in a wine prefix of its own made for the run, with the peer's CA imported into that
prefix's machine ROOT store: the store that the interpreter's ssl.enum_certificates reads.
requests' own CA settings are left out of the client's environment in both.
"""
import ast
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
import trust_fixtures  # noqa: E402
from enlazor_facts import CONNECTION_FAILURE  # noqa: E402
from tree import PYTHON, Tree, child_text  # noqa: E402
from wine_prefix import WINE, private_prefix, windows_path  # noqa: E402

ENV = os.environ
WINDOWS_PYTHON = ENV.get('VADRO_WIN_PYTHON')
# Trusted by nothing but the operating system, so none of these may reach the client.
REQUESTS_CA = ('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE')
UNIX_CA = ('SSL_CERT_FILE', 'SSL_CERT_DIR')

CLIENT = '''
import os, sys
import Vadro.librerias.interfazTervo_v23440.caes.enlazor as m
sys.stdout = open(os.devnull, 'w')
signed_in = m.getToken(os.environ['PEER_CONSULTA_USER'], os.environ['PEER_CONSULTA_PASSWORD'])
m.server = os.environ['PEER_UNTRUSTED_URL']
stray = m.getToken(os.environ['PEER_CONSULTA_USER'], os.environ['PEER_CONSULTA_PASSWORD'])
sys.stdout = sys.__stdout__
print repr((signed_in, stray))
'''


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
            # The peer's CA in the prefix's machine ROOT store: the store that ssl.enum_certificates reads.
            prefix = private_prefix(self, [trust_fixtures.registry_file(ENV['PEER_CA'])])
            self.env.update(WINEPREFIX=prefix, WINEDEBUG='-all')
        else:
            self.command = [PYTHON, '-B', '-c', CLIENT]
            self.env['SSL_CERT_FILE'] = ENV['PEER_CA']
            self.env.pop('SSL_CERT_DIR', None)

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

    def test_the_peer_s_ca_only_in_the_system_s_store(self):
        signed_in, stray = self.client('system')
        self.assertIsInstance(signed_in, unicode, 'with trust = system: %r' % (signed_in,))
        self.assertGreater(len(signed_in), 10)
        self.assertEqual(stray, CONNECTION_FAILURE, 'the CA that nobody trusts, with trust = system')
        # Without the setting: requests' own bundle, which does not hold the peer's CA.
        self.assertEqual(self.client(None), (CONNECTION_FAILURE, CONNECTION_FAILURE), 'without trust = system')


if __name__ == '__main__':
    unittest.main()
