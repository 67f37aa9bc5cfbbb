"""Calls the five functions of enlazor, and of its Python transcription, over a null transport.

    nullcalls.py check FILE
    nullcalls.py timeit FILE NUMBER REPEATS
    nullcalls.py callgrind FILE NUMBER

Runs on a package tree (PYTHONPATH) with the wx stand-in and ENLAZOR_CONFIG set. In both
modules `requests` is replaced by NullRequests, whose post and get hand back at once an answer
with a fixed JSON text, and sys.stdout is a file on /dev/null. FILE is a small file for the
uploads.

check      runs every case once in both modules with a recording transport and standard output
           captured, and fails unless both made the same requests and printed the same lines.
timeit     best time per call of each case in each module (and of a loop calling a Python
           function that does nothing), the modules interleaved; prints JSON in nanoseconds.
callgrind  for callgrind --dump-before=getppid: each case runs NUMBER times between two calls
           of os.getppid(), after a few calls to warm up; prints JSON naming the parts in order.
"""
import json
import os
import StringIO
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import Vadro.librerias.interfazTervo_v23440.caes.enlazor as native  # noqa: E402
import enlazor_py as python  # noqa: E402

IMPLEMENTATIONS = [('module', native), ('python', python)]

ACCESS_TOKEN = u'Xq3vT9kLm2Rw8Zp5Nc7Hy4Bd6Fg1Js'
TOKEN_ANSWER = json.dumps({
    'access_token': ACCESS_TOKEN, 'expires_in': 36000, 'token_type': 'Bearer',
    'scope': 'read write', 'refresh_token': 'Tb8Wn2Qe5Ry7Ui3Op9As4Df6Gh1Jk'}).decode('ascii')
INTROSPECTION_ANSWER = json.dumps({
    'active': True, 'scope': 'read write', 'exp': 1765800000, 'username': 'demo',
    'client_id': native.clientId}).decode('ascii')
PROFILE_ANSWER = json.dumps({
    'id': 1, 'username': 'demo', 'first_name': u'Jos\xe9', 'last_name': u'Mu\xf1oz',
    'email': 'jose.munoz@example.org'}).decode('ascii')
FORM = {
    'nombreProyecto': 'Rehabilitaci\xf3n oficinas', 'referenciaCatastral': '9872023VH5797S0001WX',
    'tipoActuacion': 'Otros equipos', 'ahorroEnergia': '12345.6', 'comunidadAutonoma': '13',
}
ACTION_ANSWER = json.dumps({
    'id': 7, 'user': 'demo', 'content_type': 'multipart/form-data',
    'fields': dict((k, v.decode('cp1252')) for k, v in FORM.items()),
    'file': {'name': 'proyecto.ctehexml', 'size': 1024, 'sha256': '0' * 64},
    'file_parts': ['upload_file']}).decode('ascii')


class Answer(object):
    def __init__(self, text):
        self.text = text


class NullRequests(object):
    """Stands in for requests: post and get answer at once, with the fixed text for the URL."""

    def __init__(self, answers):
        self.answers = dict((url, Answer(text)) for url, text in answers.items())

    def post(self, url, **keywords):
        return self.answers[url]

    get = post


class RecordingRequests(NullRequests):
    """A NullRequests that also notes each request (a file object by its name and mode)."""

    def __init__(self, answers):
        NullRequests.__init__(self, answers)
        self.requests = []

    def _note(self, method, url, keywords):
        shown = {}
        for name, value in keywords.items():
            if name == 'files':
                value = dict((k, ('file', f.name, f.mode)) for k, f in value.items())
            shown[name] = value
        self.requests.append((method, url, shown))

    def post(self, url, **keywords):
        self._note('post', url, keywords)
        return self.answers[url]

    def get(self, url, **keywords):
        self._note('get', url, keywords)
        return self.answers[url]


