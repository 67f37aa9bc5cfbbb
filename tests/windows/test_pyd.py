"""What the Windows build produces, read from the .pyd files themselves: the interpreter and
Windows are all they need, the init function is all they offer, the 64-bit ones call
the 64-bit module creation that a 64-bit python27.dll has, and each says in its version
resource which module and version it is, with nothing of the build's time or folders, and
Windows may load each at a random address and never runs its data."""
import os
import re
import struct
import subprocess
import unittest

STAGE = os.environ['VADRO_STAGE']
ARCH = os.environ['VADRO_WIN_ARCH']
OBJDUMP = os.environ['VADRO_OBJDUMP']
VERSION = os.environ['VADRO_VERSION']
MODULES = {
    'Vadro/listados.pyd': 'initlistados',
    'Vadro/librerias/interfazTervo_v23440/caes/enlazor.pyd': 'initenlazor',
}
# The interpreter's DLL and Windows' own: the classic C runtime or the UCRT's API sets; advapi32 for the
# access list of trust = system's private folder.
SYSTEM_DLL = re.compile(r'^(kernel32|advapi32|msvcrt|api-ms-win-crt-[a-z0-9-]+)\.dll$', re.I)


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


def align4(position):
    return (position + 3) & ~3


def version_node(block, position):
    """((key, value, children), end) of the VS_VERSIONINFO node at `position` of `block`. A
    text value (type 1) counts its length in UTF-16 units with its terminator, a binary one
    in bytes."""
    length, value_length, kind = struct.unpack_from('<HHH', block, position)
    key_end = position + 6
    while block[key_end:key_end + 2] != '\0\0':
        key_end += 2
    key = block[position + 6:key_end].decode('utf-16-le')
    start = align4(key_end + 2)
    size = value_length * 2 if kind == 1 else value_length
    value = block[start:start + size]
    if kind == 1:
        value = value.decode('utf-16-le').rstrip(u'\0')
    children, at = [], align4(start + size)
    while at < position + length:
        child, at = version_node(block, at)
        children.append(child)
        at = align4(at)
    return (key, value, children), position + length


# What the loader is allowed to do with a module (the optional header's DllCharacteristics).
DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA = 0x40, 0x100, 0x20


