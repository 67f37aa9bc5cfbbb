# -*- coding: utf-8 -*-
"""Self-check of enlazor for support staff: why the plug-in cannot reach its servers.

From the plug-in's root folder, with the host's Python:

    python -m Vadro.librerias.interfazTervo_v23440.caes.diagnostico

or from the plug-in (a menu entry, say):

    from Vadro.librerias.interfazTervo_v23440.caes import diagnostico
    informe, correcto = diagnostico.diagnostica()

It imports enlazor as the plug-in does (the same settings file, read by the same reader), then
checks one thing per line, OK or FAIL, with the cause and what to do: what is in effect, each
server's name, connection and certificate, the proxy that requests goes through to it if any,
whether the identity server accepts the plug-in's client, its introspection token and the
consultation account, and whether the CAE application's creation endpoint is there. It never
shows a secret, and creates nothing but the access token of the consultation account's sign-in
(as the plug-in's own sign-in does); no CAE action. Every network step has
a time limit (10 s unless told otherwise); the exit status is 0 when every check passed.
"""
from __future__ import absolute_import

import binascii
import os
import re
import socket
import ssl
import sys
import tempfile
import threading
import time
import urllib
import urlparse

ENLAZOR = 'Vadro.librerias.interfazTervo_v23440.caes.enlazor'
PACKAGE = ENLAZOR.rsplit('.', 1)[0]
MODULE = PACKAGE + '.diagnostico'
CREATION = 'creacionActuacionCaeDesdeTervo/'  # what uploads post to, after serverCaes
LIMIT = 10.0  # seconds for each network step
SECRETS = ('clientSecret', 'tokenIntrospeccion', 'passwordConsulta')
CREDENTIALS = ('clientId',) + SECRETS
CONSULTATION_USER = 'usuarioConsulta'
# A user name that no identity server issues: its sign-in can only be refused.
NOBODY = 'diagnostico-usuario-inexistente'


def plain(value):
    """Text for the report: byte strings as they are, anything else in ASCII."""
    if isinstance(value, str):
        return value
    if not isinstance(value, unicode):
        value = unicode(value) if not isinstance(value, BaseException) else exception_text(value)
    return value.encode('ascii', 'backslashreplace')


def exception_text(error):
    try:
        text = unicode(error)
    except Exception:
        text = repr(error)
    return u'%s: %s' % (type(error).__name__, text) if text else type(error).__name__


class Report(object):
    def __init__(self):
        self.lines = []
        self.failed = False

    def ok(self, check, detail):
        self.lines.append('OK    %s: %s' % (check, plain(detail)))

    def fail(self, check, cause, todo):
        self.failed = True
        self.lines.append('FAIL  %s: %s. What to do: %s' % (check, plain(cause), plain(todo)))

    def skip(self, check, why):
        self.failed = True
        self.lines.append('SKIP  %s: not tried, %s' % (check, why))


# ---- What is in effect ------------------------------------------------------------------------

def settings_file():
    """The file enlazor reads: ENLAZOR_CONFIG when set, otherwise enlazor.ini beside the module
    (this file is installed there too)."""
    named = os.environ.get('ENLAZOR_CONFIG')
    if named:
        return named, 'named by ENLAZOR_CONFIG'
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), 'enlazor.ini'), 'beside the module'


def configured_timeout(path):
    """enlazor's `timeout` setting as written in its file, or None."""
    import ConfigParser
    import io
    parser = ConfigParser.RawConfigParser()
    parser.optionxform = str
    with open(path, 'rb') as f:
        data = f.read()
    if data.startswith('\xef\xbb\xbf'):
        data = data[3:]
    parser.readfp(io.BytesIO(data), path)
    if parser.has_option('enlazor', 'timeout'):
        return parser.get('enlazor', 'timeout')
    return None


def ca_bundle(requests):
    """The CAs requests trusts with its default verify=True, and where that choice comes from."""
    for variable in ('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE'):
        if os.environ.get(variable):
            return os.environ[variable], 'named by ' + variable
    return requests.certs.where(), "requests' own bundle (certifi)"


def split_proxy(url):
    """(scheme, the rest without user name and password, user, password) of a proxy setting. It
    may be written without a scheme (host:port, user:password@host:port), and a password may hold
    '/', '?' or '#' unencoded: everything before the last '@' is taken as the user's part."""
    scheme, rest = url.split('://', 1) if '://' in url else ('', url)
    if '@' not in rest:
        return scheme, rest, None, None
    credentials, rest = rest.rsplit('@', 1)
    user, _, password = credentials.partition(':')
    return scheme, rest, user, password


def hidden_credentials(url):
    """A proxy URL without the user name and password it may carry."""
    scheme, rest, user, _ = split_proxy(url)
    if user is None:
        return url
    return (scheme + '://' if scheme else '') + rest + ' (with a user name and password, not shown)'


