# -*- coding: utf-8 -*-
"""Hostile input: both modules handed anything at all must answer with a value or a Python
exception, never crash, never hang, and keep nothing they were handed.

Every run happens in a child interpreter on a fresh package tree, watched by a timer that
kills it if it does not finish: a crash shows as a signal in its exit status, a hang as
the kill. The random runs are seeded, so a failure repeats; the child's report says what
each call ended in.

- enlazor's five functions with random arguments of every type and random substitutes in
  the module's namespace and for sys.stdout (support: soundness/fuzz_enlazor.py);
- the same functions through the real requests against a server that answers badly on
  purpose: truncated bodies, wrong lengths, invalid UTF-8, deep and large JSON, answers
  cut off or never given (soundness/hostile_server.py), and each function meeting the
  time limit, before an answer and in the middle of one, in every pass;
- files that are directories or named pipes;
- listados built through a translation function that misbehaves at random, and both
  modules taken out of sys.modules while they are being built.

The random runs make several passes of the same calls and count references (debug
interpreter) or objects (release) over the later ones; a pass is judged only when it met no
outcome that the passes before it had not met, and a failure lists each pass's growth and
the outcomes in which it differed (soundness/fuzz_enlazor.py, passes()).

VADRO_HOSTILE_SCALE multiplies the number of rounds (the soundness command raises it).
"""
import json
import os
import pickle
import stat
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOUNDNESS = os.path.join(HERE, 'soundness')
SUPPORT = os.path.join(HERE, 'support')
sys.path[:0] = [SUPPORT, SOUNDNESS]

import enlazor_env  # noqa: E402
from hostile_server import BEHAVIOURS, HostileServer  # noqa: E402
from scripted_server import TIME_SCALE  # noqa: E402
from enlazor_facts import CONNECTION_FAILURE, FUNCTIONS  # noqa: E402
from tree import DIRECTORY_OPEN_ERROR, ENLAZOR, PYTHON, Tree  # noqa: E402

SCALE = float(os.environ.get('VADRO_HOSTILE_SCALE', '1'))
# The module's time limit in the random runs, seconds: short, so that the stalls every pass
# meets cost little, yet longer than a loaded machine takes to answer at once (under wine on
# 2 cores at a load average of 20 to 30, 0.3 s was met at random and the passes differed);
# where Python runs slower (an emulated machine), longer still (1.8 s at 30). Only the stalls
# meet it: in the random runs the calls to a server that answers have PATIENT_LIMIT, so that
# an answer late on a busy machine ends as it did in the other passes.
TIME_LIMIT = max(1.0, 0.06 * TIME_SCALE)
# Where one outcome is expected, no answer on its way may meet the time limit. On 2 cores at a
# load average of 20 to 30, one exchange under wine took 0.3 s (1.5 s at worst) and thirty
# redirects 7 s: the calls that are not meant to meet it have 30 s each; the stalls meet it
# after 3 s, ten times what an answer that does come took (9 s where Python runs 30 times slower).
PATIENT_LIMIT = 30 * max(1.0, TIME_SCALE / 10)
STALL_LIMIT = 3 * max(1.0, TIME_SCALE / 10)
# A stall of the server ends by itself after STALL_END seconds, far longer than STALL_LIMIT:
# a call that ends sooner was ended by the time limit, however slow the machine (under wine at a
# load of 15 or more, one took 18.84 s).
STALL_END = 20 * STALL_LIMIT
# A fuzz child is killed as hung after CHILD_TIMEOUT seconds; past the passes that can be
# judged, it begins none that it could not end within CHILD_BUDGET seconds (a loaded machine
# makes it slow). Where Python runs slower the budget grows with it: in the guest at a load of
# 20, the hostile server's passes took 150 to 320 s, and a pass that met a stall's time limit
# before the answer's head (not in its body, as the others had) needs another after it.
CHILD_TIMEOUT = 900
CHILD_BUDGET = 600 * max(1.0, TIME_SCALE / 10)
# Where Python runs slower, the hostile server's rounds are played by three children side by
# side, each every third of the same draws: the same calls as everywhere, on three processors.
SERVER_PARTS = 3 if TIME_SCALE > 1 else 1


def rounds(n):
    return max(1, int(n * SCALE))


