"""Writes bench/results.md from the JSON files that the measurements left in a directory.

    report.py DIR SECONDS OUT.md

DIR holds listados.json, calls.json and peer.json (a missing one is reported as not measured,
with the reason from DIR/NAME.failed when there is one); SECONDS is how long bench/run took up
to here.
"""
import datetime
import json
import os
import sys

from common import ENLAZOR, machine

CASE_ORDER = [
    'getToken', 'compruebaToken', 'getUserInfo', 'conexion, form', 'conexion, form and file',
    'postCreacionActuacionCae, with token', 'postCreacionActuacionCae, login first',
]


def load(directory, name):
    path = os.path.join(directory, name + '.json')
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f), None
    reason = 'not measured'
    failed = os.path.join(directory, name + '.failed')
    if os.path.exists(failed):
        with open(failed) as f:
            reason = 'not measured: ' + (' / '.join(f.read().split('\n')).strip(' /') or 'the step failed')
    return None, reason


def case_label(case):
    """'conexion, form' -> '`conexion`, form'"""
    function, _, rest = case.partition(',')
    return '`%s`%s' % (function, ',' + rest if rest else '')


def n(value):
    return '{:,}'.format(int(round(value)))


def f1(value):
    return '%.1f' % value


def f2(value):
    return '%.2f' % value


def pct(ratio):
    change = round((ratio - 1) * 100, 1)
    return '%+.1f%%' % (change or 0.0)  # never "-0.0%"


def table(header, rows):
    lines = ['| ' + ' | '.join(header) + ' |', '|' + '|'.join(' --- ' for _ in header) + '|']
    lines += ['| ' + ' | '.join(row) + ' |' for row in rows]
    return '\n'.join(lines)


GOAL_RATIO, LIMIT_RATIO = 0.90, 1.00


def listados_section(data, reason):
    out = ['## 1. Importing `Vadro.listados` (instructions, callgrind)', '',
           '**Goal**: the import costs at most %.2f x the same catalogs as plain Python (loaded from '
           'its `.pyc`), and never more than %.2f x.' % (GOAL_RATIO, LIMIT_RATIO), '']
    if data is None:
        return out + [reason, '']
    calls = data['calls']
    a, p, floor = data['A_import'], data['P_import'], data['F']
    per_call = lambda value: n(value / float(calls))
    ratio = a / float(p)
    verdict = ('met' if ratio <= GOAL_RATIO else
               'missed, within the limit' if ratio <= LIMIT_RATIO else 'missed, ABOVE THE LIMIT')
    rest = data['A_import'] - data['A_init'] - data['load'] - data['exit']
    m = data['median']
    out += [
        'Identity `_` (a Python function that returns its argument); %d calls of `_` per import.' % calls,
        '',
        table(['import, whole process', 'instructions', 'per call of `_`', 'vs plain Python', 'goal'], [
            ['**A**: `Vadro.listados` (a - b)', n(a), per_call(a), '**%.2f x**' % ratio,
             '%s (<= %.2f, limit %.2f)' % (verdict, GOAL_RATIO, LIMIT_RATIO)],
            ['**P**: the plain-Python catalogs (p - b)', n(p), per_call(p), '1.00 x', ''],
            ['of A, `initlistados` (its %d calls of `_` included)' % calls, n(data['A_init']),
             per_call(data['A_init']), '', ''],
            ['of A, loading the shared library', n(data['load']), per_call(data['load']), '', ''],
            ['of A, freeing the catalogs at exit', n(data['exit']), per_call(data['exit']), '', ''],
            ['of A, the rest (the import machinery finding the module)', n(rest), per_call(rest), '', ''],
            ['F: the %d calls alone, written out in Python (c - c0)' % calls, n(floor), per_call(floor), '', ''],
        ]),
        '',
        'The counted processes (median of %d runs each; largest spread between runs of one figure: '
        '%s instructions):' % (data['repeats'], n(data['spread'])),
        '',
        table(['process', 'imports', 'counted', 'instructions'], [
            ['b', '`Vadro.idiomaComplemento` only', 'whole process', n(m['b'])],
            ['a', 'then `Vadro.listados`', 'whole process', n(m['a'])],
            ['p', 'then the plain-Python catalogs, from their `.pyc`', 'whole process', n(m['p'])],
            ['c0', 'then a compiled module that imports `_` and calls nothing', 'whole process', n(m['c0'])],
            ['c', 'then a compiled module that imports `_` and makes the %d calls' % calls, 'whole process', n(m['c'])],
            ['a', 'as above', 'inside `initlistados`', n(m['a init'])],
            ['a', 'as above', 'inside `_PyImport_LoadDynamicModule`', n(m['a load'])],
            ['a', 'as above', 'inside `Py_Finalize`', n(m['a exit'])],
            ['b', 'as above', 'inside `Py_Finalize`', n(m['b exit'])],
        ]),
        '',
        'Method: every process is `python2.7 -S -B -c "import sys, Vadro.idiomaComplemento; '
        'if sys.argv[1]: __import__(sys.argv[1])" MODULE` on one package tree, its Python modules '
        'compiled beforehand, so two processes differ only in the module imported (whole-process '
        'totals minus a baseline). The plain-Python catalogs are generated from `listados/catalogs.h` '
        'by `bench/listados_reference.cc` (one statement per catalog, in binding order); before '
        'counting, both modules are imported with a recording `_` and must make the same %d calls '
        'and build equal catalogs. The breakdown comes from runs under `--toggle-collect=FUNCTION`, '
        'which count only what runs inside that function; `Vadro.idiomaComplemento` is already in '
        '`sys.modules` when `initlistados` imports it. The floor module holds the texts that the '
        'catalogs pass to `_`, one `_(u"...")` statement each. Counts repeat exactly within a run; '
        'between runs they move by a few hundred instructions with the length of the temporary '
        'directory\'s path.' % calls,
        '',
    ]
    return out


