// Built with the x86 modules' compile options, for tests/windows/test_x86_stack.py: a function
// that needs a 16-byte aligned stack slot, which GCC must realign the stack for when the
// options say the incoming stack is aligned to 4 bytes only.
#include <xmmintrin.h>

// The slot's address escapes, so the slot lives in memory.
__attribute__((noinline)) void vadro_stack_probe_consume(float* slot) { asm volatile("" : : "r"(slot) : "memory"); }

extern "C" float vadro_stack_probe(const float* in) {
  alignas(16) float slot[4];
  _mm_store_ps(slot, _mm_mul_ps(_mm_loadu_ps(in), _mm_loadu_ps(in)));
  vadro_stack_probe_consume(slot);
  return slot[0];
}
