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
what to do: what is in effect (on Windows, Internet Options' proxy settings too), each server's
name, connection and certificate, the proxy that the plug-in goes through to it if any, whether
the identity server accepts the plug-in's client, its introspection token and the consultation
account, and whether the CAE application's creation endpoint is there. The exchanges with the
servers go the way the plug-in's go (through the proxy that enlazor hands requests, else the one
requests takes by itself) and decide the verdict; where they go through a proxy, the direct lines
only inform (NOTE). It never shows a secret, and creates nothing but the access
token of the consultation account's sign-in (as the plug-in's own sign-in does); no CAE action.
Every network step has a time limit (10 s unless told otherwise); the exit status is 0 when the
plug-in's own path passed every check.

This file holds what is in effect and the whole run, which needs nothing but this file up to
the import of enlazor; its two parts beside it hold each server's direct lines and its proxy
(diagnostico_red) and the exchanges (diagnostico_servicios).
"""
from __future__ import absolute_import

import base64
import importlib
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
import urllib
import urllib2
import urlparse

ENLAZOR = 'Vadro.librerias.interfazTervo_v23440.caes.enlazor'
PACKAGE = ENLAZOR.rsplit('.', 1)[0]
MODULE = PACKAGE + '.diagnostico'
LIMIT = 10.0  # seconds for each network step
SECRETS = ('clientSecret', 'tokenIntrospeccion', 'passwordConsulta')
CREDENTIALS = ('clientId',) + SECRETS
# The self-check's other parts, beside it in the package: each server's direct lines and its
# proxy; the exchanges.
PARTS = ('diagnostico_red', 'diagnostico_servicios')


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


# ---- What is in effect ------------------------------------------------------------------------

def settings_file():
    """The file enlazor reads: ENLAZOR_CONFIG when set, otherwise enlazor.ini beside the module
    (this file is installed there too, but may be run through a link in another folder)."""
    named = os.environ.get('ENLAZOR_CONFIG')
    if named:
        return named, 'named by ENLAZOR_CONFIG'
    root = plug_in_root()
    folder = os.path.join(root, *PACKAGE.split('.')) if root else os.path.dirname(os.path.abspath(__file__))
    return os.path.join(folder, 'enlazor.ini'), 'beside the module'


def as_enlazor_reads(data):
    """A settings file's bytes as enlazor reads them: without a byte-order mark, and UTF-16 (what
    Notepad calls "Unicode") as UTF-8."""
    for mark, encoding in (('\xef\xbb\xbf', None), ('\xff\xfe', 'utf-16-le'), ('\xfe\xff', 'utf-16-be')):
        if data.startswith(mark):
            data = data[len(mark):]
            return data.decode(encoding).encode('utf-8') if encoding else data
    return data


def configured(path, key):
    """One of enlazor's optional settings as written in its file, or None."""
    import ConfigParser
    import io
    parser = ConfigParser.RawConfigParser()
    parser.optionxform = str
    with open(path, 'rb') as f:
        data = as_enlazor_reads(f.read())
    parser.readfp(io.BytesIO(data), path)
    return parser.get('enlazor', key) if parser.has_option('enlazor', key) else None


def configured_timeout(path):
    """enlazor's `timeout` setting as written in its file, or None."""
    return configured(path, 'timeout')


BUNDLE_VARIABLES = ('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE')


def verification_turned_off():
    """Whether the environment makes requests verify no certificate: it takes the first of its
    two variables that is not empty, and an empty one left last turns verification off. enlazor
    then names requests' own bundle in every request."""
    value = os.environ.get(BUNDLE_VARIABLES[0]) or os.environ.get(BUNDLE_VARIABLES[1])
    return value is not None and not value


def own_bundle(requests):
    """requests' own bundle, as it finds it when no variable names one, and what it is."""
    path = requests.utils.DEFAULT_CA_BUNDLE_PATH
    if hasattr(requests.utils, 'extract_zipped_paths'):
        path = requests.utils.extract_zipped_paths(path)
    try:
        import certifi
        own = os.path.dirname(os.path.abspath(certifi.__file__)) + os.sep
    except Exception:
        own = None
    if own and os.path.abspath(path).startswith(own):
        return path, "requests' own bundle, from certifi"
    return path, "the distribution's bundle, which requests' certifi names"


