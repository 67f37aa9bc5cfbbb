# -*- coding: utf-8 -*-
"""Self-check of enlazor for support staff: why the plug-in cannot reach its servers.

By its path, from any folder, with the host's Python:

    python PATH/TO/Vadro/librerias/interfazTervo_v23440/caes/diagnostico.py

or from the plug-in's root folder, by its module name:

    python -m Vadro.librerias.interfazTervo_v23440.caes.diagnostico

or from the plug-in (a menu entry, say):

    from Vadro.librerias.interfazTervo_v23440.caes import diagnostico
    informe, correcto = diagnostico.diagnostica()

It imports enlazor as the plug-in does (the same package, the same settings file read by the
same reader, the same requests), then checks one thing per line, OK or FAIL, with the cause and
what to do: what is in effect, each server's name, connection and certificate, the proxy that
requests goes through to it if any, whether the identity server accepts the plug-in's client,
its introspection token and the consultation account, and whether the CAE application's creation
endpoint is there. The exchanges with the servers go the way the plug-in's go (through the
proxy, where requests uses one) and decide the verdict; where they go through a proxy, the
direct lines only inform (NOTE). It never shows a secret, and creates nothing but the access
token of the consultation account's sign-in (as the plug-in's own sign-in does); no CAE action.
Every network step has a time limit (10 s unless told otherwise); the exit status is 0 when the
plug-in's own path passed every check.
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
# What an OAuth2 token endpoint answers a refused password grant with.
TOKEN_ERRORS = ('invalid_request', 'invalid_client', 'invalid_grant', 'unauthorized_client', 'unsupported_grant_type',
                'invalid_scope')
SWAPPED = 'server and serverCaes'  # the line that says they look swapped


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
        self.noted = False

    def ok(self, check, detail):
        self.lines.append('OK    %s: %s' % (check, plain(detail)))

    def fail(self, check, cause, todo):
        self.failed = True
        self.lines.append('FAIL  %s: %s. What to do: %s' % (check, plain(cause), plain(todo)))

    def skip(self, check, why):
        self.failed = True
        self.lines.append('SKIP  %s: not tried, %s' % (check, why))

    def note(self, check, finding):
        """A finding off the plug-in's own path: it informs and fails nothing."""
        self.noted = True
        self.lines.append('NOTE  %s: %s' % (check, plain(finding)))


# What the direct lines add where requests goes through a proxy to the server.
DIRECTLY = ' (checked directly, not through the proxy that the plug-in goes through)'
DIRECTLY_ONLY = (' (checked directly, not through the proxy that the plug-in goes through: this alone does '
                 'not stop the plug-in; the exchanges below go its way)')


class Direct(object):
    """The report as one server's direct checks write to it. Where requests goes through a proxy to
    that server, the plug-in never goes this way: what they find informs, and fails nothing."""

    def __init__(self, report, server):
        self.report, self.proxied = report, server.proxy is not None

    def ok(self, check, detail):
        self.report.ok(check, detail + (DIRECTLY if self.proxied else ''))

    def fail(self, check, cause, todo):
        if self.proxied:
            self.report.note(check, cause + DIRECTLY_ONLY)
        else:
            self.report.fail(check, cause, todo)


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
    """The user names, the passwords and the whole user parts (USER:PASSWORD) of every proxy
    setting in effect (the variables and the system's settings), each as written and decoded."""
    settings = list(urllib.getproxies().values())
    settings += [value for name, value in os.environ.items() if name.lower().endswith('_proxy')]
    users, passwords, whole = set(), set(), set()
    for setting in settings:
        _, rest, user, password = split_proxy(setting or '')
        if user is None:
            continue
        written = (setting or '')[:-len(rest) - 1].split('://', 1)[-1]
        for value, found in ((user, users), (password, passwords), (written, whole)):
            if value:
                found.update((value, urllib.unquote(value)))
    return users, passwords, whole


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
        self.scheme = split_proxy(setting)[0]
        self.shown = hidden_credentials(setting)
        self.read_as, self.host, self.port = read_proxy(setting)
        self.accepts = False  # its port accepted a connection

    def named(self):
        return 'the proxy %s (from %s)' % (self.shown, self.origin)


