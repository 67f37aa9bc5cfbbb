"""The x64 modules under wine give the host what the Linux build gives it: the same
catalogs and calls of `_`, printed lines, dialogs, requests and answers, over HTTP and over
verified TLS, and the same report of a server whose certificate is not trusted (probe.py
runs under each interpreter with its own build)."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = {
    'linux': (['/usr/bin/python2.7'], os.environ['VADRO_LINUX_STAGE']),
    'windows': (['wine', os.environ['VADRO_WIN_PYTHON']], os.environ['VADRO_STAGE']),
}
CERTIFICATE_EXTENSIONS = '''subjectAltName = DNS:localhost
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
'''


def make_certificates(directory):
    """Two throwaway CAs, each with a certificate for localhost: NAME-ca.pem, NAME.pem and
    NAME.key for NAME "trusted" and "untrusted"."""
    ext = os.path.join(directory, 'server.ext')
    with open(ext, 'w') as f:
        f.write(CERTIFICATE_EXTENSIONS)
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    for name in ('trusted', 'untrusted'):
        base = os.path.join(directory, name)
        for command in (
                ['req', '-x509'] + ec + ['-days', '1', '-subj', '/CN=%s probe CA' % name, '-keyout',
                                         base + '-ca.key', '-out', base + '-ca.pem', '-addext',
                                         'basicConstraints=critical,CA:TRUE', '-addext',
                                         'keyUsage=critical,keyCertSign'],
                ['req', '-new'] + ec + ['-subj', '/CN=localhost', '-keyout', base + '.key', '-out', base + '.csr'],
                ['x509', '-req', '-in', base + '.csr', '-CA', base + '-ca.pem', '-CAkey', base + '-ca.key',
                 '-CAcreateserial', '-days', '1', '-sha256', '-extfile', ext, '-out', base + '.pem']):
            with open(os.devnull, 'w') as quiet:
                subprocess.check_call(['openssl'] + command, stdout=quiet, stderr=quiet)


def probe(run, certificates):
    command, stage = RUNS[run]
    handle, path = tempfile.mkstemp(prefix='probe-%s-' % run)
    os.close(handle)
    # The trusted CA is named, as a host names it; nothing of this machine's is trusted.
    env = dict(os.environ, VADRO_STAGE=stage, PROBE_CERTIFICATES=certificates,
               REQUESTS_CA_BUNDLE=os.path.join(certificates, 'trusted-ca.pem'))
    try:
        subprocess.check_call(command + ['-B', os.path.join(HERE, 'probe.py'), path], env=env, cwd=HERE)
        with open(path, 'rb') as f:
            return f.read().split('\n')
    finally:
        os.remove(path)


class SameAsLinuxTest(unittest.TestCase):
    def test_every_report_line_is_the_same(self):
        certificates = tempfile.mkdtemp(prefix='probe-tls-')
        try:
            make_certificates(certificates)
            linux, windows = probe('linux', certificates), probe('windows', certificates)
        finally:
            shutil.rmtree(certificates)
        self.assertGreater(len(linux), 10)
        # The TLS part ran: an answer over HTTPS and the untrusted server's refusal are there.
        self.assertTrue([line for line in linux if line.startswith("('https'")], linux)
        self.assertTrue([line for line in linux if 'CERTIFICATE_VERIFY_FAILED' in line], linux)
        for number, (expected, found) in enumerate(zip(linux, windows)):
            self.assertEqual(found, expected, 'report line %d' % (number + 1))
        self.assertEqual(len(windows), len(linux))


if __name__ == '__main__':
    unittest.main()