def ca_bundle(requests):
    """The CAs requests trusts with its default verify=True, and where that choice comes from."""
    for variable in BUNDLE_VARIABLES:
        if os.environ.get(variable):
            return os.environ[variable], 'the file that %s names' % variable
    return own_bundle(requests)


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
    setting in effect (the variables and the system's settings, Internet Options' as enlazor reads
    them among them), each as written and decoded."""
    settings = list(urllib.getproxies().values())
    settings += [value for name, value in os.environ.items() if name.lower().endswith('_proxy')]
    windows = internet_options()
    if windows is not None:
        settings += [address for _, address in proxy_list(windows.proxy)] + [windows.script]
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


# ---- Windows' proxy settings ------------------------------------------------------------------
# Internet Options as enlazor reads them: the manual proxy and its exceptions from the values
# where ProxyEnable is set (what group policies write), else from the binary
# DefaultConnectionSettings (what Windows' own dialog writes); the configuration script's address
# from AutoConfigURL, else from DefaultConnectionSettings; automatic detection from its flags. The
# plug-in follows them only where no proxy variable is set.

INTERNET_SETTINGS = r'Software\Microsoft\Windows\CurrentVersion\Internet Settings'
BLOB = 'DefaultConnectionSettings'
MANUAL_PROXY, SCRIPT, DETECTION = 0x2, 0x4, 0x8  # flags of DefaultConnectionSettings


class InternetOptions(object):
    """What Internet Options say of proxies; `*_from` names the blob where a setting came from it."""

    def __init__(self):
        self.proxy = self.bypass = self.script = ''
        self.proxy_from = self.script_from = None
        self.detection = False
        self.script_trouble = None  # why the script could not be had, where it was fetched and was not

    def origin_of(self, setting):
        """(where the proxy `setting` that the plug-in takes comes from, its kind: 'manual',
        'script' or 'detection'). A script that this computer had answers before the manual
        proxy, as in enlazor; one it could not have leaves the manual proxy."""
        address = split_proxy(setting)[1].rstrip('/').lower()
        manual = bool(self.proxy) and address in self.proxy.lower()
        if self.script and (self.script_trouble is None or not manual):
            return 'the configuration script %s' % hidden_credentials(self.script), 'script'
        if manual or not self.detection:
            return 'Internet Options', 'manual'
        return 'the configuration script that automatic detection finds', 'detection'


def registry_texts(subkey, names):
    """{name: value} of the values of Internet Settings (`subkey` under it, where given) that
    exist, texts in the ANSI form that enlazor reads."""
    import _winreg
    found = {}
    try:
        key = _winreg.OpenKey(_winreg.HKEY_CURRENT_USER, INTERNET_SETTINGS + ('\\' + subkey if subkey else ''))
    except EnvironmentError:
        return found
    try:
        for name in names:
            try:
                value = _winreg.QueryValueEx(key, name)[0]
            except EnvironmentError:
                continue
            found[name] = value.encode('mbcs', 'replace') if isinstance(value, unicode) else value
    finally:
        key.Close()
    return found


def text_value(value):
    return value if isinstance(value, str) else ''


def proxy_enabled(value):
    """ProxyEnable, a DWORD (some tools write it as a text)."""
    if isinstance(value, (int, long)):
        return value != 0
    return isinstance(value, str) and value[:1] in tuple('123456789')


def connection_settings(blob):
    """(flags, proxy, exceptions, script) of DefaultConnectionSettings: three DWORDs (a version, a
    counter, the flags), then three texts, each a DWORD length and its bytes, all little-endian;
    None where the blob is not of that form."""
    if not isinstance(blob, str) or len(blob) < 12:
        return None
    flags = struct.unpack_from('<I', blob, 8)[0]
    texts, at = [], 12
    for _ in range(3):
        if len(blob) - at < 4:
            return None
        size = struct.unpack_from('<I', blob, at)[0]
        at += 4
        if len(blob) - at < size:
            return None
        texts.append(blob[at:at + size])
        at += size
    return (flags,) + tuple(texts)


def internet_options():
    """Internet Options' proxy settings, read as enlazor reads them; None outside Windows, and
    where they name no manual proxy, no configuration script and no automatic detection."""
    try:
        import _winreg  # noqa: F401 (Windows only)
    except ImportError:
        return None
    values = registry_texts(None, ('ProxyEnable', 'ProxyServer', 'ProxyOverride', 'AutoConfigURL'))
    blob = connection_settings(registry_texts('Connections', (BLOB,)).get(BLOB))
    options = InternetOptions()
    if proxy_enabled(values.get('ProxyEnable')):
        options.proxy, options.bypass = text_value(values.get('ProxyServer')), text_value(values.get('ProxyOverride'))
    options.script = text_value(values.get('AutoConfigURL'))
    if blob is not None:
        flags, proxy, bypass, script = blob
        if not options.proxy and flags & MANUAL_PROXY and proxy:
            options.proxy, options.bypass, options.proxy_from = proxy, bypass, BLOB
        if not options.script and flags & SCRIPT and script:
            options.script, options.script_from = script, BLOB
        options.detection = bool(flags & DETECTION)
    if not (options.proxy or options.script or options.detection):
        return None
    return options


def proxy_variables():
    """The proxy variables set, as requests and enlazor find them (any case, no_proxy too)."""
    if not urllib.getproxies_environment():
        return []
    return sorted(name for name, value in os.environ.items() if value and name.lower().endswith('_proxy'))


def within(limit, name, work):
    """work()'s result, or its exception, in a daemon thread `name` that is left behind where it
    does not end within `limit` seconds (socket.timeout then): for steps that take no time limit
    of their own, or not one for the whole step."""
    outcome = {}

    def run():
        try:
            outcome['result'] = work()
        except Exception as error:
            outcome['error'] = error
    worker = threading.Thread(target=run, name=name)
    worker.daemon = True
    worker.start()
    worker.join(limit)
    if worker.is_alive():
        raise socket.timeout('no answer')
    if 'error' in outcome:
        raise outcome['error']
    return outcome['result']


def script_trouble(url, limit):
    """Why the configuration script at `url` cannot be had, fetched directly as Windows fetches it
    (a user name and password in its address sent as Basic), within `limit` seconds in all; None
    where it can."""
    parts = urlparse.urlsplit(url)
    credentials, _, host = parts.netloc.rpartition('@')
    request = urllib2.Request(urlparse.urlunsplit(parts._replace(netloc=host)))
    if credentials:
        user, _, password = credentials.partition(':')
        request.add_header('Authorization', 'Basic ' + base64.b64encode(
            '%s:%s' % (urllib.unquote(user), urllib.unquote(password))))
    try:
        body = within(limit, 'diagnostico configuration script', lambda: urllib2.build_opener(
            urllib2.ProxyHandler({})).open(request, timeout=limit).read(1 << 20))
    except Exception as error:
        if isinstance(error, socket.timeout) or isinstance(getattr(error, 'reason', None), socket.timeout):
            return 'no answer within %g s' % limit
        if isinstance(error, urllib2.HTTPError):
            return 'HTTP %d %s' % (error.code, error.msg)
        reason = getattr(error, 'reason', error)
        return getattr(reason, 'strerror', None) or exception_text(reason)
    if 'FindProxyForURL' not in body:
        return 'what it answered holds no FindProxyForURL, so it is no configuration script (a sign-in page?)'
    return None


def proxy_list(proxy):
    """[(scheme, address)] of ProxyServer ("HOST:PORT", or "SCHEME=HOST:PORT;..."); the scheme is
    empty for an entry that serves every scheme."""
    entries = []
    for entry in proxy.split(';'):
        name, equals, address = entry.partition('=')
        if not equals or '/' in name or '@' in name:
            name, address = '', entry
        entries.append((name.strip(), address.strip()))
    return entries


def describe_proxy_list(proxy):
    """ProxyServer as written, without any user name and password in it."""
    return ';'.join((name + '=' if name else '') + hidden_credentials(address) for name, address in proxy_list(proxy))


def report_internet_options(report, windows, limit):
    """The line of Windows' proxy settings: the manual proxy, the configuration script (fetched
    directly, where the plug-in follows it), automatic detection, and whether the plug-in follows
    them."""
    parts = []
    if windows.proxy:
        parts.append('manual proxy %s%s%s' % (describe_proxy_list(windows.proxy),
                                                ', except for %s' % windows.bypass if windows.bypass.strip() else '',
                                                ' (in %s)' % BLOB if windows.proxy_from else ''))
    else:
        parts.append('no manual proxy')
    variables = proxy_variables()
    trouble = None
    if windows.script:
        script = 'configuration script %s%s' % (hidden_credentials(windows.script),
                                                ' (in %s)' % BLOB if windows.script_from else '')
        if not variables:
            trouble = windows.script_trouble = script_trouble(windows.script, limit)
        if trouble:
            script += (', which this computer could not fetch (%s): Windows goes without it, %s, and so does the '
                       'plug-in (where only a proxy reaches the servers, ask IT why the script cannot be had)'
                       % (trouble, 'through the manual proxy' if windows.proxy else 'directly'))
        elif not variables:
            script += ', which this computer has'
        parts.append(script)
    else:
        parts.append('no configuration script')
    parts.append('automatic detection %s' % ('on' if windows.detection else 'off'))
    line = '; '.join(parts)
    if variables:
        line += ('; the plug-in does not follow them: the proxy variables come first (set here: %s)'
                 % ', '.join(variables))
    (report.note if trouble else report.ok)('Internet Options', line)


# ---- trust = system ---------------------------------------------------------------------------

def configured_trust(path):
    """enlazor's `trust` setting as written in its file ('requests', 'system'), or None."""
    return configured(path, 'trust')


