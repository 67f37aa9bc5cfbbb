"""The x86 guest's record of what its interpreters imported (scripts/win/x86-run installs it as
the interpreter's sitecustomize there, in the run's copy-on-write disk): when an interpreter
ends, it writes one file to the shared folder naming each extension module it has loaded,
the file it came from and that file's SHA-256, which the report compares with the stage
(scripts/win/x86-report). Every interpreter of the run writes one, whatever its environment
or working folder, unless it ends without running its exit functions (killed, os._exit)."""
import atexit
import os
import sys
import types

FOLDER = 'Z:\\mnt\\share\\imports'  # the shared folder's imports/ under wine
# A module found through '' on sys.path has a relative __file__: relative to the folder the
# interpreter started in.
START = os.getcwd()


def _record():
    import hashlib
    lines = []
    for name, module in sorted(sys.modules.items()):
        # From the module's own dictionary: what else sits in sys.modules (a lazy importer
        # such as email's, a test's stand-in) may run code when asked for an attribute.
        if not issubclass(type(module), types.ModuleType):
            continue
        path = module.__dict__.get('__file__')
        if not isinstance(path, str) or not path.lower().endswith('.pyd'):
            continue
        path = os.path.join(START, path)
        try:
            with open(path, 'rb') as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        except (IOError, OSError) as error:
            digest = 'unreadable(%s)' % error
        lines.append('%s\t%s\t%s\n' % (name, digest, path))
    if lines:
        target = os.path.join(FOLDER, '%d-%s.txt' % (os.getpid(), os.urandom(4).encode('hex')))
        with open(target, 'w') as f:
            f.writelines(lines)


def _record_quietly():
    # Never a word on the interpreter's own output: the suites compare it. An interpreter
    # whose record is missing only counts for less (the report needs every module imported
    # by one interpreter at least, and every record right).
    try:
        _record()
    except Exception:
        pass


atexit.register(_record_quietly)
