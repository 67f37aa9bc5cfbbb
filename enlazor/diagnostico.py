# -*- coding: utf-8 -*-
"""Self-check of enlazor for support staff: why the plug-in cannot reach its servers.

From the plug-in's root folder, with the host's Python:

    python -m Vadro.librerias.interfazTervo_v23440.caes.diagnostico

or from the plug-in (a menu entry, say):

    from Vadro.librerias.interfazTervo_v23440.caes import diagnostico
    informe, correcto = diagnostico.diagnostica()

It imports enlazor as the plug-in does (the same settings file, read by the same reader), then
checks one thing per line, OK or FAIL, with the cause and what to do: what is in effect, each
server's name, connection and certificate, whether the identity server accepts the plug-in's
client, its introspection token and the consultation account, and whether the CAE application
answers. It never shows a secret, and creates nothing but the access token of the consultation
account's sign-in (as the plug-in's own sign-in does); no CAE action. Every network step has
a time limit (10 s unless told otherwise); the exit status is 0 when every check passed.
"""
from __future__ import absolute_import

import binascii
import os
import socket
import ssl
import sys
import tempfile
import threading
import time
import urllib
import urlparse

ENLAZOR = 'Vadro.librerias.interfazTervo_v23440.caes.enlazor'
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


def hidden_credentials(url):
    """A proxy URL without the user name and password it may carry."""
    parts = urlparse.urlsplit(url)
    if '@' not in parts.netloc:
        return url
    host = parts.netloc.rsplit('@', 1)[1]
    return urlparse.urlunsplit(parts._replace(netloc=host)) + ' (with a user name and password, not shown)'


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


def check_server(report, server, bundle, limit):
    label = server.setting
    where = 'the host in %s (%s)' % (label, server.url)
    try:
        found = resolve(server.host, server.port, limit)
    except socket.timeout:
        report.fail(label + ' name', 'looking up the name %s got no answer within %g s' % (server.host, limit),
                    'check this computer\'s network connection and DNS servers')
        return
    except socket.error as error:
        report.fail(label + ' name', 'the name %s does not resolve (%s)' % (server.host, exception_text(error)),
                    'check the spelling of %s, then this computer\'s network connection and DNS' % where)
        return
    addresses = []
    for entry in found:
        if entry[4][0] not in addresses:
            addresses.append(entry[4][0])
    report.ok(label + ' name', '%s is %s' % (server.host, ', '.join(addresses)))

    # The addresses in turn, as requests tries them, all within one time limit.
    sock, refusals, deadline = None, [], time.time() + limit
    for family, kind, protocol, _, address in found:
        if time.time() >= deadline:
            break
        candidate = socket.socket(family, kind, protocol)
        candidate.settimeout(max(deadline - time.time(), 0.1))
        try:
            candidate.connect(address)
            sock = candidate
            break
        except socket.timeout:
            refusals.append('%s: no answer within %g s' % (address[0], limit))
        except socket.error as error:
            refusals.append('%s: %s' % (address[0], error.strerror or exception_text(error)))
        candidate.close()
    proxy = proxy_for(server.url)
    through = ' (requests goes through the proxy %s; this check connects directly)' % proxy if proxy else ''
    if sock is None:
        report.fail(label + ' connection',
                    'no connection to port %d%s: %s' % (server.port, through, '; '.join(refusals)),
                    'check that the server runs and that %s names the right port; a refusal means nothing '
                    'listens there, no answer means a firewall or a stopped machine' % label)
        return
    try:
        report.ok(label + ' connection',
                  'port %d of %s accepts connections%s' % (server.port, sock.getpeername()[0], through))
        if not server.https:
            report.ok(label + ' TLS', 'not used (http:// to this machine)')
            server.reachable = True
            return
        server.reachable = check_tls(report, server, sock, bundle, limit)
    finally:
        sock.close()


def proxy_for(url):
    try:
        from requests.utils import get_environ_proxies
        proxies = get_environ_proxies(url)
    except Exception:
        return None
    proxy = proxies.get(urlparse.urlsplit(url).scheme) or proxies.get('all')
    return hidden_credentials(proxy) if proxy else None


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
                    'see "trusted CAs" above')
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

def exchange(report, check, server, requests, send, limit):
    """One request through requests, as enlazor makes it; None after a failure it reported."""
    try:
        return send(timeout=limit)
    except requests.exceptions.Timeout:
        cause = 'no answer within %g s' % limit
    except requests.exceptions.SSLError as error:
        cause = 'requests refused the TLS connection (%s)' % exception_text(error)
    except requests.exceptions.RequestException as error:
        cause = 'the request failed (%s)' % exception_text(error)
    server.reachable = False
    report.fail(check, cause, 'see the lines of %s above; try again when the server answers' % server.setting)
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
    # A GET of the base address: nothing is created.
    response = exchange(report, check, caes, requests,
                        lambda timeout: requests.get(caes.url, allow_redirects=False, timeout=timeout), limit)
    if response is not None:
        report.ok(check, 'answered HTTP %d %s to a GET of serverCaes (any answer shows it is there; nothing was '
                  'created)' % (response.status_code, plain(response.reason or '')))


# ---- The whole run ---------------------------------------------------------------------------------

def import_enlazor():
    """enlazor as the plug-in imports it, or the exception its import raised."""
    import importlib
    try:
        return importlib.import_module(ENLAZOR), None
    except Exception as error:
        return None, error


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
    values += [urlparse.urlsplit(url).password for url in urllib.getproxies().values()]
    for value in values + list(more_secrets):
        if isinstance(value, basestring) and len(value) >= 4:
            text = text.replace(plain(value), '(hidden)')
    return text, not report.failed


def main():
    text, passed = diagnostica()
    sys.stdout.write(text)
    sys.stdout.flush()
    return 0 if passed else 1


if __name__ == '__main__':
    sys.exit(main())
