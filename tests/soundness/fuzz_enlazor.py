# -*- coding: utf-8 -*-
"""Random calls of enlazor's five functions, for a child interpreter to run.

Each round draws a function, its arguments (any number, any keywords, any values), and
what the module's namespace and sys.stdout hold for that call: substitutes for requests,
json and wx that answer or fail in every way, settings of every type, exception classes
that cannot be matched, streams that refuse to be written. The call must end in a value
or an exception, and leave the interpreter as it found it:

- no SystemError (the sign of a failure reported without an exception, or the reverse);
- no exception left set behind a returned value;
- no reference kept to anything handed in (arguments, namespace values, the stream);
- the same count of references (debug interpreter) or tracked objects (release) after
  further passes of the same rounds as after the first, judged over passes that met the
  same outcomes (see passes()).

    run_calls(seed, rounds, report[, seconds])                              substitutes only, no network
    run_server(seed, rounds, base, behaviours, report[, seconds[, part[, patient]]])
                                                                            the real requests, a hostile server

(`seconds`: beyond the first three passes, no pass is begun that could not end within that
time from the start; `part`, (k, n): of the rounds drawn, only every n-th from the k-th is
played, so that n children share the same rounds out between them; `patient`: the time limit
of the calls to a server that does not stall on purpose.)
"""
import atexit
import json
import os
import random
import shutil
import sys
import tempfile
import time
import types

import counting
import hostile_values as hv
import namespace_call
from enlazor_env import KEYS as SETTINGS
from enlazor_facts import DOTTED, PARAMETERS
from namespace_call import ABSENT

__import__(DOTTED)
enlazor = sys.modules[DOTTED]
import requests  # noqa: E402

NS = enlazor.__dict__


class QuietDialog(object):
    """A dialog that shows nothing and keeps nothing (the tree's wx records every dialog)."""

    def __init__(self, *args):
        pass

    def ShowModal(self):
        return 5100

    def Destroy(self):
        return True


QUIET_WX = types.ModuleType('wx')
QUIET_WX.MessageDialog, QUIET_WX.OK, QUIET_WX.ICON_ERROR = QuietDialog, 0x4, 0x200
NS['wx'] = QUIET_WX
ORIGINAL = dict(NS)
FUNCTIONS = sorted(PARAMETERS)  # the order the draws of the seeds in use were made from
DEVNULL = open(os.devnull, 'w')

WORK = tempfile.mkdtemp(prefix='vadro-fuzz-')
atexit.register(shutil.rmtree, WORK, True)
PROJECT = os.path.join(WORK, 'proyecto.ctz')
with open(PROJECT, 'wb') as f:
    f.write('<proyecto/>')
FILES = [PROJECT, WORK, os.path.join(WORK, 'absent.ctz'), '/dev/null', '/proc/self/mem',
         PROJECT + '\x00tail', u'/tmp/proyecto-\xf1.ctz', 'x' * 5000, '']


# ---- Substitutes, drawn at random ------------------------------------------------------------

class Answer(object):
    def __init__(self, text):
        self.text = text


class TextFails(object):
    """A response whose `text` raises."""

    def __init__(self, raised):
        self.raised = raised

    @property
    def text(self):
        raise self.raised


def json_text(rng):
    """A JSON document of a shape the functions look into."""
    shapes = [
        {'access_token': rng.choice(['abc', u't\xf6ken', 'x' * 70000])},
        {'error': 'invalid_grant', 'error_description': u'contrase\xf1a incorrecta'},
        {'error_description': 5},
        {'x': 1},
        [1, 2],
        'access_token',
        None,
        12,
    ]
    document = rng.choice(shapes)
    return json.dumps(document) if rng.random() < 0.8 else json.dumps(document)[:-1]


def response(rng):
    choices = [
        lambda: Answer(json_text(rng)),
        lambda: Answer(json_text(rng)),
        lambda: Answer(hv.value(rng)),
        lambda: object(),
        lambda: TextFails(hv.exception(rng)),
        lambda: hv.value(rng),
    ]
    return rng.choice(choices)()


