"""Every path through enlazor's five functions, as (name, expected outcome, call) rows.

Imported in a child interpreter whose sys.path holds a package tree with the module, the
wx stand-in and requests, and whose ENLAZOR_CONFIG names a settings file. Each row's call
makes one call of a function with its namespace (or sys.stdout) rebound for the length
of that call only, and tells how it ended: "returns <type>" or "raises <class>".

    main(part, rounds, warm_up, report, servers)

runs the rows of `part` ('calls': substitutes for requests; 'server': the real requests
against the URLs in `servers`) and writes [name, expected, outcome, growth] rows as JSON.
"""
import json
import os
import sys
import tempfile

import counting
import namespace_call
from enlazor_facts import DOTTED, PARAMETERS
from namespace_call import ABSENT

__import__(DOTTED)
enlazor = sys.modules[DOTTED]
import requests  # noqa: E402  (the real one, from the tree's path)

DEVNULL = open(os.devnull, 'w')  # a real file without an encoding: unicode takes the escaping path
HTTPError = requests.exceptions.HTTPError
ConnectionError = requests.exceptions.ConnectionError
SSLError = requests.exceptions.SSLError


# ---- Substitutes ------------------------------------------------------------------------------

class Answer(object):
    def __init__(self, text):
        self.text = text


class NoText(object):
    pass


class TextFails(object):
    @property
    def text(self):
        raise IOError('connection reset while reading')


class Requests(object):
    """Stands for requests: every call gets the same response object, or raises a new
    instance of `raises`. An uploaded file is read, as the HTTP client would."""

    def __init__(self, answer=None, raises=None, args=()):
        self.answer, self.raises, self.args = answer, raises, args

    def post(self, url, data=None, headers=None, files=None, timeout=None, verify=None):
        if files:
            files['upload_file'].read()
        if self.raises is not None:
            raise self.raises(*self.args)
        return self.answer

    get = post


def answers(text):
    return Requests(Answer(text))


class RequestsWithBundle(Requests):
    """Stands for requests where the module names requests' own bundle: it has requests.utils."""
    utils = requests.utils


def with_variables_empty(run):
    """`run` with requests' two CA variables empty, which would turn its verification off."""
    def emptied():
        saved = dict((name, os.environ.get(name)) for name in ('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE'))
        os.environ.update(REQUESTS_CA_BUNDLE='', CURL_CA_BUNDLE='')
        try:
            return run()
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
    return emptied


def raising(cls, *args):
    return Requests(raises=cls, args=args)


class Dialog(object):
    def __init__(self, parent, message, caption, style):
        pass

    def ShowModal(self):
        return 5100

    def Destroy(self):
        return True


class DialogFails(Dialog):
    def __init__(self, *args):
        raise RuntimeError('no display')


class ShowFails(Dialog):
    def ShowModal(self):
        raise RuntimeError('no display')


class DestroyFails(Dialog):
    def Destroy(self):
        raise RuntimeError('already gone')


class TextOnly(Dialog):
    """A dialog as wx makes one: its message must be str or unicode."""

    def __init__(self, parent, message, caption, style):
        if not isinstance(message, (str, unicode)):
            raise TypeError('String or Unicode type required')


class Wx(object):
    OK = 0x4
    ICON_ERROR = 0x200

    def __init__(self, dialog=Dialog, **attributes):
        self.MessageDialog = dialog
        self.__dict__.update(attributes)


class Discard(object):
    softspace = 0

    def write(self, text):
        pass


class SoftSpaced(Discard):
    """A stream on which a print statement always seems to have ended with a comma."""
    softspace = property(lambda self: 1, lambda self, value: None)


class WriteFails(Discard):
    def write(self, text):
        raise IOError(28, 'No space left on device')


class EncodeFails(Discard):
    def write(self, text):
        raise UnicodeEncodeError('ascii', u'\xf1', 0, 1, 'ordinal not in range(128)')


class NoWrite(object):
    pass


class SSLOnly(Exception):
    """An SSLError rebound to a class of its own, which clause 3 reports by its reason."""
    reason = 'certificate verify failed'


class SSLNoReason(Exception):
    pass


