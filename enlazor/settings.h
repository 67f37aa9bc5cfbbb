// Where enlazor's six settings come from: an INI file, section [enlazor], read once at
// import. No secret is compiled into the module.
#pragma once

#include <cstddef>

#include "ref.h"

namespace enlazor {

inline constexpr std::size_t kSettingCount = 6;
// In the order the module binds them.
inline constexpr const char* kSettingNames[kSettingCount] = {
    "server", "serverCaes", "clientId", "clientSecret", "tokenIntrospeccion", "passwordConsulta"};

// Which certificates a server's must chain to: requests' own bundle, or those the operating
// system trusts for TLS servers (for offices whose proxy re-signs HTTPS with their own CA).
enum class Trust { kRequests, kSystem };

struct Settings {
  pyshared::Ref values[kSettingCount];  // byte strings, in the order of kSettingNames
  pyshared::Ref timeout;                // float seconds, or empty for no time limit
  Trust trust = Trust::kRequests;
};

// Reads the file named by ENLAZOR_CONFIG, or enlazor.ini beside `module_file`, through the
// interpreter's `open`. A file that cannot be read, a line that does not parse (by its number),
// a key given twice, a missing setting, a value left as the example has it or an unusable base
// URL is an ImportError that names the file and the keys, never a secret's value.
bool read_settings(const char* module_file, PyObject* open, Settings& settings);

}  // namespace enlazor