def proxy_credentials():
    """The user names and the passwords of every proxy setting in effect (the variables and the
    system's settings), each as written and decoded."""
    settings = list(urllib.getproxies().values())
    settings += [value for name, value in os.environ.items() if name.lower().endswith('_proxy')]
    users, passwords = set(), set()
    for setting in settings:
        _, _, user, password = split_proxy(setting or '')
        for value, found in ((user, users), (password, passwords)):
            if value:
                found.update((value, urllib.unquote(value)))
    return users, passwords


# ---- trust = system ---------------------------------------------------------------------------

SERVER_AUTHENTICATION = '1.3.6.1.5.5.7.3.1'
_system_cas = []  # (path, description) once found, for this process


def configured_trust(path):
    """enlazor's `trust` setting as written in its file ('requests', 'system'), or None."""
    import ConfigParser
    import io
    parser = ConfigParser.RawConfigParser()
    parser.optionxform = str
    with open(path, 'rb') as f:
        data = f.read()
    if data.startswith('\xef\xbb\xbf'):
        data = data[3:]
    parser.readfp(io.BytesIO(data), path)
    return parser.get('enlazor', 'trust') if parser.has_option('enlazor', 'trust') else None


def system_cas():
    """(CA file, what it holds) of the certificates the operating system trusts for TLS servers,
    as enlazor takes them with trust = system: on Windows those of the stores CA and ROOT, written
    to a file in a new private folder (removed at exit), elsewhere the distribution's bundle.
    ValueError says why there are none."""
    if _system_cas:
        return _system_cas[0]
    if hasattr(ssl, 'enum_certificates'):
        pems = [ssl.DER_cert_to_PEM_cert(cert) for store in ('CA', 'ROOT')
                for cert, encoding, trust in ssl.enum_certificates(store)
                if encoding == 'x509_asn' and (trust is True or SERVER_AUTHENTICATION in trust)]
        if not pems:
            raise ValueError('the certificate stores CA and ROOT hold no certificate trusted for TLS servers')
        import atexit
        import shutil
        folder = tempfile.mkdtemp(prefix='diagnostico-')
        atexit.register(shutil.rmtree, folder, True)
        path = os.path.join(folder, 'trusted-cas.pem')
        with open(path, 'wb') as f:
            f.write(''.join(pems))
        found = path, '%d certificates of the Windows stores CA and ROOT' % len(pems)
    else:
        path = ssl.get_default_verify_paths().cafile
        if not path:
            raise ValueError('this system has no bundle of trusted certificates')
        with open(path, 'rb') as f:
            if '-----BEGIN CERTIFICATE-----' not in f.read():
                raise ValueError('the system\'s bundle %s holds no certificate' % path)
        found = path, 'the system\'s bundle'
    _system_cas.append(found)
    return found


class SystemTrust(object):
    """requests as enlazor uses it with trust = system: every request verifies against `ca_file`."""

    def __init__(self, requests, ca_file):
        self._requests, self._ca_file = requests, ca_file

    def __getattr__(self, name):
        return getattr(self._requests, name)

    def post(self, *args, **kwargs):
        return self._requests.post(*args, verify=self._ca_file, **kwargs)

    def get(self, *args, **kwargs):
        return self._requests.get(*args, verify=self._ca_file, **kwargs)


def report_trust(report, path, bundle):
    """The line of enlazor's trust setting; the CAs the checks below verify with."""
    try:
        trust = configured_trust(path)
    except Exception as error:
        report.fail('trust', 'the settings file could not be read again (%s)' % exception_text(error),
                    'check that the file is readable')
        return bundle
    if trust != 'system':
        report.ok('trust', 'requests\' (the trusted CAs above; trust = system in [enlazor] trusts what the '
                  'operating system trusts instead)')
        return bundle
    try:
        ca_file, held = system_cas()
    except Exception as error:
        report.fail('trust', 'trust = system, but the operating system\'s trusted certificates cannot be had: %s'
                    % plain(error), 'on Windows, check the computer\'s certificate stores; elsewhere install the '
                    'distribution\'s CA certificates (the package ca-certificates, say)')
        return bundle
    report.ok('trust', 'trust = system: what the operating system trusts for TLS servers (%s), in place of the '
              'trusted CAs above' % held)
    return ca_file


def untrusted_todo(server, limit):
    """What to do about a certificate that the CAs in use do not accept: where the operating
    system trusts its issuer (the company's CA of a proxy that inspects https, say), the setting
    trust = system first."""
    path, _ = settings_file()
    try:
        system = configured_trust(path) != 'system' and verified_by_system(server, limit)
    except Exception:
        system = False
    if system:
        return ('the operating system trusts its issuer (a company\'s CA, say, for a proxy that inspects https): '
                'add the line trust = system to [enlazor] in %s, so that the plug-in trusts what the operating '
                'system trusts; or else add that CA to a CA bundle (PEM) and set REQUESTS_CA_BUNDLE to that file'
                % path)
    return ('if the certificate is right, add the CA that issued it to a CA bundle (PEM) and set '
            'REQUESTS_CA_BUNDLE to that file; if it is not, the server or something in between '
            '(a proxy that inspects https) must be fixed')


