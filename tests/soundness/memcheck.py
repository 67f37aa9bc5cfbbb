"""Runs Python test suites with every interpreter under Valgrind's Memcheck.

    /usr/bin/python2.7 tests/soundness/memcheck.py [SUITE-PATTERN ...]

(by default the listados, enlazor, secrets and hostile suites), with VADRO_STAGE and
PY2SITE as for the suites (a release build's stage). Each suite runs
under valgrind-python2.7, and so does every child interpreter it starts (they come from
VADRO_PYTHON). Reported per suite: whether it passed, the interpreters checked, Memcheck's
errors (after python2.supp), and the blocks definitely lost whose allocation passed
through this project's code. The exit status is 1 when any of these is not clean.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
WRAPPER = os.path.join(HERE, 'valgrind-python2.7')
# Frames that belong to this project's modules.
OURS = re.compile(r'\((?:enlazor|listados|pyshared|settings)\.(?:cc|h):\d+\)|ref\.h:\d+|'
                  r'/(?:enlazor|listados)(?:_d)?\.so\b')
DEFAULT_SUITES = ['test_listados.py', 'test_enlazor*.py', 'test_secrets.py', 'test_hostile.py']


def parse(log):
    """(errors, definite leak records, those of them through our code) of one log."""
    text = open(log).read()
    errors = sum(int(n) for n in re.findall(r'ERROR SUMMARY: (\d+) errors', text))
    records = re.split(r'\n==\d+== \n', text)
    leaks = [r for r in records if 'definitely lost in loss record' in r]
    ours = [r for r in leaks if OURS.search(r)]
    return errors, leaks, ours


def run_suite(suite, env):
    logs = tempfile.mkdtemp(prefix='vadro-memcheck-')
    started = time.time()
    proc = subprocess.Popen([WRAPPER, '-B', os.path.join(TESTS, suite)], cwd=TESTS,
                            env=dict(env, VADRO_MEMCHECK_LOGS=logs, VADRO_PYTHON=WRAPPER),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = proc.communicate()[0]
    elapsed = time.time() - started
    errors, leaks, ours, found = 0, [], [], []
    all_logs = sorted(glob.glob(os.path.join(logs, '*.log')))
    for log in all_logs:
        e, l, o = parse(log)
        errors += e
        leaks += l
        ours += o
        if e:
            found.append(open(log).read())
    shutil.rmtree(logs, ignore_errors=True)
    return {'suite': suite, 'rc': proc.returncode, 'output': output, 'seconds': elapsed,
            'interpreters': len(all_logs),
            'errors': errors, 'leaks': leaks, 'ours': ours, 'error_logs': found}


def main(argv):
    patterns = argv[1:] or DEFAULT_SUITES
    suites = sorted(set(os.path.basename(p) for pattern in patterns
                        for p in glob.glob(os.path.join(TESTS, pattern))))
    if not suites:
        sys.exit('memcheck: no suite matches %s' % ' '.join(patterns))
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE='1')
    # Memcheck runs the interpreter some thirty times slower: a tenth of the random rounds.
    env.setdefault('VADRO_HOSTILE_SCALE', '0.1')
    # and the test servers' lifetimes must outlast children that take that long to start.
    env.setdefault('VADRO_TIME_SCALE', '10')
    totals = {'interpreters': 0, 'errors': 0, 'leaks': 0, 'ours': 0}
    failed_suites = []
    print('%-32s %-6s %8s %12s %7s %9s %5s' % ('suite', 'tests', 'seconds', 'interpreters', 'errors',
                                                'definite', 'ours'))
    for suite in suites:
        r = run_suite(suite, env)
        notes = []
        if r['rc'] != 0:
            failed_suites.append(suite)
            notes.append('the suite failed under Memcheck')
        if r['errors']:
            notes.append('MEMCHECK ERRORS')
        if r['ours']:
            notes.append('LEAKS THROUGH OUR CODE')
        for key in ('errors', 'interpreters'):
            totals[key] += r[key]
        totals['leaks'] += len(r['leaks'])
        totals['ours'] += len(r['ours'])
        print('%-32s %-6s %8.0f %12d %7d %9d %5d%s' % (
            suite, 'pass' if r['rc'] == 0 else 'FAIL', r['seconds'], r['interpreters'], r['errors'],
            len(r['leaks']), len(r['ours']), ('   <-- ' + ', '.join(notes)) if notes else ''))
        sys.stdout.flush()
        if r['rc'] != 0:
            print(r['output'][-4000:])
        for log in r['error_logs'][:3]:
            print(log[-6000:])
        for record in r['ours'][:5]:
            print(record)
    print('memcheck: %(interpreters)d interpreters, %(errors)d errors, %(leaks)d blocks definitely lost '
          '(%(ours)d through our code)' % totals)
    if failed_suites:
        print('memcheck: suites that failed under Memcheck: %s' % ', '.join(failed_suites))
    return 1 if failed_suites or totals['errors'] or totals['ours'] else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