def calls_section(data, reason):
    out = ['## 2. `enlazor` per call, null transport', '',
           '**Goal** (with section 3): the module adds under 2% to an exchange with a local server. '
           'Its own time per call, here, bounds what it adds; no goal of its own is set for the '
           'comparison with the plain-Python bodies.', '']
    if data is None:
        return out + [reason, '']
    ns, ins = data['ns'], data['instructions']
    rows = []
    for case in CASE_ORDER:
        t, i = ns[case], ins[case]
        rows.append([case_label(case), n(t['module']), n(t['python']), f2(t['module'] / t['python']),
                     n(i['module']), n(i['python']), f2(i['module'] / i['python'])])
    rows.append(['loop calling a Python function that does nothing', '', n(ns['loop']['python']), '',
                 '', n(ins['loop']['python']), ''])
    out += [
        table(['call', 'module ns', 'Python ns', 'module / Python', 'module instructions',
               'Python instructions', 'module / Python'], rows),
        '',
        'Absolute figures per call, the loop included (its own cost is the last row). "Python" is '
        '`bench/enlazor_py.py`, the five bodies written as a plain Python 2 module with the same '
        'requests, printing and name lookups; before timing, both run every case once on a '
        'recording transport and must make the same requests and print the same lines (%d cases '
        'checked).' % data['cases_checked'],
        '',
        'Method: in both modules `requests` is replaced by an object whose `post` and `get` return '
        'at once an answer with a fixed JSON `.text` for the URL (token, introspection, profile, '
        'CAE action); `sys.stdout` is a file on `/dev/null`. Cases: `getToken(user, password)`; '
        '`compruebaToken(token)`; `getUserInfo(token)`; `conexion(form of 5 fields, url, headers)` '
        'without and with a 1 KiB file (opened, never read by the null transport); '
        '`postCreacionActuacionCae(form, token, file)` with a token, and with `None` (login through '
        '`getToken` first). Nanoseconds: `timeit`, %d calls per measurement, best of %d, the two '
        'modules interleaved in one process. Instructions: one callgrind run; each case runs %d '
        'times between two calls of `os.getppid()`, which `--dump-before=getppid` turns into part '
        'boundaries, after 3 calls to warm up.'
        % (data['timeit_number'], data['timeit_repeats'], data['callgrind_number']),
        '',
    ]
    return out