class PortableExecutable(object):
    """What Windows reads of a PE file for its identity and its loading: the header's time
    stamp, the DLL characteristics and relocations, and the resources."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = data = f.read()
        header = struct.unpack_from('<I', data, 0x3c)[0]
        assert data[header:header + 4] == 'PE\0\0', path
        sections, self.timestamp = struct.unpack_from('<HI', data, header + 6)
        optional_size = struct.unpack_from('<H', data, header + 20)[0]
        optional = header + 24
        pe32_plus = struct.unpack_from('<H', data, optional)[0] == 0x20b
        directories = optional + (112 if pe32_plus else 96)
        self.resource_rva = struct.unpack_from('<I', data, directories + 2 * 8)[0]
        self.dll_characteristics = struct.unpack_from('<H', data, optional + 70)[0]
        self.relocations_size = struct.unpack_from('<I', data, directories + 5 * 8 + 4)[0]
        self.sections = []
        for number in range(sections):
            entry = optional + optional_size + 40 * number
            self.sections.append(struct.unpack_from('<IIII', data, entry + 8))

    def offset(self, rva):
        for virtual_size, start, raw_size, raw_offset in self.sections:
            if start <= rva < start + max(virtual_size, raw_size):
                return raw_offset + rva - start
        raise ValueError('RVA %#x is in no section' % rva)

    def resources(self):
        """{(type, name, language): bytes}, for resources named by number."""
        found = {}
        base = self.offset(self.resource_rva) if self.resource_rva else None

        def walk(directory, path):
            named, numbered = struct.unpack_from('<HH', self.data, base + directory + 12)
            for number in range(named + numbered):
                name, target = struct.unpack_from('<II', self.data, base + directory + 16 + 8 * number)
                if target & 0x80000000:
                    walk(target & 0x7fffffff, path + (name,))
                else:
                    rva, size = struct.unpack_from('<II', self.data, base + target)
                    found[path + (name,)] = self.data[self.offset(rva):self.offset(rva) + size]
        if base is not None:
            walk(0, ())
        return found

    def version(self):
        """(fixed part as (file version, product version, file type), {string: value} of the
        one string table, its name, [(language, code page)] of the translations)."""
        versions = [data for key, data in self.resources().items() if key[:2] == (16, 1)]  # RT_VERSION 1
        assert len(versions) == 1, 'version resources: %d' % len(versions)
        (key, fixed, children), _ = version_node(versions[0], 0)
        assert key == u'VS_VERSION_INFO', key
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from('<6I', fixed)
        assert signature == 0xfeef04bd, hex(signature)
        file_type = struct.unpack_from('<I', fixed, 36)[0]
        parts = lambda ms, ls: (ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff)
        blocks = dict((key, entries) for key, _, entries in children)
        tables = blocks[u'StringFileInfo']
        assert len(tables) == 1, tables
        table_name, _, strings = tables[0]
        translation = blocks[u'VarFileInfo'][0]
        assert translation[0] == u'Translation', translation
        pairs = struct.unpack('<%dH' % (len(translation[1]) // 2), translation[1])
        return ((parts(file_ms, file_ls), parts(product_ms, product_ls), file_type),
                dict((name, value) for name, value, _ in strings), table_name, zip(pairs[::2], pairs[1::2]))


class PydTest(unittest.TestCase):
    longMessage = True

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

    def test_version_resource(self):
        numbers = tuple(int(part) for part in VERSION.split('.')) + (0,)
        for module in sorted(MODULES):
            fixed, strings, table, translations = PortableExecutable(os.path.join(STAGE, module)).version()
            self.assertEqual(fixed, (numbers, numbers, 2), module)  # 2: a DLL
            self.assertEqual(strings, {
                u'FileDescription': module[:-len('.pyd')].replace('/', '.'),
                u'FileVersion': VERSION, u'ProductVersion': VERSION,
                u'InternalName': os.path.basename(module)[:-len('.pyd')],
                u'OriginalFilename': os.path.basename(module), u'ProductName': u'Vadro'}, module)
            # Windows shows the string table that a translation names, and nothing without one.
            self.assertEqual(['%04x%04x' % pair for pair in translations], [table.lower()], module)

    def test_loaded_at_a_random_address_with_data_that_never_runs(self):
        # ASLR (with the relocations it needs to move the module), DEP, and on x64 ASLR over
        # the whole 64-bit space: a module without them weakens the host's process.
        wanted = [('DYNAMIC_BASE', DYNAMIC_BASE), ('NX_COMPAT', NX_COMPAT)]
        if ARCH == 'x64':
            wanted.append(('HIGH_ENTROPY_VA', HIGH_ENTROPY_VA))
        for module in sorted(MODULES):
            executable = PortableExecutable(os.path.join(STAGE, module))
            missing = [name for name, flag in wanted if not executable.dll_characteristics & flag]
            self.assertEqual(missing, [], '%s: DllCharacteristics %#06x lacks %s' % (
                module, executable.dll_characteristics, ' '.join(missing)))
            self.assertGreater(executable.relocations_size, 0,
                               '%s: DYNAMIC_BASE but no base relocations: Windows cannot move it' % module)

    def test_nothing_of_the_build_time_or_folders(self):
        folders = [os.environ['VADRO_SOURCE_DIR'], os.environ['VADRO_BINARY_DIR']]
        for module in sorted(MODULES):
            executable = PortableExecutable(os.path.join(STAGE, module))
            self.assertEqual(executable.timestamp, 0, module)
            for folder in folders:
                for encoded in (folder, folder.encode('utf-16-le')):
                    at = executable.data.find(encoded)
                    # Where it is and what surrounds it, not the whole binary.
                    self.assertEqual(at, -1, '%s names %r at offset %#x: %r' % (
                        module, folder, at, executable.data[max(0, at - 64):at + len(encoded) + 64]))


if __name__ == '__main__':
    unittest.main()
