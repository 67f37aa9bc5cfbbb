"""What the build produces: self-contained modules with one export each, and the
installed layout of the plug-in package."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BUILD = os.environ.get('VADRO_BUILD') or os.path.join(SOURCE, 'build')
STAGE = os.environ.get('VADRO_STAGE') or os.path.join(BUILD, 'stage')
SUFFIX = os.environ.get('VADRO_MODULE_SUFFIX') or '.so'
SANITIZED = os.environ.get('VADRO_SANITIZE', 'OFF').upper() in ('ON', '1', 'TRUE', 'YES')

ENLAZOR_DIR = 'Vadro/librerias/interfazTervo_v23440/caes'
# module file under the package root -> its one export
MODULES = {
    'Vadro/listados' + SUFFIX: 'initlistados',
    ENLAZOR_DIR + '/enlazor' + SUFFIX: 'initenlazor',
}
PACKAGES = ['Vadro', 'Vadro/librerias', 'Vadro/librerias/interfazTervo_v23440', ENLAZOR_DIR]

# Symbols the static linker defines in every shared object.
LINKER_SYMBOLS = set(['_init', '_fini', '_edata', '_end', '__bss_start'])


def output(*command):
    return subprocess.check_output(list(command), env=dict(os.environ, LC_ALL='C'))


class ModulesTest(unittest.TestCase):

    @unittest.skipIf(SANITIZED, 'sanitizer runtimes bring their own dependencies')
    def test_no_cxx_runtime(self):
        # The host loads the modules into its own interpreter: no C++ runtime may come along.
        for module in MODULES:
            path = os.path.join(STAGE, module)
            needed = [line.split('[', 1)[1].rstrip(']')
                      for line in output('readelf', '-d', path).splitlines() if '(NEEDED)' in line]
            self.assertEqual([lib for lib in needed if lib.startswith(('libstdc++', 'libgcc_s'))],
                             [], (module, needed))
            # (glibc's own __cxa_finalize is in every shared object)
            undefined = [line.split()[-1] for line in
                         output('nm', '-D', '--undefined-only', path).splitlines() if line.strip()]
            cxx = [name for name in undefined if '@GLIBC_' not in name
                   and name.startswith(('_Z', '__cxa_', '__gxx_', '_Unwind_'))]
            self.assertEqual(cxx, [], module)

    def test_each_module_exports_its_init_function_only(self):
        for module, init in sorted(MODULES.items()):
            lines = output('nm', '-D', '--defined-only', os.path.join(STAGE, module)).splitlines()
            names = set(line.split()[-1].split('@')[0] for line in lines if line.strip())
            self.assertEqual(names - LINKER_SYMBOLS, set([init]), module)


class InstallTest(unittest.TestCase):

    def test_install_lays_out_the_package(self):
        prefix = tempfile.mkdtemp(prefix='vadro-install-')
        try:
            subprocess.check_call(['cmake', '--install', BUILD, '--prefix', prefix],
                                  stdout=open(os.devnull, 'w'))
            installed = set()
            for dirpath, _dirnames, filenames in os.walk(prefix):
                for name in filenames:
                    installed.add(os.path.relpath(os.path.join(dirpath, name), prefix))
        finally:
            shutil.rmtree(prefix, ignore_errors=True)
        expected = set(MODULES) | set(p + '/__init__.py' for p in PACKAGES)
        # The settings example goes beside the module once the module has one.
        if os.path.exists(os.path.join(SOURCE, 'enlazor', 'enlazor.ini.example')):
            expected.add(ENLAZOR_DIR + '/enlazor.ini.example')
        self.assertEqual(sorted(installed), sorted(expected))


if __name__ == '__main__':
    unittest.main()