def answers():
    server = native.server
    return {
        native.urljoin(server, 'o/token/'): TOKEN_ANSWER,
        native.urljoin(server, 'o/introspect/'): INTROSPECTION_ANSWER,
        native.urljoin(server, 'profile'): PROFILE_ANSWER,
        native.serverCaes + 'creacionActuacionCaeDesdeTervo/': ACTION_ANSWER,
    }


def cases(upload):
    creation = native.serverCaes + 'creacionActuacionCaeDesdeTervo/'
    bearer = {'Authorization': 'Bearer {}'.format(ACCESS_TOKEN)}
    return [
        ('getToken', 'getToken', ('demo', 'k9Vq2xLw7Rz4Tn8P')),
        ('compruebaToken', 'compruebaToken', (ACCESS_TOKEN,)),
        ('getUserInfo', 'getUserInfo', (ACCESS_TOKEN,)),
        ('conexion, form', 'conexion', (FORM, creation, bearer)),
        ('conexion, form and file', 'conexion', (FORM, creation, bearer, upload)),
        ('postCreacionActuacionCae, with token', 'postCreacionActuacionCae', (FORM, ACCESS_TOKEN, upload)),
        ('postCreacionActuacionCae, login first', 'postCreacionActuacionCae', (FORM, None, upload)),
    ]


def nothing(*args):
    """The loop's own cost: a Python function called like the others, doing nothing."""


def check(upload):
    failures = []
    for name, function, args in cases(upload):
        seen = []
        for label, module in IMPLEMENTATIONS:
            module.requests = RecordingRequests(answers())
            out = StringIO.StringIO()
            saved, sys.stdout = sys.stdout, out
            try:
                result = getattr(module, function)(*args)
            finally:
                sys.stdout = saved
            seen.append((result, module.requests.requests, out.getvalue()))
        if seen[0] != seen[1]:
            failures.append({'case': name, 'module': repr(seen[0]), 'python': repr(seen[1])})
    print json.dumps({'cases': len(cases(upload)), 'failures': failures})
    return 1 if failures else 0


def quiet():
    """Sends what the functions print to /dev/null; returns the real standard output."""
    saved = sys.stdout
    sys.stdout = open(os.devnull, 'w')
    for _, module in IMPLEMENTATIONS:
        module.requests = NullRequests(answers())
    return saved


def run_timeit(upload, number, repeats):
    plan = [(name, label, getattr(module, function), args)
            for name, function, args in cases(upload) for label, module in IMPLEMENTATIONS]
    plan.append(('loop', 'python', nothing, ()))
    out = quiet()
    best = {}
    for _ in range(repeats):
        for name, label, function, args in plan:
            timer = timeit.Timer('f(*a)', 'from __main__ import current as c; f, a = c()')
            current.value = (function, args)
            seconds = timer.timeit(number)
            key = (name, label)
            best[key] = min(best.get(key, seconds), seconds)
    sys.stdout.close()
    sys.stdout = out
    result = {}
    for (name, label), seconds in best.items():
        result.setdefault(name, {})[label] = seconds / number * 1e9
    print json.dumps(result)


def current():
    return current.value


def run_callgrind(upload, number):
    plan = [(name, label, getattr(module, function), args)
            for name, function, args in cases(upload) for label, module in IMPLEMENTATIONS]
    plan.append(('loop', 'python', nothing, ()))
    out = quiet()
    mark = os.getppid
    parts = ['setup']
    for name, label, function, args in plan:
        for _ in range(3):
            function(*args)
        mark()
        for _ in xrange(number):
            function(*args)
        mark()
        parts += [(name, label), 'warm-up']
    sys.stdout.close()
    sys.stdout = out
    parts[-1] = 'exit'
    print json.dumps({'number': number, 'parts': parts})


def main(argv):
    mode, upload = argv[1], argv[2]
    if mode == 'check':
        return check(upload)
    if mode == 'timeit':
        return run_timeit(upload, int(argv[3]), int(argv[4]))
    if mode == 'callgrind':
        return run_callgrind(upload, int(argv[3]))
    raise SystemExit('unknown mode %r' % mode)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
