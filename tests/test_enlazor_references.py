"""enlazor keeps no reference it should not: after thousands of calls down every path
(successes, error answers, exceptions, dialogs, argument errors), the arguments, the
shared default dictionaries and the interpreter's object count are where they were."""
import gc
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, 'support'))

import trust_fixtures  # noqa: E402
# With trust = system, and stand-in stores listing the office CA: every request below verifies
# against the CA file written from them, and test_trust_system makes it again and again.
exec trust_fixtures.stand_in_stores(trust_fixtures.OFFICE_IN_ROOT)
os.environ['VADRO_ENLAZOR_TRUST'] = 'system'
from enlazor_case import TREE, Answer, Case, enlazor, main, wx  # noqa: E402
import requests  # noqa: E402
from scripted_server import TIME_SCALE, ScriptedServer, closed_port_url  # noqa: E402

WARM_UP = 100
# Where Python runs about 30 times slower (the emulated x86 machine), a quarter of the calls: a
# reference kept at every call, or once in a hundred, still shows; the same code makes its 2000
# calls under wine x64 and on Linux.
ROUNDS = 2000 if TIME_SCALE <= 1 else 500
SERVER_WARM_UP = 10
SERVER_ROUNDS = 120
# Each round makes a folder and writes a file: fewer, so that an emulated machine keeps up; a
# reference kept per round still shows.
TRUST_ROUNDS = 150


class SSLOnly(Exception):
    reason = u'certificado caducado'


class Decoder(object):
    """Stands for json: every text decodes to one prepared object, or raises one prepared
    exception, so that a reference the module kept to what it decoded shows in a count."""

    def __init__(self, result):
        self.result = result

    def loads(self, text):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def run(call, times):
    for _ in xrange(times):
        try:
            call()
        except BaseException:
            pass
        del wx.events[:]


