# -*- coding: utf-8 -*-
"""The support self-check's direct lines of each server: its name, a connection and its
certificate, and the proxy that the plug-in goes through to it. Part of diagnostico, which runs it."""
from __future__ import absolute_import

import os
import socket
import ssl
import tempfile
import time
import urlparse

from .diagnostico import (exception_text, hidden_credentials, not_trusted_by_system_todo, settings_file, split_proxy,
                          system_context, system_trust_todo, trust_is_system, untrusted_todo, within,
                          wrong_certificate_todo)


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
    """The proxy that the plug-in sends one server's requests through."""

    def __init__(self, setting, origin, kind='variable'):
        self.setting = setting  # as written, credentials and all: never shown
        self.origin = origin
        # 'variable' or 'system' (as requests finds it), or from Windows' settings as enlazor
        # follows them: 'manual' (Internet Options), 'script', 'detection'
        self.kind = kind
        self.scheme = split_proxy(setting)[0]
        self.shown = hidden_credentials(setting)
        self.read_as, self.host, self.port = read_proxy(setting)
        self.accepts = False  # its port accepted a connection

    def named(self):
        return 'the proxy %s (from %s)' % (self.shown, self.origin)

    def from_windows(self):
        return self.kind in ('manual', 'script', 'detection')

    def leave_out(self, host):
        """How `host` is left out of this proxy, where its setting comes from."""
        if self.kind == 'manual':
            return ('or leave %s out of the proxy: add it to the exceptions of Internet Options (Connections, LAN '
                    'settings, Advanced), or have IT add it where a policy sets them' % host)
        if self.kind in ('script', 'detection'):
            return 'or ask IT to have %s answer DIRECT for %s' % (self.origin, host)
        return 'or leave %s out of the proxy: add it to no_proxy' % host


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


def proxy_origin(setting, windows=None):
    """(where a proxy setting that requests takes by itself comes from, its kind): a variable, or
    the system's settings (urllib reads them where no proxy variable is set: on Windows, from the
    registry), named as Internet Options' where `windows` has them."""
    for name in sorted(os.environ):
        if name.lower().endswith('_proxy') and name.lower() != 'no_proxy' and os.environ[name] == setting:
            return name, 'variable'
    if windows is not None:
        return windows.origin_of(setting)
    return 'this computer\'s proxy settings' + (', Internet Options' if os.name == 'nt' else ''), 'system'


def proxy_for(url, given=None, windows=None):
    """The proxy the plug-in's requests to `url` go through, or None: from `given`, the proxies=
    that enlazor hands requests (on Windows, where Internet Options name another proxy than
    requests would take, or none), else the one requests takes by itself (honouring no_proxy).
    `windows`: Internet Options' settings, where they are in effect."""
    try:
        from requests.utils import get_environ_proxies, select_proxy
        setting = select_proxy(url, given if given is not None else get_environ_proxies(url))
    except Exception:
        return None
    if not setting:
        return None
    if given is None:
        return Proxy(setting, *proxy_origin(setting, windows))
    # enlazor hands requests a proxy only where Windows' settings name it.
    origin = windows.origin_of(setting) if windows is not None else ('Windows\' proxy settings', 'manual')
    return Proxy(setting, *origin)


class Server(object):
    """One setting's server, as the checks find it."""

    def __init__(self, setting, url, given=None, windows=None):
        self.setting = setting
        self.url = url
        parts = urlparse.urlsplit(url)
        self.https = parts.scheme == 'https'
        self.host = parts.hostname
        self.port = parts.port or (443 if self.https else 80)
        self.proxy = proxy_for(url, given, windows)
        self.swapped = False  # server and serverCaes look swapped
        # Through a proxy the exchanges are tried whatever the direct lines find: the plug-in
        # goes that way. Directly, only once the direct lines passed.
        self.reachable = self.proxy is not None
        self.together = (self,)  # the plug-in's servers, this one among them

    def leave_out(self):
        if self.proxy is None:
            return 'or leave %s out of the proxy: add it to no_proxy' % self.host
        return self.proxy.leave_out(self.host)


def resolve(host, port, limit):
    """socket.getaddrinfo under a time limit, which the resolver itself does not take: the
    lookup runs in a daemon thread that is left behind when it does not end in time."""
    return within(limit, 'diagnostico name lookup', lambda: socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM))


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
            cert = unverified_certificate(server, limit)
            report.fail(label, 'the certificate is not accepted: ' + unverified_reason(cert, server, bundle),
                        untrusted_todo(server, limit, certificate_faults(cert, server.host) if cert else ()))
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


def unverified_certificate(server, limit):
    """The server's certificate, reached directly and not verified, decoded; None if not had."""
    try:
        sock = socket.create_connection((server.host, server.port), limit)
        try:
            return presented_certificate(sock, server.host)
        finally:
            sock.close()
    except Exception:
        return None


def presented_certificate(sock, host):
    """The certificate presented on `sock` for `host` to a TLS handshake that verifies nothing."""
    context = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
    context.verify_mode = ssl.CERT_NONE
    tls = context.wrap_socket(sock, server_hostname=host)
    try:
        return decoded_certificate(tls.getpeercert(True))
    finally:
        tls.close()


def unverified_reason(cert, server, bundle):
    """Why verification failed: the certificate's dates and names, else its issuer is unknown."""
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


# ---- What a proxy presents -----------------------------------------------------------------------
# A proxy that inspects https answers CONNECT, then shows a certificate of its own making for the
# server's name, signed by the office's CA. The direct lines never see it: what it shows is had
# through the same tunnel that requests opens.

