"""What the benchmark helpers share: paths, a package tree to run on, callgrind, results files.

Every helper runs under /usr/bin/python2.7 and keeps its temporary files under TMPDIR, which
bench/run points at a directory of its own that it removes at the end.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
SUPPORT = os.path.join(ROOT, 'tests', 'support')
sys.path[:0] = [SUPPORT, BENCH]

from tree import PYTHON, Tree  # noqa: E402,F401
import enlazor_env  # noqa: E402

ENLAZOR = 'Vadro.librerias.interfazTervo_v23440.caes.enlazor'

# The plug-in's translation module, reduced to a `_` that hands its text back.
IDENTITY_IDIOMA = 'def _(text):\n    return text\n'


def bench_env(tree, **extra):
    """The environment of a child on `tree`: its PYTHONPATH, and no other PYTHON* setting of
    the caller's (unbuffered streams, hash seeds and the like would change what is counted).
    Children write no .pyc files: the tree is compiled by compile_tree, and bench/ stays clean."""
    env = tree.env(**extra)
    for name in list(env):
        if name.startswith('PYTHON') and name != 'PYTHONPATH' and name not in extra:
            del env[name]
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    return env


def compile_tree(tree):
    """Compiles every Python module of the tree, so that imports load .pyc files and no run
    counts a compilation (PYTHONDONTWRITEBYTECODE may be set, and the counted runs use -B)."""
    import compileall
    compileall.compile_dir(tree.root, quiet=1, force=True)


def log(message):
    sys.stderr.write('bench: %s\n' % message)
    sys.stderr.flush()


def write_json(path, value):
    with open(path, 'w') as f:
        json.dump(value, f, indent=1, sort_keys=True)


# ---- callgrind --------------------------------------------------------------------------------

_TOTALS = re.compile(r'^(?:totals|summary):\s+(\d+)', re.M)
_PART = re.compile(r'^part:\s+(\d+)', re.M)


def callgrind(argv, env, options=(), cwd=None):
    """Runs argv under callgrind; returns the instruction totals of its dumps, in order.

    Without dump options that is one number, the whole process (or what the collection
    options let through); with --dump-before, one number per part between the marks.
    """
    outdir = tempfile.mkdtemp(prefix='callgrind-')
    out = os.path.join(outdir, 'callgrind.out')
    cmd = ['valgrind', '--tool=callgrind', '--callgrind-out-file=%s.%%p' % out]
    cmd += list(options) + list(argv)
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError('callgrind run failed (%d): %s\n%s' % (proc.returncode, ' '.join(argv),
                                                                stderr[-3000:]))
    parts = []
    for name in os.listdir(outdir):
        path = os.path.join(outdir, name)
        with open(path) as f:
            text = f.read()
        os.remove(path)
        part = _PART.search(text)  # the file of the last part has no number in its name
        found = _TOTALS.findall(text)
        parts.append((int(part.group(1)) if part else 1, int(found[-1]) if found else 0))
    totals = [total for _, total in sorted(parts)]
    os.rmdir(outdir)
    return totals, stdout


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2.0


def machine():
    model = ''
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    model = line.split(':', 1)[1].strip()
                    break
    except IOError:
        pass
    try:
        valgrind = subprocess.check_output(['valgrind', '--version']).strip()
    except (OSError, subprocess.CalledProcessError):
        valgrind = 'none'
    return {
        'nproc': int(subprocess.check_output(['nproc']).strip()),
        'cpu': model,
        'python': sys.version.split()[0],
        'valgrind': valgrind,
    }
