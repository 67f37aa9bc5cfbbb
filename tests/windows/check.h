// The check programs' one way of reporting: each check that does not hold prints a FAIL line
// with what was expected and what was found; the program's exit status counts them.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace checks {

inline int failures = 0;

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline void check(bool holds, const char* format, ...) {
  if (holds) return;
  ++failures;
  std::va_list arguments;
  va_start(arguments, format);
  std::printf("FAIL: ");
  std::vprintf(format, arguments);
  std::printf("\n");
  va_end(arguments);
}

}  // namespace checks
