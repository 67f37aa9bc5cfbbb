// What differs between Linux and Windows, in one place: the module's export, where the
// module's own file lies, how an environment variable is read, a private folder, and the
// proxy settings of Windows' Internet Options.
#pragma once

#include <Python.h>

#include "ref.h"

// Marks a module's init function as its one export (everything else stays hidden). On
// Windows visibility makes no export; PyMODINIT_FUNC declares it dllexport there.
#ifdef _WIN32
#define PYSHARED_EXPORT PyMODINIT_FUNC
#else
#define PYSHARED_EXPORT extern "C" __attribute__((visibility("default"))) void
#endif

namespace platform {

// The path of the module file (shared object or DLL) that holds `address`, as a byte
// string in the encoding the interpreter's own path handling uses; empty bytes when the
// loader cannot tell. The module asks the loader because the interpreter sets no
// __file__ while the init function runs.
pyshared::Ref module_file(const void* address);

// The value of the environment variable `name` as a byte string, or an empty Ref with no
// exception set when it is unset. On Windows the interpreter and the module may use
// different C runtimes, each with its own copy of the environment: os.environ[...] = ...
// reaches the process's Win32 environment, but not this module's getenv, so that is what
// is read there.
pyshared::Ref environment_variable(const char* name);

// The last folder separator in `path` ('/', and '\\' on Windows), or NULL.
const char* last_separator(const char* path);

// Makes the folder `path` (bytes in the file system's encoding) so that only the current user
// may enter it or change what it holds, and everything made in it inherits that: mode 0700
// here; on Windows a protected access list with the user alone, given at creation (the user's
// temporary folder may be one that other users can write to, and a folder made as usual there
// would inherit their rights). 1: made; 0: something of that name exists already; -1: OSError set.
int make_private_folder(const char* path);

// A value of the current user's Internet Options (the key Internet Settings under
// HKCU\Software\Microsoft\Windows\CurrentVersion, or its subkey `subkey` when given): a DWORD
// as an int, a string as bytes in the ANSI code page without its terminating NUL, anything else
// as its bytes. An empty Ref with no exception where the value is absent or cannot be read, and
// always outside Windows.
pyshared::Ref internet_setting(const char* subkey, const char* name);

// Whether the current user's Internet Options may have changed since the last call: true on the
// first call, after any change under their key (Internet Options, a group policy, another
// program), and wherever Windows cannot watch the key; always false outside Windows, where there
// are none. A caller keeps what it read until then: reading the registry anew for each request
// would cost several calls to the system each time.
bool internet_settings_changed();

// The address of the proxy configuration script that Windows' automatic detection finds for this
// network (DHCP, then DNS), as bytes in the ANSI code page. Detection runs once per process, in
// the background: the first call waits for it at most a couple of seconds (the interpreter's lock
// released meanwhile), later calls not at all. An empty Ref with no exception where nothing was
// found (yet), and always outside Windows.
pyshared::Ref detected_proxy_script();

// What the proxy auto-configuration script at `script_url` answers for `url`, as Windows' own
// HTTP service evaluates it: the proxies in order (";" between them), empty bytes for DIRECT.
// Each step of fetching the script (name, connection, sending, answer) takes at most
// `time_limit_ms`, or the service's own limits where 0. An empty Ref with no exception where there
// is no answer (the script cannot be fetched or evaluated, or the service is missing), and always
// outside Windows.
pyshared::Ref proxy_from_script(const char* script_url, const char* url, unsigned long time_limit_ms);

}  // namespace platform
