"""enlazor in one interpreter: argument binding, name lookup at the moment of use,
printing, and the five functions against a scripted loopback server and against
substitutes put into the module's namespace."""
import __builtin__
import json
import os
import sys
import tempfile
import threading
import urlparse
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'support'))

from enlazor_case import (CONNECTION_FAILURE, DOTTED, STYLE, TREE, Answer, Case, Discard,  # noqa: E402
                          enlazor, main, traceback_names, wx)
import enlazor_env  # noqa: E402
from enlazor_facts import PARAMETERS  # noqa: E402
import requests  # noqa: E402
from scripted_server import TIME_SCALE, NotTLS, ScriptedServer, closed_port_url  # noqa: E402

S = enlazor_env.SETTINGS
# Headers that the HTTP client adds on its own; everything else came from the module.
CLIENT_HEADERS = frozenset(['host', 'user-agent', 'accept-encoding', 'accept', 'connection',
                            'content-length'])


def own_headers(request):
    return [(k, v) for k, v in request.headers if k.lower() not in CLIENT_HEADERS]


def token_body(user, password, client_id=S['clientId'], secret=S['clientSecret']):
    return ('client_id=%s&client_secret=%s&grant_type=password&username=%s&password=%s'
            % (client_id, secret, user, password))


TOKEN_HEADERS = [('content-type', 'application/x-www-form-urlencoded'), ('cache-control', 'no-cache')]
FORM = ('Content-Type', 'application/x-www-form-urlencoded')


def handled_in_python():
    """An exception handled by a clause in Python, in the caller's exception state."""
    try:
        raise LookupError('handled in Python')
    except LookupError:
        pass


def legacy_names():
    """sys's old names of the handled exception, as they stand."""
    return [(name, sys.__dict__.get(name, 'removed')) for name in ('exc_type', 'exc_value', 'exc_traceback')]


class ModuleTest(Case):
    def test_module_and_function_objects(self):
        self.assertEqual(enlazor.__name__, DOTTED)
        self.assertIsNone(enlazor.__doc__)
        docs = {'conexion': None, 'compruebaToken': '\n    ', 'getUserInfo': '\n    ',
                'getToken': '\n    ', 'postCreacionActuacionCae': None}
        for name, doc in docs.items():
            function = getattr(enlazor, name)
            self.assertEqual((function.__name__, function.__module__, function.__doc__), (name, DOTTED, doc))
        for key, value in S.items():
            self.assertIs(type(getattr(enlazor, key)), str)
            self.assertEqual(getattr(enlazor, key), value)
        self.assertIs(enlazor.requests, requests)
        self.assertEqual((enlazor.HTTPError, enlazor.ConnectionError, enlazor.SSLError),
                         (requests.exceptions.HTTPError, requests.exceptions.ConnectionError,
                          requests.exceptions.SSLError))
        self.assertIs(enlazor.urljoin, urlparse.urljoin)
        self.assertIs(enlazor.json, json)
        self.assertIs(enlazor.sys, sys)
        self.assertIs(enlazor.wx, wx)
        self.assertIs(__import__(DOTTED, fromlist=['x']), enlazor)


