#include "script_detection.h"

namespace platform {
namespace {

DWORD WINAPI run_detection(void* parameter) {
  auto& detection = *static_cast<ScriptDetection*>(parameter);
  detection.address = detection.detect();
  SetEvent(detection.done);  // (a full barrier: the waiter reads what was written above)
  return 0;
}

}  // namespace

const wchar_t* detected_script(ScriptDetection& detection, ScriptDetector detector, DWORD first_wait_ms) {
  DWORD wait = 0;
  if (InterlockedExchange(&detection.started, 1) == 0) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!done) return nullptr;
    detection.detect = detector;
    InterlockedExchangePointer(&detection.done, done);
    HANDLE thread = CreateThread(nullptr, 0, run_detection, &detection, 0, nullptr);
    if (!thread) return nullptr;  // `done` is never set: later calls find nothing either
    CloseHandle(thread);
    wait = first_wait_ms;
  }
  HANDLE done = InterlockedCompareExchangePointer(&detection.done, nullptr, nullptr);
  if (!done || WaitForSingleObject(done, wait) != WAIT_OBJECT_0) return nullptr;
  return detection.address;
}

}  // namespace platform
