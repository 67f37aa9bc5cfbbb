"""Assembles an importable `Vadro` package tree for one test run.

The build stages the product under build/stage; the product ships neither
`Vadro.idiomaComplemento` nor `wx`, so each run gets a fresh tree in a temporary
directory: the staged package (modules linked, not copied) plus the stand-ins the
run asks for.
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STAGE = os.environ.get('VADRO_STAGE') or os.path.join(HERE, '..', '..', 'build', 'stage')
PY2SITE = os.environ.get('PY2SITE') or os.path.join(HERE, '..', '..', 'build', 'py2site')
# The interpreter the modules were built for (the debug build stages *_d.so for python2.7-dbg);
# on Windows the one running the suite.
WINDOWS = sys.platform == 'win32'
PYTHON = os.environ.get('VADRO_PYTHON') or (sys.executable if WINDOWS else '/usr/bin/python2.7')
SUFFIX = os.environ.get('VADRO_MODULE_SUFFIX') or ('.pyd' if WINDOWS else '.so')
# What the C runtime says when asked to open a directory as a file.
DIRECTORY_OPEN_ERROR = 'Permission denied' if WINDOWS else 'Is a directory'
STANDINS = os.path.join(HERE, 'standins')
ENLAZOR = 'Vadro.librerias.interfazTervo_v23440.caes.enlazor'


def child_text(data):
    """A child's standard output or error as written: without the CRLF of Windows' text mode."""
    return data.replace('\r\n', '\n') if WINDOWS else data


# Windows' "internal error" (1359): wine's process creation has failed so once, at random, on a
# loaded machine (the suites passed before and after); the child is then started once more.
WINDOWS_INTERNAL_ERROR = 1359


def spawn(argv, **options):
    """subprocess.Popen(argv, **options), with one more try after wine's random refusal."""
    try:
        return subprocess.Popen(argv, **options)
    except OSError as error:
        if getattr(error, 'winerror', None) != WINDOWS_INTERNAL_ERROR:
            raise
        time.sleep(1)
        return subprocess.Popen(argv, **options)


def write_text(path, text):
    """Writes `text` as the platform writes text, and a UTF-16 file (it begins with its
    byte-order mark) byte for byte: text mode would put a CR into its line ends on Windows."""
    with open(path, 'wb' if text[:2] in ('\xff\xfe', '\xfe\xff') else 'w') as f:
        f.write(text)
    return path


class Tree(object):
    """A temporary copy of the staged package tree.

    idioma: source text of Vadro/idiomaComplemento.py, or None for none at all.
    wx: True to put the recording wx stand-in on the path.
    """

    def __init__(self, idioma=None, wx=True):
        self.root = tempfile.mkdtemp(prefix='vadro-')
        # A tree left open by its user still goes when the interpreter ends.
        atexit.register(self.close)
        for dirpath, dirnames, filenames in os.walk(STAGE):
            rel = os.path.relpath(dirpath, STAGE)
            target = os.path.join(self.root, rel)
            if not os.path.isdir(target):
                os.makedirs(target)
            for name in filenames:
                if name.endswith('.pyc'):
                    continue
                src = os.path.join(dirpath, name)
                if name.endswith('.py') or WINDOWS:  # no symbolic links there
                    shutil.copy(src, target)
                else:
                    os.symlink(os.path.abspath(src), os.path.join(target, name))
        if idioma is not None:
            self.write('Vadro/idiomaComplemento.py', idioma)
        self.path = [self.root, os.path.abspath(PY2SITE)]
        if wx:
            self.path.append(STANDINS)

    def write(self, relpath, text):
        path = os.path.join(self.root, relpath)
        d = os.path.dirname(path)
        if not os.path.isdir(d):
            os.makedirs(d)
        return write_text(path, text)

    def env(self, **extra):
        env = dict(os.environ)
        env['PYTHONPATH'] = os.pathsep.join(self.path)
        env.pop('PYTHONHOME', None)
        env.update(extra)
        return env

    def run(self, code, args=(), stdin=None, **env):
        """Runs `code` in a fresh interpreter on this tree; returns (rc, out, err)."""
        proc = spawn([PYTHON, '-c', code] + list(args), env=self.env(**env), stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.root)
        out, err = proc.communicate(stdin)
        return proc.returncode, child_text(out), child_text(err)

    def activate(self):
        """Puts the tree first on this interpreter's own sys.path."""
        for p in reversed(self.path):
            sys.path.insert(0, p)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