class BindingTest(Case):
    def test_argument_errors(self):
        m = enlazor
        cases = [
            (m.getToken, (1, 2, 3), {}, 'getToken() takes at most 2 positional arguments (3 given)'),
            (m.compruebaToken, (1, 2), {}, 'compruebaToken() takes at most 1 positional argument (2 given)'),
            (m.getUserInfo, (1, 2), {}, 'getUserInfo() takes at most 1 positional argument (2 given)'),
            (m.conexion, (1, 2, 3, 4, 5), {}, 'conexion() takes at most 4 positional arguments (5 given)'),
            (m.postCreacionActuacionCae, (1, 2, 3, 4), {},
             'postCreacionActuacionCae() takes at most 3 positional arguments (4 given)'),
            # The count comes before any keyword is looked at.
            (m.getToken, (1, 2, 3), {'bogus': 1}, 'getToken() takes at most 2 positional arguments (3 given)'),
            (m.getToken, (1,), {'user': 2}, "getToken() got multiple values for keyword argument 'user'"),
            (m.getToken, ('u', 'p'), {u'password': 2},
             "getToken() got multiple values for keyword argument 'password'"),
            (m.conexion, ({},), {'dicc': {}}, "conexion() got multiple values for keyword argument 'dicc'"),
            (m.postCreacionActuacionCae, ({}, None), {'token': 't'},
             "postCreacionActuacionCae() got multiple values for keyword argument 'token'"),
            (m.getUserInfo, (), {'tok': 1}, "getUserInfo() got an unexpected keyword argument 'tok'"),
            (m.compruebaToken, (), {'Token': 1}, "compruebaToken() got an unexpected keyword argument 'Token'"),
            (m.conexion, (), {'url': 'x'}, "conexion() got an unexpected keyword argument 'url'"),
            (m.getUserInfo, (), {u'to\xf1': 1}, "getUserInfo() got an unexpected keyword argument 'to\\xf1'"),
            (m.getToken, (), {'x' * 300: 1}, "getToken() got an unexpected keyword argument '%s'" % ('x' * 200)),
            (m.getToken, (), {1: 2}, 'getToken() keywords must be strings'),
            (m.postCreacionActuacionCae, (), {None: 1}, 'postCreacionActuacionCae() keywords must be strings'),
        ]
        fake = self.substitute('{"access_token": "t"}')
        out = self.capture()
        for function, args, kwargs, message in cases:
            e = self.raises_from(TypeError, function, args, kwargs)
            self.assertEqual(str(e), message)
        self.assertEqual((fake.calls, out.text, wx.events), ([], '', []))

    def test_positional_str_and_unicode_keywords_bind_alike(self):
        m = enlazor
        ways = [
            (m.getToken, [(('u', 'p'), {}), ((), {'user': 'u', 'password': 'p'}),
                          ((), {u'password': 'p', u'user': 'u'}), (('u',), {u'password': 'p'})]),
            (m.compruebaToken, [(('t',), {}), ((), {'token': 't'}), ((), {u'token': 't'})]),
            (m.getUserInfo, [(('t',), {}), ((), {u'token': 't'})]),
            (m.conexion, [(({'a': 1}, 'http://h/', {'H': 'v'}, ''), {}),
                          ((), {u'file': '', u'headers': {'H': 'v'}, u'direccionUrl': 'http://h/', u'dicc': {'a': 1}})]),
            (m.postCreacionActuacionCae, [(({'a': 1}, 'tk', ''), {}),
                                          ((), {u'dicc': {'a': 1}, u'token': 'tk', u'file': ''})]),
        ]
        self.capture(Discard())
        for function, calls in ways:
            seen = []
            for args, kwargs in calls:
                fake = self.substitute('{"access_token": "t"}')
                function(*args, **kwargs)
                seen.append(fake.calls)
            self.assertEqual(len(seen[0]), 1)
            for other in seen[1:]:
                self.assertEqual(other, seen[0], function.__name__)

    def test_defaults(self):
        fake = self.substitute('{"access_token": "t"}')
        self.capture(Discard())
        enlazor.getToken()
        enlazor.compruebaToken()
        enlazor.getUserInfo()
        enlazor.conexion()
        enlazor.postCreacionActuacionCae()
        (_, _, token), (_, _, check), (_, _, info), (_, url, upload), (_, _, login), (_, curl, create) = fake.calls
        self.assertEqual(token['data'], token_body('', ''))
        self.assertEqual(check['data'], {'token': ''})
        self.assertEqual(info['headers'], {'Authorization': 'Bearer '})
        self.assertEqual((url, sorted(upload)), (('',), ['data', 'headers']))
        self.assertEqual(login['data'], token_body('usuarioConsulta', 'qz7%5Fkw3vmx9'))
        self.assertEqual(curl, (S['serverCaes'] + 'creacionActuacionCaeDesdeTervo/',))
        self.assertEqual(create['headers'], {'Authorization': 'Bearer t'})
        self.assertEqual(sorted(create), ['data', 'headers'])

    def test_shared_default_dictionaries(self):
        fake = self.substitute('{}')
        enlazor.conexion()
        enlazor.conexion({}, 'http://h/')
        enlazor.conexion(direccionUrl='http://h/', file=None)
        enlazor.postCreacionActuacionCae(token='t')
        enlazor.postCreacionActuacionCae(token='t', file=None)
        first, explicit, third, create1, create2 = [kw for _, _, kw in fake.calls]
        self.assertIs(first['data'], third['data'])
        self.assertIs(first['headers'], third['headers'])
        self.assertIsNot(first['data'], first['headers'])
        self.assertIsNot(explicit['data'], first['data'])
        self.assertIs(create1['data'], create2['data'])
        self.assertIsNot(create1['data'], first['data'])
        self.assertIsNot(create1['data'], first['headers'])
        for shared in (first['data'], first['headers'], create1['data']):
            self.assertEqual(shared, {})


class NamespaceTest(Case):
    def test_a_missing_name_is_a_name_error(self):
        down = requests.exceptions.ConnectionError('down')
        answer = '{"access_token": "t"}'
        cases = [
            # (name deleted, function, requests' outcome, lines printed before the error)
            ('urljoin', enlazor.getUserInfo, answer, 0),
            ('server', enlazor.getToken, answer, 0),
            ('clientId', enlazor.getToken, answer, 1),
            ('clientSecret', enlazor.getToken, answer, 1),
            ('tokenIntrospeccion', enlazor.compruebaToken, answer, 0),
            ('json', enlazor.compruebaToken, answer, 2),
            ('json', enlazor.getToken, answer, 1),
            # Inside getToken's guarded call, yet no ConnectionError: it goes on.
            ('requests', enlazor.getToken, down, 1),
            ('ConnectionError', enlazor.getUserInfo, down, 1),
            ('serverCaes', enlazor.postCreacionActuacionCae, answer, 0),
            ('getToken', enlazor.postCreacionActuacionCae, answer, 0),
            ('passwordConsulta', enlazor.postCreacionActuacionCae, answer, 0),
        ]
        for name, function, outcome, printed in cases:
            out = self.capture()
            fake = self.substitute(outcome)
            saved = enlazor.__dict__.pop(name)
            e = self.raises(NameError, function)
            self.assertEqual(str(e), "name '%s' is not defined" % name)
            self.assertEqual(len(out.lines()), printed, name)
            self.assertEqual(len(fake.calls), 1 if name in ('json', 'ConnectionError') else 0, name)
            enlazor.__dict__[name] = saved
        self.assertEqual(wx.events, [])

    def test_rebinding_takes_effect_at_the_next_call(self):
        out = self.capture()
        with ScriptedServer((200, {'access_token': 'one'}), (200, {'access_token': 'two'})) as srv:
            enlazor.server = srv.url + 'a/'
            enlazor.clientId = 'otroCliente'
            self.assertEqual(enlazor.getToken('u', 'p'), 'one')
            enlazor.server = srv.url + 'b/'
            self.assertEqual(enlazor.getToken('u', 'p'), 'two')
        self.assertEqual([r.path for r in srv.requests], ['/a/o/token/', '/b/o/token/'])
        self.assertTrue(srv.requests[0].body.startswith('client_id=otroCliente&'))
        self.assertEqual(out.lines(), [srv.url + 'a/o/token/', srv.url + 'b/o/token/'])

        # The exception class that counts as a connection failure is the one bound now.
        class Down(Exception):
            pass
        enlazor.ConnectionError = Down
        self.substitute(Down())
        self.assertEqual(enlazor.compruebaToken(), CONNECTION_FAILURE)
        self.substitute(requests.exceptions.ConnectionError('real'))
        self.raises(requests.exceptions.ConnectionError, enlazor.compruebaToken)

    def test_builtins_are_searched_after_the_namespace_and_open_is_fixed(self):
        fake = self.substitute('{"ok": 1}')
        del enlazor.requests
        __builtin__.requests = fake
        real_open = __builtin__.open
        path = TREE.write('proyecto.xml', 'datos')

        def no_open(*args):
            raise AssertionError('open looked up at call time')
        try:
            __builtin__.open = enlazor.open = no_open
            enlazor.Exception = KeyError  # the last clause's class is never looked up
            self.assertEqual(enlazor.conexion({}, 'http://h/', {}, path), {'ok': 1})
            self.capture(Discard())
            self.assertIsNone(enlazor.conexion({}, 'http://h/', {}, path + '.no'))
        finally:
            __builtin__.open = real_open
            del __builtin__.requests
        self.assertEqual(fake.calls[0][2]['files']['upload_file'].name, path)
        self.assertIs(type(wx.refused()[0][0][1]), IOError)


    def test_builtins_are_the_modules_not_the_callers(self):
        """After the namespace come the built-ins a function of the module sees: the
        module's __builtins__ (a module or a dict), else the interpreter's; never those
        of the frame that calls."""
        import types
        interpreter, own, caller = ['http://%s/' % who for who in ('interpreter', 'own', 'caller')]
        own_module = types.ModuleType('own')
        own_module.server = own
        cases = [
            # (the module's __builtins__, the server the call goes to, or None for NameError)
            (None, interpreter),
            ({'server': own}, own),
            (own_module, own),
            ({}, None),
            (5, None),  # neither a module nor a dict: no built-ins at all, as for Python code
        ]
        del enlazor.server
        __builtin__.server = interpreter
        out = self.capture()
        try:
            for builtins, expected in cases:
                if builtins is None:
                    enlazor.__dict__.pop('__builtins__', None)
                else:
                    enlazor.__builtins__ = builtins
                del out.parts[:]
                code = 'result = getUserInfo("t")'
                scope = {'__builtins__': {'server': caller, 'getUserInfo': enlazor.getUserInfo}}
                if expected is None:
                    with self.assertRaises(NameError):
                        exec code in scope
                else:
                    exec code in scope
                    self.assertEqual(out.lines()[0], expected + 'profile', builtins)
        finally:
            del __builtin__.server


