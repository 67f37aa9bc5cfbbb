# -*- coding: utf-8 -*-
"""The support self-check's exchanges with the servers, made as enlazor makes them (through the
proxy that the plug-in goes through, if any): what they say of the plug-in's client, its
introspection token, the consultation account and the CAE application. Part of diagnostico,
which runs it."""
from __future__ import absolute_import

import binascii
import os
import re
import socket
import ssl
import urlparse

from .diagnostico import exception_text, not_trusted_by_system_todo, plain, trust_is_system
from .diagnostico_red import offered_sign_in, sign_in_schemes, through_tunnel

CREATION = 'creacionActuacionCaeDesdeTervo/'  # what uploads post to, after serverCaes
CONSULTATION_USER = 'usuarioConsulta'
# A user name that no identity server issues: its sign-in can only be refused.
NOBODY = 'diagnostico-usuario-inexistente'
# What an OAuth2 token endpoint answers a refused password grant with.
TOKEN_ERRORS = ('invalid_request', 'invalid_client', 'invalid_grant', 'unauthorized_client', 'unsupported_grant_type',
                'invalid_scope')
SWAPPED = 'server and serverCaes'  # the line that says they look swapped
IDENTITY_UNREACHABLE = 'the identity server cannot be reached (see above)'
# The schemes of Windows sign-in, which requests cannot answer.
WINDOWS_SIGN_IN = ('negotiate', 'ntlm')


def underlying(error):
    """The innermost reason in the text of one of requests' errors: '[Errno 111] Connection
    refused' of '...Max retries exceeded with url: ... (Caused by ProxyError(...))'."""
    text = plain(exception_text(error))
    for pattern in (r"\[Errno -?\d+\] [^'\"()]+", r"Tunnel connection failed: [^'\"()]+", r"Caused by (.+?)\)*$"):
        found = re.search(pattern, text)
        if found:
            return (found.group(1) if found.groups() else found.group(0)).strip()
    return text


def timed_out(error):
    """Whether a time limit ended one of requests' errors: the socket's timeout wrapped by
    urllib3 (a ProxyError whose reason holds it, for a tunnel the proxy never answered)."""
    seen = 0
    while error is not None and seen < 8:
        if isinstance(error, socket.timeout):
            return True
        seen += 1
        inner = [getattr(error, name, None) for name in ('reason', 'original_error')]
        inner += [arg for arg in getattr(error, 'args', ()) if isinstance(arg, BaseException)]
        error = next((found for found in inner if isinstance(found, BaseException)), None)
    return False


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


def servers_named(server):
    """The plug-in's servers by host and port: "HOST, port PORT (server and serverCaes)" where
    they share them."""
    found = []
    for each in server.together:
        same = [entry for entry in found if entry[:2] == (each.host, each.port)]
        if same:
            same[0][2].append(each.setting)
        else:
            found.append((each.host, each.port, [each.setting]))
    return ' and '.join('%s, port %d (%s)' % (host, port, ' and '.join(settings)) for host, port, settings in found)


def user_and_password(server):
    """Where a proxy's user name and password go: "write VARIABLE as" or "set VARIABLE to", then
    the proxy's URL, then why, for a proxy from Windows' settings (they hold none)."""
    proxy = server.proxy
    address = 'http://USER:PASSWORD@%s:%d' % (proxy.host, proxy.port)
    if proxy.kind == 'variable':
        return 'write %s as %s' % (proxy.origin, address)
    return ('set %s to %s (the variable comes before %s, for the plug-in too)'
            % ('HTTPS_PROXY' if server.https else 'HTTP_PROXY', address, proxy.origin))


def wants_sign_in(server, schemes, cause, todo):
    """(cause, what to do) where the proxy answered 407 offering `schemes`: Windows sign-in alone
    (Negotiate, NTLM) is beyond requests; a user name and password go in a variable where the
    proxy comes from Windows' settings; otherwise `cause` and `todo` stand."""
    proxy = server.proxy
    if schemes and all(scheme.lower() in WINDOWS_SIGN_IN for scheme in schemes):
        return ('requests could not go through %s: it wants Windows sign-in (its 407 offers only %s), which this '
                'Python\'s requests cannot give' % (proxy.named(), ' and '.join(schemes)),
                'ask the office\'s IT to let %s through the proxy without sign-in; or for a proxy account that signs '
                'in with Basic, then %s' % (servers_named(server), user_and_password(server)))
    if proxy.from_windows():
        return cause, ('Windows\' settings hold no proxy user name and password: with those the proxy wants, %s, %s'
                       % (user_and_password(server), server.leave_out()))
    return cause, todo