class OldStyle:
    pass


class Token(object):
    """A token that cannot be compared with None."""

    def __eq__(self, other):
        raise ValueError('not comparable')


class Undecided(object):
    """A value that cannot be tested for truth."""

    def __nonzero__(self):
        raise ZeroDivisionError('neither true nor false')


class Unprintable(object):
    def __str__(self):
        raise ValueError('no text form')


class TextOnce(Exception):
    """Its text comes for the line written, and not again for the dialog."""

    def __init__(self):
        Exception.__init__(self)
        self.texts = ['written']

    def __str__(self):
        if not self.texts:
            raise ValueError('no text form')
        return self.texts.pop()


class Refusing(Dialog):
    def __init__(self, *args):
        raise TypeError('no overload matches')


def raise_interrupt(**kwargs):
    raise KeyboardInterrupt()


def raise_value_error(**kwargs):
    raise ValueError('login failed')


# ---- One call ----------------------------------------------------------------------------------

def call(function, args=(), kwargs=None, ns=None, stdout=DEVNULL):
    """A call of enlazor.<function> with `ns` rebound in the module's namespace and
    sys.stdout bound to `stdout` (ABSENT: deleted) for its length."""
    return lambda: namespace_call.call(enlazor, function, args, kwargs, ns, stdout)


# ---- The paths ---------------------------------------------------------------------------------

TOKEN = '{"access_token": "t0k3n", "expires_in": 36000, "token_type": "Bearer"}'
DENIED = '{"error": "invalid_grant", "error_description": "Invalid credentials given."}'
DENIED_UNICODE = u'{"error": "invalid_grant", "error_description": "contrase\\u00f1a incorrecta"}'
PROFILE = u'{"username": "ana", "first_name": "Jos\\u00e9"}'
INVALID = '{"error": "invalid_token", "error_description": "caducado"}'
HTML = '<html><body>Server Error</body></html>'
WX = Wx()
TEXT_ONLY = Wx(TextOnly)
UPLOAD = tempfile.NamedTemporaryFile(prefix='vadro-refcounts-', suffix='.ctz')
UPLOAD.write('<proyecto/>' * 100)
UPLOAD.flush()