def read_proxy(setting):
    """(scheme, host, port) of a proxy setting as requests reads it: without a scheme it is http,
    without a port the port of the proxy's own scheme (80, 443 for https); Nones where requests
    cannot read it."""
    try:
        from requests.utils import prepend_scheme_if_needed
        from requests.packages.urllib3.util.url import parse_url
        from requests.packages.urllib3.connectionpool import port_by_scheme
        url = parse_url(prepend_scheme_if_needed(setting, 'http'))
    except Exception:
        return None, None, None
    scheme = (url.scheme or 'http').lower()
    return scheme, url.host, url.port or port_by_scheme.get(scheme, 80)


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
        self.proxy = proxy_for(url)
        self.swapped = False  # server and serverCaes look swapped
        # Through a proxy the exchanges are tried whatever the direct lines find: the plug-in
        # goes that way. Directly, only once the direct lines passed.
        self.reachable = self.proxy is not None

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
    """The server's lines, then, when requests goes through a proxy to it, the proxy's, whatever
    the direct ones found. Without a proxy the direct lines decide whether the exchanges are tried;
    with one, the exchanges are tried through it, as the plug-in makes them."""
    try:
        reachable = check_direct(Direct(report, server), server, bundle, limit)
        if server.proxy is None:
            server.reachable = reachable
    finally:
        if server.proxy is not None:
            check_proxy(report, server, limit)


def check_direct(report, server, bundle, limit):
    """The server's name, connection and certificate, reached directly; True when all passed."""
    label = server.setting
    where = 'the host in %s (%s)' % (label, server.url)
    try:
        found = resolve(server.host, server.port, limit)
    except socket.timeout:
        report.fail(label + ' name', 'looking up the name %s got no answer within %g s' % (server.host, limit),
                    'check this computer\'s network connection and DNS servers')
        return False
    except socket.error as error:
        report.fail(label + ' name', 'the name %s does not resolve (%s)' % (server.host, exception_text(error)),
                    'check the spelling of %s, then this computer\'s network connection and DNS' % where)
        return False
    report.ok(label + ' name', '%s is %s' % (server.host, ', '.join(addresses_of(found))))

    sock, refusals = connect(found, limit)
    if sock is None:
        report.fail(label + ' connection', 'no connection to port %d: %s' % (server.port, '; '.join(refusals)),
                    'check that the server runs and that %s names the right port; a refusal means nothing '
                    'listens there, no answer means a firewall or a stopped machine' % label)
        return False
    try:
        report.ok(label + ' connection',
                  'port %d of %s accepts connections' % (server.port, sock.getpeername()[0]))
        if not server.https:
            report.ok(label + ' TLS', 'not used (http:// to this machine)')
            return True
        return check_tls(report, server, sock, bundle, limit)
    finally:
        sock.close()


def check_proxy(report, server, limit):
    """The proxy itself: what requests makes of its setting, its name, and a connection to it."""
    proxy, label = server.proxy, server.setting + ' proxy'
    what = proxy.named()
    todo = ('check that the proxy runs and is rightly named in %s, %s' % (proxy.origin, server.leave_out()))
    if proxy.read_as is None:
        report.fail(label, 'requests cannot read %s' % what, todo)
        return
    if proxy.read_as not in ('http', 'https'):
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
    proxy.accepts = True
    try:
        report.ok(label, 'requests goes to %s through %s: port %d of %s accepts connections'
                  % (server.setting, what, proxy.port, sock.getpeername()[0]))
    finally:
        sock.close()


def check_tls(report, server, sock, bundle, limit):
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
                        'if the certificate is right, add the CA that issued it to a CA bundle (PEM) and set '
                        'REQUESTS_CA_BUNDLE to that file; if it is not, the server or something in between '
                        '(a proxy that inspects https) must be fixed')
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
    report.ok(label, 'certificate verified: subject %s, issuer %s, expires %s'
              % (describe_name(cert.get('subject', ())), describe_name(cert.get('issuer', ())), expiry(cert)))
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


def tls_in_tls(server):
    """Whether requests speaks TLS to an https:// proxy, whose port accepted a connection, to
    speak TLS to the server inside it, which this Python's ssl module cannot do: requests then
    fails whatever the proxy does."""
    return (server.proxy is not None and server.proxy.read_as == 'https' and server.proxy.accepts and
            server.https and not hasattr(ssl.SSLContext, 'wrap_bio'))


def https_proxy(server, error):
    """(cause, what to do) where tls_in_tls(server) and the TLS with the proxy failed."""
    proxy = server.proxy
    rewrite = ('write %s as http://HOST:PORT' % proxy.origin if proxy.origin in os.environ else
               'set HTTPS_PROXY to http://HOST:PORT (the variables take the place of %s)' % proxy.origin)
    return ('requests cannot go through %s: this Python\'s requests cannot reach an https server through an '
            'https:// proxy (%s)' % (proxy.named(), underlying(error)),
            'if the proxy takes http:// (most do), %s, %s' % (rewrite, server.leave_out()))


