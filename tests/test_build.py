"""What the build produces: self-contained modules with one export each, and the
installed layout of the plug-in package."""
import json
import os
import re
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
# Our pure-Python files beside enlazor, the self-check and its parts: installed always,
# replacing older ones.
SELF_CHECK = [ENLAZOR_DIR + '/' + name for name in ('diagnostico.py', 'diagnostico_red.py', 'diagnostico_servicios.py')]
PACKAGES = ['Vadro', 'Vadro/librerias', 'Vadro/librerias/interfazTervo_v23440', ENLAZOR_DIR]

# Symbols the static linker defines in every shared object.
LINKER_SYMBOLS = set(['_init', '_fini', '_edata', '_end', '__bss_start'])


def build_settings():
    """The build's CMake cache as a dict, with the build type CMakeLists.txt falls back to
    (RelWithDebInfo) where none was given."""
    with open(os.path.join(BUILD, 'CMakeCache.txt')) as f:
        cache = dict(re.findall(r'^(\w+):\w+=(.*)$', f.read(), re.M))
    cache['CMAKE_BUILD_TYPE'] = cache.get('CMAKE_BUILD_TYPE') or 'RelWithDebInfo'
    return cache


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

    def test_hardened_as_the_distribution_builds(self):
        # What the loader and the compiler were asked for, read back from each module: the
        # relocated data made read-only after loading, and stack canaries in every unit.
        for module in sorted(MODULES):
            path = os.path.join(STAGE, module)
            segments = [line.split()[0] for line in output('readelf', '-lW', path).splitlines()
                        if line.startswith('  ') and line.split()[0].isupper()]
            self.assertIn('GNU_RELRO', segments,
                          '%s: no RELRO segment (linked without -z relro); its segments: %s'
                          % (module, ' '.join(segments)))
            undefined = [line.split()[-1].split('@')[0] for line in
                         output('nm', '-D', '--undefined-only', path).splitlines() if line.strip()]
            self.assertIn('__stack_chk_fail', undefined,
                          '%s: no function checks a stack canary (built without '
                          '-fstack-protector-strong); of the C library it imports only %s'
                          % (module, ' '.join(n for n in undefined if not n.startswith(('Py', '_Py')))))
            # Every compilation unit says how it was compiled (the staged modules keep their
            # debugging information): one built without the strong canaries shows here.
            producers = re.findall(r'DW_AT_producer\s*:\s*(?:\(indirect[^)]*\):\s*)?(.*)',
                                   output('readelf', '--debug-dump=info', path))
            self.assertTrue(producers, '%s: no debugging information to read the options from' % module)
            weak = [p for p in producers if '-fstack-protector-strong' not in p.split()]
            self.assertEqual(weak, [], '%s: %d of %d units compiled without -fstack-protector-strong, '
                             'such as: %s' % (module, len(weak), len(producers), weak[:1]))

    def test_every_optimised_unit_is_fortified(self):
        # The macro leaves no mark in the binaries: each unit's recorded command says it.
        # Fortification needs the optimiser, so a Debug build has neither.
        build_type = build_settings()['CMAKE_BUILD_TYPE']
        if build_type == 'Debug':
            self.skipTest('a Debug build is not optimised')
        with open(os.path.join(BUILD, 'compile_commands.json')) as f:
            commands = json.load(f)
        units = dict((os.path.relpath(c['file'], SOURCE), c['command'].split()) for c in commands
                     if os.path.relpath(c['file'], SOURCE).split(os.sep)[0] in ('src', 'listados', 'enlazor'))
        for module in ('listados', 'enlazor'):
            self.assertTrue([u for u in units if u.startswith(module + os.sep)], '%s: no unit recorded' % module)
        unfortified = dict((unit, ' '.join(w for w in words if w.startswith(('-O', '-D'))))
                           for unit, words in units.items()
                           if '-D_FORTIFY_SOURCE=2' not in words or not set(words) & set(['-O1', '-O2', '-O3', '-Os']))
        self.assertEqual(unfortified, {}, 'in a %s build, %d of %d units compiled without -D_FORTIFY_SOURCE=2 and '
                         'the optimiser; their -O and -D options: %r' % (build_type, len(unfortified),
                                                                         len(units), unfortified))


