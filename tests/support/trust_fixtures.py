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


def der_oid(oid):
    """An object identifier in DER."""
    numbers = [int(n) for n in oid.split('.')]
    body = chr(40 * numbers[0] + numbers[1])
    for number in numbers[2:]:
        chunk = chr(number & 0x7f)
        number >>= 7
        while number:
            chunk = chr(0x80 | (number & 0x7f)) + chunk
            number >>= 7
        body += chunk
    return '\x06' + chr(len(body)) + body


def registry_file(entries):
    """A .reg file that `wine regedit /S` imports: each CA of `entries`, [(path, purposes)], in the
    machine's ROOT store, a Blob of serialized properties under the certificate's SHA-1: the
    certificate (property 32) and, where `purposes` lists object identifiers, the store's own
    enhanced key usage (property 9), the purposes the store trusts it for; None: every one."""
    keys = []
    for ca_path, purposes in entries:
        data = der(ca_path)
        blob = ''
        if purposes is not None:
            usage = ''.join(der_oid(oid) for oid in purposes)
            usage = '\x30' + chr(len(usage)) + usage
            blob += struct.pack('<III', 9, 1, len(usage)) + usage
        blob += struct.pack('<III', 32, 1, len(data)) + data
        thumbprint = hashlib.sha1(data).hexdigest().upper()
        values = ','.join('%02x' % ord(b) for b in blob)
        keys.append('[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]'
                    '\r\n"Blob"=hex:%s\r\n' % (thumbprint, values))
    return 'REGEDIT4\r\n\r\n' + '\r\n'.join(keys)
