// Windows' proxy settings read as Windows means them: which proxy ProxyServer names for a
// scheme, whether ProxyOverride leaves a host direct, and the fields of the binary
// DefaultConnectionSettings. Text only, no Python: the Linux build tests it too.
#pragma once

#include <cstdint>
#include <string_view>

namespace enlazor::proxy_rules {

// The proxy that ProxyServer gives `scheme`: a bare "HOST:PORT" serves every scheme; in a list
// ("http=H:P;https=H:P", any order, blanks around entries, names and addresses) the scheme's own entry, else a bare entry,
// else none (empty). Without a scheme of its own ("http://") the proxy is a plain one, reached
// with CONNECT for https.
std::string_view proxy_for(std::string_view setting, std::string_view scheme);
bool has_scheme(std::string_view proxy);

// Whether ProxyOverride (";"-separated, "*" wildcards, case-insensitive; "<local>": a name
// without a dot) leaves `host` direct.
bool bypassed(std::string_view overrides, std::string_view host);

// DefaultConnectionSettings: a DWORD (0x46 today), a counter, the flags, then the proxy, the bypass
// list and the script's address, each a DWORD length and its bytes (all little-endian).
enum ConnectionFlags : std::uint32_t { kDirect = 1, kManualProxy = 2, kScript = 4, kDetect = 8 };
struct ConnectionSettings {
  std::uint32_t flags = 0;
  std::string_view proxy, bypass, script;
};
// False, `settings` left as it was, where the blob is not of that form.
bool read_connection_settings(std::string_view blob, ConnectionSettings& settings);

// The scheme and host of an absolute URL (the host without user, port or IPv6 brackets).
struct UrlParts {
  std::string_view scheme, host;
};
UrlParts url_parts(std::string_view url);

}  // namespace enlazor::proxy_rules