class PrintingTest(Case):
    def test_soft_space_before_the_first_line(self):
        self.substitute('{"error_description": "no"}')
        out = self.capture()
        print 'antes',
        enlazor.getToken()
        print 'despues'
        self.assertEqual(out.lines()[0], 'antes ' + S['server'] + 'o/token/')
        self.assertEqual(out.lines()[-1], 'despues')
        self.assertEqual(out.softspace, 0)

    def test_the_line_end_goes_to_the_stream_print_would_use(self):
        self.substitute('{"access_token": "t"}')
        second = self.capture()

        class Swapping(object):
            softspace = 0

            def write(self, text):
                sys.stdout = second
        sys.stdout = Swapping()
        enlazor.getToken()
        self.assertEqual(second.text, '\n')

    def test_lost_stdout(self):
        self.substitute('not json')
        path = TREE.write('proyecto.xml', 'datos')
        del sys.stdout
        for function, args in [(enlazor.getToken, ()), (enlazor.compruebaToken, ()), (enlazor.getUserInfo, ()),
                               (enlazor.conexion, ({}, 'http://h/', {}, path)),
                               (enlazor.postCreacionActuacionCae, ())]:
            e = self.raises(RuntimeError, function, *args)
            self.assertEqual(str(e), 'lost sys.stdout')
        self.assertEqual(wx.events, [])
        # With a token, only conexion prints: what escapes it is absorbed.
        self.assertEqual(enlazor.postCreacionActuacionCae(token='t'), {'error': 'error'})

    def test_stream_errors_reach_the_caller(self):
        stream = tempfile.TemporaryFile()
        stream.close()
        self.capture(stream)
        self.substitute('{"access_token": "t"}')
        e = self.raises(ValueError, enlazor.getToken)
        self.assertIn('closed file', str(e))

    def test_text_a_file_cannot_encode_is_escaped(self):
        handle, path = tempfile.mkstemp()
        os.close(handle)
        self.addCleanup(os.remove, path)
        stream = open(path, 'w')
        self.assertIsNone(stream.encoding)
        self.capture(stream)
        self.watch_file(path)
        self.substitute(u'{"nombre": "Jos\u00e9"}', u'{"error_description": "Contrase\u00f1a de Jos\u00e9"}',
                        ValueError(u'fall\u00f3'))
        self.assertEqual(enlazor.compruebaToken('t'), {u'nombre': u'Jos\xe9'})
        answer = enlazor.getToken('u', 'p')
        self.assertIsNone(enlazor.conexion({}, 'http://h/', {}, None))
        stream.close()
        lines = open(path).read().split('\n')
        self.assertEqual(lines[1:3], ['{"nombre": "Jos\\xe9"}', "{u'nombre': u'Jos\\xe9'}"])
        self.assertEqual(lines[4:7], [str(answer), 'Error: Contrase\\xf1a de Jos\\xe9', str(answer)])
        self.assertEqual(lines[7:], ['fall\\xf3', ''])
        self.assertEqual(len(wx.dialogs()), 1)