class Outcome(object):
    """What a substitute does when called: give a value, or raise; now and then it first
    calls one of the module's functions again, from inside the call that called it."""
    depth = 0

    def __init__(self, rng, make):
        self.raises = hv.exception(rng) if rng.random() < 0.3 else None
        self.result = None if self.raises else make(rng)
        self.reenter = rng.choice(FUNCTIONS) if rng.random() < 0.05 else None

    def __call__(self, *args, **kwargs):
        files = kwargs.get('files')
        if isinstance(files, dict) and hasattr(files.get('upload_file'), 'read'):
            files['upload_file'].read(4096)
        if self.reenter and Outcome.depth < 2:
            Outcome.depth += 1
            try:
                getattr(enlazor, self.reenter)()
            finally:
                Outcome.depth -= 1
        if self.raises is not None:
            raise self.raises
        return self.result


def fake_requests(rng):
    if rng.random() < 0.15:
        return hv.value(rng)
    fake = types.ModuleType('requests')
    for method in ('post', 'get'):
        if rng.random() < 0.95:
            setattr(fake, method, Outcome(rng, response) if rng.random() < 0.9 else hv.value(rng))
    return fake


def fake_json(rng):
    if rng.random() < 0.3:
        return json
    if rng.random() < 0.1:
        return hv.value(rng)
    fake = types.ModuleType('json')
    fake.loads = Outcome(rng, lambda rng: rng.choice([
        lambda: {'access_token': hv.value(rng)},
        lambda: {'error_description': hv.value(rng)},
        lambda: hv.value(rng),
        lambda: hv.hostile_object(rng),
    ])())
    return fake


class Dialog(object):
    def __init__(self, show, destroy):
        if show is not None:
            self.ShowModal = show
        if destroy is not None:
            self.Destroy = destroy


class DialogMaker(object):
    """Stands for wx.MessageDialog: fails, or makes dialogs whose methods answer or fail
    (or are missing)."""

    def __init__(self, rng):
        self.raises = hv.exception(rng) if rng.random() < 0.2 else None
        self.show = Outcome(rng, hv.value) if rng.random() < 0.9 else None
        self.destroy = Outcome(rng, hv.value) if rng.random() < 0.9 else None

    def __call__(self, *args):
        if self.raises is not None:
            raise self.raises
        return Dialog(self.show, self.destroy)


def fake_wx(rng):
    if rng.random() < 0.1:
        return hv.value(rng)
    fake = types.ModuleType('wx')
    fake.MessageDialog = DialogMaker(rng) if rng.random() < 0.9 else hv.value(rng)
    fake.OK = 0x4 if rng.random() < 0.8 else hv.value(rng)
    fake.ICON_ERROR = 0x200 if rng.random() < 0.8 else hv.value(rng)
    return fake


def fake_function(rng):
    if rng.random() < 0.2:
        return hv.value(rng)
    return Outcome(rng, hv.value)


class Sink(object):
    """A stream that takes what is written and drops it."""
    softspace = 0

    def write(self, text):
        pass


class Stream(object):
    """A stream that fails in a chosen way: its write answers or raises, it may declare an
    encoding, and its soft-space flag may refuse to be read or set."""

    def __init__(self, rng):
        self.outcome = Outcome(rng, hv.value)
        if rng.random() < 0.5:
            self.encoding = rng.choice(['ascii', 'rot13', 'no-such-codec', 5, u'utf-8', None])
        self.softspace_raises = hv.exception(rng) if rng.random() < 0.3 else None
        self._softspace = 0

    def write(self, text):
        return self.outcome()

    def _get_softspace(self):
        if self.softspace_raises is not None:
            raise self.softspace_raises
        return self._softspace

    def _set_softspace(self, value):
        if self.softspace_raises is not None:
            raise self.softspace_raises
        self._softspace = value

    softspace = property(_get_softspace, _set_softspace)


def stream(rng):
    choices = [
        lambda: DEVNULL,
        lambda: Sink(),
        lambda: ABSENT,
        lambda: None,
        lambda: hv.value(rng),
        lambda: Stream(rng),
        lambda: Stream(rng),
        lambda: Stream(rng),
    ]
    return rng.choice(choices)()