class NotSent(Exception):
    """Raised by the stand-in for requests in place of sending anything."""


class Discard(object):
    softspace = 0

    def write(self, text):
        pass


def plug_in_keywords(module, server=None):
    """The keywords that enlazor adds to a request of getUserInfo, to `server` in place of the
    module's own where given (the setting is put back after); None where it would send none. Asked
    of enlazor itself, through a stand-in for requests that sends nothing."""
    asked = []
    real, own = module.requests, module.server

    class Recording(object):
        def __getattr__(self, name):
            return getattr(real, name)

        def get(self, url, **keywords):
            asked.append(keywords)
            raise NotSent()
        post = get

    stdout = sys.stdout
    module.requests, sys.stdout = Recording(), Discard()
    try:
        if server is not None:
            module.server = server
        module.getUserInfo('')
    except NotSent:
        pass
    finally:
        module.requests, module.server, sys.stdout = real, own, stdout
    return asked[0] if asked else None


def plug_in_ca_file(module):
    """The CA file that enlazor hands requests as `verify`, or None where requests' own choice
    stands: with trust = system the one enlazor writes (on Windows in its private folder,
    removed when Python ends), and requests' own bundle where the environment turns verification
    off. Asked of enlazor itself, so that the self-check verifies with the very certificates the
    plug-in does and writes none."""
    return (plug_in_keywords(module) or {}).get('verify')