def exchange(report, check, server, requests, send, limit):
    """One request through requests, as enlazor makes it (through the proxy where requests uses
    one); None after a failure it reported. Made directly, it follows the server's name,
    connection and TLS checks that passed, so a failure is the service's that accepted the
    connection; through a proxy, the proxy's or what lies beyond it."""
    proxy = server.proxy
    try:
        response = send(timeout=limit)
        if proxy is None or response.status_code != 407:
            return response
        # An http:// server through the proxy: its refusal comes back as an answer.
        cause = 'requests could not go through %s: it answered HTTP 407 %s' % (proxy.named(), plain(response.reason or ''))
        todo = ('give in %s the user name and password the proxy wants (http://USER:PASSWORD@HOST:PORT), %s'
                % (proxy.origin, server.leave_out()))
    except requests.exceptions.ProxyError as error:
        cause = 'requests could not go through %s: %s' % (proxy.named() if proxy else 'a proxy', underlying(error))
        todo = ('check that the proxy runs and is rightly named in %s (a 407 means it wants another user name '
                'or password), %s' % (proxy.origin, server.leave_out()) if proxy else
                'check the proxy variables (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY) and no_proxy')
        if tls_in_tls(server):
            cause, todo = https_proxy(server, error)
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
        if tls_in_tls(server):
            cause, todo = https_proxy(server, error)
        elif proxy:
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
        elif proxy:
            cause = 'the request through %s failed (%s)' % (proxy.named(), underlying(error))
            todo = ('check that %s names the service\'s scheme (https:// or http://), address and port, and that '
                    'the proxy lets the plug-in reach it, %s' % (server.setting, server.leave_out()))
        else:
            cause = 'the request failed (%s)' % underlying(error)
            todo = ('check that %s names the service\'s scheme (https:// or http://), address and port: the port '
                    'accepted the connection but the exchange broke off' % server.setting)
    except Exception as error:
        # requests lets a few failures of a proxy escape as they are: in this Python, an https://
        # proxy to an https server ends in a ValueError before anything is sent.
        if proxy is None:
            raise
        cause = 'requests cannot go through %s (%s)' % (proxy.named(), exception_text(error))
        todo = 'check the proxy and %s, %s' % (proxy.origin, server.leave_out())
        if tls_in_tls(server):
            cause, todo = https_proxy(server, error)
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


def swapped(module, requests, limit):
    """Asked when server's token endpoint did not answer as one: why server and serverCaes look
    swapped (the identity server answers under serverCaes, or the CAE application's creation
    endpoint under server and not under serverCaes), or None. The sign-in sent to serverCaes
    carries a made-up client secret: no secret goes where it may not belong."""
    found = []
    try:
        form = [('client_id', module.clientId), ('client_secret', binascii.hexlify(os.urandom(16))),
                ('grant_type', 'password'), ('username', NOBODY), ('password', binascii.hexlify(os.urandom(12)))]
        url = urlparse.urljoin(module.serverCaes, 'o/token/')
        if (answer_json(requests.post(url, data=form, timeout=limit)) or {}).get('error') in TOKEN_ERRORS:
            found.append('the identity server answers under serverCaes (%s), not under server (%s)'
                         % (module.serverCaes, module.server))
        if (requests.get(module.server + CREATION, allow_redirects=False, timeout=limit).status_code != 404 and
                requests.get(module.serverCaes + CREATION, allow_redirects=False, timeout=limit).status_code == 404):
            found.append('the CAE application\'s creation endpoint %s answers under server, not under serverCaes'
                         % CREATION)
    except Exception:
        pass  # what was found so far
    return '; '.join(found) or None


def check_client(report, module, requests, identity, caes, limit):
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
        why = swapped(module, requests, limit)
        if why:
            report.fail(SWAPPED, 'the two look swapped: ' + why,
                        'swap the values of server and serverCaes in the settings file')
            report.skip(check, 'server and serverCaes look swapped (see above)')
            identity.swapped = caes.swapped = True
        else:
            report.fail(check, 'unexpected answer of %s: %s' % (urlparse.urljoin(module.server, 'o/token/'),
                                                               unexpected(response)),
                        'check that server is the identity server\'s address')
    return False