def namespace(rng):
    """What to rebind (or delete) in the module's namespace for one call."""
    changes = {}
    makers = {
        'requests': fake_requests, 'json': fake_json, 'wx': fake_wx,
        'urljoin': fake_function, 'getToken': fake_function, 'conexion': fake_function,
        'HTTPError': hv.hostile_class, 'ConnectionError': hv.hostile_class, 'SSLError': hv.hostile_class,
    }
    for name in SETTINGS:
        makers[name] = lambda rng: hv.text(rng) if rng.random() < 0.5 else hv.value(rng)
    for name in sorted(makers):
        roll = rng.random()
        if name in ('requests', 'wx'):
            roll /= 4  # these two are substituted in most calls
        if roll < 0.15:
            changes[name] = makers[name](rng)
        elif roll < 0.18:
            changes[name] = ABSENT
    if 'requests' not in changes:
        changes['requests'] = fake_requests(rng)  # never the real one: no network here
    return changes


def arguments(rng, function):
    names = PARAMETERS[function]
    count = rng.randint(0, len(names) + (1 if rng.random() < 0.1 else 0))

    def argument(name):
        if name == 'file' and rng.random() < 0.5:
            return rng.choice(FILES)
        return hv.value(rng)
    args = tuple(argument(names[i] if i < len(names) else '') for i in range(count))
    kwargs = {}
    for name in names[count:]:
        if rng.random() < 0.5:
            kwargs[name if rng.random() < 0.7 else unicode(name)] = argument(name)
    roll = rng.random()
    if roll < 0.05:
        kwargs[rng.choice([1, None, (1, 2), 2.5, hv.hostile_key(rng)])] = 1
    elif roll < 0.1:
        kwargs[rng.choice(['tok', u'contrase\xf1a', u'\ud800', '', 'x' * 300])] = 1
    elif roll < 0.13 and count:
        kwargs[names[0]] = 1  # a parameter given twice
    return args, kwargs


# ---- One round ---------------------------------------------------------------------------------

SHARED = (type(None), bool, type, types.ModuleType, types.ClassType, types.FunctionType,
          types.BuiltinFunctionType, type(Ellipsis), type(NotImplemented))


def countable(obj):
    """Whether obj is made fresh for the round (singletons, types and the like are shared)."""
    if isinstance(obj, SHARED) or obj is ABSENT:
        return False
    if isinstance(obj, (int, long)) and -5 <= obj <= 256:
        return False
    if isinstance(obj, (str, unicode)) and len(obj) <= 1:
        return False
    if isinstance(obj, tuple) and not obj:
        return False
    return True


class Draw(object):
    """How a round draws what it calls with; the defaults are the substitutes above."""
    namespace = staticmethod(lambda rng, function: namespace(rng))
    arguments = staticmethod(arguments)
    stream = staticmethod(stream)
    # Calls made first in every pass, each as (function, args, kwargs, changes, stream): none.
    fixed = staticmethod(lambda: [])


# What the requests of the current call came to, noted by an observing stand-in (run_server):
# part of the call's outcome, emptied after each call.
NOTES = []


def draw_round(rng, draw):
    function = rng.choice(FUNCTIONS)
    args, kwargs = draw.arguments(rng, function)
    changes = draw.namespace(rng, function)
    return function, args, kwargs, changes, draw.stream(rng)


def play(call, outcomes, faults, check_references):
    """Makes one call; returns its outcome as a line of text, the function first."""
    function, args, kwargs, changes, out = call
    watched = [o for o in list(args) + kwargs.values() + changes.values() + [out] if countable(o)]
    before = [sys.getrefcount(o) for o in watched]
    outcome = namespace_call.call(enlazor, function, args, kwargs, changes, out)
    if check_references:
        after = [sys.getrefcount(o) for o in watched]
        for obj, b, a in zip(watched, before, after):
            if a != b:
                faults.append('%s kept %+d references to a %s (%s; rebound: %s)' % (
                    function, a - b, type(obj).__name__, outcome, ', '.join(sorted(changes))))
    if outcome.startswith('FAULT'):
        faults.append('%s: %s' % (function, outcome))
    key = '%s %s' % (function, outcome)
    if NOTES:
        key += ' <- ' + '; '.join(NOTES)
        del NOTES[:]
    outcomes[key] = outcomes.get(key, 0) + 1
    return key


# ---- Passes --------------------------------------------------------------------------------------

LEGACY_NAMES = ('exc_type', 'exc_value', 'exc_traceback')
END = 'end of the pass, sys holds: '


def legacy_names():
    """Which of the old names of the handled exception sys holds. Restoring a state without
    an exception removes sys.exc_value and sys.exc_traceback, sys.exc_clear() sets them to
    None: which of the two came last decides whether their two entries are in the count at
    the end of a pass."""
    return ' '.join(name for name in LEGACY_NAMES if name in sys.__dict__) or 'none of them'