class PlugInProxies(object):
    """The proxies= that enlazor hands requests for a server (on Windows, where Internet Options
    name another proxy than requests would take, or none), asked once for each scheme, host and
    port; None where it hands none, and requests' own choice stands."""

    def __init__(self, module):
        self.module, self.known = module, {}

    def __call__(self, url):
        parts = urlparse.urlsplit(url)
        key = parts.scheme.lower(), parts.netloc.lower()
        if key not in self.known:
            try:
                self.known[key] = (plug_in_keywords(self.module, url) or {}).get('proxies')
            except Exception:
                self.known[key] = None
        given = self.known[key]
        return dict(given) if given is not None else None


class PlugInWay(object):
    """requests with the proxies= that enlazor would hand it for the same server, where it hands one."""

    def __init__(self, requests, proxies_for):
        self._requests, self._proxies_for = requests, proxies_for

    def __getattr__(self, name):
        return getattr(self._requests, name)

    def _keywords(self, url, kwargs):
        given = self._proxies_for(url)
        return kwargs if given is None else dict(kwargs, proxies=given)

    def post(self, url, *args, **kwargs):
        return self._requests.post(url, *args, **self._keywords(url, kwargs))

    def get(self, url, *args, **kwargs):
        return self._requests.get(url, *args, **self._keywords(url, kwargs))


def system_context():
    """A TLS context that trusts what the operating system trusts for TLS servers, as enlazor
    takes it with trust = system (Windows' stores CA and ROOT, else the distribution's bundle),
    written nowhere."""
    context = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
    context.verify_mode = ssl.CERT_REQUIRED
    context.check_hostname = True
    context.load_default_certs(ssl.Purpose.SERVER_AUTH)
    return context


def report_trust(report, path, bundle, module):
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
    ca_file = plug_in_ca_file(module)
    if not ca_file:
        report.fail('trust', 'trust = system, but enlazor cannot have the operating system\'s trusted certificates '
                    'again (its file of them is gone and cannot be written)', 'check that the user\'s temporary '
                    'folder can be written to, then start the program again')
        return bundle
    if hasattr(ssl, 'enum_certificates'):
        with open(ca_file, 'rb') as f:
            count = f.read().count('-----BEGIN CERTIFICATE-----')
        held = '%d certificates of the Windows stores CA and ROOT, in enlazor\'s own file %s' % (count, ca_file)
    else:
        held = 'the system\'s bundle %s' % ca_file
    report.ok('trust', 'trust = system: what the operating system trusts for TLS servers (%s), in place of the '
              'trusted CAs above' % held)
    return ca_file