class IdentityServerTest(Case):
    def test_get_token_success(self):
        out = self.capture()
        answer = {'access_token': 'AbC123', 'token_type': 'Bearer', 'expires_in': 36000, 'scope': 'read'}
        with ScriptedServer((200, answer)) as srv:
            enlazor.server = srv.url
            result = enlazor.getToken('ana', 'secreta')
        self.assertEqual((result, type(result)), (u'AbC123', unicode))
        self.assertEqual(out.text, srv.url + 'o/token/\n')
        (request,) = srv.requests
        self.assertEqual((request.method, request.path), ('POST', '/o/token/'))
        self.assertEqual(own_headers(request), TOKEN_HEADERS)
        self.assertEqual(request.body, token_body('ana', 'secreta'))

    def test_get_token_error_answer(self):
        out = self.capture()
        body = '{"error": "invalid_grant", "error_description": "Invalid credentials given."}'
        with ScriptedServer((401, body)) as srv:
            enlazor.server = srv.url
            result = enlazor.getToken('ana', 'mal')
        expected = json.loads(body)
        self.assertEqual(result, expected)
        self.assertEqual(out.lines(), [srv.url + 'o/token/', str(expected),
                                       'Error: Invalid credentials given.', str(expected)])

    def test_get_token_answers_it_cannot_use(self):
        cases = [
            # (answer body, exception, whether the decoded answer was printed first)
            ('<html>500</html>', ValueError, False),
            ('', ValueError, False),
            ('null', TypeError, False),
            ('3', TypeError, False),
            ('{"error": "invalid_grant"}', KeyError, True),
            ('"texto"', TypeError, True),
        ]
        with ScriptedServer(*[(400, body) for body, _, _ in cases]) as srv:
            enlazor.server = srv.url
            for body, error, answer_printed in cases:
                out = self.capture()
                self.raises(error, enlazor.getToken, 'u', 'p')
                answer = [str(json.loads(body))] if answer_printed else []
                self.assertEqual(out.lines(), [srv.url + 'o/token/'] + answer, body)

    def test_form_encoding_of_the_password_grant(self):
        cases = [
            ('ana', 'a&b=c+d%e f', 'ana', 'a%26b%3Dc%2Bd%25e+f'),
            (u'Jos\u00e9 \u00d1', u'\u20ac', 'Jos%C3%A9+%C3%91', '%E2%82%AC'),
            ('Jos\xe9', '-._~*/', 'Jos%E9', '%2D%2E%5F%7E%2A%2F'),
            (1234, 5.5, '1234', '5%2E5'),
            (None, '', 'None', ''),
        ]
        fake = self.substitute('{"access_token": "t"}')
        self.capture(Discard())
        for user, password, _, _ in cases:
            enlazor.getToken(user, password)
        for (_, _, user, password), (_, _, kwargs) in zip(cases, fake.calls):
            self.assertEqual(kwargs['data'], token_body(user, password))
            self.assertIs(type(kwargs['data']), str)
        # The client's own values are encoded the same way.
        enlazor.clientId, enlazor.clientSecret = 'id con&', u'\u00f1'
        enlazor.getToken('u', 'p')
        self.assertEqual(fake.calls[-1][2]['data'], token_body('u', 'p', 'id+con%26', '%C3%B1'))

    def test_check_and_profile(self):
        """compruebaToken and getUserInfo: request, printed lines and result, for any status."""
        body = '{"active": true, "scope": "read write", "exp": 1700000000, "username": "ana"}'
        error = '{"detail": "Authentication credentials were not provided."}'
        bearer = 'Bearer ' + S['tokenIntrospeccion']
        cases = [
            (enlazor.compruebaToken, ('tok1',), 200, body, 'POST', '/o/introspect/',
             [('Authorization', bearer), FORM], 'token=tok1'),
            (enlazor.compruebaToken, (u'Jos\u00e9',), 401, error, 'POST', '/o/introspect/',
             [('Authorization', bearer), FORM], 'token=Jos%C3%A9'),
            (enlazor.compruebaToken, (), 200, body, 'POST', '/o/introspect/',
             [('Authorization', bearer), FORM], 'token='),
            (enlazor.getUserInfo, ('tok1',), 200, body, 'GET', '/profile', [('Authorization', 'Bearer tok1')], ''),
            (enlazor.getUserInfo, (), 401, error, 'GET', '/profile', [('Authorization', 'Bearer ')], ''),
        ]
        for function, args, status, answer, method, path, headers, sent in cases:
            out = self.capture()
            with ScriptedServer((status, answer)) as srv:
                enlazor.server = srv.url
                result = function(*args)
            self.assertEqual(result, json.loads(answer))
            self.assertEqual(out.lines(), [srv.url + path[1:], answer, str(json.loads(answer))])
            (request,) = srv.requests
            self.assertEqual((request.method, request.path, own_headers(request), request.body),
                             (method, path, headers, sent))

    def test_check_and_profile_answers_that_are_not_json(self):
        for function in (enlazor.compruebaToken, enlazor.getUserInfo):
            out = self.capture()
            with ScriptedServer((502, '<html>Bad Gateway</html>', [('Content-Type', 'text/html')])) as srv:
                enlazor.server = srv.url
                self.raises(ValueError, function, 't')
            self.assertEqual(out.lines()[1:], ['<html>Bad Gateway</html>'])

    def test_unreachable_server(self):
        enlazor.server = closed_port_url()
        for function, path in [(enlazor.getToken, 'o/token/'), (enlazor.compruebaToken, 'o/introspect/'),
                               (enlazor.getUserInfo, 'profile')]:
            out = self.capture()
            first, second = function(), function()
            self.assertEqual(first, CONNECTION_FAILURE)
            self.assertEqual(first.items(), CONNECTION_FAILURE.items())
            self.assertEqual([type(x) for x in first.items()[0]], [str, str])
            self.assertEqual(len(first['error_description']), 40)
            self.assertIsNot(first, second)
            self.assertEqual(out.lines(), [enlazor.server + path] * 2)
        self.assertEqual(wx.events, [])

    def test_endpoints_resolve_against_the_server_url(self):
        answers = [(200, {'access_token': 't'}), (200, {}), (200, {})]
        with ScriptedServer(*(answers * 2)) as srv:
            # With a final slash the paths go below the server's path; without, beside it.
            for base in (srv.url + 'idp/', srv.url + 'idp'):
                enlazor.server = base
                self.capture(Discard())
                enlazor.getToken()
                enlazor.compruebaToken()
                enlazor.getUserInfo()
        self.assertEqual([r.path for r in srv.requests],
                         ['/idp/o/token/', '/idp/o/introspect/', '/idp/profile', '/o/token/', '/o/introspect/', '/profile'])

    def test_keywords_given_to_requests(self):
        fake = self.substitute('{"access_token": "t"}')
        self.capture(Discard())
        enlazor.getToken()
        enlazor.compruebaToken()
        enlazor.getUserInfo()
        shapes = [(method, len(args), sorted(kwargs)) for method, args, kwargs in fake.calls]
        self.assertEqual(shapes, [('post', 1, ['data', 'headers']), ('post', 1, ['data', 'headers']),
                                  ('get', 1, ['headers'])])
        # A new header dictionary for every call.
        enlazor.getToken()
        self.assertIsNot(fake.calls[0][2]['headers'], fake.calls[-1][2]['headers'])


