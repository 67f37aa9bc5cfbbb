"""Per-call cost of enlazor's functions over a null transport, beside the same bodies in Python.

    enlazor_calls.py OUT.json

Builds a package tree (wx stand-in, settings file, a 1 KiB file to upload), checks that the
Python transcription (enlazor_py.py) makes the same requests and prints the same lines as the
module, then runs nullcalls.py twice: once for wall-clock times (timeit, best of REPEATS), once
under callgrind for instructions per call (the calls of one case between two marks).
"""
import json
import os
import subprocess
import sys

from common import (BENCH, PYTHON, Tree, bench_env, callgrind, compile_tree, enlazor_env, log,
                    write_json)

TIMEIT_NUMBER = 2000
TIMEIT_REPEATS = 7
CALLGRIND_NUMBER = 200


def main(out):
    tree = Tree(idioma=None, wx=True)
    try:
        config = enlazor_env.write_config(tree)
        upload = tree.write('proyecto.ctehexml', ''.join(chr(i % 251) for i in range(1024)))
        compile_tree(tree)
        env = bench_env(tree, ENLAZOR_CONFIG=config)
        child = [PYTHON, os.path.join(BENCH, 'nullcalls.py')]

        check = json.loads(subprocess.check_output(child + ['check', upload], env=env, cwd=tree.root))
        if check['failures']:
            raise SystemExit('the Python transcription differs from the module: %s' % check['failures'])

        times = json.loads(subprocess.check_output(
            child + ['timeit', upload, str(TIMEIT_NUMBER), str(TIMEIT_REPEATS)], env=env, cwd=tree.root))
        log('enlazor: timeit done')

        totals, stdout = callgrind(child + ['callgrind', upload, str(CALLGRIND_NUMBER)], env,
                                   options=['--dump-before=getppid'], cwd=tree.root)
        layout = json.loads(stdout)
        if len(layout['parts']) != len(totals):
            raise SystemExit('callgrind wrote %d parts, expected %d' % (len(totals), len(layout['parts'])))
        instructions = {}
        for part, total in zip(layout['parts'], totals):
            if isinstance(part, list):
                name, label = part
                instructions.setdefault(name, {})[label] = total / float(layout['number'])
        setup = totals[layout['parts'].index('setup')]
        log('enlazor: callgrind done')

        write_json(out, {
            'cases_checked': check['cases'],
            'timeit_number': TIMEIT_NUMBER,
            'timeit_repeats': TIMEIT_REPEATS,
            'callgrind_number': CALLGRIND_NUMBER,
            'ns': times,
            'instructions': instructions,
            'setup_instructions': setup,
        })
    finally:
        tree.close()


if __name__ == '__main__':
    main(sys.argv[1])
