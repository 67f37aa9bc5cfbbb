"""Instructions that importing Vadro.listados costs, beside the same catalogs as plain Python.

    listados_cost.py OUT.json

Counted with callgrind, each figure in a fresh interpreter (python -S -B) on one package tree
whose Vadro/idiomaComplemento.py binds an identity `_`. Every process runs the same command:

    import sys, Vadro.idiomaComplemento
    if sys.argv[1]: __import__(sys.argv[1])

so two processes differ only in the module named by the argument:

  b    ''                        the translation module alone
  a    Vadro.listados            the catalogs (their `_` comes from sys.modules)
  p    Vadro.listados_py         the reference: the same catalogs as a plain Python module,
                                 generated from the same tables (build/bench/listados_reference)
                                 and loaded from its .pyc
  c0   Vadro.benchfloor_empty    a compiled Python module that imports `_` and calls nothing
  c    Vadro.benchfloor_calls    the same module plus the 170 calls `_(u"...")` that the
                                 catalogs make, with the same texts in the same order

A = a - b is what the catalogs cost the process (finding and loading the shared library,
initlistados, and freeing the catalogs when the interpreter exits); P = p - b is what the plain
Python module costs, everything included likewise; the goal is A <= 0.90 P (never above P).
F = c - c0 is what the 170 calls alone cost the interpreter. Runs of (a) and (b) under
--toggle-collect break A down: initlistados alone (the calls of `_` included), loading the library
(_PyImport_LoadDynamicModule less initlistados), the exit (Py_Finalize of a less that of b); the
rest is the import machinery finding the module. Before counting, both modules are imported with
a recording `_`: they must make the same calls and build equal catalogs.
"""
import os
import pickle
import subprocess
import sys

from common import (IDENTITY_IDIOMA, PYTHON, ROOT, Tree, bench_env, callgrind, compile_tree, log,
                    median, write_json)

REPEATS = 3
DRIVER = 'import sys, Vadro.idiomaComplemento\nif sys.argv[1]: __import__(sys.argv[1])\n'

# The texts that a catalog module hands to `_`, in the order of the calls, and its catalogs
# with the type of every element spelt out.
RECORD = r'''
import pickle, sys, Vadro.idiomaComplemento as idioma
texts = []
def _(text):
    texts.append(text)
    return text
idioma._ = _
module = __import__(sys.argv[1], fromlist=['_'])
def typed(value):
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(v) for v in value])
    if isinstance(value, dict):
        return ('dict', sorted((typed(k), typed(v)) for k, v in value.items()))
    return (type(value).__name__, value)
catalogs = dict((name, typed(value)) for name, value in vars(module).items() if not name.startswith('_'))
sys.stdout.write(pickle.dumps((texts, catalogs), 2))
'''
REFERENCE = os.path.join(os.environ.get('VADRO_BUILD') or os.path.join(ROOT, 'build'), 'bench',
                         'listados_reference')


def floor_module(texts):
    lines = ['# The calls of `_` that Vadro.listados makes at import, and nothing else.',
             'from Vadro.idiomaComplemento import _']
    lines += ['_(%r)' % text for text in texts]
    return '\n'.join(lines) + '\n'


def main(out):
    tree = Tree(idioma=IDENTITY_IDIOMA, wx=False)
    try:
        env = bench_env(tree)
        tree.write('Vadro/listados_py.py', subprocess.check_output([REFERENCE]))
        recorded = [pickle.loads(subprocess.check_output([PYTHON, '-S', '-c', RECORD, module], env=env,
                                                         cwd=tree.root))
                    for module in ('Vadro.listados', 'Vadro.listados_py')]
        if recorded[0] != recorded[1]:
            raise SystemExit('the plain-Python reference does not build what Vadro.listados builds')
        texts = recorded[0][0]
        tree.write('Vadro/benchfloor_calls.py', floor_module(texts))
        tree.write('Vadro/benchfloor_empty.py', floor_module([]))

        modes = [('b', ''), ('a', 'Vadro.listados'), ('p', 'Vadro.listados_py'),
                 ('c0', 'Vadro.benchfloor_empty'), ('c', 'Vadro.benchfloor_calls')]
        compile_tree(tree)
        # Once without callgrind: each mode imports.
        for _, module in modes:
            subprocess.check_call([PYTHON, '-S', '-c', DRIVER, module], env=env, cwd=tree.root)

        # (process, module imported, function whose calls alone are counted or None)
        counts = [
            ('b', '', None), ('a', 'Vadro.listados', None), ('p', 'Vadro.listados_py', None),
            ('c0', 'Vadro.benchfloor_empty', None), ('c', 'Vadro.benchfloor_calls', None),
            ('a init', 'Vadro.listados', 'initlistados'),
            ('a load', 'Vadro.listados', '_PyImport_LoadDynamicModule'),
            ('a exit', 'Vadro.listados', 'Py_Finalize'),
            ('b exit', '', 'Py_Finalize'),
        ]
        runs = dict((name, []) for name, _, _ in counts)
        for i in range(REPEATS):
            for name, module, function in counts:
                options = ['--toggle-collect=%s' % function] if function else []
                totals, _ = callgrind([PYTHON, '-S', '-B', '-c', DRIVER, module], env,
                                      options=options, cwd=tree.root)
                runs[name].append(totals[0])
        log('listados: instructions %s' % runs)

        m = dict((name, median(values)) for name, values in runs.items())
        write_json(out, {
            'calls': len(texts),
            'repeats': REPEATS,
            'runs': runs,
            'median': m,
            'spread': max(max(values) - min(values) for values in runs.values()),
            'A_import': m['a'] - m['b'],
            'P_import': m['p'] - m['b'],
            'A_init': m['a init'],
            'load': m['a load'] - m['a init'],
            'exit': m['a exit'] - m['b exit'],
            'F': m['c'] - m['c0'],
        })
    finally:
        tree.close()


if __name__ == '__main__':
    main(sys.argv[1])
