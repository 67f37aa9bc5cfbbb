"""The x86 modules never rely on a 16-byte aligned incoming stack: a 32-bit interpreter built
by Microsoft's compiler (python.org's, the host's) calls them with the stack aligned to 4 bytes
only, and an SSE instruction that needs a 16-byte aligned operand on such a stack faults.
No 32-bit code runs on these machines, so the check is static: in the disassembly of each
x86 .pyd, no instruction that needs a 16-byte aligned memory operand addresses the stack
(%esp or %ebp) unless its function first realigns the stack. Functions are told apart by
the link map (each of ours is a section of its own; a runtime library's object is one range).
Pointers into the stack held in other registers are not followed."""
import bisect
import os
import re
import subprocess
import unittest

STAGE = os.environ.get('VADRO_STAGE')
MAPS = os.environ.get('VADRO_LINK_MAPS')
OBJDUMP = os.environ.get('VADRO_OBJDUMP')
PROBE = os.environ.get('VADRO_STACK_PROBE')  # stack_probe.cc's object, built as the modules are
MODULES = {
    'listados': 'Vadro/listados.pyd',
    'enlazor': 'Vadro/librerias/interfazTervo_v23440/caes/enlazor.pyd',
}

# Always 16-byte (or wider) aligned operands, whatever the registers.
ALIGNED = re.compile(r'^(v?movap[sd]|v?movdqa(32|64)?|v?movnt(ps|pd|dq|dqa)|fxsave|fxrstor|xsave\w*|xrstor\w*)$')
# Legacy SSE instructions whose memory operand may be unaligned: explicit unaligned moves,
# and those that read or write 8 bytes or fewer (scalar single/double, moves of halves,
# conversions and insertions of narrow values).
UNALIGNED_OK = re.compile(r'^(movup[sd]|movdqu|lddqu|maskmovdqu|movd|movq|mov[lh]p[sd]|movddup|movnts[sd]'
                          r'|cvt(t?ps2pi|pi2p[sd]|ps2pd|dq2pd|t?s[sd]2si[lq]?)|pinsr[bwdq]|pextr[bwdq]|extractps|insertps'
                          r'|pmov[sz]x\w+|[a-oq-z]\w*s[sd][lq]?)$')
STACK_OPERAND = re.compile(r'\(%e[sb]p[,)]')
REALIGN = re.compile(r'^and\s+\$0x([0-9a-f]{8}),%esp$')
INSTRUCTION = re.compile(r'^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$')


def needs_aligned_stack(instruction):
    """Whether an instruction (AT&T syntax, as objdump prints it) needs a 16-byte aligned
    stack slot."""
    mnemonic, _, operands = instruction.partition(' ')
    operands = operands.strip()
    if not STACK_OPERAND.search(operands):
        return False
    if ALIGNED.match(mnemonic):
        return True
    # VEX-encoded instructions other than the aligned moves take any alignment.
    return '%xmm' in operands and not mnemonic.startswith('v') and not UNALIGNED_OK.match(mnemonic)


def realigns(instruction):
    match = REALIGN.match(' '.join(instruction.split()))
    # a mask of high bits that clears at least the low four: -16, -32, ...
    return bool(match) and int(match.group(1), 16) >= 0x80000000 and int(match.group(1), 16) & 0xf == 0


def code_ranges(link_map):
    """Sorted (start, end, origin) of every input section linked into .text."""
    text = open(link_map).read()
    text = text[text.index('Linker script and memory map'):]
    ranges = []
    for match in re.finditer(r'^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) (.+)$', text, re.M):
        start, size = int(match.group(2), 16), int(match.group(3), 16)
        if start and size:
            ranges.append((start, start + size, '%s %s' % (match.group(1), match.group(4).strip())))
    return sorted(ranges)


def disassembly(path, symbol=None):
    """[(address, instruction)] of the code of a PE or object file, or of one of its symbols."""
    text = subprocess.check_output([OBJDUMP, '-d', '--no-show-raw-insn', path], env=dict(os.environ, LC_ALL='C'))
    found, inside = [], symbol is None
    for line in text.splitlines():
        if symbol is not None and line.endswith('>:'):
            inside = line.endswith(' <%s>:' % symbol)
        match = INSTRUCTION.match(line)
        if match and inside:
            found.append((int(match.group(1), 16), ' '.join([match.group(2), match.group(3)]).strip()))
    return found


def unaligned_stack_uses(instructions, ranges):
    """The instructions that need a 16-byte aligned stack slot in functions that do not
    realign the stack before them, as 'address instruction (origin)'."""
    starts = [start for start, _, _ in ranges]
    realigned = set()  # ranges that have realigned the stack so far
    found = []
    for address, instruction in instructions:
        index = bisect.bisect_right(starts, address) - 1
        inside = index >= 0 and address < ranges[index][1]
        if inside and realigns(instruction):
            realigned.add(index)
        elif needs_aligned_stack(instruction) and not (inside and index in realigned):
            found.append('%x %s (%s)' % (address, instruction, ranges[index][2] if inside else 'no function'))
    return found