def verified_by_system(server, limit):
    """Whether the server's certificate verifies against the operating system's trusted certificates."""
    context = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
    context.verify_mode = ssl.CERT_REQUIRED
    context.check_hostname = True
    context.load_verify_locations(cafile=system_cas()[0])
    sock = socket.create_connection((server.host, server.port), limit)
    try:
        context.wrap_socket(sock, server_hostname=server.host).close()
        return True
    except ssl.SSLError:
        return False
    finally:
        sock.close()


def report_environment(report, requests, module):
    path, origin = settings_file()
    if module is not None:
        values = ', '.join('%s = %s' % (name, getattr(module, name)) for name in ('server', 'serverCaes'))
        lengths = '; '.join('%s: set, %d characters' % (name, len(getattr(module, name))) for name in CREDENTIALS)
        report.ok('settings file', '%s (%s); %s; %s' % (path, origin, values, lengths))
    if requests is None:
        return None
    report.ok('requests', 'version %s from %s' % (requests.__version__, os.path.dirname(requests.__file__)))
    bundle, bundle_origin = ca_bundle(requests)
    if os.path.exists(bundle):
        report.ok('trusted CAs', '%s (%s)' % (bundle, bundle_origin))
    else:
        if bundle_origin.startswith('named by '):
            todo = ('point %s at an existing file of CA certificates (PEM), or unset it to use requests\' own '
                    'bundle' % bundle_origin[len('named by '):])
        else:
            todo = 'reinstall requests and certifi in the host\'s Python'
        report.fail('trusted CAs', '%s (%s) does not exist, so no https server can be verified'
                    % (bundle, bundle_origin), todo)
    proxies = urllib.getproxies()
    if proxies:
        shown = '; '.join('%s: %s' % (scheme, hidden_credentials(url) if scheme != 'no' else url)
                          for scheme, url in sorted(proxies.items()))
        report.ok('proxies', shown + ' (requests sends through these what no_proxy does not exclude)')
    else:
        report.ok('proxies', 'none (no HTTP_PROXY, HTTPS_PROXY, ALL_PROXY or system proxy)')
    if module is not None:
        try:
            timeout = configured_timeout(path)
        except Exception as error:
            timeout, error_text = None, exception_text(error)
            report.fail('time limit', 'the settings file could not be read again (%s)' % error_text,
                        'check that the file is readable')
        else:
            if timeout is None:
                report.ok('time limit', 'none set: each exchange waits as long as the server does, and a silent '
                          'server freezes the host\'s window (add timeout = 60 to [enlazor] in %s)' % path)
            else:
                report.ok('time limit', 'timeout = %s s for each exchange' % timeout)
        return report_trust(report, path, bundle)
    return bundle


# ---- Each server: name, connection, certificate ----------------------------------------------------

def describe_name(name):
    """'CN=x, O=y' of a certificate's subject or issuer as the ssl module decodes it."""
    return ', '.join('%s=%s' % (key if key != 'commonName' else 'CN', value)
                     for rdn in name for key, value in rdn).replace('organizationName=', 'O=')


def certificate_names(cert):
    names = []
    for kind, value in cert.get('subjectAltName', ()):
        if kind in ('DNS', 'IP Address') and value not in names:
            names.append(value)
    if not names:
        names = [value for rdn in cert.get('subject', ()) for key, value in rdn if key == 'commonName']
    return names


def name_matches(cert, host):
    """requests' (urllib3's) judgement of the certificate's names, else the ssl module's."""
    try:
        from requests.packages.urllib3.packages.ssl_match_hostname import match_hostname, CertificateError
    except ImportError:
        match_hostname, CertificateError = ssl.match_hostname, ssl.CertificateError
    try:
        match_hostname(cert, host)
        return True
    except (CertificateError, ValueError):
        return False


def decoded_certificate(der):
    """The fields of a certificate that was not verified (the ssl module decodes only files)."""
    decode = getattr(getattr(ssl, '_ssl', None), '_test_decode_cert', None)
    if decode is None:
        return None
    handle, path = tempfile.mkstemp(suffix='.pem')
    try:
        with os.fdopen(handle, 'wb') as f:
            f.write(ssl.DER_cert_to_PEM_cert(der))
        return decode(path)
    except Exception:
        return None
    finally:
        os.remove(path)


