"""The x86 run's verdicts, without the guest: scripts/win/x86-report on made-up results (each
fault must give its FAILED line and a non-zero exit), tests/windows/worker.py's exit status (the
guest's suite status is its workers'), and scripts/win/boot with a stand-in emulator (a boot must
leave the guest image as it was, and fail when it did not)."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPORT = os.path.join(SOURCE, 'scripts', 'win', 'x86-report')
WORKER = os.path.join(SOURCE, 'tests', 'windows', 'worker.py')
BOOT = os.path.join(SOURCE, 'scripts', 'win', 'boot')
SUITES = ['listados', 'hostile']
# A Linux probe report as the report step expects one: more than ten lines, an HTTPS part, and
# the untrusted server refused.
LINUX = '\n'.join(["('catalog', %d, u'line %d')" % (n, n) for n in range(1, 8)] +
                  ["('https', 'trusted', 200)",
                   "('https', 'untrusted', 'SSLError: CERTIFICATE_VERIFY_FAILED')",
                   "('http', 'getToken', u'tok')", "('http', 'getUserInfo', {})",
                   "('end', 12)"]) + '\n'
MODULES = {'Vadro/listados.pyd': 'listados built',
           'Vadro/librerias/interfazTervo_v23440/caes/enlazor.pyd': 'enlazor built'}
ENLAZOR = 'Vadro.librerias.interfazTervo_v23440.caes.enlazor'


def sha(text):
    return hashlib.sha256(text).hexdigest()


def write(path, text):
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
    with open(path, 'w') as f:
        f.write(text)


class ReportTest(unittest.TestCase):
    """A guest's results that all passed, then each fault alone."""
    longMessage = True

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='vadro-x86-report-')
        self.share = os.path.join(self.root, 'share')
        self.stage = os.path.join(self.root, 'stage')
        for path, text in MODULES.items():
            write(os.path.join(self.stage, path), text)
        write(os.path.join(self.stage, 'Vadro', '__init__.py'), '')
        for name in SUITES + ['probe']:
            self.result(name + '.status', '0 12\n')
            self.result(name + '.log', 'Ran 3 tests in 12.0s\n\nOK\n')
        write(os.path.join(self.share, 'linux.report'), LINUX)
        self.result('probe.report', LINUX)
        # Two interpreters: one imported both modules from the stage, one a copy of listados.
        self.imports('10-aa', [('Vadro.listados', sha('listados built'), 'Z:\\root\\stage\\Vadro\\listados.pyd'),
                               (ENLAZOR, sha('enlazor built'), 'Z:\\root\\stage\\...\\enlazor.pyd')])
        self.imports('11-bb', [('Vadro.listados', sha('listados built'), 'C:\\temp\\vadro-1\\Vadro\\listados.pyd')])
        write(os.path.join(self.share, 'console.log'), 'guest: up after 9.1 s\r\nguest: suites.sh ended with 0\r\n')

    def tearDown(self):
        shutil.rmtree(self.root)

    def result(self, name, text):
        write(os.path.join(self.share, 'results', name), text)

    def imports(self, name, records):
        write(os.path.join(self.share, 'imports', name + '.txt'), ''.join('\t'.join(r) + '\n' for r in records))

    def report(self, boot_status=0):
        proc = subprocess.Popen(['/usr/bin/python2.7', '-B', REPORT, self.share, self.stage, str(boot_status)] + SUITES,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.communicate()[0]
        return proc.returncode, out

    def failed_lines(self, out):
        if 'The following tests FAILED:' not in out:
            return []
        block = out.split('The following tests FAILED:\n', 1)[1].split('\n\n', 1)[0]
        return block.split('\n')

    def test_results_that_all_passed_pass(self):
        status, out = self.report()
        self.assertEqual(status, 0, out)
        self.assertIn('100% tests passed, 0 tests failed out of 5', out)
        for number, name in enumerate(['x86_listados', 'x86_hostile', 'x86_same_as_linux', 'x86_imported_modules',
                                       'x86_boot'], 1):
            self.assertRegexpMatches(out, r'(?m)^ *%d/5 Test #%d: %s \.+ +Passed' % (number, number, name))
        self.assertIn("%s by 1, Vadro.listados by 2" % ENLAZOR, out)
        self.assertNotIn('console', out)

    def linux_lines(self):
        return LINUX.split('\n')

    def x86_report(self, lines):
        self.result('probe.report', '\n'.join(lines))

    def changed_line(self, number):
        lines = self.linux_lines()
        lines[number - 1] += ' (x86)'
        self.x86_report(lines)

    # (what, the fault, the FAILED lines, what its details say)
    FAULTS = [
        ('a failed suite', lambda t: (t.result('hostile.status', '1 95\n'), t.result('hostile.log', 'FAIL: test_x\n')),
         ['  2 - x86_hostile (Failed)'], ['FAIL: test_x', 'ended with status 1']),
        ('a suite without a status', lambda t: os.remove(os.path.join(t.share, 'results', 'listados.status')),
         ['  1 - x86_listados (Not Run)'], ['no status: the guest ended before it did']),
        ('a status cut short', lambda t: t.result('listados.status', '0'),
         ['  1 - x86_listados (Failed)'], ["its status reads '0'"]),
        ('the probe failed', lambda t: t.result('probe.status', '1 30\n'),
         ['  3 - x86_same_as_linux (Failed)'], ['ended with status 1']),
        ('the probe report differs at line 1', lambda t: t.changed_line(1),
         ['  3 - x86_same_as_linux (Failed)'], ["report line 1:\n  Linux: ('catalog', 1, u'line 1')\n"
                                                "  x86:   ('catalog', 1, u'line 1') (x86)"]),
        ('the probe report differs at a middle line', lambda t: t.changed_line(6),
         ['  3 - x86_same_as_linux (Failed)'], ['report line 6:', "x86:   ('catalog', 6, u'line 6') (x86)"]),
        ('the probe report lacks the end of its last line', lambda t: t.x86_report(t.linux_lines()[:-1]),
         ['  3 - x86_same_as_linux (Failed)'], ['the x86 report has 12 lines, the Linux one 13']),
        ('the probe report has one line more', lambda t: t.x86_report(t.linux_lines() + ['more']),
         ['  3 - x86_same_as_linux (Failed)'], ['the x86 report has 14 lines, the Linux one 13']),
        ('the probe wrote no report', lambda t: os.remove(os.path.join(t.share, 'results', 'probe.report')),
         ['  3 - x86_same_as_linux (Failed)'], ['the probe wrote no report']),
        ('an interpreter imported another listados',
         lambda t: t.imports('12-cc', [('Vadro.listados', sha('older'), 'Z:\\root\\stage\\Vadro\\listados.pyd')]),
         ['  4 - x86_imported_modules (Failed)'],
         ['Vadro.listados: 1 interpreter(s) imported a file with SHA-256 %s (Z:\\root\\stage\\Vadro\\listados.pyd), '
          "not the stage's %s" % (sha('older'), sha('listados built'))]),
        ('no interpreter imported enlazor', lambda t: os.remove(os.path.join(t.share, 'imports', '10-aa.txt')),
         ['  4 - x86_imported_modules (Failed)'], ['%s: no interpreter in the guest imported it' % ENLAZOR]),
        ('an extension module not of this build',
         lambda t: t.imports('12-cc', [('Vadro.otro', sha('x'), 'Z:\\root\\stage\\Vadro\\otro.pyd')]),
         ['  4 - x86_imported_modules (Failed)'], ['Vadro.otro: not a module of this build']),
        ('no interpreter recorded its imports', lambda t: shutil.rmtree(os.path.join(t.share, 'imports')),
         ['  4 - x86_imported_modules (Failed)'], ['no interpreter in the guest recorded what it imported']),
    ]

    def test_each_fault_fails_the_run_and_names_itself(self):
        for what, fault, failed, details in self.FAULTS:
            self.tearDown()
            self.setUp()
            fault(self)
            status, out = self.report()
            self.assertEqual(status, 1, '%s: exit status\n%s' % (what, out))
            self.assertEqual(self.failed_lines(out), ['\t' + line for line in failed], '%s: the FAILED lines\n%s'
                             % (what, out))
            for words in details:
                self.assertIn(words, out, what)
            self.assertIn("The guest's console (last 60 lines):\nguest: up after 9.1 s\nguest: suites.sh ended", out,
                          what)

    def test_a_failed_boot_fails_the_run_whatever_the_suites_wrote(self):
        write(os.path.join(self.share, 'boot.log'), 'boot: the guest did not power off within 2400 s: stopped\n')
        status, out = self.report(boot_status=1)
        self.assertEqual(status, 1, out)
        self.assertEqual(self.failed_lines(out), ['\t  5 - x86_boot (Failed)'], out)
        self.assertIn('boot: the guest did not power off within 2400 s: stopped', out)
        os.remove(os.path.join(self.share, 'boot.log'))
        status, out = self.report(boot_status=2)
        self.assertEqual((status, self.failed_lines(out)), (1, ['\t  5 - x86_boot (Failed)']), out)
        self.assertIn('scripts/win/boot ended with status 2', out)


# A suite for the workers: one test of each ending.
WORKER_SUITE = """import unittest


class Endings(unittest.TestCase):
    def test_passes(self):
        pass

    def test_fails(self):
        self.assertEqual(1, 2)

    def test_errs(self):
        raise RuntimeError('broken')

    @unittest.skip('not here')
    def test_skipped(self):
        pass
"""


class WorkerTest(unittest.TestCase):
    """A worker's exit status is what the guest's suite status is made of: it must say whether
    every test that worker ran passed, whichever of the workers ran the one that did not."""
    longMessage = True

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='vadro-x86-worker-')
        write(os.path.join(self.root, 'test_endings.py'), WORKER_SUITE)

    def tearDown(self):
        shutil.rmtree(self.root)

    # (the tests left to this worker, its exit status): the others were claimed by other workers.
    CASES = [
        (['test_passes', 'test_skipped'], 0),
        (['test_fails'], 1),
        (['test_errs'], 1),
        (['test_passes', 'test_fails', 'test_errs', 'test_skipped'], 1),
        ([], 0),
    ]

    def test_the_exit_status_says_whether_the_tests_it_ran_passed(self):
        every = ['test_errs', 'test_fails', 'test_passes', 'test_skipped']
        for left, expected in self.CASES:
            claims = tempfile.mkdtemp(dir=self.root)
            for name in every:
                if name not in left:
                    os.mkdir(os.path.join(claims, 'test_endings.Endings.' + name))
            proc = subprocess.Popen(['/usr/bin/python2.7', '-B', WORKER, os.path.join(self.root, 'test_endings.py'),
                                     claims], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = proc.communicate()[0]
            self.assertEqual(proc.returncode, expected, 'a worker that ran %s: exit status\n%s' % (left, out))
            ran = [name for name in every if '%s (test_endings.Endings)' % name in out]
            self.assertEqual(ran, sorted(left), 'the tests this worker ran\n%s' % out)


# Stands in for qemu-system-i386: writes to the disk image's superblock as the guest's mount
# does, where the real emulator would let it (no -snapshot), or always. It refuses a guest
# that would get a network device (no -nic none): the guest's servers live on its loopback.
STANDIN = r'''#!/usr/bin/python2.7
import os, sys
args = sys.argv[1:]
nic = args[args.index('-nic') + 1] if '-nic' in args[:-1] else None
if nic != 'none':
    sys.exit('stand-in qemu-system-i386: started without -nic none: %r' % args)
drive = dict(kv.split('=', 1) for kv in args[args.index('-drive') + 1].split(',') if '=' in kv)
snapshot = '-snapshot' in args or drive.get('snapshot') == 'on'
if os.environ['STANDIN_WRITES'] == 'always' or not snapshot:
    with open(drive['file'], 'r+b') as f:
        f.seek(1024 + 52)
        f.write('\x01\x00')
'''


class BootTest(unittest.TestCase):
    """A boot leaves the guest image as it was; when it does not, the boot fails naming it."""
    longMessage = True

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='vadro-x86-boot-')
        self.entry = os.path.join(self.root, 'entry')
        self.share = os.path.join(self.root, 'share')
        write(os.path.join(self.entry, 'vmlinuz'), '')
        write(os.path.join(self.entry, 'initrd.img'), '')
        write(os.path.join(self.entry, 'disk.img'), '\0' * 8192)
        write(os.path.join(self.share, 'run-this.sh'), 'true\n')
        write(os.path.join(self.root, 'bin', 'qemu-system-i386'), STANDIN)
        os.chmod(os.path.join(self.root, 'bin', 'qemu-system-i386'), 0o755)

    def tearDown(self):
        shutil.rmtree(self.root)

    def boot(self, writes):
        env = dict(os.environ, PATH=os.path.join(self.root, 'bin') + os.pathsep + os.environ['PATH'],
                   STANDIN_WRITES=writes)
        # The boot script's own tools (dd, stat) are not under test: a sanitizer's runtime,
        # preloaded for the modules, aborts dd's page-aligned allocation.
        env.pop('LD_PRELOAD', None)
        proc = subprocess.Popen(['bash', BOOT, self.entry, self.share, 'run-this.sh', '60', '2'], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.communicate()[0]
        return proc.returncode, out

    def test_the_boot_leaves_the_image_as_it_was(self):
        with open(os.path.join(self.entry, 'disk.img'), 'rb') as f:
            before = f.read()
        status, out = self.boot('as-qemu')
        console = os.path.join(self.share, 'console.log')
        self.assertEqual(status, 0, out + (open(console).read() if os.path.exists(console) else ''))
        with open(os.path.join(self.entry, 'disk.img'), 'rb') as f:
            self.assertEqual(f.read(), before, 'the guest image after the boot')

    def test_a_boot_that_changed_the_image_fails_naming_it(self):
        status, out = self.boot('always')
        self.assertEqual(status, 1, out)
        self.assertIn('boot: the guest image %s changed during the boot' % os.path.realpath(os.path.join(self.entry, 'disk.img')), out)
        self.assertIn('a run must leave it as it was', out)


if __name__ == '__main__':
    unittest.main()