class ReferenceTest(Case):
    def setUp(self):
        Case.setUp(self)
        # A real file without an encoding, so that unicode output takes the escaping path.
        self.capture(open(os.devnull, 'w'))
        self.user, self.password, self.token = 'ana' * 3, u'contrase\u00f1a', 'tok' * 3
        self.dicc, self.headers = {'campo': 'valor'}, {'X-Extra': 'v'}
        self.path = TREE.write('proyecto-refs.xml', 'datos')
        self.url = 'http://h/' + 'gestion/'
        # The shared defaults, as the HTTP client receives them.
        fake = self.substitute('{}')
        enlazor.conexion()
        enlazor.postCreacionActuacionCae(token='t')
        defaults = [fake.calls[0][2]['data'], fake.calls[0][2]['headers'], fake.calls[1][2]['data']]
        self.watched = [self.user, self.password, self.token, self.dicc, self.headers, self.path,
                        enlazor.clientSecret, enlazor.tokenIntrospeccion, wx.MessageDialog] + defaults

    def measure(self):
        """Objects the collector sees, the watched objects' counts and, on an interpreter
        built for debugging, the total of all reference counts."""
        sys.exc_clear()
        gc.collect()
        total = sys.gettotalrefcount() if hasattr(sys, 'gettotalrefcount') else None
        return len(gc.get_objects()), [sys.getrefcount(o) for o in self.watched], total

    def baseline(self):
        # Measured twice so that the object holding the first measure counts as well.
        before = self.measure()
        before = self.measure()
        return before

    def assert_no_growth(self, label, before, after):
        objects, counts, total = after
        self.assertLessEqual(objects, before[0], '%s: %d more objects' % (label, objects - before[0]))
        self.assertEqual(counts, before[1], '%s: references to watched objects' % label)
        if total is not None:
            self.assertLessEqual(total, before[2], '%s: %d more references' % (label, total - before[2]))

    def assert_steady(self, label, call, times):
        run(call, WARM_UP)
        before = self.baseline()
        run(call, times)
        after = self.measure()  # before anything else is made (a bound method counts too)
        self.assert_no_growth(label, before, after)

    # The calls in several tests of about the same length, so that where tests are shared out
    # among processes (the emulated x86 machine) they run side by side and end about together.
    # Each test takes the cases whose labels begin with its group's names; every case is in a group.
    GROUPS = [('getToken',), ('compruebaToken', 'getUserInfo'), ('conexion',), ('postCreacion',)]

    def test_get_token_against_substitutes(self):
        self.against_substitutes(self.GROUPS[0])

    def test_token_check_and_profile_against_substitutes(self):
        self.against_substitutes(self.GROUPS[1])

    def test_conexion_against_substitutes(self):
        self.against_substitutes(self.GROUPS[2])

    def test_post_creacion_against_substitutes(self):
        self.against_substitutes(self.GROUPS[3])

    def chosen(self, cases, group):
        """The cases of `group`, after checking that every case is in one group or another."""
        every = sum(self.GROUPS, ())
        self.assertEqual([case[0] for case in cases if not case[0].startswith(every)], [], 'cases in no group')
        return [case for case in cases if case[0].startswith(group)]

    def against_substitutes(self, group):
        m, d, h = enlazor, self.dicc, self.headers
        granted = {u'access_token': u'AbC' * 5, u'expires_in': 36000}
        refused = {u'error': u'invalid_grant', u'error_description': u'Contrase\u00f1a incorrecta'}
        profile = {u'username': u'ana', u'email': u'ana@example.invalid'}
        not_json = ValueError('No JSON object could be decoded')
        down = requests.exceptions.ConnectionError('caida')
        cases = [
            # (label, what requests does, what json makes of it, call)
            ('getToken granted', 'a', granted, lambda: m.getToken(self.user, self.password)),
            ('getToken refused', 'b', refused, lambda: m.getToken(user=self.user, password=self.password)),
            ('getToken no description', 'c', {u'error': u'x'}, lambda: m.getToken(self.user)),
            ('getToken null', 'null', None, lambda: m.getToken()),
            ('getToken not json', 'x', not_json, lambda: m.getToken(self.user, self.password)),
            ('getToken unreachable', down, None, lambda: m.getToken(self.user, self.password)),
            ('getToken too many', 'a', granted, lambda: m.getToken(self.user, self.password, self.token)),
            ('getToken twice', 'a', granted, lambda: m.getToken(self.user, user=self.password)),
            ('getToken unknown', 'a', granted, lambda: m.getToken(**{u'to\xf1': self.user})),
            ('compruebaToken', u'Jos\u00e9', refused, lambda: m.compruebaToken(self.token)),
            ('compruebaToken unreachable', down, None, lambda: m.compruebaToken(token=self.token)),
            ('compruebaToken not json', 'x', not_json, lambda: m.compruebaToken(self.token)),
            ('getUserInfo', 'p', profile, lambda: m.getUserInfo(self.token)),
            ('getUserInfo unreachable', down, None, lambda: m.getUserInfo(self.token)),
            ('conexion form', 'p', profile, lambda: m.conexion(d, self.url, h, None)),
            ('conexion defaults', 'null', None, lambda: m.conexion()),
            ('conexion file', 'p', profile, lambda: m.conexion(d, self.url, h, self.path)),
            ('conexion not json', 'x', not_json, lambda: m.conexion(d, self.url, h, self.path)),
            ('conexion HTTPError', requests.exceptions.HTTPError('404'), None,
             lambda: m.conexion(dicc=d, direccionUrl=self.url, headers=h)),
            ('conexion missing file', 'p', profile, lambda: m.conexion(d, self.url, h, self.path + '.no')),
            ('conexion interrupted', KeyboardInterrupt(), None, lambda: m.conexion(d, self.url, h, self.path)),
            ('conexion unicode error', ValueError(u'fall\u00f3'), None, lambda: m.conexion(d, self.url, h)),
            ('postCreacion', 'p', profile, lambda: m.postCreacionActuacionCae(d, self.token, self.path)),
            ('postCreacion login', 'a', granted, lambda: m.postCreacionActuacionCae(d)),
            ('postCreacion absorbed', KeyboardInterrupt(), None, lambda: m.postCreacionActuacionCae(d, self.token)),
        ]
        cases = self.chosen(cases, group)
        for _, outcome, decoded, _ in cases:
            self.watched += [outcome, decoded] + (decoded.values() if isinstance(decoded, dict) else [])
        for label, outcome, decoded, call in cases:
            self.substitute(outcome, keep=False)
            enlazor.json = Decoder(decoded)
            self.assert_steady(label, call, ROUNDS)

    def test_the_reason_clause_and_the_dialogs_failures_against_substitutes(self):
        m, d, h = enlazor, self.dicc, self.headers
        self.substitute(SSLOnly('x'), keep=False)
        enlazor.SSLError = SSLOnly
        self.assert_steady('reason clause', lambda: m.conexion(d, self.url, h, self.path), ROUNDS)
        wx.fail_show = RuntimeError('ShowModal')
        self.assert_steady('ShowModal raises', lambda: m.conexion(d, self.url, h, self.path), ROUNDS)
        wx.fail_show, wx.fail_dialog = None, RuntimeError('MessageDialog')
        self.assert_steady('MessageDialog raises', lambda: m.postCreacionActuacionCae(d, self.token), ROUNDS)
        wx.fail_dialog = None
        del enlazor.server
        self.assert_steady('no server', lambda: m.getToken(self.user, self.password), ROUNDS)
        del sys.stdout
        self.assert_steady('lost stdout', lambda: m.getUserInfo(self.token), ROUNDS)

    def test_trust_system(self):
        m, d, h = enlazor, self.dicc, self.headers
        given = {}

        def answer(method, args, kwargs):
            given['verify'] = kwargs['verify']
            return Answer('{}')

        def gone():
            os.remove(given['verify'])
        self.substitute(answer, keep=False)
        m.getUserInfo(self.token)
        self.assertTrue(os.path.isfile(given['verify']), given)
        self.assert_steady('the CA file made again', lambda: (gone(), m.getUserInfo(self.token)), TRUST_ROUNDS)
        stores = _listed['ROOT']
        _listed['ROOT'] = []
        try:
            gone()
            self.assert_steady('no CA file to be had', lambda: m.getToken(self.user, self.password), TRUST_ROUNDS)
            self.assert_steady('no CA file to be had, conexion', lambda: m.conexion(d, self.url, h), TRUST_ROUNDS)
        finally:
            _listed['ROOT'] = stores

    def test_get_token_against_the_local_server(self):
        self.against_the_local_server(self.GROUPS[0])

    def test_token_check_and_profile_against_the_local_server(self):
        self.against_the_local_server(self.GROUPS[1])

    def test_conexion_against_the_local_server(self):
        self.against_the_local_server(self.GROUPS[2])

    def test_post_creacion_against_the_local_server(self):
        self.against_the_local_server(self.GROUPS[3])

    def against_the_local_server(self, group):
        def quiet_measure(no_more_than):
            # The server's handler threads end a moment after their answer reached the
            # client: measure once two measures in a row agree (and, after the run, once
            # nothing is above the baseline). Always called with one argument, so that the
            # argument's reference is in every total.
            last = self.measure()
            for _ in xrange(100):
                threading.Event().wait(0.01)
                current = self.measure()
                if current == last and (no_more_than is None or current[0] <= no_more_than[0] and
                                        current[2] <= no_more_than[2]):
                    break
                last = current
            return current

        m, d, h = enlazor, self.dicc, self.headers
        enlazor.requests = requests
        # The serving thread's own objects come and go with each poll: let it poll seldom.
        # A lifetime long enough for the slow runs under Memcheck too.
        with ScriptedServer(default=(200, {'access_token': 't', 'ok': True}), keep=False, poll=0.5,
                            lifetime=600) as srv:
            enlazor.server = srv.url
            enlazor.serverCaes = srv.url + 'gestion/'
            self.url = srv.url + 'gestion/'
            unreachable = closed_port_url()
            self.watched += [enlazor.server, enlazor.serverCaes, self.url, unreachable]
            cases = [
                ('getToken', lambda: m.getToken(self.user, self.password)),
                ('compruebaToken', lambda: m.compruebaToken(self.token)),
                ('getUserInfo', lambda: m.getUserInfo(self.token)),
                ('conexion file', lambda: m.conexion(d, self.url, h, self.path)),
                ('conexion unreachable', lambda: m.conexion(d, unreachable, h, self.path)),
                ('postCreacion login', lambda: m.postCreacionActuacionCae(d, None, self.path)),
            ]
            cases = self.chosen(cases, group)
            for label, call in cases:
                run(call, SERVER_WARM_UP)
                served = srv.count  # (taken before the baseline, which then counts it)
                before = quiet_measure(None)
                before = quiet_measure(None)
                run(call, SERVER_ROUNDS)
                after = quiet_measure(before)
                self.assert_no_growth(label, before, after)
                if 'unreachable' not in label:
                    self.assertGreaterEqual(srv.count - served, SERVER_ROUNDS, '%s: the server answered %d of %d calls'
                                            % (label, srv.count - served, SERVER_ROUNDS))


if __name__ == '__main__':
    main()