def expiry(cert):
    when = ssl.cert_time_to_seconds(cert['notAfter'])
    days = int((when - time.time()) // 86400)
    return '%s (%s)' % (cert['notAfter'], 'in %d day%s' % (days, '' if days == 1 else 's') if days >= 0 else 'expired')


def certificate_faults(cert, host):
    """Why an unverified certificate fails, as far as its own fields tell."""
    faults = []
    now = time.time()
    if ssl.cert_time_to_seconds(cert['notAfter']) < now:
        faults.append('it expired on %s' % cert['notAfter'])
    if ssl.cert_time_to_seconds(cert['notBefore']) > now:
        faults.append('it is valid only from %s (is this computer\'s clock right?)' % cert['notBefore'])
    if not name_matches(cert, host):
        faults.append('it is for %s, not for %s' % (', '.join(certificate_names(cert)), host))
    return faults


class Proxy(object):
    """The proxy that requests sends one server's requests through."""

    def __init__(self, setting, origin):
        self.setting = setting  # as written, credentials and all: never shown
        self.origin = origin
        self.scheme, rest, _, _ = split_proxy(setting)
        self.shown = hidden_credentials(setting)
        authority = re.split(r'[/?#]', rest, 1)[0]
        try:
            parts = urlparse.urlsplit('//' + authority)
            self.host, self.port = parts.hostname, parts.port
        except ValueError:
            self.host, self.port = None, None
        if self.port is None:
            self.port = 443 if self.scheme == 'https' else 80

    def named(self):
        return 'the proxy %s (from %s)' % (self.shown, self.origin)


def proxy_origin(setting):
    """The variable a proxy setting comes from, or the system's settings (urllib reads them where
    no proxy variable is set: on Windows, from the registry)."""
    for name in sorted(os.environ):
        if name.lower().endswith('_proxy') and name.lower() != 'no_proxy' and os.environ[name] == setting:
            return name
    return 'this computer\'s proxy settings' + (', Internet Options' if os.name == 'nt' else '')


def proxy_for(url):
    """The proxy requests would use for `url` (honouring no_proxy), or None."""
    try:
        from requests.utils import get_environ_proxies, select_proxy
        setting = select_proxy(url, get_environ_proxies(url))
    except Exception:
        return None
    return Proxy(setting, proxy_origin(setting)) if setting else None


class Server(object):
    """One setting's server, as the checks find it."""

    def __init__(self, setting, url):
        self.setting = setting
        self.url = url
        parts = urlparse.urlsplit(url)
        self.https = parts.scheme == 'https'
        self.host = parts.hostname
        self.port = parts.port or (443 if self.https else 80)
        self.reachable = False
        self.proxy = proxy_for(url)

    def leave_out(self):
        return 'or leave %s out of the proxy: add it to no_proxy' % self.host


def resolve(host, port, limit):
    """socket.getaddrinfo under a time limit, which the resolver itself does not take: the
    lookup runs in a daemon thread that is left behind when it does not end in time."""
    outcome = {}

    def lookup():
        try:
            outcome['found'] = socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
        except Exception as error:
            outcome['error'] = error
    worker = threading.Thread(target=lookup, name='diagnostico name lookup')
    worker.daemon = True
    worker.start()
    worker.join(limit)
    if worker.is_alive():
        raise socket.timeout('no answer')
    if 'error' in outcome:
        raise outcome['error']
    return outcome['found']


def addresses_of(found):
    addresses = []
    for entry in found:
        if entry[4][0] not in addresses:
            addresses.append(entry[4][0])
    return addresses


def connect(found, limit):
    """A socket connected to the first address that accepts, as requests tries them, all within
    one time limit; or None and why each address failed."""
    refusals, deadline = [], time.time() + limit
    for family, kind, protocol, _, address in found:
        if time.time() >= deadline:
            break
        candidate = socket.socket(family, kind, protocol)
        candidate.settimeout(max(deadline - time.time(), 0.1))
        try:
            candidate.connect(address)
            return candidate, refusals
        except socket.timeout:
            refusals.append('%s: no answer within %g s' % (address[0], limit))
        except socket.error as error:
            refusals.append('%s: %s' % (address[0], error.strerror or exception_text(error)))
        candidate.close()
    return None, refusals


def check_server(report, server, bundle, limit):
    """The server's lines, then, when requests goes through a proxy to it, the proxy's."""
    try:
        check_direct(report, server, bundle, limit)
    finally:
        if server.proxy is not None:
            check_proxy(report, server, limit)


def check_direct(report, server, bundle, limit):
    label = server.setting
    where = 'the host in %s (%s)' % (label, server.url)
    # With a proxy, requests does not connect to the server itself; these lines still tell
    # whether it could.
    direct = ' (checked directly, not through the proxy)' if server.proxy else ''
    try:
        found = resolve(server.host, server.port, limit)
    except socket.timeout:
        report.fail(label + ' name',
                    'looking up the name %s got no answer within %g s%s' % (server.host, limit, direct),
                    'check this computer\'s network connection and DNS servers')
        return
    except socket.error as error:
        report.fail(label + ' name', 'the name %s does not resolve (%s)%s'
                    % (server.host, exception_text(error), direct),
                    'check the spelling of %s, then this computer\'s network connection and DNS' % where)
        return
    report.ok(label + ' name', '%s is %s%s' % (server.host, ', '.join(addresses_of(found)), direct))

    sock, refusals = connect(found, limit)
    if sock is None:
        report.fail(label + ' connection',
                    'no connection to port %d%s: %s' % (server.port, direct, '; '.join(refusals)),
                    'check that the server runs and that %s names the right port; a refusal means nothing '
                    'listens there, no answer means a firewall or a stopped machine' % label)
        return
    try:
        report.ok(label + ' connection',
                  'port %d of %s accepts connections%s' % (server.port, sock.getpeername()[0], direct))
        if not server.https:
            report.ok(label + ' TLS', 'not used (http:// to this machine)')
            server.reachable = True
            return
        server.reachable = check_tls(report, server, sock, bundle, limit, direct)
    finally:
        sock.close()


def check_proxy(report, server, limit):
    """The proxy itself: what requests makes of its setting, its name, and a connection to it."""
    proxy, label = server.proxy, server.setting + ' proxy'
    what = proxy.named()
    todo = ('check that the proxy runs and is rightly named in %s, %s' % (proxy.origin, server.leave_out()))
    try:
        from requests.utils import prepend_scheme_if_needed
        read_as = prepend_scheme_if_needed(proxy.setting, 'http').split('://', 1)[0].lower()
    except Exception:
        read_as = proxy.scheme.lower() or 'http'
    if read_as not in ('http', 'https'):
        if not proxy.scheme:
            # requests reads "user:password@host" as a URL whose scheme is the user name.
            report.fail(label, 'requests cannot use %s: written without http://, its user name is read as '
                        'the scheme' % what, 'write %s as http://USER:PASSWORD@%s, %s'
                        % (proxy.origin, split_proxy(proxy.setting)[1], server.leave_out()))
        else:
            report.fail(label, 'requests cannot use %s: its scheme is not http:// or https://' % what, todo)
        return
    if not proxy.host:
        report.fail(label, '%s names no host' % what, todo)
        return
    try:
        found = resolve(proxy.host, proxy.port, limit)
    except socket.timeout:
        report.fail(label, 'looking up the name of %s got no answer within %g s' % (what, limit),
                    'check this computer\'s network connection and DNS servers, then %s' % proxy.origin)
        return
    except socket.error as error:
        report.fail(label, 'the name of %s does not resolve (%s)' % (what, exception_text(error)), todo)
        return
    sock, refusals = connect(found, limit)
    if sock is None:
        report.fail(label, 'no connection to %s, port %d: %s' % (what, proxy.port, '; '.join(refusals)), todo)
        return
    try:
        report.ok(label, 'requests goes to %s through %s: port %d of %s accepts connections'
                  % (server.setting, what, proxy.port, sock.getpeername()[0]))
    finally:
        sock.close()


def check_tls(report, server, sock, bundle, limit, direct=''):
    label = server.setting + ' TLS'
    context = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
    context.verify_mode = ssl.CERT_REQUIRED
    try:
        if os.path.isdir(bundle):
            context.load_verify_locations(capath=bundle)
        else:
            context.load_verify_locations(cafile=bundle)
    except Exception as error:
        report.fail(label, 'the CA bundle %s cannot be used (%s)' % (bundle, exception_text(error)),
                    'point REQUESTS_CA_BUNDLE at a file of CA certificates in PEM form')
        return False
    sock.settimeout(limit)
    try:
        try:
            tls = context.wrap_socket(sock, server_hostname=server.host)
        except ssl.SSLError as error:
            # Python 2.7 reports a handshake that timed out as an SSLError.
            if 'timed out' in str(error):
                raise socket.timeout(str(error))
            raise
    except socket.timeout:
        report.fail(label, 'the server accepted the connection but did not answer the TLS handshake '
                    'within %g s' % limit,
                    'check that %s is the https address of the service (a stuck server or a filtering firewall '
                    'also does this)' % server.setting)
        return False
    except ssl.SSLError as error:
        if getattr(error, 'reason', None) == 'CERTIFICATE_VERIFY_FAILED':
            report.fail(label, 'the certificate is not accepted: ' + unverified_reason(server, bundle, limit),
                        untrusted_todo(server, limit))
        else:
            report.fail(label, 'the TLS handshake failed (%s)' % exception_text(error),
                        'check that %s is the https address of the service and its port' % server.setting)
        return False
    except socket.error as error:
        report.fail(label, 'the connection broke during the TLS handshake (%s)' % exception_text(error),
                    'check that %s is the https address of the service and its port' % server.setting)
        return False
    try:
        cert = tls.getpeercert()
    finally:
        tls.close()
    if not name_matches(cert, server.host):
        report.fail(label, 'the certificate is for %s, not for %s (it was issued by %s)'
                    % (', '.join(certificate_names(cert)), server.host, describe_name(cert.get('issuer', ()))),
                    'use in %s the name the certificate is for, or have the server\'s certificate issued for %s'
                    % (server.setting, server.host))
        return False
    report.ok(label, 'certificate verified: subject %s, issuer %s, expires %s%s'
              % (describe_name(cert.get('subject', ())), describe_name(cert.get('issuer', ())), expiry(cert), direct))
    return True


def unverified_reason(server, bundle, limit):
    """Why verification failed: the certificate's dates and names, else its issuer is unknown."""
    cert = None
    try:
        sock = socket.create_connection((server.host, server.port), limit)
        try:
            context = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
            context.verify_mode = ssl.CERT_NONE
            tls = context.wrap_socket(sock, server_hostname=server.host)
            cert = decoded_certificate(tls.getpeercert(True))
            tls.close()
        finally:
            sock.close()
    except Exception:
        pass
    if not cert:
        return 'its issuer is not among the trusted CAs (%s), or it has expired' % bundle
    faults = certificate_faults(cert, server.host)
    if faults:
        return '; '.join(faults)
    issuer = describe_name(cert.get('issuer', ()))
    if cert.get('issuer') == cert.get('subject'):
        return 'it is self-signed (%s), and not among the trusted CAs (%s)' % (issuer, bundle)
    return ('its issuer %s is not among the trusted CAs (%s), or the server does not send the intermediate '
            'certificate that leads to one of them' % (issuer, bundle))


# ---- What the servers say -------------------------------------------------------------------------

def underlying(error):
    """The innermost reason in the text of one of requests' errors: '[Errno 111] Connection
    refused' of '...Max retries exceeded with url: ... (Caused by ProxyError(...))'."""
    text = plain(exception_text(error))
    for pattern in (r"\[Errno -?\d+\] [^'\"()]+", r"Tunnel connection failed: [^'\"()]+", r"Caused by (.+?)\)*$"):
        found = re.search(pattern, text)
        if found:
            return (found.group(1) if found.groups() else found.group(0)).strip()
    return text


def exchange(report, check, server, requests, send, limit):
    """One request through requests, as enlazor makes it; None after a failure it reported.
    It is made only after the server's name, connection and TLS checks passed, so a failure
    here is the proxy's, or the service's that accepted the connection."""
    proxy = server.proxy
    try:
        return send(timeout=limit)
    except requests.exceptions.ProxyError as error:
        cause = 'requests could not go through %s: %s' % (proxy.named() if proxy else 'a proxy', underlying(error))
        todo = ('check that the proxy runs and is rightly named in %s (a 407 means it wants another user name '
                'or password), %s' % (proxy.origin, server.leave_out()) if proxy else
                'check the proxy variables (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY) and no_proxy')
    except requests.exceptions.Timeout:
        if proxy:
            cause = 'no answer within %g s through %s' % (limit, proxy.named())
            todo = 'check the proxy and %s, %s' % (proxy.origin, server.leave_out())
        else:
            cause = ('the server accepted the connection%s but did not answer the request within %g s: a stuck '
                     'service, or a port that does not speak HTTP'
                     % (' and the TLS handshake' if server.https else '', limit))
            todo = ('check that %s names the service\'s address and port; if it does, the service is stuck and '
                    'its administrators must look at it' % server.setting)
    except requests.exceptions.SSLError as error:
        cause = 'requests refused the TLS connection (%s)' % underlying(error)
        if proxy:
            todo = ('%s may inspect https with a certificate of its own: add its CA to a bundle named by '
                    'REQUESTS_CA_BUNDLE, %s' % (proxy.named(), server.leave_out()))
        else:
            todo = 'check that %s is the https address of the service and its port' % server.setting
    except requests.exceptions.RequestException as error:
        if proxy and 'proxy' in exception_text(error).lower():
            # e.g. requests reading a proxy written without a scheme; its text may show the user name.
            cause = 'requests cannot use %s (%s)' % (proxy.named(), type(error).__name__)
            todo = ('write %s as http://HOST:PORT, with USER:PASSWORD@ before the host if the proxy needs them, %s'
                    % (proxy.origin, server.leave_out()))
        else:
            cause = 'the request failed (%s)' % underlying(error)
            todo = ('check that %s names the service\'s scheme (https:// or http://), address and port: the port '
                    'accepted the connection but the exchange broke off' % server.setting)
    server.reachable = False
    report.fail(check, cause, todo)
    return None


def answer_json(response):
    try:
        value = response.json()
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def unexpected(response):
    body = answer_json(response)
    if body is None:
        return 'HTTP %d with a body that is not a JSON object' % response.status_code
    fields = ', '.join('%s %s' % (key, plain(body[key])) for key in ('error', 'error_description') if key in body)
    return 'HTTP %d%s' % (response.status_code, ' (%s)' % fields if fields else '')


def password_grant(module, requests, user, password):
    url = urlparse.urljoin(module.server, 'o/token/')
    form = [('client_id', module.clientId), ('client_secret', module.clientSecret), ('grant_type', 'password'),
            ('username', user), ('password', password)]
    return lambda timeout: requests.post(url, data=form, timeout=timeout)


def check_client(report, module, requests, identity, limit):
    check = 'client (clientId, clientSecret)'
    if not identity.reachable:
        report.skip(check, 'the identity server cannot be reached (see above)')
        return False
    password = binascii.hexlify(os.urandom(12))
    response = exchange(report, check, identity, requests, password_grant(module, requests, NOBODY, password), limit)
    if response is None:
        return False
    error = (answer_json(response) or {}).get('error')
    if error == 'invalid_grant':
        report.ok(check, 'accepted: the identity server judged the sign-in of a user that cannot exist '
                  '(invalid_grant), so it knows the client')
        return True
    if error == 'invalid_client':
        report.fail(check, 'the identity server refused the client (invalid_client): clientId or clientSecret '
                    'in the settings file is wrong', 'copy clientId and clientSecret again, exactly, from what the '
                    'identity server\'s administrators gave for this plug-in')
    elif error in ('unauthorized_client', 'unsupported_grant_type'):
        report.fail(check, 'the client may not sign users in with a password (%s)' % error,
                    'ask the identity server\'s administrators to allow the password grant for clientId')
    else:
        report.fail(check, 'unexpected answer of %s: %s' % (urlparse.urljoin(module.server, 'o/token/'),
                                                           unexpected(response)),
                    'check that server is the identity server\'s address')
    return False


def check_consultation(report, module, requests, identity, client_ok, limit):
    """Signs in with the consultation account; its access token, or None."""
    check = 'consultation account (passwordConsulta)'
    if not client_ok:
        report.skip(check, 'the identity server cannot be reached (see above)' if not identity.reachable
                    else 'the client was not accepted (see above)')
        return None
    response = exchange(report, check, identity, requests,
                        password_grant(module, requests, CONSULTATION_USER, module.passwordConsulta), limit)
    if response is None:
        return None
    body = answer_json(response) or {}
    if body.get('access_token'):
        report.ok(check, '%s signed in' % CONSULTATION_USER)
        return body['access_token']
    if body.get('error') == 'invalid_grant':
        report.fail(check, 'the identity server refused the sign-in of %s (invalid_grant): passwordConsulta is '
                    'wrong, or the account is missing or disabled' % CONSULTATION_USER,
                    'copy passwordConsulta again, exactly; if it is right, ask the identity server\'s '
                    'administrators about the account %s' % CONSULTATION_USER)
    else:
        report.fail(check, 'unexpected answer: %s' % unexpected(response),
                    'check that server is the identity server\'s address')
    return None


def check_introspection(report, module, requests, identity, token, limit):
    check = 'tokenIntrospeccion'
    if not identity.reachable:
        report.skip(check, 'the identity server cannot be reached (see above)')
        return
    url = urlparse.urljoin(module.server, 'o/introspect/')
    # A token that cannot exist when there is no real one: the answer still judges the bearer.
    probe = token or binascii.hexlify(os.urandom(15))
    headers = {'Authorization': 'Bearer {}'.format(module.tokenIntrospeccion)}
    response = exchange(report, check, identity, requests,
                        lambda timeout: requests.post(url, data={'token': probe}, headers=headers, timeout=timeout),
                        limit)
    if response is None:
        return
    body = answer_json(response)
    if response.status_code == 200 and body is not None and 'active' in body:
        if not token:
            report.ok(check, 'accepted by the introspection endpoint (it judged a made-up token inactive)')
        elif body['active'] is True:
            report.ok(check, 'accepted by the introspection endpoint (the consultation account\'s new token is active)')
        else:
            report.fail(check, 'the introspection endpoint called the token it had just issued inactive',
                        'check that server names one identity server (not a mix of two)')
    elif response.status_code in (401, 403):
        report.fail(check, 'the introspection endpoint refused it (HTTP %d): tokenIntrospeccion is wrong, '
                    'expired or may not introspect' % response.status_code,
                    'copy tokenIntrospeccion again, exactly; if it is right, ask the identity server\'s '
                    'administrators for a token with the introspection scope')
    else:
        report.fail(check, 'unexpected answer of %s: %s' % (url, unexpected(response)),
                    'check that server is the identity server\'s address')


def check_application(report, requests, caes, limit):
    check = 'CAE application'
    if not caes.reachable:
        report.skip(check, 'serverCaes cannot be reached (see above)')
        return
    # The endpoint that uploads post to, asked with a GET: nothing is created, and any answer
    # but 404 (405 or 401, say) shows that it is there.
    url = caes.url + CREATION
    response = exchange(report, check, caes, requests,
                        lambda timeout: requests.get(url, allow_redirects=False, timeout=timeout), limit)
    if response is None:
        return
    if response.status_code == 404:
        report.fail(check, 'the creation endpoint is not there: the path in serverCaes is wrong (a GET of %s '
                    'answered HTTP 404)' % url,
                    'correct the path of serverCaes (now %s): the CAE application\'s address, ending in /, to which '
                    '%s is added' % (urlparse.urlsplit(caes.url).path, CREATION))
    else:
        report.ok(check, 'the creation endpoint %s answered HTTP %d %s to a GET (it is there; nothing was '
                  'created)' % (url, response.status_code, plain(response.reason or '')))


# ---- The whole run ---------------------------------------------------------------------------------

def import_enlazor():
    """enlazor as the plug-in imports it, or the exception its import raised."""
    import importlib
    try:
        return importlib.import_module(ENLAZOR), None
    except Exception as error:
        return None, error


def plug_in_root():
    """The folder that holds Vadro, as this file's own place tells; None if it is elsewhere."""
    folder = os.path.dirname(os.path.abspath(__file__))
    for name in reversed(PACKAGE.split('.')):
        if os.path.normcase(os.path.basename(folder)) != os.path.normcase(name):
            return None
        folder = os.path.dirname(folder)
    return folder


def misplaced(error):
    """When enlazor could not be imported because its package could not be found from here:
    (cause, what to do); otherwise None."""
    found = re.match(r'No module named (\S+)$', str(error)) if isinstance(error, ImportError) else None
    if not found or not ('.' + ENLAZOR).endswith('.' + found.group(1)):
        return None
    root = plug_in_root()
    where = 'the folder that holds Vadro' + (' (%s)' % root if root else '')
    run = ('run it from %s, with -m and the module\'s full name: python -m %s' % (where, MODULE))
    if root is not None:
        parts = PACKAGE.split('.')
        missing = [os.path.join(root, *parts[:depth] + ['__init__.py']) for depth in range(1, len(parts) + 1)
                   if not any(os.path.exists(os.path.join(root, *parts[:depth] + ['__init__' + ending]))
                              for ending in ('.py', '.pyc', '.pyo'))]
        if missing:
            return ('the plug-in\'s folders are not a Python package: %s missing (%s)'
                    % (', '.join(missing), exception_text(error)),
                    'put each of them back (an empty file will do), as the plug-in installs them; then %s' % run)
    placed = __name__ == MODULE or (__name__ == '__main__' and globals().get('__package__') == PACKAGE)
    if placed and found.group(1) == ENLAZOR.rsplit('.', 1)[1]:
        return None  # the package is there; the module itself is missing from it
    how = 'run as a script' if __name__ == '__main__' and not globals().get('__package__') else \
        'not run as the module %s' % MODULE
    return ('%s cannot be imported from here: this self-check was %s (%s)' % (ENLAZOR, how, exception_text(error)),
            run)


def import_requests():
    try:
        import requests
        return requests
    except Exception:
        return None


def diagnostica(limite=LIMIT):
    """Runs every check; returns (the report's text, True when every check passed). Each network
    step waits at most `limite` seconds."""
    report = Report()
    report.lines.append('Self-check of %s, %s' % (ENLAZOR, time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())))
    module, error = import_enlazor()
    if module is None:
        path, origin = settings_file()
        wrong_place = misplaced(error)
        if wrong_place:
            report.fail('enlazor', *wrong_place)
        else:
            report.fail('enlazor', 'the module cannot be imported: %s' % exception_text(error),
                        'fix what the message names (the settings file is %s, %s; enlazor.ini.example beside the '
                        'module shows its form)' % (path, origin))
        report_environment(report, import_requests(), None)
        return finish(report, None)
    report.ok('enlazor', 'imported from %s' % os.path.abspath(getattr(module, '__file__', '?')))
    requests = module.requests
    bundle = report_environment(report, requests, module)
    if bundle is not None and _system_cas and bundle == _system_cas[0][0]:
        requests = SystemTrust(requests, bundle)
    identity, caes = Server('server', module.server), Server('serverCaes', module.serverCaes)
    for server in (identity, caes):
        try:
            check_server(report, server, bundle, limite)
        except Exception as failure:
            report.fail(server.setting, 'the check itself failed (%s)' % exception_text(failure),
                        'send this report to the plug-in\'s developers')
    client_ok = check_client(report, module, requests, identity, limite)
    token = check_consultation(report, module, requests, identity, client_ok, limite)
    check_introspection(report, module, requests, identity, token, limite)
    check_application(report, requests, caes, limite)
    return finish(report, module, token)


def finish(report, module, *more_secrets):
    report.lines.append('Result: every check passed.' if not report.failed else
                        'Result: some checks did not pass; see the lines marked FAIL.')
    text = '\n'.join(report.lines) + '\n'
    # No secret may reach the report, even inside a server's or a library's message.
    values = [getattr(module, name, None) for name in SECRETS] if module is not None else []
    users, passwords = proxy_credentials()
    for value in values + list(more_secrets) + sorted(passwords, key=len, reverse=True):
        if isinstance(value, basestring) and len(value) >= 4:
            text = text.replace(plain(value), '(hidden)')
    # A proxy's user name, as written (percent-encoded, perhaps) and decoded: whole words only,
    # so that it does not eat into other words (nor one or two letters into every line).
    for value in sorted((user for user in users if len(user) >= 3), key=len, reverse=True):
        text = re.sub(r'(?<![\w%%])%s(?![\w%%])' % re.escape(plain(value)), '(hidden)', text)
    return text, not report.failed


def main():
    text, passed = diagnostica()
    sys.stdout.write(text)
    sys.stdout.flush()
    return 0 if passed else 1


if __name__ == '__main__':
    sys.exit(main())