class Verifying(object):
    """requests as enlazor uses it where requests' own choice does not stand (trust = system, or
    an environment that turns verification off): every request verifies against `ca_file`."""

    def __init__(self, requests, ca_file):
        self._requests, self._ca_file = requests, ca_file

    def __getattr__(self, name):
        return getattr(self._requests, name)

    def post(self, *args, **kwargs):
        return self._requests.post(*args, verify=self._ca_file, **kwargs)

    def get(self, *args, **kwargs):
        return self._requests.get(*args, verify=self._ca_file, **kwargs)


def trust_is_system():
    """Whether enlazor's settings file says trust = system (False where it cannot be read)."""
    try:
        return configured_trust(settings_file()[0]) == 'system'
    except Exception:
        return False


def wrong_certificate_todo(server, faults):
    """What to do about a certificate whose own fields are wrong (its dates, its names): no CA
    makes it right."""
    renamed = ('use in %s a name the certificate is for, or ' % server.setting
               if any(fault.startswith('it is for ') for fault in faults) else '')
    return ('%shave a valid certificate for %s given: the server\'s administrators, or the office\'s IT where a '
            'proxy inspects https and makes its certificates (adding a CA cannot fix this)' % (renamed, server.host))


def not_trusted_by_system_todo(host):
    """What to do where trust = system is on and the operating system does not trust an issuer."""
    return ('trust = system is on, so requests\' CA settings do not apply: the office\'s IT must install the CA '
            'that issued it (the office\'s own, where a proxy inspects https) in this computer\'s store (Windows: '
            'Trusted Root Certification Authorities), or let %s through uninspected; if the certificate is not '
            'right, the server must be fixed' % host)


def untrusted_todo(server, limit, faults=()):
    """What to do about a certificate that the CAs in use do not accept: its own faults first (no
    CA fixes those); with trust = system, the operating system's store; where the operating
    system trusts its issuer (the company's CA of a proxy that inspects https, say), the setting
    trust = system first."""
    if faults:
        return wrong_certificate_todo(server, faults)
    path, _ = settings_file()
    if trust_is_system():
        return not_trusted_by_system_todo(server.host)
    try:
        system = verified_by_system(server, limit)
    except Exception:
        system = False
    if system:
        return system_trust_todo(path)
    return ('if the certificate is right, add the CA that issued it to a CA bundle (PEM) and set '
            'REQUESTS_CA_BUNDLE to that file; if it is not, the server or something in between '
            '(a proxy that inspects https) must be fixed')


def system_trust_todo(path):
    """What to do where the operating system trusts an issuer that requests' CAs do not."""
    return ('the operating system trusts its issuer (a company\'s CA, say, for a proxy that inspects https): '
            'add the line trust = system to [enlazor] in %s, so that the plug-in trusts what the operating '
            'system trusts, then restart the host; or else add that CA to a CA bundle (PEM) and set '
            'REQUESTS_CA_BUNDLE to that file (which changes trust for the whole host)' % path)


def verified_by_system(server, limit):
    """Whether the server's certificate verifies against the operating system's trusted certificates."""
    context = system_context()
    sock = socket.create_connection((server.host, server.port), limit)
    try:
        context.wrap_socket(sock, server_hostname=server.host).close()
        return True
    except ssl.SSLError:
        return False
    finally:
        sock.close()


