// Automatic detection of a proxy configuration script (src/script_detection.h), driven by
// detectors of this program's own: the real one asks the network, which no test may. Each case
// has a detection of its own, with a first wait of kWait: a detector that finds a script at once,
// one that finds none, and one that answers long after the first wait (the network where nothing
// answers). Times are compared with the waits they stand for, never with fixed figures. Prints
// each failure, what was expected and what was found; exit status 0 only if all hold.
#include <windows.h>

#include <cstdio>

#include "check.h"
#include "script_detection.h"

namespace {

constexpr DWORD kWait = 500;            // the first call's wait in these cases
constexpr DWORD kLate = 8 * kWait;      // when the slow detector answers
constexpr wchar_t kFound[] = L"http://wpad.test/wpad.dat";

using checks::check;
using checks::failures;

volatile LONG detector_calls = 0;

const wchar_t* finds() {
  InterlockedIncrement(&detector_calls);
  return kFound;
}

const wchar_t* finds_nothing() {
  InterlockedIncrement(&detector_calls);
  return nullptr;
}

const wchar_t* finds_late() {
  Sleep(kLate);
  return finds();
}

bool is_found(const wchar_t* address) { return address && lstrcmpW(address, kFound) == 0; }

// One call, timed in milliseconds.
const wchar_t* timed_call(platform::ScriptDetection& detection, platform::ScriptDetector detector,
                          ULONGLONG& elapsed) {
  const ULONGLONG start = GetTickCount64();
  const wchar_t* address = platform::detected_script(detection, detector, kWait);
  elapsed = GetTickCount64() - start;
  return address;
}

struct Case {
  const char* name;
  platform::ScriptDetector detector;
  bool first_finds;  // whether the first call has the script
};

}  // namespace

int main() {
  const Case cases[] = {
      {"a script found at once", finds, true},
      {"no script on this network", finds_nothing, false},
      {"a detection that answers after the first wait", finds_late, false},
  };
  for (const Case& test : cases) {
    detector_calls = 0;
    static platform::ScriptDetection detections[sizeof cases / sizeof *cases];
    platform::ScriptDetection& detection = detections[&test - cases];
    ULONGLONG first = 0, second = 0;
    const wchar_t* address = timed_call(detection, test.detector, first);
    check(is_found(address) == test.first_finds, "%s: the first call %s the script", test.name,
          address ? "had" : "did not have");
    // The first call waits for detection, at most kWait (the tick counts by 10-16 ms).
    if (test.detector == finds_late) {
      check(first + 20 >= kWait && first < kLate, "%s: the first call took %lu ms, not its wait of %lu ms",
            test.name, static_cast<unsigned long>(first), kWait);
    }
    address = timed_call(detection, test.detector, second);
    check(is_found(address) == test.first_finds, "%s: the second call %s the script", test.name,
          address ? "had" : "did not have");
    // Later calls never wait: what the first waited for is not waited for again.
    check(second < kWait / 2, "%s: the second call took %lu ms, beside the first call's wait of %lu ms",
          test.name, static_cast<unsigned long>(second), kWait);
    if (test.detector == finds_late) {
      // Once detection has answered, the calls after it take its script (polled: a busy machine
      // may run the detection's thread late).
      const ULONGLONG give_up = GetTickCount64() + 20 * kLate;
      while (!(address = timed_call(detection, test.detector, second)) && GetTickCount64() < give_up) Sleep(kWait / 10);
      check(is_found(address), "%s: no call had the script %lu ms after detection was to answer", test.name,
            20 * kLate);
    }
    check(detector_calls == 1, "%s: detection ran %ld times, not once", test.name, detector_calls);
  }
  std::printf(failures ? "%d failures\n" : "automatic detection: every case holds\n", failures);
  return failures ? 1 : 0;
}
