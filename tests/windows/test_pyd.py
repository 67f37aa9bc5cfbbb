"""What the Windows build produces, read from the .pyd files themselves: the interpreter and
Windows are all they need, the init function is all they offer, and the 64-bit ones call
the 64-bit module creation that a 64-bit python27.dll has."""
import os
import re
import subprocess
import unittest

STAGE = os.environ['VADRO_STAGE']
ARCH = os.environ['VADRO_WIN_ARCH']
OBJDUMP = os.environ['VADRO_OBJDUMP']
MODULES = {
    'Vadro/listados.pyd': 'initlistados',
    'Vadro/librerias/interfazTervo_v23440/caes/enlazor.pyd': 'initenlazor',
}
# The interpreter's DLL and Windows' own: the classic C runtime or the UCRT's API sets.
SYSTEM_DLL = re.compile(r'^(kernel32|msvcrt|api-ms-win-crt-[a-z0-9-]+)\.dll$', re.I)


def tables(path):
    """(imports as {dll: [names]}, exported names) of a PE file, as objdump -p shows them."""
    text = subprocess.check_output([OBJDUMP, '-p', path], env=dict(os.environ, LC_ALL='C'))
    imports, exports, dll, section = {}, [], None, None
    for line in text.splitlines():
        if line.startswith('\tDLL Name: '):
            dll = line.split(': ', 1)[1].strip()
            imports[dll] = []
            section = 'imports'
        elif line.startswith('[Ordinal/Name Pointer] Table'):
            section = 'exports'
        elif not line.strip():
            if section == 'exports':
                section = None
        elif section == 'imports' and re.match(r'^\t[0-9a-f]+\s+\d+\s+\S+', line):
            imports[dll].append(line.split()[2])
        elif section == 'exports' and re.match(r'^\t\[\s*\d+\]', line):
            exports.append(line.split(']', 1)[1].strip())
    return imports, exports


class PydTest(unittest.TestCase):

    def setUp(self):
        self.tables = {}
        for module in MODULES:
            path = os.path.join(STAGE, module)
            self.assertTrue(os.path.isfile(path), path)
            self.tables[module] = tables(path)

    def test_imports_only_the_interpreter_and_windows(self):
        for module, (imports, _) in sorted(self.tables.items()):
            self.assertIn('python27.dll', imports, module)
            others = [dll for dll in imports if dll != 'python27.dll' and not SYSTEM_DLL.match(dll)]
            self.assertEqual(others, [], module)

    def test_exports_only_its_init_function(self):
        for module, (_, exports) in sorted(self.tables.items()):
            self.assertEqual(exports, [MODULES[module]], module)

    def test_module_creation_matches_the_pointer_size(self):
        # Without MS_WIN64 a 64-bit build asks for Py_InitModule4, which a 64-bit
        # python27.dll does not export: the import would fail on the user's machine.
        expected = 'Py_InitModule4_64' if ARCH == 'x64' else 'Py_InitModule4'
        for module, (imports, _) in sorted(self.tables.items()):
            creation = [name for name in imports['python27.dll'] if name.startswith('Py_InitModule')]
            self.assertEqual(creation, [expected], module)


if __name__ == '__main__':
    unittest.main()
