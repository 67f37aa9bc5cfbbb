// Windows: automatic detection of a proxy configuration script ("Automatically detect settings"),
// without Python, so that a test program of the Windows build (tests/windows/script_detection_check.cc)
// drives it with detectors of its own: the real one asks the network (DHCP, DNS), which no test may.
//
// Detection can take many seconds where nothing answers, the case of most networks. It runs once
// per process, on a thread of its own: the first request waits for it at most `first_wait_ms`;
// later requests take what it found by then, without waiting. A request that goes direct because
// detection had not ended yet is what Windows' own clients do on a slow network too.
#pragma once

#include <windows.h>

namespace platform {

// The script's address, kept for the life of the process, or nullptr where none was found.
using ScriptDetector = const wchar_t* (*)();

// One detection's state, all zero before the first call. The first call sets `started`, then
// `detect` and `done`; the thread writes `address` before it sets the event `done`.
struct ScriptDetection {
  volatile LONG started;
  HANDLE volatile done;
  ScriptDetector detect;
  const wchar_t* address;
};

// The address of the script that `detector` found, or nullptr (none found, not found yet, or no
// thread could be started). The first call starts it and waits for it at most `first_wait_ms`;
// later calls (with the same detector) do not wait. Any thread may call, and several at once.
const wchar_t* detected_script(ScriptDetection& detection, ScriptDetector detector, DWORD first_wait_ms);

}  // namespace platform