def substitute_rows():
    ok = {'requests': answers(TOKEN), 'wx': WX}
    rows = []
    # getToken
    rows += [
        ('getToken: access token', 'returns unicode', call('getToken', ('ana', 'pw'), ns=ok)),
        ('getToken: unicode user, password with & = + % and blanks', 'returns unicode',
         call('getToken', (u'Mu\xf1oz', 'a&b=c+d%e f'), ns=ok)),
        ('getToken: server error answer', 'returns dict',
         call('getToken', ('ana', 'bad'), ns={'requests': answers(DENIED)})),
        ('getToken: error answer with a non-ASCII description', 'returns dict',
         call('getToken', ns={'requests': answers(DENIED_UNICODE)})),
        ('getToken: error answer, soft space pending', 'returns dict',
         call('getToken', ns={'requests': answers(DENIED)}, stdout=SoftSpaced())),
        ('getToken: connection error', 'returns dict',
         call('getToken', ns={'requests': raising(ConnectionError, 'refused')})),
        ('getToken: CA variables empty, requests\' own bundle named', 'returns unicode',
         with_variables_empty(call('getToken', ns={'requests': RequestsWithBundle(Answer(TOKEN)), 'wx': WX}))),
        ('getToken: CA variables empty, no bundle to be found', 'returns dict',
         with_variables_empty(call('getToken', ns=ok))),
        ('conexion: CA variables empty, no bundle to be found', 'returns NoneType',
         with_variables_empty(call('conexion', ({'a': 'b'}, 'http://h/'), ns=ok))),
        ('getToken: SSL error (a connection error)', 'returns dict',
         call('getToken', ns={'requests': raising(SSLError, 'handshake')})),
        ('getToken: ConnectionError rebound to a tuple', 'returns dict',
         call('getToken', ns={'requests': raising(ValueError), 'ConnectionError': (KeyError, ValueError)})),
        ('getToken: another exception from post', 'raises RuntimeError',
         call('getToken', ns={'requests': raising(RuntimeError, 'too many redirects')})),
        ('getToken: ConnectionError missing after a failed post', 'raises NameError',
         call('getToken', ns={'requests': raising(RuntimeError), 'ConnectionError': ABSENT})),
        ('getToken: answer not JSON', 'raises ValueError', call('getToken', ns={'requests': answers(HTML)})),
        ('getToken: answer a number', 'raises TypeError', call('getToken', ns={'requests': answers('5')})),
        ('getToken: answer null', 'raises TypeError', call('getToken', ns={'requests': answers('null')})),
        ('getToken: answer a list', 'raises TypeError', call('getToken', ns={'requests': answers('[1]')})),
        ('getToken: answer without either key', 'raises KeyError',
         call('getToken', ns={'requests': answers('{"x": 1}')})),
        ('getToken: response without text', 'raises AttributeError',
         call('getToken', ns={'requests': Requests(NoText())})),
        ('getToken: user without a text form', 'raises ValueError',
         call('getToken', (Unprintable(),), ns=ok)),
        ('getToken: server missing', 'raises NameError', call('getToken', ns={'server': ABSENT})),
        ('getToken: clientSecret missing', 'raises NameError', call('getToken', ns={'clientSecret': ABSENT})),
        ('getToken: urljoin raising', 'raises TypeError',
         call('getToken', ns={'urljoin': lambda a, b: a + 1})),
        ('getToken: requests missing', 'raises NameError', call('getToken', ns={'requests': ABSENT})),
        ('getToken: json missing', 'raises NameError',
         call('getToken', ns={'requests': answers(TOKEN), 'json': ABSENT})),
        ('getToken: sys.stdout missing', 'raises RuntimeError', call('getToken', stdout=ABSENT)),
        ('getToken: stdout write failing', 'raises IOError', call('getToken', stdout=WriteFails())),
        ('getToken: stdout without write', 'raises AttributeError', call('getToken', stdout=NoWrite())),
        ('getToken: stdout refusing unicode and its escapes', 'raises UnicodeEncodeError',
         call('getToken', ns={'requests': answers(DENIED_UNICODE)}, stdout=EncodeFails())),
        ('getToken: error answer printed to a Python stream', 'returns dict',
         call('getToken', ns={'requests': answers(DENIED_UNICODE)}, stdout=Discard())),
    ]
    # compruebaToken and getUserInfo
    for function in ('compruebaToken', 'getUserInfo'):
        rows += [
            (function + ': answer', 'returns dict', call(function, ('t0k3n',), ns={'requests': answers(PROFILE)})),
            (function + ': 401 answer', 'returns dict',
             call(function, (u't0k3n',), ns={'requests': answers(INVALID)})),
            (function + ': token as a unicode keyword', 'returns dict',
             call(function, kwargs={u'token': 'x'}, ns={'requests': answers(INVALID)})),
            (function + ': connection error', 'returns dict',
             call(function, ns={'requests': raising(ConnectionError)})),
            (function + ': another exception', 'raises KeyError',
             call(function, ns={'requests': raising(KeyError, 'x')})),
            (function + ': answer not JSON', 'raises ValueError', call(function, ns={'requests': answers(HTML)})),
            (function + ': text failing', 'raises IOError', call(function, ns={'requests': Requests(TextFails())})),
            (function + ': response without text', 'raises AttributeError',
             call(function, ns={'requests': Requests(NoText())})),
            (function + ': printing the answer failing', 'raises IOError',
             call(function, ns={'requests': answers(PROFILE)}, stdout=WriteFails())),
        ]
    rows += [
        ('compruebaToken: tokenIntrospeccion missing', 'raises NameError',
         call('compruebaToken', ns={'tokenIntrospeccion': ABSENT})),
        ('compruebaToken: tokenIntrospeccion without a text form', 'raises ValueError',
         call('compruebaToken', ns={'tokenIntrospeccion': Unprintable()})),
        ('getUserInfo: a non-ASCII unicode token', 'raises UnicodeEncodeError',
         call('getUserInfo', (u'\xf1',), ns={'requests': answers(PROFILE)})),
    ]
    # conexion: successes, then each error clause, then what leaves it
    url = 'http://127.0.0.1:9/gestion/creacionActuacionCaeDesdeTervo/'
    fields = {'nombre': 'Proyecto', 'superficie': 120}
    rows += [
        ('conexion: answer, no file', 'returns dict',
         call('conexion', (fields, url, {'Authorization': 'Bearer x'}), ns=ok)),
        ('conexion: answer, with a file', 'returns dict', call('conexion', (fields, url, {}, UPLOAD.name), ns=ok)),
        ('conexion: answer, defaults only', 'returns dict', call('conexion', ns=ok)),
        ('conexion: answer null', 'returns NoneType', call('conexion', ns={'requests': answers('null')})),
        ('conexion: clause 1, HTTPError', 'returns NoneType',
         call('conexion', ns={'requests': raising(HTTPError, '500 Server Error'), 'wx': WX})),
        ('conexion: clause 2, ConnectionError', 'returns NoneType',
         call('conexion', ns={'requests': raising(ConnectionError, 'refused'), 'wx': WX})),
        ('conexion: clause 2, SSLError', 'returns NoneType',
         call('conexion', ns={'requests': raising(SSLError, 'handshake'), 'wx': WX})),
        ('conexion: clause 3, SSLError rebound, its reason', 'returns NoneType',
         call('conexion', ns={'requests': raising(SSLOnly), 'SSLError': SSLOnly, 'wx': WX})),
        ('conexion: clause 3 without a reason', 'raises AttributeError',
         call('conexion', ns={'requests': raising(SSLNoReason), 'SSLError': SSLNoReason, 'wx': WX})),
        ('conexion: clause 4, answer not JSON', 'returns NoneType',
         call('conexion', ns={'requests': answers(HTML), 'wx': WX})),
        ('conexion: clause 4, missing file', 'returns NoneType',
         call('conexion', kwargs={'file': '/nonexistent/proyecto.ctz'}, ns={'wx': WX})),
        ('conexion: clause 4, a directory as the file', 'returns NoneType',
         call('conexion', kwargs={'file': '/'}, ns={'wx': WX})),
        ('conexion: clause 4, a number as the file', 'returns NoneType',
         call('conexion', kwargs={'file': 5}, ns={'wx': WX})),
        ('conexion: clause 4, a file that cannot be tested for truth', 'returns NoneType',
         call('conexion', kwargs={'file': Undecided()}, ns={'wx': WX})),
        ('conexion: clause 4, requests missing', 'returns NoneType',
         call('conexion', ns={'requests': ABSENT, 'wx': WX})),
        ('conexion: clause 4, json missing', 'returns NoneType', call('conexion', ns={'json': ABSENT, 'wx': WX})),
        ('conexion: clause 4, text failing', 'returns NoneType',
         call('conexion', ns={'requests': Requests(TextFails()), 'wx': WX})),
        ('conexion: clause 4, printed to a Python stream', 'returns NoneType',
         call('conexion', ns={'requests': answers(HTML), 'wx': WX}, stdout=Discard())),
        ('conexion: outside Exception, KeyboardInterrupt', 'raises KeyboardInterrupt',
         call('conexion', ns={'requests': raising(KeyboardInterrupt), 'wx': WX})),
        ('conexion: outside Exception, an old-style instance', 'raises OldStyle',
         call('conexion', ns={'requests': Requests(raises=OldStyle), 'wx': WX})),
        ('conexion: wx takes only text, the error\'s text', 'returns NoneType',
         call('conexion', ns={'requests': answers(HTML), 'wx': TEXT_ONLY})),
        ('conexion: wx takes only text, UTF-8 bytes', 'returns NoneType',
         call('conexion', ns={'requests': raising(ValueError, 'Jos\xc3\xa9'), 'wx': TEXT_ONLY})),
        ('conexion: wx takes only text, Windows-1252 bytes, one undefined', 'returns NoneType',
         call('conexion', ns={'requests': raising(ValueError, 'Jos\xe9 \x81'), 'wx': TEXT_ONLY})),
        ('conexion: wx takes only text, unicode', 'returns NoneType',
         call('conexion', ns={'requests': raising(ValueError, u'Jos\xe9'), 'wx': TEXT_ONLY})),
        ('conexion: wx takes only text, clause 3\'s reason', 'returns NoneType',
         call('conexion', ns={'requests': raising(SSLOnly), 'SSLError': SSLOnly, 'wx': TEXT_ONLY})),
        ('conexion: wx takes only text, and refuses the text too', 'raises TypeError',
         call('conexion', ns={'requests': answers(HTML), 'wx': Wx(Refusing)})),
        ('conexion: wx takes only text, the text cannot be made', 'raises ValueError',
         call('conexion', ns={'requests': raising(TextOnce), 'wx': TEXT_ONLY})),
        ('conexion: the dialog cannot be made', 'raises RuntimeError',
         call('conexion', ns={'requests': answers(HTML), 'wx': Wx(DialogFails)})),
        ('conexion: the dialog cannot be shown', 'raises RuntimeError',
         call('conexion', ns={'requests': answers(HTML), 'wx': Wx(ShowFails)})),
        ('conexion: the dialog cannot be destroyed', 'raises RuntimeError',
         call('conexion', ns={'requests': answers(HTML), 'wx': Wx(DestroyFails)})),
        ('conexion: wx missing', 'raises NameError', call('conexion', ns={'requests': answers(HTML), 'wx': ABSENT})),
        ('conexion: a style that cannot be made', 'raises TypeError',
         call('conexion', ns={'requests': answers(HTML), 'wx': Wx(OK='ok')})),
        ('conexion: HTTPError missing', 'raises NameError',
         call('conexion', ns={'requests': answers(HTML), 'HTTPError': ABSENT, 'wx': WX})),
        ('conexion: writing the error failing', 'raises IOError',
         call('conexion', ns={'requests': answers(HTML), 'wx': WX}, stdout=WriteFails())),
        ('conexion: sys.stdout missing in a clause', 'raises RuntimeError',
         call('conexion', ns={'requests': answers(HTML), 'wx': WX}, stdout=ABSENT)),
    ]
    # postCreacionActuacionCae
    rows += [
        ('postCreacionActuacionCae: no token, login then upload', 'returns dict',
         call('postCreacionActuacionCae', ({'a': 1},), ns=ok)),
        ('postCreacionActuacionCae: token and file', 'returns dict',
         call('postCreacionActuacionCae', ({'a': 1}, 't0k3n', UPLOAD.name), ns=ok)),
        ('postCreacionActuacionCae: empty token, no login', 'returns dict',
         call('postCreacionActuacionCae', kwargs={'token': ''}, ns=ok)),
        ('postCreacionActuacionCae: login refused, upload still made', 'returns dict',
         call('postCreacionActuacionCae', ns={'requests': answers(DENIED)})),
        ('postCreacionActuacionCae: upload reported by conexion', 'returns NoneType',
         call('postCreacionActuacionCae', ({}, 'x', '/nonexistent'), ns={'wx': WX})),
        ('postCreacionActuacionCae: conexion raising', 'returns dict',
         call('postCreacionActuacionCae', ({}, 'x'), ns={'conexion': raise_interrupt})),
        ('postCreacionActuacionCae: conexion missing', 'returns dict',
         call('postCreacionActuacionCae', ({}, 'x'), ns={'conexion': ABSENT})),
        ('postCreacionActuacionCae: dialog failing inside conexion', 'returns dict',
         call('postCreacionActuacionCae', ({}, 'x'), ns={'requests': answers(HTML), 'wx': Wx(ShowFails)})),
        ('postCreacionActuacionCae: getToken raising', 'raises ValueError',
         call('postCreacionActuacionCae', ns={'getToken': raise_value_error})),
        ('postCreacionActuacionCae: getToken missing', 'raises NameError',
         call('postCreacionActuacionCae', ns={'getToken': ABSENT})),
        ('postCreacionActuacionCae: passwordConsulta missing', 'raises NameError',
         call('postCreacionActuacionCae', ns={'passwordConsulta': ABSENT})),
        ('postCreacionActuacionCae: serverCaes missing', 'raises NameError',
         call('postCreacionActuacionCae', ns={'serverCaes': ABSENT})),
        ('postCreacionActuacionCae: serverCaes a pair', 'raises TypeError',
         call('postCreacionActuacionCae', ns={'serverCaes': ('a', 'b')})),
        ('postCreacionActuacionCae: token not comparable with None', 'raises ValueError',
         call('postCreacionActuacionCae', ({}, Token()), ns=ok)),
        ('postCreacionActuacionCae: a non-ASCII unicode token', 'raises UnicodeEncodeError',
         call('postCreacionActuacionCae', ({}, u'\xf1'), ns=ok)),
    ]
    # Argument binding, for every function
    for function, parameters in PARAMETERS.items():
        rows += [
            (function + ': too many positional arguments', 'raises TypeError',
             call(function, tuple(range(len(parameters) + 1)))),
            (function + ': unknown keyword', 'raises TypeError', call(function, kwargs={'tok': 1})),
            (function + ': unknown non-ASCII unicode keyword', 'raises TypeError',
             call(function, kwargs={u'contrase\xf1a\ud800': 1})),
            (function + ': keyword that is no string', 'raises TypeError', call(function, kwargs={1: 2})),
            (function + ': positional and keyword for one parameter', 'raises TypeError',
             call(function, ('a',), kwargs={parameters[0]: 'b'})),
        ]
    return rows