class Journal(object):
    """The outcome of every call of one pass, a line each, written to a file as the pass
    goes: kept out of the count that the pass is measured by."""

    def __init__(self, number):
        self.path = os.path.join(WORK, 'pass-%d.txt' % number)
        self.file = open(self.path, 'w')

    def write(self, line):
        self.file.write(line)
        self.file.write('\n')

    def lines(self):
        self.file.close()
        with open(self.path) as f:
            return f.read().splitlines()


# Passes after the first, at most; two of them must be judged.
MOST_PASSES = 6
JUDGED_PASSES = 2


def passes(seed, rounds, draw=Draw, seconds=None, part=(0, 1)):
    """Passes of the same rounds (after the draw's fixed calls). The first checks the
    references that each call leaves on what it was handed, and fills what is filled once;
    the count may not move over the passes after it.

    A pass is judged only if it met no outcome that no pass before it had met, and ended
    with the same names in sys as the pass before it: an outcome met for the first time
    (a time limit that expired only on a loaded machine, say) fills first-time caches of
    the interpreter and the libraries, which is no leak. Passes are run until two are
    judged (at most MOST_PASSES, and none begun that `seconds` from the start would not let
    finish, once the first 1 + JUDGED_PASSES are made). Every pass is reported: its growth,
    whether it was judged, the outcomes it met first and the calls whose outcome differed from
    the first pass's."""
    started = time.time()

    def run_pass(check_references, journal):
        # Its own record, dropped before the count is taken when only the count matters.
        record = ({}, [])
        rng = random.Random(seed)
        for call in draw.fixed():
            journal.write(play(call, record[0], record[1], check_references))
        for number in xrange(rounds):
            call = draw_round(rng, draw)
            if number % part[1] == part[0]:
                journal.write(play(call, record[0], record[1], check_references))
        journal.write(END + legacy_names())
        return record

    journal = Journal(1)
    outcomes, faults = run_pass(True, journal)
    first = journal.lines()
    seen = set(first[:-1])
    report = [{'pass': 1, 'growth': None, 'judged': False, 'seconds': round(time.time() - started, 1),
               'new': [], 'new_count': 0, 'differ': [], 'differ_count': 0, 'end': first[-1][len(END):]}]
    previous_end = first[-1]
    judged = []
    while len(judged) < JUDGED_PASSES and len(report) <= MOST_PASSES:
        # The passes that can be judged are always made, however slow the machine: the
        # budget only bounds those after them.
        if (seconds is not None and len(report) > JUDGED_PASSES
                and time.time() - started + report[-1]['seconds'] * 1.5 > seconds):
            break
        number = len(report) + 1
        journal = Journal(number)
        began = time.time()
        grew = counting.growth(lambda: run_pass(False, journal), 1)
        lines = journal.lines()
        new = sorted(set(lines[:-1]) - seen)
        differ = ['call %d: %s  ->  %s' % (i + 1, a, b)
                  for i, (a, b) in enumerate(zip(first[:-1], lines[:-1])) if a != b]
        comparable = not new and lines[-1] == previous_end
        report.append({'pass': number, 'growth': grew, 'judged': comparable,
                       'seconds': round(time.time() - began, 1), 'new': new[:12], 'new_count': len(new),
                       'differ': differ[:12], 'differ_count': len(differ), 'end': lines[-1][len(END):]})
        faults += ['pass %d: %s' % (number, line) for line in lines if ' FAULT' in line]
        if comparable:
            judged.append(grew)
        seen.update(lines[:-1])
        previous_end = lines[-1]
    for name, value in ORIGINAL.items():
        if NS.get(name, ABSENT) is not value:
            faults.append('the namespace lost %s' % name)
    return {'outcomes': outcomes, 'faults': faults[:50], 'fault_count': len(faults),
            'growth': judged, 'passes': report, 'exact': counting.EXACT, 'rounds': rounds}


def run_calls(seed, rounds, report, seconds=None):
    json.dump(passes(seed, rounds, seconds=seconds), open(report, 'w'), indent=1, sort_keys=True)


# ---- Against a hostile server ----------------------------------------------------------------