def report_environment(report, requests, module, windows=None, limit=LIMIT):
    path, origin = settings_file()
    if module is not None:
        values = ', '.join('%s = %s' % (name, getattr(module, name)) for name in ('server', 'serverCaes'))
        lengths = '; '.join('%s: set, %d characters' % (name, len(getattr(module, name))) for name in CREDENTIALS)
        report.ok('settings file', '%s (%s); %s; %s' % (path, origin, values, lengths))
    if requests is None:
        return None
    report.ok('requests', 'version %s from %s' % (requests.__version__, os.path.dirname(requests.__file__)))
    bundle, bundle_origin = ca_bundle(requests)
    named_by = [variable for variable in BUNDLE_VARIABLES if bundle_origin.endswith(variable + ' names')]
    if not os.path.exists(bundle):
        if named_by:
            todo = ('point %s at an existing file of CA certificates (PEM), or unset it to use requests\' own '
                    'bundle' % named_by[0])
        else:
            todo = 'reinstall requests and certifi in the host\'s Python'
        report.fail('trusted CAs', '%s (%s) does not exist, so no https server can be verified'
                    % (bundle, bundle_origin), todo)
    elif verification_turned_off():
        emptied = ' and '.join(variable for variable in BUNDLE_VARIABLES if variable in os.environ)
        report.fail('trusted CAs', '%s set empty in this environment: that turns certificate verification off in '
                    'requests for every other program of this host that uses it; the plug-in verifies anyway, '
                    'against %s (%s)' % (emptied, bundle, bundle_origin),
                    'remove the empty %s from the environment (the user\'s or the system\'s variables, or the '
                    'script that starts the program), or set it to a file of CA certificates (PEM)' % emptied)
    else:
        report.ok('trusted CAs', '%s (%s)' % (bundle, bundle_origin))
    proxies = urllib.getproxies()
    if windows is not None and not proxy_variables():
        # requests by itself reads only part of them (on Windows urllib gives the values' proxy).
        report.ok('proxies', 'no proxy variable set (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, no_proxy): the plug-in '
                  'follows Windows\' proxy settings (the line Internet Options)')
    elif proxies:
        shown = '; '.join('%s: %s' % (scheme, hidden_credentials(url) if scheme != 'no' else url)
                          for scheme, url in sorted(proxies.items()))
        report.ok('proxies', shown + ' (requests sends through these what no_proxy does not exclude)')
    else:
        report.ok('proxies', 'none (no HTTP_PROXY, HTTPS_PROXY, ALL_PROXY or system proxy)')
    if windows is not None:
        report_internet_options(report, windows, limit)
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
        return report_trust(report, path, bundle, module)
    return bundle


# ---- The whole run ---------------------------------------------------------------------------------

def import_enlazor():
    """enlazor as the plug-in imports it, or the exception its import raised."""
    try:
        return importlib.import_module(ENLAZOR), None
    except Exception as error:
        return None, error


def places():
    """This file's path as it was run, then, where that is a symbolic link (placed in another
    folder, say), the file the link leads to."""
    here = os.path.abspath(__file__)
    real = os.path.realpath(here)
    return [here] if real == here else [here, real]


def plug_in_root():
    """The folder that holds Vadro, as this file's own place tells; None if it is elsewhere."""
    for here in places():
        folder = os.path.dirname(here)
        for name in reversed(PACKAGE.split('.')):
            if os.path.normcase(os.path.basename(folder)) != os.path.normcase(name):
                break
            folder = os.path.dirname(folder)
        else:
            return folder
    return None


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
    here = places()[-1]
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
    # Python puts there the folder of the file a symbolic link leads to.
    here = set(os.path.normcase(os.path.dirname(place)) for place in places())
    if sys.path and os.path.normcase(os.path.abspath(sys.path[0] or os.curdir)) in here:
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
        report_environment(report, import_requests(), None, internet_options(), limite)
        return finish(report, None)
    report.ok('enlazor', 'imported from %s' % os.path.abspath(getattr(module, '__file__', '?')))
    requests = module.requests
    windows = internet_options()
    bundle = report_environment(report, requests, module, windows, limite)
    try:
        red, servicios = [importlib.import_module('%s.%s' % (PACKAGE, part)) for part in PARTS]
    except Exception as error:
        report.fail('self-check', 'its own parts cannot be imported (%s)' % exception_text(error),
                    'install the plug-in again: %s belong beside diagnostico.py'
                    % ' and '.join(part + '.py' for part in PARTS))
        return finish(report, module)
    if bundle is not None and bundle == plug_in_ca_file(module):
        requests = Verifying(requests, bundle)
    # Each server's requests go through the proxy that enlazor hands requests, where it hands one.
    proxies_for = PlugInProxies(module)
    requests = PlugInWay(requests, proxies_for)
    identity, caes = [red.Server(setting, getattr(module, setting), proxies_for(getattr(module, setting)), windows)
                      for setting in ('server', 'serverCaes')]
    identity.together = caes.together = (identity, caes)
    for server in (identity, caes):
        try:
            red.check_server(report, server, bundle, limite)
        except Exception as failure:
            report.fail(server.setting, 'the check itself failed (%s)' % exception_text(failure),
                        'send this report to the plug-in\'s developers')
    client_ok = servicios.check_client(report, module, requests, identity, caes, limite)
    token = servicios.check_consultation(report, module, requests, identity, client_ok, limite)
    servicios.check_introspection(report, module, requests, identity, token, limite)
    servicios.check_application(report, requests, caes, limite)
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