def proxy_authorization(setting):
    """The Proxy-Authorization header that requests sends to the proxy of `setting`, or None."""
    from requests.auth import _basic_auth_str
    from requests.utils import get_auth_from_url, prepend_scheme_if_needed
    user, password = get_auth_from_url(prepend_scheme_if_needed(setting, 'http'))
    return _basic_auth_str(user, password) if user else None


class TunnelRefused(socket.error):
    """The proxy's answer to CONNECT where it is not 200, with [(name, value)] of its headers."""

    def __init__(self, status, headers):
        socket.error.__init__(self, 'the proxy answered CONNECT with %s' % ' '.join(status))
        self.headers = headers


def tunnel(proxy, host, port, limit):
    """A socket to host:port through the proxy's tunnel, opened as requests opens it; socket.error
    (TunnelRefused, with the proxy's answer, where it answered) where it opens none."""
    sock = socket.create_connection((proxy.host, proxy.port), limit)
    try:
        sock.settimeout(limit)
        authorization = proxy_authorization(proxy.setting)
        sock.sendall('CONNECT %s:%d HTTP/1.0\r\n%s\r\n'
                     % (host, port, 'Proxy-Authorization: %s\r\n' % authorization if authorization else ''))
        answer = ''
        while '\r\n\r\n' not in answer:
            chunk = sock.recv(4096)
            if not chunk or len(answer) > 65536:
                raise socket.error('the proxy ended its answer to CONNECT early')
            answer += chunk
        lines = answer.split('\r\n\r\n', 1)[0].split('\r\n')
        status = lines[0].split(None, 2)
        if len(status) < 2 or status[1] != '200':
            headers = [(name.strip().lower(), value.strip()) for name, colon, value in
                       (line.partition(':') for line in lines[1:]) if colon]
            raise TunnelRefused(status[1:], headers)
        return sock
    except BaseException:
        sock.close()
        raise


def sign_in_schemes(values):
    """The schemes that Proxy-Authenticate values offer ("Negotiate", "Basic realm=x"; one value
    may list several, comma-separated), as written."""
    schemes = []
    for value in values:
        for challenge in value.split(','):
            words = challenge.split()
            if words and '=' not in words[0] and words[0] not in schemes:
                schemes.append(words[0])
    return schemes


def offered_sign_in(server, limit):
    """The sign-in schemes that the proxy's 407 to CONNECT offers for `server`, which requests does
    not show: had through a tunnel of the self-check's own, once for each server; [] where none
    is had."""
    if not hasattr(server, 'offered_sign_in'):
        server.offered_sign_in = []
        if server.proxy is not None and server.proxy.read_as == 'http' and server.proxy.host:
            try:
                tunnel(server.proxy, server.host, server.port, limit).close()
            except TunnelRefused as refusal:
                server.offered_sign_in = sign_in_schemes(
                    [value for name, value in refusal.headers if name == 'proxy-authenticate'])
            except Exception:
                pass
    return server.offered_sign_in


def through_tunnel(server, limit):
    """What the certificate presented through the proxy to `server` says, as (finding, what to do),
    or None where it cannot be had (the proxy is not http://, the tunnel or the handshake fails).
    Asked once for each server."""
    if not hasattr(server, 'tunnel_finding'):
        try:
            server.tunnel_finding = tunnel_finding(server, limit)
        except Exception:
            server.tunnel_finding = None
    return server.tunnel_finding


def tunnel_finding(server, limit):
    proxy = server.proxy
    if proxy is None or proxy.read_as != 'http' or not proxy.host or not server.https:
        return None
    sock = tunnel(proxy, server.host, server.port, limit)
    try:
        cert = presented_certificate(sock, server.host)
    finally:
        sock.close()
    if not cert:
        return None
    issuer = describe_name(cert.get('issuer', ()))
    shown = 'through %s, the certificate presented for %s (issued by %s)' % (proxy.named(), server.host, issuer)
    faults = certificate_faults(cert, server.host)
    if faults:
        return '%s is wrong: %s' % (shown, '; '.join(faults)), wrong_certificate_todo(server, faults)
    system = verified_through_tunnel(server, limit)
    if trust_is_system():
        if system:
            return ('%s verifies against what the operating system trusts here, yet requests refused it' % shown,
                    'restart the host, so that enlazor reads what the operating system trusts again, and run the '
                    'self-check again')
        return ('%s: its issuer is not trusted by the operating system either' % shown,
                not_trusted_by_system_todo(server.host))
    path = settings_file()[0]
    if system:
        return ('%s: the operating system trusts its issuer, requests\' CAs do not' % shown,
                system_trust_todo(path))
    return ('%s: neither requests\' CAs nor the operating system trust its issuer' % shown,
            'if %s is the office\'s CA (a proxy that inspects https), its IT must install it in this computer\'s '
            'store (Windows: Trusted Root Certification Authorities), then add the line trust = system to '
            '[enlazor] in %s; or let %s through uninspected; if it is the server\'s own CA, add it to a CA bundle '
            '(PEM) and set REQUESTS_CA_BUNDLE to that file' % (issuer, path, server.host))


def verified_through_tunnel(server, limit):
    """Whether what the proxy presents verifies against the operating system's trusted certificates."""
    sock = tunnel(server.proxy, server.host, server.port, limit)
    try:
        system_context().wrap_socket(sock, server_hostname=server.host).close()
        return True
    except (ssl.SSLError, ssl.CertificateError):
        return False
    finally:
        sock.close()