class ConexionTest(Case):
    def setUp(self):
        Case.setUp(self)
        self.path = TREE.write('proyecto.ctehexml', '<xml>\x00\xff datos</xml>')

    def assert_reported(self, err, written, out):
        """The failure was written once, then shown in one dialog, as its text."""
        self.assertEqual(out.text, written + '\n')
        self.assert_shown(err, written.decode('ascii'))

    def test_upload_with_a_file(self):
        out = self.capture()
        dicc = {'titulo': 'Edificio', 'superficie': '120.5', 'nombre': u'Jos\u00e9'}
        with ScriptedServer((201, {'id': 7, 'estado': u'creada'})) as srv:
            result = enlazor.conexion(dicc, srv.url + 'gestion/x/', {'Authorization': 'Bearer t'}, self.path)
        self.assertEqual(result, {u'id': 7, u'estado': u'creada'})
        self.assertEqual((out.text, wx.events), ('', []))
        (request,) = srv.requests
        self.assertEqual((request.method, request.path), ('POST', '/gestion/x/'))
        self.assertEqual(request.header('Authorization'), 'Bearer t')
        kind, _, boundary = request.header('Content-Type').partition('; boundary=')
        self.assertEqual(kind, 'multipart/form-data')
        parts = request.body.split('--' + boundary)
        self.assertEqual((parts[0], parts[-1]), ('', '--\r\n'))
        fields = {}
        for part in parts[1:-1]:
            head, _, content = part[2:-2].partition('\r\n\r\n')
            fields[head] = content
        self.assertEqual(fields, {
            'Content-Disposition: form-data; name="titulo"': 'Edificio',
            'Content-Disposition: form-data; name="superficie"': '120.5',
            'Content-Disposition: form-data; name="nombre"': 'Jos\xc3\xa9',
            'Content-Disposition: form-data; name="upload_file"; filename="proyecto.ctehexml"':
                '<xml>\x00\xff datos</xml>',
        })

    def test_form_without_a_file(self):
        with ScriptedServer(default=(200, [1, 'dos'])) as srv:
            for no_file in (None, '', 0, []):
                result = enlazor.conexion({'a': '1 2', 'b': u'\u00f1'}, srv.url, {'X-Extra': 'v'}, no_file)
                self.assertEqual(result, [1, u'dos'])
        for request in srv.requests:
            self.assertEqual(own_headers(request), [('X-Extra', 'v'), FORM])
            self.assertEqual(sorted(request.body.split('&')), ['a=1+2', 'b=%C3%B1'])
        self.assertEqual(len(srv.requests), 4)
        self.assertEqual(wx.events, [])

    def test_answers_are_returned_whatever_the_status(self):
        cases = [(200, 'null', None), (400, '{"error": "campo"}', {u'error': u'campo'}),
                 (500, '{"error": "interno"}', {u'error': u'interno'}), (200, '"hecho"', u'hecho')]
        out = self.capture()
        with ScriptedServer(*[(status, body) for status, body, _ in cases]) as srv:
            for status, body, expected in cases:
                self.assertEqual(enlazor.conexion({}, srv.url, {}, None), expected)
        self.assertEqual((out.text, wx.events), ('', []))

    def test_each_failure_goes_to_its_clause(self):
        class SSLOnly(Exception):
            """An SSL error class that is no ConnectionError, as some client versions have."""
            reason = u'certificado caducado'

        http = requests.exceptions.HTTPError('404 Client Error')
        both = type('Both', (requests.exceptions.HTTPError, requests.exceptions.ConnectionError), {})('ambas')
        ssl = requests.exceptions.SSLError('handshake')
        ssl.reason = 'motivo'
        ssl_only = SSLOnly('no es ConnectionError')
        plain = RuntimeError('boom')
        cases = [
            # (raised by requests.post, what is written)
            (http, '404 Client Error'),
            (both, 'ambas'),
            (requests.exceptions.ConnectionError('caida'), 'caida'),
            (ssl, 'handshake'),  # also a ConnectionError, so written as itself, not its reason
            (ssl_only, 'certificado caducado'),  # the SSLError clause writes the reason
            (plain, 'boom'),
        ]
        for raised, written in cases:
            wx.reset()
            out = self.capture()
            fake = self.substitute(raised)
            enlazor.SSLError = SSLOnly if raised is ssl_only else requests.exceptions.SSLError
            self.assertIsNone(enlazor.conexion({}, 'http://h/', {}, self.path))
            self.assertEqual(len(fake.calls), 1)
            self.assert_reported(raised, written, out)

    def test_the_handled_exception_is_sys_exc_info_inside_the_clause(self):
        """As in Python's except clauses: the stream, the dialog's constructor and ShowModal
        see the exception being reported; the state before comes back afterwards, also
        when the clause itself fails."""
        seen = []

        class Stream(Discard):
            def write(self, text):
                seen.append(('write',) + sys.exc_info())

        class Dialog(wx.MessageDialog):
            def __init__(self, *args):
                seen.append(('MessageDialog',) + sys.exc_info())
                try:  # Python code that handles an exception of its own
                    {}['absent']
                except KeyError:
                    pass
                # wx's rules: the exception object is refused, the text taken.
                wx.MessageDialog.__init__(self, *args)

            def ShowModal(self):
                seen.append(('ShowModal',) + sys.exc_info())
                if fails:
                    raise fails

            def Destroy(self):
                pass

        class Wx(object):
            OK, ICON_ERROR, MessageDialog = wx.OK, wx.ICON_ERROR, Dialog

        def upload():
            try:
                return enlazor.conexion({}, 'http://h/', {}, None)
            finally:
                after.append(sys.exc_info())  # a finally block sees the state, not what passes

        enlazor.wx = Wx
        self.capture(Stream())
        earlier = KeyError('handled by the caller')
        for before, fails in [(None, None), (earlier, None), (earlier, RuntimeError('no display'))]:
            raised = ValueError('No JSON object could be decoded')
            self.substitute(raised)
            del seen[:]
            after = []
            if before is None:
                sys.exc_clear()
            else:
                try:
                    raise before
                except KeyError:
                    pass
            state = sys.exc_info()
            handled_in_python()
            legacy = legacy_names()
            if fails:
                self.assertRaises(RuntimeError, upload)
            else:
                self.assertIsNone(upload())
            self.assertEqual(after, [state])
            # The old names of the state, too, as a clause in Python leaves them: nothing is
            # left holding the reported exception.
            self.assertEqual(legacy_names(), legacy)
            self.assertEqual([event[0] for event in seen],
                             ['write', 'write', 'MessageDialog', 'MessageDialog', 'ShowModal'])
            for event, kind, value, tb in seen:
                self.assertEqual((kind, value), (ValueError, raised), event)
                self.assertEqual(traceback_names(tb)[-1], '_call', event)  # where it was raised

    def test_failures_before_or_after_the_request(self):
        missing = os.path.join(TREE.root, 'no-existe.xml')
        with ScriptedServer((200, '{"a": 1}'), (200, '<html>ok</html>')) as srv:
            cases = [
                # (arguments, module names to drop, exception class, written text)
                (({}, srv.url, {}, missing), ('requests',), IOError,
                 "[Errno 2] No such file or directory: %r" % missing),
                (({}, srv.url, {}, 42), (), TypeError, 'coercing to Unicode: need string or buffer, int found'),
                (({}, '', {}, None), (), requests.exceptions.MissingSchema,
                 "Invalid URL '': No schema supplied. Perhaps you meant http://?"),
                (({}, srv.url, {}, self.path), ('requests',), NameError, "name 'requests' is not defined"),
                (({}, srv.url, {}, None), ('json',), NameError, "name 'json' is not defined"),
                (({}, srv.url, {}, None), (), ValueError, 'No JSON object could be decoded'),
            ]
            for args, dropped, error, written in cases:
                wx.reset()
                out = self.capture()
                for name in dropped:
                    del enlazor.__dict__[name]
                self.assertIsNone(enlazor.conexion(*args))
                enlazor.__dict__.update(self._namespace)
                err = wx.refused()[0][0][1]
                self.assertEqual(type(err), error)
                self.assert_reported(err, written, out)
        # Only the last two cases reached the server; the rest failed before sending.
        self.assertEqual(len(srv.requests), 2)

    def test_exceptions_outside_the_exception_family_pass_through(self):
        for raised in (KeyboardInterrupt(), SystemExit(3)):
            out = self.capture()
            self.substitute(raised)
            e = self.raises(type(raised), enlazor.conexion, {}, 'http://h/', {}, self.path)
            self.assertIs(e, raised)
            self.assertEqual((out.text, wx.events), ('', []))

    def test_failure_while_reporting_leaves_conexion(self):
        shown = RuntimeError('dialogo')
        made = RuntimeError('constructor')
        destroyed = RuntimeError('Destroy')
        again = TypeError('the text refused too')
        once = RuntimeError('its text can be made once')
        interrupted = KeyboardInterrupt()

        class TextOnce(ValueError):
            """Its text comes once, for the line written, and not again for the dialog."""
            texts = ['original']

            def __str__(self):
                if not self.texts:
                    raise once
                return self.texts.pop()

        cases = [
            # (what to change, what leaves: a class or the very exception, dialog events, written)
            ('no wx', NameError, [], True),
            ('no reason', AttributeError, [], False),
            ('dialog raises', made, ['refused', 'MessageDialog'], True),
            ('the text refused too', again, ['MessageDialog', 'MessageDialog'], True),
            # Only a TypeError has the dialog made again with the text.
            ('the first dialog fails otherwise', made, ['MessageDialog'], True),
            ('interrupted while the first dialog is made', interrupted, ['MessageDialog'], True),
            ('the text cannot be made', once, ['refused'], True),
            ('ShowModal raises', shown, ['refused', 'MessageDialog', 'ShowModal', 'Destroy'], True),
            ('ShowModal and Destroy raise', shown, ['refused', 'MessageDialog', 'ShowModal', 'Destroy'], True),
            ('Destroy raises', destroyed, ['refused', 'MessageDialog', 'ShowModal', 'Destroy'], True),
            ('closed stdout', ValueError, [], False),
        ]
        for change, leaves, events, written in cases:
            wx.reset()
            out = self.capture()
            raised = ValueError('original')
            if change == 'no wx':
                del enlazor.wx
            elif change == 'no reason':
                enlazor.SSLError = ValueError  # the raised ValueError reaches the reason clause
            elif change == 'dialog raises':
                wx.fail_dialog = made
            elif change == 'the text refused too':
                # A toolkit that refuses every call: the exception, then the text.
                wx.accept_any, wx.fail_dialog = True, again
            elif change == 'the first dialog fails otherwise':
                wx.accept_any, wx.fail_dialog = True, made
            elif change == 'interrupted while the first dialog is made':
                wx.accept_any, wx.fail_dialog = True, interrupted
            elif change == 'the text cannot be made':
                raised = TextOnce()
            elif change == 'ShowModal raises':
                wx.fail_show = shown
            elif change == 'ShowModal and Destroy raise':
                wx.fail_show, wx.fail_destroy = shown, destroyed
            elif change == 'Destroy raises':
                wx.fail_destroy = destroyed
            elif change == 'closed stdout':
                stream = tempfile.TemporaryFile()
                stream.close()
                self.capture(stream)
            self.substitute(raised)
            if isinstance(leaves, BaseException):
                self.assertIs(self.raises(type(leaves), enlazor.conexion, {}, 'http://h/'), leaves)
            else:
                e = self.raises(leaves, enlazor.conexion, {}, 'http://h/')
                if change == 'no wx':
                    self.assertEqual(str(e), "name 'wx' is not defined")
            self.assertEqual((wx.kinds(), out.text == 'original\n'), (events, written),
                             '%s: dialog events %s, written %r' % (change, wx.kinds(), out.text))
            if change == 'the text refused too':
                self.assertEqual([d[1] for d in wx.dialogs()], [raised, u'original'])
            enlazor.__dict__.update(self._namespace)

    def test_the_file_stays_open_until_conexion_returns(self):
        seen = []

        def post_then(outcome):
            def post(method, args, kwargs):
                upload = kwargs['files']['upload_file']
                seen.append((upload.name, upload.mode, upload.closed))
                seen.append(weakref.ref(upload))
                if isinstance(outcome, BaseException):
                    raise outcome
                return Answer(outcome)
            return post

        wx.on_show = lambda dialog: seen.append(('dialog', seen[1]().closed))
        for outcome in ('{"ok": true}', RuntimeError('tras enviar'), KeyboardInterrupt()):
            del seen[:]
            self.capture(Discard())
            fake = self.substitute(post_then(outcome))
            try:
                enlazor.conexion({}, 'http://h/', {}, self.path)
            except KeyboardInterrupt:
                sys.exc_clear()
            del fake.calls[:]  # the substitute's own record of the upload
            self.assertEqual(seen[0], (self.path, 'rb', False))
            if isinstance(outcome, RuntimeError):
                self.assertEqual(seen[2], ('dialog', False))
            self.assertIsNone(seen[1](), 'the file outlived the call: %r' % (outcome,))