def check_consultation(report, module, requests, identity, client_ok, limit):
    """Signs in with the consultation account; its access token, or None."""
    check = 'consultation account (passwordConsulta)'
    if not client_ok:
        report.skip(check, 'server and serverCaes look swapped (see above)' if identity.swapped else
                    'the identity server cannot be reached (see above)' if not identity.reachable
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
    if identity.swapped:
        report.skip(check, 'server and serverCaes look swapped (see above)')
        return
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
    if caes.swapped:
        report.skip(check, 'server and serverCaes look swapped (see above)')
        return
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


def missing_inits(root):
    """The package folders under `root` that Python does not take for packages: without
    __init__.py or its compiled form (__init__.pyc, or .pyo under -O), as its import looks for them."""
    compiled = '__init__.pyo' if sys.flags.optimize else '__init__.pyc'
    parts = PACKAGE.split('.')
    folders = [os.path.join(root, *parts[:depth]) for depth in range(1, len(parts) + 1)]
    return [os.path.join(folder, '__init__.py') for folder in folders
            if not any(os.path.isfile(os.path.join(folder, name)) for name in ('__init__.py', compiled))]


def misplaced(error):
    """When enlazor could not be imported because its package could not be found from here:
    (cause, what to do); otherwise None."""
    found = re.match(r'No module named (\S+)$', str(error)) if isinstance(error, ImportError) else None
    if not found or not ('.' + ENLAZOR).endswith('.' + found.group(1)):
        return None
    here = os.path.abspath(__file__)
    root = plug_in_root()
    if root is None:
        return ('%s cannot be imported: this self-check is not in the plug-in\'s folder %s (it is %s) (%s)'
                % (ENLAZOR, os.path.join('Vadro', *PACKAGE.split('.')[1:]), here, exception_text(error)),
                'run the self-check installed beside enlazor, by its path: python PATH%s%s'
                % (os.sep, os.path.join(*PACKAGE.split('.') + ['diagnostico.py'])))
    run = 'run it again by its path: python %s' % here
    missing = missing_inits(root)
    if missing:
        return ('the plug-in\'s folders are not a Python package: %s missing (%s)'
                % (', '.join(missing), exception_text(error)),
                'put each of them back (an empty file will do), as the plug-in installs them; then %s' % run)
    if found.group(1) == ENLAZOR.rsplit('.', 1)[1]:
        return None  # the package is there; the module itself is missing from it
    # The package of this file is whole, so this process found another Vadro first.
    return ('%s cannot be imported from here: this process finds another Vadro package before the one in %s (%s)'
            % (ENLAZOR, root, exception_text(error)), run)


def run_by_path():
    """Run by its path (python .../diagnostico.py): Python put this file's folder first on the
    path, where the plug-in has nothing of it; the plug-in's root, found from this file's own
    place, takes its place, so that enlazor is imported by its package name, with its settings
    file and requests, as the plug-in imports it."""
    here = os.path.normcase(os.path.dirname(os.path.abspath(__file__)))
    if sys.path and os.path.normcase(os.path.abspath(sys.path[0] or os.curdir)) == here:
        del sys.path[0]
    root = plug_in_root()
    if root is not None:
        sys.path.insert(0, root)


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
    identity, caes = Server('server', module.server), Server('serverCaes', module.serverCaes)
    for server in (identity, caes):
        try:
            check_server(report, server, bundle, limite)
        except Exception as failure:
            report.fail(server.setting, 'the check itself failed (%s)' % exception_text(failure),
                        'send this report to the plug-in\'s developers')
    client_ok = check_client(report, module, requests, identity, caes, limite)
    token = check_consultation(report, module, requests, identity, client_ok, limite)
    check_introspection(report, module, requests, identity, token, limite)
    check_application(report, requests, caes, limite)
    return finish(report, module, token)


def finish(report, module, *more_secrets):
    if report.failed:
        report.lines.append('Result: some checks did not pass; see the lines marked FAIL.')
    elif report.noted:
        report.lines.append('Result: every check passed; the lines marked NOTE were checked directly, which the '
                            'plug-in does not do.')
    else:
        report.lines.append('Result: every check passed.')
    text = '\n'.join(report.lines) + '\n'
    # No secret may reach the report, even inside a server's or a library's message.
    values = [getattr(module, name, None) for name in SECRETS] if module is not None else []
    users, passwords, whole = proxy_credentials()
    # A proxy's user part with its @, whatever its length: nothing else has that shape.
    for value in sorted(whole, key=len, reverse=True):
        text = text.replace(plain(value) + '@', '')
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
    if not globals().get('__package__'):  # by its path; -m sets the package
        run_by_path()
    sys.exit(main())
