"""Wine prefixes of a test's own, made with wineboot and filled with regedit: a temporary one,
removed after the test, or one kept by name for a suite that must have its own (from the
command line: `wine_prefix.py PREFIX` makes PREFIX unless it is there). The suites' shared
prefix is never touched."""
import os
import shutil
import subprocess
import sys
import tempfile

WINE = os.environ.get('VADRO_WINE') or 'wine'


def windows_path(path):
    return 'Z:' + path.replace('/', '\\')


def make_prefix(prefix, registry_files=()):
    """Makes the prefix `prefix` (a missing or empty folder) and imports each text of
    `registry_files` (a .reg file's contents); returns the environment that runs wine in it."""
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG='-all')
    with open(os.devnull, 'w') as quiet:
        subprocess.check_call(['wineboot', '-i'], env=env, stdout=quiet, stderr=quiet)
        for number, text in enumerate(registry_files):
            registry = os.path.join(prefix, 'import-%d.reg' % number)
            with open(registry, 'wb') as f:
                f.write(text)
            subprocess.check_call([WINE, 'regedit', '/S', windows_path(registry)], env=env, stdout=quiet,
                                  stderr=quiet)
    return env


def stop_server(env):
    """Ends the wine server of the prefix that `env` names, and waits for it."""
    subprocess.call(['wineserver', '-k'], env=env)
    subprocess.call(['wineserver', '-w'], env=env)


def private_prefix(test, registry_files=()):
    """A new prefix, removed when `test` ends, with each text of `registry_files` imported."""
    prefix = tempfile.mkdtemp(prefix='vadro-wineprefix-')
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG='-all')

    def remove():
        stop_server(env)
        shutil.rmtree(prefix, ignore_errors=True)
    test.addCleanup(remove)
    make_prefix(prefix, registry_files)
    return prefix


def kept_prefix(prefix):
    """The prefix `prefix`, made unless it is there; whole before it has its name, so that a run
    stopped while it was made leaves none."""
    if os.path.isdir(prefix):
        return prefix
    making = prefix + '.making'
    shutil.rmtree(making, ignore_errors=True)
    os.makedirs(making)
    # Its server ends before the rename: nothing of it may stay with the old name.
    stop_server(make_prefix(making))
    os.rename(making, prefix)
    return prefix


if __name__ == '__main__':
    kept_prefix(os.path.abspath(sys.argv[1]))
