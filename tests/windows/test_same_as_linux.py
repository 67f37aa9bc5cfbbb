"""The x64 modules under wine give the host what the Linux build gives it: the same
catalogs and calls of `_`, printed lines, dialogs, requests and answers (probe.py runs
under each interpreter with its own build)."""
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = {
    'linux': (['/usr/bin/python2.7'], os.environ['VADRO_LINUX_STAGE']),
    'windows': (['wine', os.environ['VADRO_WIN_PYTHON']], os.environ['VADRO_STAGE']),
}


def probe(run):
    command, stage = RUNS[run]
    handle, path = tempfile.mkstemp(prefix='probe-%s-' % run)
    os.close(handle)
    try:
        subprocess.check_call(command + ['-B', os.path.join(HERE, 'probe.py'), path],
                              env=dict(os.environ, VADRO_STAGE=stage), cwd=HERE)
        with open(path, 'rb') as f:
            return f.read().split('\n')
    finally:
        os.remove(path)


class SameAsLinuxTest(unittest.TestCase):
    def test_every_report_line_is_the_same(self):
        linux, windows = probe('linux'), probe('windows')
        self.assertGreater(len(linux), 10)
        for number, (expected, found) in enumerate(zip(linux, windows)):
            self.assertEqual(found, expected, 'report line %d' % (number + 1))
        self.assertEqual(len(windows), len(linux))


if __name__ == '__main__':
    unittest.main()
