#include "platform.h"

#include <cstring>

#include "pyshared.h"

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>

#include "private_folder.h"
#include "script_detection.h"
#else
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#endif

using pyshared::Ref;

namespace platform {

#ifdef _WIN32

Ref module_file(const void* address) {
  HMODULE module = nullptr;
  wchar_t path[32768];
  DWORD length = 0;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module)) {
    length = GetModuleFileNameW(module, path, sizeof path / sizeof *path);
  }
  if (length == 0 || length >= sizeof path / sizeof *path) return pyshared::bytes("");
  // The interpreter loads modules through str paths in the ANSI code page (its file system
  // encoding is 'mbcs'): converted back, the path is the bytes it used, whatever the folders' names.
  int size = WideCharToMultiByte(CP_ACP, 0, path, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  Ref converted = pyshared::bytes(nullptr, size);
  if (!converted) return {};
  WideCharToMultiByte(CP_ACP, 0, path, static_cast<int>(length), PyString_AS_STRING(converted.get()), size,
                      nullptr, nullptr);
  return converted;
}

Ref environment_variable(const char* name) {
  // The ANSI form gives back the bytes that os.environ (through the C runtime's _putenv) set.
  DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return {};
  Ref value = pyshared::bytes(nullptr, size - 1);
  if (!value) return {};
  DWORD length = GetEnvironmentVariableA(name, PyString_AS_STRING(value.get()), size);
  if (length != size - 1) return environment_variable(name);  // changed meanwhile
  return value;
}

int make_private_folder(const char* path) {
  const DWORD error = create_private_folder(path);
  if (error == ERROR_SUCCESS) return 1;
  if (error == ERROR_ALREADY_EXISTS) return 0;
  PyErr_Format(PyExc_OSError, "cannot make a private folder (Windows error %lu)", static_cast<unsigned long>(error));
  return -1;
}

constexpr char kInternetSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

Ref internet_setting(const char* subkey, const char* name) {
  char path[128];
  PyOS_snprintf(path, sizeof path, "%s", kInternetSettings);
  if (subkey) PyOS_snprintf(path + std::strlen(path), sizeof path - std::strlen(path), "\\%s", subkey);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  DWORD type = 0, size = 0;
  Ref value;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    value = pyshared::bytes(nullptr, size);
    BYTE* data = value ? reinterpret_cast<BYTE*>(PyString_AS_STRING(value.get())) : nullptr;
    if (data && RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) value.reset();
    if (value && type == REG_DWORD && size == sizeof(DWORD)) {
      DWORD number;
      std::memcpy(&number, data, sizeof number);
      value = Ref::steal(PyInt_FromLong(static_cast<long>(number)));
    } else if (value && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      value = pyshared::bytes(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(strnlen(reinterpret_cast<const char*>(data), size)));
    } else if (value && size != static_cast<DWORD>(PyString_GET_SIZE(value.get()))) {
      value = pyshared::bytes(reinterpret_cast<const char*>(data), size);  // it shrank meanwhile
    }
  }
  RegCloseKey(key);
  return value;
}

bool internet_settings_changed() {
  // An auto-reset event that Windows sets at a change under the key (or when the thread that asked
  // ends: a needless reading then, nothing missed).
  static HKEY key = nullptr;
  static HANDLE changed = nullptr;
  static bool watched = false;
  if (watched && WaitForSingleObject(changed, 0) == WAIT_TIMEOUT) return false;
  // Watched anew before the caller reads, so that a change while it reads is seen next time.
  if (!changed) changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!key && RegOpenKeyExA(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_NOTIFY, &key) != ERROR_SUCCESS) key = nullptr;
  watched = changed && key &&
            RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) ==
                ERROR_SUCCESS;
  if (!watched && key) {  // deleted, say: opened again next time
    RegCloseKey(key);
    key = nullptr;
  }
  return true;
}