def server_rows(servers):
    """The same functions through the real requests; `servers` maps ok, denied, html and
    unreachable to base URLs."""
    real = {'requests': requests, 'wx': WX}

    def at(name, **more):
        ns = dict(real, server=servers[name], serverCaes=servers[name] + 'gestion/')
        ns.update(more)
        return ns

    upload = lambda name: servers[name] + 'gestion/creacionActuacionCaeDesdeTervo/'
    return [
        ('getToken: access token', 'returns unicode', call('getToken', ('ana', 'pw'), ns=at('ok'))),
        ('getToken: server error answer', 'returns dict', call('getToken', ('ana', 'x'), ns=at('denied'))),
        ('getToken: answer not JSON', 'raises ValueError', call('getToken', ns=at('html'))),
        ('getToken: nothing listening', 'returns dict', call('getToken', ns=at('unreachable'))),
        ('compruebaToken: answer', 'returns dict', call('compruebaToken', ('t0k3n',), ns=at('ok'))),
        ('compruebaToken: nothing listening', 'returns dict', call('compruebaToken', ns=at('unreachable'))),
        ('getUserInfo: 400 answer', 'returns dict', call('getUserInfo', ('t0k3n',), ns=at('denied'))),
        ('getUserInfo: nothing listening', 'returns dict', call('getUserInfo', ns=at('unreachable'))),
        ('conexion: answer, form only', 'returns dict', call('conexion', ({'a': 'b'}, upload('ok')), ns=real)),
        ('conexion: answer, with a file', 'returns dict',
         call('conexion', ({'a': 'b'}, upload('ok'), {}, UPLOAD.name), ns=real)),
        ('conexion: clause 2, nothing listening', 'returns NoneType',
         call('conexion', ({}, upload('unreachable')), ns=real)),
        ('conexion: clause 4, answer not JSON', 'returns NoneType', call('conexion', ({}, upload('html')), ns=real)),
        ('conexion: clause 4, no address', 'returns NoneType', call('conexion', ns=real)),
        ('postCreacionActuacionCae: login then upload', 'returns dict',
         call('postCreacionActuacionCae', ({'a': 1}, None, UPLOAD.name), ns=at('ok'))),
        ('postCreacionActuacionCae: login refused, upload answered', 'returns dict',
         call('postCreacionActuacionCae', ({'a': 1},), ns=at('denied'))),
    ]


def main(part, rounds, warm_up, report, servers):
    if part == 'server':
        rows, rounds, warm_up = server_rows(servers), max(50, rounds // 10), max(10, warm_up // 2)
    else:
        rows = substitute_rows()
    results = []
    for name, expected, run in rows:
        outcome = run()
        results.append([name, expected, outcome, counting.growth(run, rounds, warm_up)])
    json.dump(results, open(report, 'w'))