def described(error, depth=0):
    """An exception's class, followed by those of the exceptions it wraps: requests wraps
    urllib3's, which may wrap another ("ConnectTimeout(MaxRetryError(ConnectTimeoutError))")."""
    name = getattr(getattr(error, '__class__', type(error)), '__name__', '?')
    if depth < 3 and isinstance(error, BaseException):
        inner = getattr(error, 'reason', None)
        if not isinstance(inner, BaseException):
            inner = next((a for a in error.args if isinstance(a, BaseException)), None)
        if inner is not None:
            return '%s(%s)' % (name, described(inner, depth + 1))
    return name


class Observing(object):
    """Stands for requests.post or requests.get: calls the real one, and notes what it came
    to (the status of the answer, or the exception and what it wraps) before handing that
    on unchanged."""

    def __init__(self, method):
        self.method = method
        self.send = getattr(requests, method)

    def __call__(self, *args, **kwargs):
        url = args[0] if args else kwargs.get('url', '')
        if PATIENT[0] is not None and 'timeout' in kwargs and '/stall' not in url:
            kwargs['timeout'] = PATIENT[0]
        try:
            answer = self.send(*args, **kwargs)
        except:  # noqa: E722
            NOTES.append('%s %s' % (self.method, described(sys.exc_info()[1])))
            raise
        NOTES.append('%s %s' % (self.method, getattr(answer, 'status_code', '?')))
        return answer


# The time limit of the calls to a behaviour that answers (all but the stalls), in place of the
# module's: an answer that comes late on a busy machine still comes within it, so that those
# calls end alike in every pass and the passes can be judged; the stalls keep the module's own.
PATIENT = [None]

OBSERVED_REQUESTS = types.ModuleType('requests')
OBSERVED_REQUESTS.post, OBSERVED_REQUESTS.get = Observing('post'), Observing('get')


def run_server(seed, rounds, base, behaviours, report, seconds=None, part=(0, 1), patient=None):
    """The real requests (through Observing) and json, and a quiet wx; every address points at
    `base` followed by a behaviour of the hostile server, drawn for each call. Every pass
    begins with each function meeting the module's time limit, before an answer and in the
    middle of one, at stalls of the server; the other calls, given `patient` seconds (when
    given), end alike however slow the machine."""
    PATIENT[0] = patient

    def address(rng):
        return '%s%s-%d/' % (base, rng.choice(behaviours), rng.randint(0, 999))

    def names(server, server_caes=None):
        return {'requests': OBSERVED_REQUESTS, 'json': json, 'wx': QUIET_WX, 'server': server,
                'serverCaes': server_caes or server, 'getToken': ORIGINAL['getToken'],
                'conexion': ORIGINAL['conexion']}

    class ServerDraw(Draw):
        @staticmethod
        def namespace(rng, function):
            return names(address(rng))

        @staticmethod
        def arguments(rng, function):
            if function == 'conexion':
                return ({'campo': u'valor \xf1'}, address(rng), {}, rng.choice([None, PROJECT])), {}
            if function == 'postCreacionActuacionCae':
                return ({'campo': 'valor'}, rng.choice([None, 'tok']), rng.choice([None, PROJECT])), {}
            return tuple('arg' for _ in PARAMETERS[function]), {}

        stream = staticmethod(lambda rng: DEVNULL)

        @staticmethod
        def fixed():
            calls = []
            signed_in = base + 'json-0/'
            for behaviour in ('stall', 'stall-body'):
                late = '%s%s-0/' % (base, behaviour)
                for function in FUNCTIONS:
                    if function == 'conexion':
                        args = ({'campo': u'valor \xf1'}, late, {}, PROJECT)
                        calls.append((function, args, {}, names(late)))
                    elif function == 'postCreacionActuacionCae':
                        # Signing in meets the time limit; or the upload does, after signing
                        # in or with a token.
                        for token, upload, server in ((None, None, late), (None, PROJECT, signed_in),
                                                      ('tok', None, late)):
                            args = ({'campo': 'valor'}, token, upload)
                            calls.append((function, args, {}, names(server, late)))
                    else:
                        args = tuple('arg' for _ in PARAMETERS[function])
                        calls.append((function, args, {}, names(late)))
            return [call + (DEVNULL,) for call in calls]

    json.dump(passes(seed, rounds, ServerDraw, seconds, part), open(report, 'w'), indent=1, sort_keys=True)
