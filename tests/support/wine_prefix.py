"""A wine prefix of a test's own: made with wineboot, filled with regedit, removed after the test.
The suites' shared prefix is never touched."""
import os
import shutil
import subprocess
import tempfile

WINE = os.environ.get('VADRO_WINE') or 'wine'


def windows_path(path):
    return 'Z:' + path.replace('/', '\\')


def private_prefix(test, registry_files=()):
    """A new prefix, removed when `test` ends, with each text of `registry_files` (a .reg file's
    contents) imported."""
    prefix = tempfile.mkdtemp(prefix='vadro-wineprefix-')
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG='-all')

    def remove():
        subprocess.call(['wineserver', '-k'], env=env)
        subprocess.call(['wineserver', '-w'], env=env)
        shutil.rmtree(prefix, ignore_errors=True)
    test.addCleanup(remove)
    with open(os.devnull, 'w') as quiet:
        subprocess.check_call(['wineboot', '-i'], env=env, stdout=quiet, stderr=quiet)
        for number, text in enumerate(registry_files):
            registry = os.path.join(prefix, 'import-%d.reg' % number)
            with open(registry, 'wb') as f:
                f.write(text)
            subprocess.check_call([WINE, 'regedit', '/S', windows_path(registry)], env=env, stdout=quiet,
                                  stderr=quiet)
    return prefix