class ClassificationTest(unittest.TestCase):
    """The instruction rules, on what GCC emits for SSE code on i686."""

    def test_instructions(self):
        cases = [
            ('mulps 0x10(%esp),%xmm0', True),        # packed arithmetic on a stack slot
            ('movaps %xmm0,0x20(%esp)', True),
            ('movdqa -0x28(%ebp),%xmm1', True),
            ('pxor (%esp),%xmm2', True),
            ('unpcklps 0x30(%esp,%eax,1),%xmm0', True),
            ('fxsave 0x40(%esp)', True),
            ('vmovaps %ymm0,(%esp)', True),
            ('movups %xmm0,0x20(%esp)', False),      # explicitly unaligned
            ('movss 0x8(%ebp),%xmm1', False),        # scalar: 4 bytes
            ('addsd 0x8(%esp),%xmm0', False),
            ('cvtsi2sdl 0x4(%esp),%xmm0', False),
            ('cvttsd2si 0x8(%esp),%eax', False),
            ('movq %xmm0,0x10(%esp)', False),
            ('vaddps 0x10(%esp),%xmm1,%xmm0', False),  # VEX: any alignment
            ('mulps (%eax),%xmm0', False),           # not the stack
            ('movaps 0x6b3c4000,%xmm0', False),      # static data, aligned by the linker
            ('mov 0x10(%esp),%eax', False),
            ('fldl 0x8(%esp)', False),
        ]
        for instruction, expected in cases:
            self.assertEqual(needs_aligned_stack(instruction), expected, instruction)

    def test_a_function_that_realigns_first(self):
        ranges = [(0x100, 0x140, 'f'), (0x140, 0x180, 'g')]
        code = [(0x100, 'push %ebp'), (0x101, 'mov %esp,%ebp'), (0x103, 'and $0xfffffff0,%esp'),
                (0x106, 'movaps %xmm0,0x10(%esp)'),                          # f realigned: fine
                (0x140, 'sub $0x3c,%esp'), (0x143, 'mulps 0x10(%esp),%xmm0'),  # g did not
                (0x150, 'and $0xfffffff0,%esp'), (0x153, 'movaps %xmm0,(%esp)')]
        self.assertEqual(unaligned_stack_uses(code, ranges), ['143 mulps 0x10(%esp),%xmm0 (g)'])
        for instruction, expected in [('and $0xffffffe0,%esp', True), ('and $0xfffffff8,%esp', False),
                                      ('and $0xfffffff0,%eax', False)]:
            self.assertEqual(realigns(instruction), expected, instruction)


def init_address(path):
    """The address of the .pyd's one export, its init function."""
    text = subprocess.check_output([OBJDUMP, '-p', path], env=dict(os.environ, LC_ALL='C'))
    base = int(re.search(r'^ImageBase\s+([0-9a-f]+)$', text, re.M).group(1), 16)
    return base + int(re.search(r'^\s*\[\s*0\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA', text, re.M).group(1), 16)


@unittest.skipUnless(STAGE and MAPS and OBJDUMP, 'needs an x86 build (VADRO_STAGE, VADRO_LINK_MAPS, VADRO_OBJDUMP)')
class ModulesTest(unittest.TestCase):
    longMessage = True

    def test_no_aligned_stack_slot_without_realignment(self):
        for name, module in sorted(MODULES.items()):
            path = os.path.join(STAGE, module)
            ranges = code_ranges(os.path.join(MAPS, name + '.map'))
            # The map describes this very file: its init function is where the map puts it.
            init = [start for start, _, origin in ranges if origin.startswith('.text$init%s ' % name)]
            self.assertEqual(init, [init_address(path)], module)
            instructions = disassembly(path)
            self.assertGreater(len(instructions), 1000, module)
            self.assertEqual(unaligned_stack_uses(instructions, ranges), [], module)

    def test_the_build_options_make_a_function_realign(self):
        # The check above finds nothing in modules without SSE code whatever the options; this
        # one fails when the options no longer tell GCC that the incoming stack has 4 bytes.
        self.assertTrue(PROBE, 'VADRO_STACK_PROBE names no object')
        function = [instruction for _, instruction in disassembly(PROBE, '_vadro_stack_probe') if instruction != 'nop']
        self.assertTrue(function, 'no _vadro_stack_probe in %s' % PROBE)
        if not [instruction for instruction in function if realigns(instruction)]:
            self.fail('a function that needs a 16-byte aligned stack slot, built with the x86 modules\' options '
                      '(is -mincoming-stack-boundary=2 among them?), does not realign the stack:\n  '
                      + '\n  '.join(function))


if __name__ == '__main__':
    unittest.main()