def run_child(tree, code, timeout, args=(), **env):
    """Runs `code` in a child interpreter on `tree`; kills it after `timeout` seconds.
    Returns (exit status, stdout, stderr, whether it was killed)."""
    proc = subprocess.Popen([PYTHON, '-c', code] + list(args), env=tree.env(**env), cwd=tree.root,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    killed = []

    def kill():
        killed.append(True)
        proc.kill()
    timer = threading.Timer(timeout, kill)
    timer.start()
    try:
        out, err = proc.communicate()
    finally:
        timer.cancel()
    return proc.returncode, out, err, bool(killed)


CHILD = r'''
import sys
sys.path[:0] = %(paths)r
%(body)s
'''


def passes_table(passes):
    """What each pass of a fuzz report came to: its growth, whether it was judged, and the
    outcomes in which it differed from the passes before it."""
    lines = ['pass  growth  judged  seconds   old names of the handled exception in sys at its end']
    for p in passes:
        growth = '-' if p['growth'] is None else '%+d' % p['growth']
        judged = 'first' if p['pass'] == 1 else ('yes' if p['judged'] else 'no')
        lines.append('%4d  %6s  %6s  %7s   %s' % (p['pass'], growth, judged, p['seconds'], p['end']))
        if p['new_count']:
            lines.append('      %d outcomes met for the first time:' % p['new_count'])
            lines += ['        ' + line for line in p['new']]
        if p['differ_count']:
            lines.append('      %d calls ended otherwise than in pass 1:' % p['differ_count'])
            lines += ['        ' + line for line in p['differ']]
    return '\n'.join(lines)


class ChildCase(unittest.TestCase):
    """Runs child interpreters and checks that they ended by themselves."""
    longMessage = True  # a failure shows what was expected and what came instead

    def child(self, tree, body, timeout, **env):
        code = CHILD % {'paths': [SOUNDNESS, SUPPORT], 'body': body}
        # An emulated machine's children take longer to start and run: with the six suites
        # sharing a guest of 4 processors, one given 30 s here took 59 s there.
        timeout *= TIME_SCALE
        rc, out, err, killed = run_child(tree, code, timeout, **env)
        self.assertFalse(killed, 'hung: killed after %s s\n%s' % (timeout, err[-3000:]))
        self.assertFalse(rc < 0, 'crashed with signal %d\n%s' % (-rc, err[-3000:]))
        self.assertEqual(rc, 0, err[-3000:])
        return out, err

    def report(self, tree, body, timeout, name='report.json', **env):
        """Runs a child whose body writes a JSON report to the path `report` (the file `name`
        in the tree)."""
        path = os.path.join(tree.root, name)
        self.child(tree, 'report = %r\n%s' % (path, body), timeout, **env)
        with open(path) as f:
            return json.load(f)

    def assertSound(self, result, what):
        """A fuzz report: no fault, nothing kept, no growth of the count over the passes that
        could be judged, and at least two of those."""
        self.assertEqual(result['faults'], [], '%s: %d faults: %r' % (what, result['fault_count'], result['faults'][:3]))
        count = 'reference count' if result['exact'] else 'count of objects'
        judged = result['growth']
        if any(judged):
            problem = 'the %s grew over repeated passes that met the same outcomes' % count
        elif len(judged) < 2:
            problem = ('only %d of %d repeated passes met no outcome that the passes before them had not '
                       'met: the %s could not be judged' % (len(judged), len(result['passes']) - 1, count))
        else:
            return
        self.fail('%s: %s\n%s' % (what, problem, passes_table(result['passes'])))


class RandomCallsTest(ChildCase):
    """enlazor's functions with random arguments, namespaces and streams."""

    # One test per seed, each its own child: where tests are shared out among processes
    # (the emulated x86 machine), the seeds run side by side.
    def random_calls(self, seed):
        with Tree() as tree:
            config = enlazor_env.write_config(tree, timeout=TIME_LIMIT)
            result = self.report(tree, 'import fuzz_enlazor\nfuzz_enlazor.run_calls(%d, %d, report, %d)'
                                 % (seed, rounds(2000), CHILD_BUDGET), CHILD_TIMEOUT, ENLAZOR_CONFIG=config)
        self.assertSound(result, 'seed %d' % seed)
        # The draws reach every function's body, not only its argument checks.
        for function in FUNCTIONS:
            ends = [k for k in result['outcomes'] if k.startswith(function + ' ')]
            self.assertTrue([k for k in ends if ' returns ' in k], (seed, function, ends))
            self.assertTrue([k for k in ends if ' raises TypeError' not in k and ' raises ' in k],
                            (seed, function, ends))

    def test_random_calls_seed_11(self):
        self.random_calls(11)

    def test_random_calls_seed_12(self):
        self.random_calls(12)

    def test_random_calls_seed_13(self):
        self.random_calls(13)


class HostileServerTest(ChildCase):
    """The real requests against answers that break the rules."""

    def setUp(self):
        self.server = HostileServer(lifetime=(CHILD_TIMEOUT + 60) * TIME_SCALE).start()
        self.tree = Tree()
        self.config = enlazor_env.write_config(self.tree, timeout=TIME_LIMIT)

    def tearDown(self):
        self.server.stop()
        self.tree.close()

    def test_random_bad_answers_end_in_values_or_exceptions_and_keep_nothing(self):
        behaviours = [b for b in BEHAVIOURS if not b.startswith('stall')]
        results = [None] * SERVER_PARTS

        def part(k):
            body = ('import fuzz_enlazor\nfuzz_enlazor.run_server(%d, %d, %r, %r, report, %d, (%d, %d), %r)'
                    % (21, rounds(150), self.server.url, behaviours, CHILD_BUDGET, k, SERVER_PARTS,
                       PATIENT_LIMIT))
            try:
                results[k] = self.report(self.tree, body, CHILD_TIMEOUT, 'report-%d.json' % k,
                                         ENLAZOR_CONFIG=self.config)
            except BaseException as e:  # reported below, by the test's own thread
                results[k] = e
        children = [threading.Thread(target=part, args=(k,)) for k in range(1, SERVER_PARTS)]
        for child in children:
            child.start()
        part(0)
        for child in children:
            child.join()
        for k, result in enumerate(results):
            if isinstance(result, BaseException):
                raise result
            self.assertSound(result, 'hostile server' + (' (rounds %d of every %d)' % (k + 1, SERVER_PARTS)
                                                         if SERVER_PARTS > 1 else ''))
        self.assertGreater(self.server.count, rounds(150))

    # What each function makes of one bad answer: (behaviour, function, expected outcome),
    # where the outcome is ('returns', value) or ('raises', class name).
    DETERMINED = [
        ('json-7', 'getToken', ('returns', u'tok-7')),
        ('gzip-7', 'getToken', ('returns', u'tok-7')),
        ('error-1', 'getToken', ('returns', {u'error': u'invalid_grant', u'error_description': u'contrase\xf1a 1'})),
        ('nothing-0', 'getToken', ('returns', CONNECTION_FAILURE)),
        ('garbage-3', 'getToken', ('returns', CONNECTION_FAILURE)),
        ('not-http-3', 'compruebaToken', ('returns', CONNECTION_FAILURE)),
        ('long-header-0', 'getUserInfo', ('returns', CONNECTION_FAILURE)),
        ('many-headers-0', 'getUserInfo', ('returns', CONNECTION_FAILURE)),
        # An answer cut inside its headers reads as an empty one.
        ('cut-head-0', 'getToken', ('raises', 'ValueError')),
        ('empty-0', 'getToken', ('raises', 'ValueError')),
        ('empty-0', 'conexion', ('returns', None)),
        # 10000 levels: past the decoder's recursion limit; 110 levels decode and print.
        ('nested-999', 'getToken', ('raises', 'RuntimeError')),
        ('nested-999', 'conexion', ('returns', None)),
        ('nested-10', 'getUserInfo', ('returns', reduce(lambda inner, _: {u'a': inner}, range(110), 1))),
        ('large-150', 'getToken', ('returns', u'x' * 151000)),
        # Invalid UTF-8 under a UTF-8 charset: decoded with replacement characters.
        ('badutf8-2', 'getToken', ('returns', u'\ufffd\ufffd\ufffd(2')),
        ('redirect-1', 'getUserInfo', ('raises', 'TooManyRedirects')),
        ('redirect-1', 'conexion', ('returns', None)),
        ('chunked-bad-0', 'conexion', ('returns', None)),
        ('gzip-bad-0', 'conexion', ('returns', None)),
    ]

    CALL = r'''
import sys, pickle, time
from enlazor_facts import DOTTED
__import__(DOTTED)
m = sys.modules[DOTTED]
import fuzz_enlazor  # its quiet wx stands in
m.wx = fuzz_enlazor.QUIET_WX
sys.stdout = open('/dev/null', 'w')
results = []
for base, function in %(calls)r:
    m.server = base
    args = ({}, base) if function == 'conexion' else ()
    started = time.time()
    try:
        outcome = ('returns', getattr(m, function)(*args))
    except Exception as e:
        outcome = ('raises', type(e).__name__)
    results.append((outcome, time.time() - started))
pickle.dump(results, open(report, 'wb'))
'''

    def call_each(self, calls, timeout, limit):
        """[(outcome, seconds)] of each call, with the module's time limit `limit`."""
        path = os.path.join(self.tree.root, 'report.pickle')
        config = enlazor_env.write_config(self.tree, timeout=limit)
        self.child(self.tree, 'report = %r\n' % path + self.CALL % {'calls': calls}, timeout, ENLAZOR_CONFIG=config)
        with open(path, 'rb') as f:
            return pickle.load(f)

    def test_what_each_bad_answer_comes_to(self):
        calls = [(self.server.url + behaviour + '/', function) for behaviour, function, _ in self.DETERMINED]
        results = self.call_each(calls, 300, PATIENT_LIMIT)
        for (behaviour, function, expected), (outcome, elapsed) in zip(self.DETERMINED, results):
            self.assertEqual(outcome, expected, '%s %s, after %.2f s' % (behaviour, function, elapsed))

    # A server that takes the request and never answers, or stops in the middle of its
    # body: the module's time limit ends the wait, and each function then does what it does
    # with the HTTP client's exception (a read time-out, or a ConnectionError once the body
    # had begun). postCreacionActuacionCae signs in first, and that time-out is not absorbed.
    STALLS = [
        ('stall-0', 'conexion', ('returns', None)),
        ('stall-0', 'compruebaToken', ('raises', 'ReadTimeout')),
        ('stall-0', 'getUserInfo', ('raises', 'ReadTimeout')),
        ('stall-0', 'getToken', ('raises', 'ReadTimeout')),
        ('stall-0', 'postCreacionActuacionCae', ('raises', 'ReadTimeout')),
        ('stall-body-0', 'conexion', ('returns', None)),
        ('stall-body-0', 'compruebaToken', ('returns', CONNECTION_FAILURE)),
        ('stall-body-0', 'getUserInfo', ('returns', CONNECTION_FAILURE)),
        ('stall-body-0', 'getToken', ('returns', CONNECTION_FAILURE)),
        ('stall-body-0', 'postCreacionActuacionCae', ('returns', None)),
    ]

    def test_a_stalling_server_is_bounded_by_the_time_limit(self):
        self.server.stall_end = STALL_END
        calls = [(self.server.url + behaviour + '/', function) for behaviour, function, _ in self.STALLS]
        # (a call that the limit does not end waits for the stall's end)
        results = self.call_each(calls, 300 + len(calls) * STALL_END / TIME_SCALE, STALL_LIMIT)
        for (behaviour, function, expected), (outcome, elapsed) in zip(self.STALLS, results):
            what = '%s %s, after %.2f s' % (behaviour, function, elapsed)
            self.assertEqual(outcome, expected, what)
            # The time limit ended the stall, not the server, and only once it was over.
            self.assertTrue(STALL_LIMIT * 0.9 <= elapsed < STALL_END, '%s: not ended by the %s s time limit '
                            '(the server ends a stall after %s s)' % (what, STALL_LIMIT, STALL_END))


class FileArgumentTest(ChildCase):
    """What conexion does with a `file` that is no regular file."""

    CALL = r'''
import sys, os, threading, json
from enlazor_facts import DOTTED
__import__(DOTTED)
m = sys.modules[DOTTED]
import wx

class Requests(object):
    def post(self, url, data=None, headers=None, files=None):
        class Answer(object):
            text = json.dumps({'uploaded': files['upload_file'].read() if files else None})
        return Answer()
m.requests = Requests()
sys.stdout = open(os.devnull, 'w')
%(before)s
result = m.conexion({}, 'http://127.0.0.1:9/', {}, %(path)r)
json.dump([result, [str(d[1]) for d in wx.dialogs()]], open(report, 'w'))
'''

    def setUp(self):
        self.tree = Tree()
        self.config = enlazor_env.write_config(self.tree)

    def tearDown(self):
        self.tree.close()

    def conexion(self, path, before='', timeout=30):
        return self.report(self.tree, self.CALL % {'path': path, 'before': before}, timeout,
                           ENLAZOR_CONFIG=self.config)

    def test_a_directory_is_reported_like_any_unreadable_file(self):
        result, dialogs = self.conexion(self.tree.root)
        self.assertIsNone(result)
        self.assertEqual(len(dialogs), 1)
        self.assertIn(DIRECTORY_OPEN_ERROR, dialogs[0])

    @unittest.skipUnless(hasattr(os, 'mkfifo'), 'Windows has no named pipes in its file system')
    def test_a_named_pipe_with_a_writer_is_uploaded(self):
        fifo = os.path.join(self.tree.root, 'proyecto.fifo')
        os.mkfifo(fifo)
        writer = ("def write():\n    with open(%r, 'wb') as f:\n        f.write('datos por tuberia')\n"
                  "threading.Thread(target=write).start()" % fifo)
        result, dialogs = self.conexion(fifo, writer)
        self.assertEqual((result, dialogs), ({'uploaded': 'datos por tuberia'}, []))

    @unittest.skipUnless(hasattr(os, 'mkfifo'), 'Windows has no named pipes in its file system')
    def test_a_named_pipe_without_a_writer_blocks_until_one_comes(self):
        # conexion opens the file with the built-in open, which waits for a writer: the
        # call (and the user interface with it) blocks for as long as none comes.
        fifo = os.path.join(self.tree.root, 'sin-escritor.fifo')
        os.mkfifo(fifo)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        path = os.path.join(self.tree.root, 'report.json')
        before = "sys.stderr.write('calling\\n'); sys.stderr.flush()"
        code = CHILD % {'paths': [SOUNDNESS, SUPPORT],
                        'body': 'report = %r\n' % path + self.CALL % {'path': fifo, 'before': before}}
        proc = subprocess.Popen([PYTHON, '-c', code], env=self.tree.env(ENLAZOR_CONFIG=self.config),
                                cwd=self.tree.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        watchdog = threading.Timer(60, proc.kill)
        watchdog.start()
        try:
            self.assertEqual(proc.stderr.readline(), 'calling\n')
            time.sleep(0.5)
            self.assertIsNone(proc.poll(), 'conexion returned without a writer')
            # The writer's end opens only once the reader waits on the other.
            writer = None
            while writer is None and proc.poll() is None:
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    time.sleep(0.05)
            self.assertIsNotNone(writer, 'the call ended without opening the pipe')
            os.write(writer, 'tarde')
            os.close(writer)
            err = proc.communicate()[1]
            self.assertEqual(proc.returncode, 0, err)
        finally:
            watchdog.cancel()
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        with open(path) as f:
            self.assertEqual(json.load(f), [{'uploaded': 'tarde'}, []])


class ImportHostilityTest(ChildCase):
    """Imports that run hostile Python code while the module is being built."""

    def translation_functions(self, seeds):
        for seed in seeds:
            with Tree(idioma='from fuzz_listados import _\n', wx=False) as tree:
                outcomes = self.report(tree, 'import fuzz_listados\nfuzz_listados.run(%d, 40, report)' % seed,
                                       120, VADRO_FUZZ_SEED=str(seed))
            self.assertEqual([o for o in outcomes if o.startswith('FAULT')], [], seed)
            self.assertTrue(outcomes, seed)

    # The seeds in three tests, which processes sharing out the tests can run side by side.
    def test_listados_survives_translation_functions_that_misbehave_1(self):
        self.translation_functions(range(rounds(12))[0::3])

    def test_listados_survives_translation_functions_that_misbehave_2(self):
        self.translation_functions(range(rounds(12))[1::3])

    def test_listados_survives_translation_functions_that_misbehave_3(self):
        self.translation_functions(range(rounds(12))[2::3])

    # A translation function that takes the module out of sys.modules at its first call,
    # then makes a dictionary: the one the module's namespace was, had it been freed.
    UNLISTING_IDIOMA = '''
import sys
stash = []

def _(text):
    if not stash:
        sys.modules.pop('Vadro.listados')
        stash.append({'_': lambda text: text})
    return text
'''

    PROBE = r'''
try:
    import %s
except Exception as e:
    outcome = '%%s: %%s' %% (type(e).__name__, e)
else:
    outcome = 'imported'
import %s as hook
import json
json.dump([outcome, sorted(hook.stash[0])], open(report, 'w'))
'''

    def test_listados_taken_out_of_sys_modules_while_it_is_built(self):
        with Tree(idioma=self.UNLISTING_IDIOMA, wx=False) as tree:
            outcome, stash = self.report(tree, self.PROBE % ('Vadro.listados', 'Vadro.idiomaComplemento'), 60)
        self.assertEqual(outcome, 'SystemError: dynamic module not initialized properly')
        # The catalogs went into the module's own namespace, not into another dictionary.
        self.assertEqual(stash, ['_'])

    def test_enlazor_taken_out_of_sys_modules_while_it_is_built(self):
        with Tree(wx=False) as tree:
            config = enlazor_env.write_config(tree)
            tree.write('wx.py', 'import sys\nstash = []\nsys.modules.pop(%r, None)\nstash.append({})\n'
                       'OK, ICON_ERROR = 4, 0x200\n' % ENLAZOR)
            outcome, stash = self.report(tree, self.PROBE % (ENLAZOR, 'wx'), 60, ENLAZOR_CONFIG=config)
        self.assertEqual(outcome, 'SystemError: dynamic module not initialized properly')
        self.assertEqual(stash, [])


if __name__ == '__main__':
    unittest.main()