def refused_certificate(error):
    """Whether requests refused the server's certificate (its issuer, its dates or its names),
    rather than the TLS connection otherwise."""
    text = exception_text(error)
    return 'CERTIFICATE_VERIFY_FAILED' in text or "doesn't match" in text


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
        cause, todo = wants_sign_in(
            server, sign_in_schemes([response.headers.get('Proxy-Authenticate') or '']),
            'requests could not go through %s: it answered HTTP 407 %s' % (proxy.named(), plain(response.reason or '')),
            'give in %s the user name and password the proxy wants (http://USER:PASSWORD@HOST:PORT), %s'
            % (proxy.origin, server.leave_out()))
    except requests.exceptions.ProxyError as error:
        reason = underlying(error)
        cause = 'requests could not go through %s: %s' % (proxy.named() if proxy else 'a proxy', reason)
        refused = re.match(r'Tunnel connection failed: (?!407)(\d+)', reason)
        if proxy and proxy.accepts and timed_out(error):
            # Its port took the connection (its line says so), so the proxy itself is stuck, or
            # that port is not a proxy's.
            cause = '%s took the connection but did not answer within %g s' % (proxy.named(), limit)
            todo = ('check that the proxy runs and that %s names the proxy\'s own port (another service there '
                    'takes the connection and says nothing), %s' % (proxy.origin, server.leave_out()))
        elif proxy and refused:
            # It runs and answered, so its rules, not its name or its password, keep the server out.
            todo = ('the proxy would not open the way to %s, port %d (HTTP %s): ask whoever runs it to allow that '
                    'server and port, %s' % (server.host, server.port, refused.group(1), server.leave_out()))
        elif proxy:
            todo = ('check that the proxy runs and is rightly named in %s (a 407 means it wants another user name '
                    'or password), %s' % (proxy.origin, server.leave_out()))
            if reason.startswith('Tunnel connection failed: 407'):
                cause, todo = wants_sign_in(server, offered_sign_in(server, limit), cause, todo)
        else:
            todo = 'check the proxy variables (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY) and no_proxy'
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
            # What the proxy presents tells which fix this is: the office's CA that only the
            # operating system trusts, one that nothing here trusts, or a wrong certificate.
            finding = through_tunnel(server, limit) if refused_certificate(error) else None
            if finding:
                cause = '%s; %s' % (cause, finding[0])
                todo = finding[1]
            elif trust_is_system():
                todo = ('%s may inspect https with a certificate of its own: %s'
                        % (proxy.named(), not_trusted_by_system_todo(server.host)))
            else:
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


def not_tried(server, unreachable):
    """Why an exchange with `server` is skipped, or None: the two addresses look swapped, or
    the server cannot be reached (`unreachable` says so for it)."""
    if server.swapped:
        return '%s look swapped (see above)' % SWAPPED
    if not server.reachable:
        return unreachable
    return None


def check_client(report, module, requests, identity, caes, limit):
    check = 'client (clientId, clientSecret)'
    skipped = not_tried(identity, IDENTITY_UNREACHABLE)
    if skipped:
        report.skip(check, skipped)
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
            identity.swapped = caes.swapped = True
            report.skip(check, not_tried(identity, IDENTITY_UNREACHABLE))
        else:
            report.fail(check, 'unexpected answer of %s: %s' % (urlparse.urljoin(module.server, 'o/token/'),
                                                               unexpected(response)),
                        'check that server is the identity server\'s address')
    return False


def check_consultation(report, module, requests, identity, client_ok, limit):
    """Signs in with the consultation account; its access token, or None."""
    check = 'consultation account (passwordConsulta)'
    if not client_ok:
        report.skip(check, not_tried(identity, IDENTITY_UNREACHABLE) or 'the client was not accepted (see above)')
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
    skipped = not_tried(identity, IDENTITY_UNREACHABLE)
    if skipped:
        report.skip(check, skipped)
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
    skipped = not_tried(caes, 'serverCaes cannot be reached (see above)')
    if skipped:
        report.skip(check, skipped)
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
