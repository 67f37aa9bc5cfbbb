"""What the tests of `trust = system` share: two throwaway CAs, each with a certificate for
localhost (trust/: the "office" one stands for a company's CA that only the operating system
trusts, the "stray" one for a CA that nobody trusts; their keys were thrown away, the servers'
are kept), a stand-in for the interpreter's view of Windows' certificate stores, and the
registry file that puts a CA into a wine prefix's machine store.
"""
import hashlib
import os
import ssl
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, 'trust')
OFFICE_CA = os.path.join(FIXTURES, 'office-ca.pem')
STRAY_CA = os.path.join(FIXTURES, 'stray-ca.pem')
OFFICE_SERVER = (os.path.join(FIXTURES, 'office-server.pem'), os.path.join(FIXTURES, 'office-server.key'))
STRAY_SERVER = (os.path.join(FIXTURES, 'stray-server.pem'), os.path.join(FIXTURES, 'stray-server.key'))

SERVER_AUTHENTICATION = '1.3.6.1.5.5.7.3.1'
EMAIL_PROTECTION = '1.3.6.1.5.5.7.3.4'

SETTING = 'trust = system\n'


def pem(path):
    with open(path, 'rb') as f:
        return f.read()


def der(path):
    return ssl.PEM_cert_to_DER_cert(pem(path))


def stand_in_stores(stores):
    """Code that makes ssl.enum_certificates list `stores`, {store: [(path or bytes, encoding,
    trust)]}, or raise when `stores` is an exception's source text (an unreadable store)."""
    if isinstance(stores, str):
        return ('import ssl\ndef _stores(name):\n    raise %s\nssl.enum_certificates = _stores\n' % stores)
    listed = dict((name, [(der(cert) if cert.startswith(FIXTURES) else cert, encoding, trust)
                          for cert, encoding, trust in entries])
                  for name, entries in stores.items())
    return ('import ssl\n_listed = %r\n'
            'ssl.enum_certificates = lambda name: list(_listed.get(name, []))\n' % listed)


# The office CA in Windows' machine ROOT store, trusted for every use.
OFFICE_IN_ROOT = {'ROOT': [(OFFICE_CA, 'x509_asn', True)]}


def registry_file(ca_path):
    """A .reg file that `wine regedit /S` imports: the CA in the machine's ROOT store, a Blob
    holding the certificate as its serialized property 32, under the certificate's SHA-1."""
    data = der(ca_path)
    blob = struct.pack('<III', 32, 1, len(data)) + data
    thumbprint = hashlib.sha1(data).hexdigest().upper()
    values = ','.join('%02x' % ord(b) for b in blob)
    return ('REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]'
            '\r\n"Blob"=hex:%s\r\n' % (thumbprint, values))