namespace {

// The wide form of an ANSI text, in `out`; false where it does not fit.
template <std::size_t N>
bool widened(const char* text, wchar_t (&out)[N]) {
  return MultiByteToWideChar(CP_ACP, 0, text, -1, out, static_cast<int>(N)) > 0;
}

// Windows' HTTP service, loaded when first asked for (not every Windows has it): the module
// imports nothing but kernel32, advapi32 and python27.dll.
struct WinHttp {
  decltype(&WinHttpOpen) open = nullptr;
  decltype(&WinHttpGetProxyForUrl) proxy_for_url = nullptr;
  decltype(&WinHttpCloseHandle) close = nullptr;
  decltype(&WinHttpDetectAutoProxyConfigUrl) detect = nullptr;
  decltype(&WinHttpSetTimeouts) set_timeouts = nullptr;
};

// A function of `library`, or nullptr (through a plain function type: GetProcAddress's own
// type stands for any function).
template <typename Function>
Function loaded(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

const WinHttp* win_http() {
  static WinHttp functions;
  static bool loaded_once = false;
  if (!loaded_once) {
    loaded_once = true;
    if (HMODULE library = LoadLibraryA("winhttp.dll")) {
      functions.open = loaded<decltype(&WinHttpOpen)>(library, "WinHttpOpen");
      functions.proxy_for_url = loaded<decltype(&WinHttpGetProxyForUrl)>(library, "WinHttpGetProxyForUrl");
      functions.close = loaded<decltype(&WinHttpCloseHandle)>(library, "WinHttpCloseHandle");
      functions.detect = loaded<decltype(&WinHttpDetectAutoProxyConfigUrl)>(library, "WinHttpDetectAutoProxyConfigUrl");
      functions.set_timeouts = loaded<decltype(&WinHttpSetTimeouts)>(library, "WinHttpSetTimeouts");
    }
  }
  const bool complete =
      functions.open && functions.proxy_for_url && functions.close && functions.detect && functions.set_timeouts;
  return complete ? &functions : nullptr;
}

// Windows' own detection, as its clients run it: DHCP's answer, else the DNS name wpad. Its
// answer is kept for the life of the process.
const wchar_t* detect_with_win_http() {
  const WinHttp* http = win_http();
  wchar_t* found = nullptr;
  if (!http || !http->detect(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, &found)) return nullptr;
  return found;
}

// Where nothing answers, detection takes far longer than this: the first request waits this
// much more, once per process.
constexpr DWORD kFirstDetectionWaitMs = 2000;
ScriptDetection detection;

// The ANSI form of a wide text, as bytes.
Ref narrowed(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  Ref bytes = size > 0 ? pyshared::bytes(nullptr, size - 1) : Ref();
  if (bytes) WideCharToMultiByte(CP_ACP, 0, text, -1, PyString_AS_STRING(bytes.get()), size, nullptr, nullptr);
  return bytes;
}

// One evaluation of a script, shared by the request that asks and the thread that asks the
// service: whichever of the two is done with it last frees it, so that a request that stops
// waiting leaves the thread to finish alone. Allocated by Windows itself, as no C runtime's.
struct ScriptQuery {
  volatile LONG holders;
  const WinHttp* http;
  DWORD time_limit_ms;
  wchar_t script[2048], url[2048];
  BOOL answered;
  WINHTTP_PROXY_INFO info;
};

void release(ScriptQuery* query) {
  if (InterlockedDecrement(&query->holders) != 0) return;
  // The service allocates its answer's texts with GlobalAlloc.
  if (query->info.lpszProxy) GlobalFree(query->info.lpszProxy);
  if (query->info.lpszProxyBypass) GlobalFree(query->info.lpszProxyBypass);
  GlobalFree(query);
}

DWORD WINAPI ask_service(void* parameter) {
  auto* query = static_cast<ScriptQuery*>(parameter);
  const WinHttp* http = query->http;
  HINTERNET session = http->open(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session) {
    const int limit = static_cast<int>(query->time_limit_ms);
    if (limit > 0) http->set_timeouts(session, limit, limit, limit, limit);
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = query->script;
    options.fAutoLogonIfChallenged = TRUE;
    query->answered = http->proxy_for_url(session, query->url, &options, &query->info);
    http->close(session);
  }
  release(query);
  return 0;
}

}  // namespace

Ref proxy_from_script(const char* script_url, const char* url, unsigned long time_limit_ms) {
  const WinHttp* http = win_http();
  auto* query = http ? static_cast<ScriptQuery*>(GlobalAlloc(GPTR, sizeof(ScriptQuery))) : nullptr;
  if (!query) return {};
  query->holders = 2;
  query->http = http;
  query->time_limit_ms = time_limit_ms;
  HANDLE thread = nullptr;
  if (widened(script_url, query->script) && widened(url, query->url)) {
    thread = CreateThread(nullptr, 0, ask_service, query, 0, nullptr);
  }
  if (!thread) {
    query->holders = 1;
    release(query);
    return {};
  }
  // The service keeps to the session's time limits on some systems only: where it does not (a
  // script's server that takes the connection and never answers), the request waits no longer
  // than its own limit, and goes on without the script's answer.
  DWORD waited;
  Py_BEGIN_ALLOW_THREADS
  waited = WaitForSingleObject(thread, time_limit_ms > 0 ? time_limit_ms : INFINITE);
  Py_END_ALLOW_THREADS
  CloseHandle(thread);
  Ref proxies;
  if (waited == WAIT_OBJECT_0 && query->answered) {
    const WINHTTP_PROXY_INFO& info = query->info;
    proxies = narrowed(info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy ? info.lpszProxy : L"");
  }
  release(query);
  return proxies;
}

Ref detected_proxy_script() {
  if (!win_http()) return {};  // (loaded here: never on the detection's thread)
  const wchar_t* address;
  Py_BEGIN_ALLOW_THREADS
  address = detected_script(detection, detect_with_win_http, kFirstDetectionWaitMs);
  Py_END_ALLOW_THREADS
  return address ? narrowed(address) : Ref();
}

const char* last_separator(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  return slash > backslash ? slash : backslash;
}

#else

Ref module_file(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) && info.dli_fname) return pyshared::bytes(info.dli_fname);
  return pyshared::bytes("");
}

Ref environment_variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? pyshared::bytes(value) : Ref();
}

const char* last_separator(const char* path) { return std::strrchr(path, '/'); }

Ref internet_setting(const char*, const char*) { return {}; }

Ref proxy_from_script(const char*, const char*, unsigned long) { return {}; }

bool internet_settings_changed() { return false; }

Ref detected_proxy_script() { return {}; }

int make_private_folder(const char* path) {
  if (mkdir(path, 0700) == 0) return 1;
  if (errno == EEXIST) return 0;
  PyErr_SetFromErrno(PyExc_OSError);
  return -1;
}

#endif

}  // namespace platform