class InstallTest(unittest.TestCase):

    def install(self, prefix, *options):
        return subprocess.check_output(['cmake', '--install', BUILD, '--prefix', prefix] + list(options))

    def files(self, prefix):
        found = {}
        for dirpath, _dirnames, filenames in os.walk(prefix):
            for name in filenames:
                path = os.path.join(dirpath, name)
                found[os.path.relpath(path, prefix)] = open(path, 'rb').read()
        return found

    def test_install_puts_the_modules_the_self_check_and_the_example_only(self):
        prefix = tempfile.mkdtemp(prefix='vadro-install-')
        self.addCleanup(shutil.rmtree, prefix, True)
        self.install(prefix)
        self.assertEqual(sorted(self.files(prefix)),
                         sorted(list(MODULES) + SELF_CHECK + [ENLAZOR_DIR + '/enlazor.ini.example']))

    def test_install_into_the_plug_in_keeps_its_files_and_replaces_ours(self):
        # An older build of our modules, self-check and example, which the install replaces
        # whatever its files' dates: older than ours, as an upgrade finds them; newer (restored
        # from a backup); or within a second of ours, which by CMake's own rule is up to date
        # (the files of the older release written just after the build).
        ours = dict((rel, os.path.join(STAGE, rel)) for rel in list(MODULES) + SELF_CHECK)
        ours[ENLAZOR_DIR + '/enlazor.ini.example'] = os.path.join(SOURCE, 'enlazor', 'enlazor.ini.example')
        for dated, offset in [('a day older', -86400), ('within a second', 0.5), ('a day newer', 86400)]:
            prefix = tempfile.mkdtemp(prefix='vadro-plugin-')
            self.addCleanup(shutil.rmtree, prefix, True)
            plugin = dict((p + '/__init__.py', '# the plug-in\'s own %s\n' % p) for p in PACKAGES)
            plugin.update({
                'Vadro/idiomaComplemento.py': 'def _(text):\n    return text\n',
                ENLAZOR_DIR + '/enlazor.ini': '[enlazor]\nserver = https://real.invalid/\n',
            })
            plugin.update((rel, 'an older release\n') for rel in ours)
            for rel, data in plugin.items():
                path = os.path.join(prefix, rel)
                if not os.path.isdir(os.path.dirname(path)):
                    os.makedirs(os.path.dirname(path))
                open(path, 'wb').write(data)
                if rel in ours:
                    mtime = os.stat(ours[rel]).st_mtime + offset
                    os.utime(path, (mtime, mtime))
            self.install(prefix)
            installed = self.files(prefix)
            self.assertEqual(sorted(installed), sorted(plugin), dated)
            for rel, data in sorted(plugin.items()):
                if rel in ours:
                    self.assertEqual(installed[rel], open(ours[rel], 'rb').read(),
                                     '%s: the older release\'s file, dated %s, was kept' % (rel, dated))
                else:
                    self.assertEqual(installed[rel], data, '%s: the plug-in\'s own file was changed' % rel)

    @unittest.skipIf(SANITIZED, 'sanitized builds keep their instrumentation')
    def test_a_stripped_install_is_smaller_and_keeps_the_export(self):
        prefix = tempfile.mkdtemp(prefix='vadro-strip-')
        self.addCleanup(shutil.rmtree, prefix, True)
        self.install(prefix, '--strip')
        for module, init in sorted(MODULES.items()):
            path = os.path.join(prefix, module)
            self.assertLess(os.path.getsize(path), os.path.getsize(os.path.join(STAGE, module)), module)
            names = output('nm', '-D', '--defined-only', path)
            self.assertIn(init, names, module)

    def test_the_maintainers_page_states_the_sizes_built(self):
        # Each module's size before and after --strip, as the page gives them ("about", within a
        # tenth), from the build that scripts/build makes.
        cache = build_settings()
        if (cache['CMAKE_BUILD_TYPE'], cache.get('VADRO_PYDEBUG'), SANITIZED) != ('RelWithDebInfo', 'OFF', False):
            self.skipTest('the page gives the sizes of the default build')
        with open(os.path.join(SOURCE, 'docs', 'maintainers.md')) as f:
            stated = dict((name, (int(full), int(stripped))) for name, full, stripped in re.findall(
                r'`(\w+)\.so` (?:shrinks )?from about (\d+) KB to about (\d+) KB', f.read().replace('\n', ' ')))
        self.assertEqual(sorted(stated), ['enlazor', 'listados'], 'the sizes docs/maintainers.md gives')
        prefix = tempfile.mkdtemp(prefix='vadro-strip-')
        self.addCleanup(shutil.rmtree, prefix, True)
        self.install(prefix, '--strip')
        for module in sorted(MODULES):
            name = os.path.basename(module)[:-len(SUFFIX)]
            built = tuple(int(round(os.path.getsize(os.path.join(folder, module)) / 1000.0))
                          for folder in (STAGE, prefix))
            for state, page, size in zip(('before', 'after'), stated[name], built):
                self.assertLessEqual(abs(page - size), size / 10.0,
                                     'docs/maintainers.md gives about %d KB for %s %s --strip; it is %d KB now'
                                     % (page, name, state, size))

    @unittest.skipIf(SANITIZED, 'sanitized builds keep their instrumentation')
    def test_a_stripped_install_names_no_folder_of_the_build(self):
        # The same commit built elsewhere gives the same bytes (scripts/win/same-bytes).
        prefix = tempfile.mkdtemp(prefix='vadro-strip-')
        self.addCleanup(shutil.rmtree, prefix, True)
        self.install(prefix, '--strip')
        for module in sorted(MODULES):
            data = open(os.path.join(prefix, module), 'rb').read()
            for folder in (SOURCE, os.path.realpath(BUILD)):
                self.assertNotIn(folder, data, module)


if __name__ == '__main__':
    unittest.main()