# A non-ASCII error text: curly quotes are in Windows-1252 (0x93, 0x94) but not in Latin-1.
ACCENTED = u'No se subi\xf3 \u201cCasa Jos\xe9\u201d: 5 \u20ac'


class WithTimeLimit(object):
    """The real requests, with a time limit on every call, as the settings' `timeout` sets."""

    def __init__(self, seconds):
        self.seconds = seconds

    def post(self, *args, **kwargs):
        return requests.post(*args, timeout=self.seconds, **kwargs)


class ErrorDialogTest(Case):
    """Every failure that conexion reports reaches the person at the desk: on a wx that takes
    only text (every wxPython) the dialog holds the error's text, on one that takes any object
    the exception itself; conexion answers None, and so does postCreacionActuacionCae."""

    def failures(self, servers):
        missing = os.path.join(TREE.root, 'no-existe.ctehexml')
        refused = closed_port_url()
        not_json = servers['html'].url
        raising = self.substitute  # a rebound requests that raises what a row gives it
        return [
            # (failure, serverCaes or None for the default address, file, requests or None for
            # the real one, class of the error, its text or None for the line printed (ASCII),
            # the line printed or None)
            ('a missing file', refused, missing, None, IOError, None, None),
            ('a directory', refused, TREE.root, None, IOError, None, None),
            ('a value that is no path', refused, 42, None, TypeError, None, None),
            ('the default address', None, None, None, requests.exceptions.MissingSchema, None, None),
            ('an answer that is not JSON', not_json, None, None, ValueError, None, None),
            ('a refused connection', refused, None, None, requests.exceptions.ConnectionError, None, None),
            ('a failed TLS handshake', servers['tls'].url, None, None, requests.exceptions.SSLError, None, None),
            ('a time limit', servers['stall'].url, None, lambda: WithTimeLimit(0.5),
             requests.exceptions.Timeout, None, None),
            ('UTF-8 bytes', refused, None, lambda: raising(ValueError(ACCENTED.encode('utf-8'))), ValueError,
             ACCENTED, ACCENTED.encode('utf-8')),
            ('Windows-1252 bytes', refused, None, lambda: raising(ValueError(ACCENTED.encode('cp1252'))),
             ValueError, ACCENTED, ACCENTED.encode('cp1252')),
            ('unicode', refused, None, lambda: raising(ValueError(ACCENTED)), ValueError, ACCENTED,
             ACCENTED.encode('ascii', 'backslashreplace')),  # this stream takes ASCII only
            ('bytes neither decodes', refused, None, lambda: raising(ValueError('Jos\xe9 \x81')), ValueError,
             u'Jos\xe9 \ufffd', 'Jos\xe9 \x81'),
        ]

    def test_every_reported_failure_is_shown(self):
        release = threading.Event()
        self.addCleanup(release.set)
        # No row gets as far as checking a certificate (the handshake fails before), so the CAs
        # trusted play no part: an empty folder of them, where the machine's bundle may be
        # missing (the emulated guest has none) and requests would fail before the handshake.
        cas = os.path.join(TREE.root, 'no-cas')
        if not os.path.isdir(cas):
            os.mkdir(cas)

        def restore(saved=os.environ.get('REQUESTS_CA_BUNDLE')):
            if saved is None:
                os.environ.pop('REQUESTS_CA_BUNDLE', None)
            else:
                os.environ['REQUESTS_CA_BUNDLE'] = saved
        self.addCleanup(restore)
        os.environ['REQUESTS_CA_BUNDLE'] = cas

        def stall(request):
            release.wait(60 * TIME_SCALE)
            return (200, {})
        real_conexion = enlazor.conexion
        returned = []

        def conexion(**kwargs):
            returned.append(real_conexion(**kwargs))
            return returned[-1]
        html = (200, '<html>Error</html>', [('Content-Type', 'text/html')])
        with ScriptedServer(default=html) as page, ScriptedServer(default=stall) as slow, NotTLS() as tls:
            rows = self.failures({'html': page, 'stall': slow, 'tls': tls})
            for failure, base, path, substitute, error, text, printed in rows:
                for any_object in (False, True):
                    for through_creation in (False, True):
                        label = '%s%s%s' % (failure, ', through postCreacionActuacionCae' * through_creation,
                                            ', a wx that takes any object' * any_object)
                        wx.reset()
                        wx.accept_any = any_object
                        enlazor.__dict__.update(self._namespace)
                        if substitute:
                            enlazor.requests = substitute()
                        out = self.capture()
                        if through_creation:
                            del returned[:]
                            enlazor.conexion = conexion
                            enlazor.serverCaes = base or ''  # '' leaves an address with no scheme
                            call = lambda: enlazor.postCreacionActuacionCae({}, 't', path)
                        elif base is None:
                            call = lambda: enlazor.conexion(file=path)
                        else:
                            call = lambda: enlazor.conexion({}, base + 'creacionActuacionCaeDesdeTervo/', {}, path)
                        try:
                            result = call()
                        except Exception as e:
                            self.fail('%s: %s: %s left conexion' % (label, type(e).__name__, e))
                        self.assertIsNone(result, label)
                        if through_creation:
                            self.assertEqual(returned, [None], label)
                        (line,) = out.lines()
                        if printed is not None:
                            self.assertEqual(line, printed, label)
                        if any_object:
                            self.assertEqual(wx.kinds(), ['MessageDialog', 'ShowModal', 'Destroy'], label)
                            ((_, err, caption, style),) = wx.dialogs()
                            self.assertEqual((caption, style), (u'Error', STYLE), label)
                        else:
                            err = wx.refused()[0][0][1] if wx.refused() else None
                            self.assert_shown(err, line.decode('ascii') if text is None else text, label)
                        self.assertIsInstance(err, error, '%s: %r' % (label, err))
                        if text is None:
                            self.assertEqual(str(err), line, label)
        release.set()