def peer_sections(data, calls, reason):
    out = ['## 3. End to end against the loopback peer', '',
           '**Goal**: the module adds under 2% to an exchange with a local server.', '']
    if data is None:
        out += [reason, '', '## 4. Memory of a 50 MB upload through `conexion`', '', reason, '']
        return out
    times = data['times']
    rows = []
    names = {'token': '`getToken` (password grant)',
             'upload': '`conexion` (form and a %d KiB file)' % (data['small_file_bytes'] // 1024)}
    for exchange in ('token', 'upload'):
        r = times[exchange]
        q = r['module']['paired_ratio_quartiles']
        rows.append([names[exchange], f2(r['requests']['median_ms']), f2(r['module']['median_ms']),
                     pct(r['module']['ratio_of_medians']),
                     '%s [%s, %s]' % (pct(q[1]), pct(q[0]), pct(q[2])),
                     f2(r['python']['median_ms']), pct(r['python']['ratio_of_medians'])])
    out += [
        table(['exchange', 'requests directly, median ms', 'module, median ms',
               'module vs requests (medians)', 'per-round ratio: median [quartiles]',
               'Python transcription, median ms', 'Python vs requests'], rows),
        '',
    ]
    if calls is not None:
        bound, shares = [], []
        for exchange, case in (('token', 'getToken'), ('upload', 'conexion, form and file')):
            share = calls['ns'][case]['module'] / (times[exchange]['requests']['median_ms'] * 1e6)
            shares.append(share)
            bound.append('%s: %s ns of %s ms, %.2f%%' % (
                case.split(',')[0], n(calls['ns'][case]['module']),
                f2(times[exchange]['requests']['median_ms']), share * 100))
        out += ['Everything a module call does besides the transport is bounded by its null-transport '
                'time (table 2), which includes the JSON decoding that the direct caller does too: '
                + '; '.join(bound) + '. That is the bound to hold against the goal (under 2%); the '
                'end-to-end ratios above are the same figure seen through the peer\'s noise.', '',
                '**Goal %s** by that bound (largest share %.2f%%).' % (
                    'met' if max(shares) < 0.02 else 'MISSED', max(shares) * 100), '']
    out += [
        'Method: one process makes %d rounds; in each round every way makes one token request (the '
        'demo user\'s password grant) and one upload to the CAE action creation endpoint, the order '
        'of the ways rotating from round to round, after 2 warm-up exchanges per way. "requests '
        'directly" is the same exchange written with `requests.post` and `json.loads` only. Each '
        'exchange opens a new TLS connection, as `requests.post` does. Wall-clock times '
        '(`time.time()`); the per-round ratio pairs the module\'s exchange with the direct one of '
        'the same round.' % data['repeats'],
        '',
        '## 4. Memory of a %d MB upload through `conexion`' % (data['big_file_bytes'] // 1000000),
        '',
        '**Goal**: none set; the module\'s peak is shown beside the same upload made with `requests` '
        'directly, which builds the multipart body in memory too.',
        '',
    ]
    size = float(data['big_file_bytes'])
    rows = []
    for way, label in (('module', '`conexion` of the module'), ('requests', '`requests.post` directly'),
                       ('python', 'Python transcription of `conexion`')):
        m = data['memory'][way]
        peak, before = m['peak_kib'] * 1024.0, m['before_kib'] * 1024.0
        rows.append([label, f1(before / 2 ** 20), f1(peak / 2 ** 20), f2(peak / size),
                     f2((peak - before) / size)])
    module_peak = data['memory']['module']['peak_kib']
    direct_peak = data['memory']['requests']['peak_kib']
    out += [
        table(['upload by', 'peak RSS before, MiB', 'peak RSS, MiB', 'peak / file size',
               '(peak - before) / file size'], rows),
        '',
        'Module vs requests directly: peak RSS %s.' % pct(module_peak / float(direct_peak)),
        '',
        'Method: a %s-byte file of random bytes; each upload in a fresh process that imports both '
        'modules and `requests`, reads VmHWM from `/proc/self/status` before and after the one '
        'upload and checks the size that the peer reports; %d processes per way, the ways taking '
        'turns, the largest peak kept.' % (n(size), data['upload_repeats']),
        '',
    ]
    return out


def main(directory, seconds, target):
    listados, listados_reason = load(directory, 'listados')
    calls, calls_reason = load(directory, 'calls')
    peer, peer_reason = load(directory, 'peer')
    box = machine()
    lines = [
        '# Benchmarks of the two modules',
        '',
        'Written by `bench/run` (it took %d s) on %s UTC.' % (
            seconds, datetime.datetime.utcnow().strftime('%Y-%m-%d %H:%M')),
        '',
        table(['machine', ''], [
            ['cores (nproc)', str(box['nproc'])],
            ['CPU', box['cpu'] or 'unknown'],
            ['Python', '/usr/bin/python2.7 ' + box['python']],
            ['callgrind', box['valgrind']],
        ]),
        '',
        'Instruction counts (callgrind) do not depend on the speed or the load of the machine, only '
        'on the software; times do. Sections 3 and 4 need the loopback peer (`peer/with-peer`).',
        '',
    ]
    lines += listados_section(listados, listados_reason)
    lines += calls_section(calls, calls_reason)
    lines += peer_sections(peer, calls, peer_reason)
    lines.append('Module under test in 2-4: `%s`.' % ENLAZOR)
    with open(target, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