class CreacionTest(Case):
    def test_login_with_the_consultation_account_when_there_is_no_token(self):
        for kwargs in ({}, {'token': None}):
            out = self.capture()
            with ScriptedServer((200, {'access_token': 'consulta-tok'}), (201, {'id': 9})) as srv:
                enlazor.server = srv.url
                enlazor.serverCaes = srv.url + 'gestion/'
                result = enlazor.postCreacionActuacionCae({'campo': 'v'}, file=None, **kwargs)
            self.assertEqual(result, {u'id': 9})
            login, create = srv.requests
            self.assertEqual(login.path, '/o/token/')
            self.assertEqual(login.body, token_body('usuarioConsulta', 'qz7%5Fkw3vmx9'))
            self.assertEqual(create.path, '/gestion/creacionActuacionCaeDesdeTervo/')
            self.assertEqual(own_headers(create), [('Authorization', 'Bearer consulta-tok'), FORM])
            self.assertEqual(create.body, 'campo=v')
            self.assertEqual(out.text, srv.url + 'o/token/\n')

    def test_tokens_that_are_not_none(self):
        error = {'error': 'invalid_grant', 'error_description': 'Invalid credentials given.'}
        cases = [
            # (token argument, login answer or None for no login, Authorization sent)
            ('', None, 'Bearer '),
            ('abc', None, 'Bearer abc'),
            (None, (400, error), 'Bearer ' + str(json.loads(json.dumps(error)))),
        ]
        for token, login, header in cases:
            self.capture(Discard())
            answers = ([login] if login else []) + [(200, {'ok': 1})]
            with ScriptedServer(*answers) as srv:
                enlazor.server = srv.url
                enlazor.serverCaes = srv.url + 'gestion/'
                self.assertEqual(enlazor.postCreacionActuacionCae({}, token), {u'ok': 1})
            self.assertEqual(len(srv.requests), 2 if login else 1)
            self.assertEqual(srv.requests[-1].header('Authorization'), header)

    def test_unreachable_identity_server_still_uploads(self):
        self.capture(Discard())
        with ScriptedServer((200, {'ok': 1})) as srv:
            enlazor.server = closed_port_url()
            enlazor.serverCaes = srv.url + 'gestion/'
            self.assertEqual(enlazor.postCreacionActuacionCae(), {u'ok': 1})
        self.assertEqual(srv.requests[0].header('Authorization'), 'Bearer ' + str(CONNECTION_FAILURE))

    def test_arguments_reach_conexion_unchanged(self):
        calls = []
        answer = object()

        def conexion(*args, **kwargs):
            calls.append((args, kwargs))
            return answer
        enlazor.conexion = conexion
        enlazor.serverCaes = 'https://cae.example.invalid/gestion/'
        dicc, path = {'a': 1}, object()
        out = self.capture()
        self.assertIs(enlazor.postCreacionActuacionCae(dicc, 'tk', path), answer)
        ((args, kwargs),) = calls
        self.assertEqual(args, ())
        self.assertEqual(sorted(kwargs), sorted(PARAMETERS['conexion']))
        self.assertIs(kwargs['dicc'], dicc)
        self.assertIs(kwargs['file'], path)
        self.assertEqual(kwargs['direccionUrl'],
                         'https://cae.example.invalid/gestion/creacionActuacionCaeDesdeTervo/')
        self.assertEqual(kwargs['headers'], {'Authorization': 'Bearer tk'})
        self.assertEqual(out.text, '')

    def test_whatever_escapes_conexion_becomes_the_error_dictionary(self):
        def raising(error):
            def conexion(**kwargs):
                raise error
            return conexion
        out = self.capture()
        results = []
        for substitute in (raising(ValueError('x')), raising(KeyboardInterrupt()), raising(SystemExit(1)), None):
            if substitute is None:
                del enlazor.conexion
            else:
                enlazor.conexion = substitute
            results.append(enlazor.postCreacionActuacionCae(token='t'))
        for result in results:
            self.assertEqual(result, {'error': 'error'})
            self.assertEqual([type(x) for x in result.items()[0]], [str, str])
        self.assertEqual(len(set(map(id, results))), len(results))
        self.assertEqual(out.text, '')
        self.assertEqual(sys.exc_info(), (None, None, None))

    def test_failures_before_the_upload_reach_the_caller(self):
        class Unequal(object):
            def __eq__(self, other):
                raise ArithmeticError('no comparable')
        self.capture(Discard())
        self.substitute('not json')
        self.raises(ArithmeticError, enlazor.postCreacionActuacionCae, {}, Unequal())
        self.raises(ValueError, enlazor.postCreacionActuacionCae)  # the login answer is no JSON
        self.assertEqual(wx.events, [])


if __name__ == '__main__':
    main()
