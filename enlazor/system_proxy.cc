#include "pyshared.h"  // Python.h first, as the C API requires
#include "system_proxy.h"

#include "platform.h"
#include "proxy_rules.h"

using pyshared::keep;
using pyshared::module_attribute;
using pyshared::Ref;

namespace enlazor {
namespace {

namespace rules = proxy_rules;

constexpr char kPlainProxyScheme[] = "http://";

std::string_view view(PyObject* bytes) {
  if (!bytes || !PyString_Check(bytes)) return {};
  return {PyString_AS_STRING(bytes), static_cast<std::size_t>(PyString_GET_SIZE(bytes))};
}

// ProxyEnable, a DWORD (some tools write it as a string).
bool enabled(const Ref& setting) {
  if (setting && PyInt_Check(setting.get())) return PyInt_AS_LONG(setting.get()) != 0;
  const std::string_view text = view(setting.get());
  return !text.empty() && text[0] >= '1' && text[0] <= '9';
}

// The proxy settings of Internet Options: "Automatically detect settings" (in
// DefaultConnectionSettings only: where that is missing, as in a profile no Windows client has
// used yet, nothing is detected); the manual proxy and its bypass list, from the values where
// ProxyEnable is set (what group policies write), else from DefaultConnectionSettings (what
// Windows' own clients read); the configuration script's address from AutoConfigURL, else from
// DefaultConnectionSettings. Kept from one request to the next while Windows reports no change.
struct InternetOptions {
  // Owned, for the life of the process (never released at its end, when the interpreter may be
  // gone): the views below point into them.
  PyObject* server = nullptr;
  PyObject* overrides = nullptr;
  PyObject* script_value = nullptr;
  PyObject* blob = nullptr;
  std::string_view proxy, bypass, script;
  bool detect = false;
  bool read = false;  // false: to be read at the next request

  bool any() const { return detect || !proxy.empty() || !script.empty(); }
};
InternetOptions current;

// Reads them anew; false with an exception set where Python failed.
bool read_internet_options(InternetOptions& options) {
  options.proxy = options.bypass = options.script = {};
  options.detect = options.read = false;
  const bool manual = enabled(platform::internet_setting(nullptr, "ProxyEnable"));
  keep(options.server, manual ? platform::internet_setting(nullptr, "ProxyServer") : Ref());
  keep(options.overrides, manual ? platform::internet_setting(nullptr, "ProxyOverride") : Ref());
  options.proxy = view(options.server);
  options.bypass = view(options.overrides);
  keep(options.script_value, platform::internet_setting(nullptr, "AutoConfigURL"));
  options.script = view(options.script_value);
  keep(options.blob, platform::internet_setting("Connections", "DefaultConnectionSettings"));
  rules::ConnectionSettings connection;
  if (rules::read_connection_settings(view(options.blob), connection)) {
    options.detect = connection.flags & rules::kDetect;
    if (options.proxy.empty() && connection.flags & rules::kManualProxy) {
      options.proxy = connection.proxy;
      options.bypass = connection.bypass;
    }
    // The texts from the blob are not NUL-terminated: the script's address is passed on as bytes.
    if (options.script.empty() && connection.flags & rules::kScript && !connection.script.empty()) {
      keep(options.script_value,
           pyshared::bytes(connection.script.data(), static_cast<Py_ssize_t>(connection.script.size())));
      options.script = view(options.script_value);
    }
  }
  options.read = !PyErr_Occurred();
  return options.read;
}

// What a configuration script answers for `url`: its first proxy, empty for DIRECT; false where
// it has no answer.
bool script_proxy(PyObject* script, PyObject* url, const rules::UrlParts& parts, unsigned long time_limit_ms,
                  Ref& answer, std::string_view& proxy) {
  answer = platform::proxy_from_script(PyString_AS_STRING(script), PyString_AS_STRING(url), time_limit_ms);
  if (answer) proxy = rules::proxy_for(view(answer.get()), parts.scheme);
  return static_cast<bool>(answer);
}

// The proxy Windows takes for `url`, in Windows' order: the script that detection found, the
// configured script, each where it answers (its first proxy), else the manual proxy unless the
// bypass list names the host; empty: direct.
std::string_view windows_proxy(const InternetOptions& options, PyObject* url, const rules::UrlParts& parts,
                               unsigned long time_limit_ms, Ref& answer) {
  std::string_view proxy;
  if (options.detect) {
    Ref detected = platform::detected_proxy_script();
    if (detected && script_proxy(detected.get(), url, parts, time_limit_ms, answer, proxy)) return proxy;
  }
  if (options.script_value && !options.script.empty() &&
      script_proxy(options.script_value, url, parts, time_limit_ms, answer, proxy)) {
    return proxy;
  }
  if (options.proxy.empty() || rules::bypassed(options.bypass, parts.host)) return {};
  return rules::proxy_for(options.proxy, parts.scheme);
}

// The proxy's URL as requests takes it (a plain proxy as http://), or None for direct.
Ref proxy_url(std::string_view proxy) {
  if (proxy.empty()) return Ref::borrow(Py_None);
  if (rules::has_scheme(proxy)) return pyshared::bytes(proxy.data(), static_cast<Py_ssize_t>(proxy.size()));
  Ref scheme = pyshared::bytes(kPlainProxyScheme);
  Ref address = pyshared::bytes(proxy.data(), static_cast<Py_ssize_t>(proxy.size()));
  return scheme && address ? Ref::steal(PyNumber_Add(scheme.get(), address.get())) : Ref();
}

// 1 where a proxy variable is set, as requests finds them (urllib.getproxies_environment).
int proxy_variables_set() {
  Ref from_variables = module_attribute("urllib", "getproxies_environment");
  Ref variables = from_variables ? pyshared::call(from_variables.get(), {}) : Ref();
  return variables ? PyObject_IsTrue(variables.get()) : -1;
}

// 1 where requests would take `wanted` for `url` by itself, as requests.Session does:
// get_environ_proxies, then select_proxy.
int requests_agrees(PyObject* url, PyObject* wanted) {
  Ref environ_proxies = module_attribute("requests.utils", "get_environ_proxies");
  Ref select = module_attribute("requests.utils", "select_proxy");
  Ref own = environ_proxies && select ? pyshared::call(environ_proxies.get(), {url}) : Ref();
  Ref chosen = own ? pyshared::call(select.get(), {url, own.get()}) : Ref();
  return chosen ? PyObject_RichCompareBool(chosen.get(), wanted, Py_EQ) : -1;
}

// The time limit in whole milliseconds (at least 1), 0 for none.
unsigned long milliseconds(PyObject* seconds) {
  constexpr double kLongest = 24.0 * 3600 * 1000;
  const double value = seconds ? PyFloat_AsDouble(seconds) * 1000 : 0;
  if (PyErr_Occurred() || !(value > 0)) {
    PyErr_Clear();
    return 0;
  }
  return value < 1 ? 1 : static_cast<unsigned long>(value < kLongest ? value : kLongest);
}

}  // namespace

Ref system_proxies(PyObject* url, PyObject* time_limit) {
  if ((platform::internet_settings_changed() || !current.read) && !read_internet_options(current)) return {};
  if (!PyString_Check(url) || !current.any()) return {};
  // This request's copy of the settings, their texts held by it: Python code run below, and the
  // wait for a script (the interpreter's lock released), let other threads run, and one of them
  // may read the settings anew and let the texts of `current` go.
  const InternetOptions options = current;
  const Ref held[] = {Ref::borrow(options.server), Ref::borrow(options.overrides), Ref::borrow(options.script_value),
                      Ref::borrow(options.blob)};
  if (proxy_variables_set() != 0) return {};
  const rules::UrlParts parts = rules::url_parts(view(url));
  Ref answer;
  const std::string_view proxy = windows_proxy(options, url, parts, milliseconds(time_limit), answer);
  Ref wanted = PyErr_Occurred() ? Ref() : proxy_url(proxy);
  const int agrees = wanted ? requests_agrees(url, wanted.get()) : -1;
  if (agrees != 0) return {};
  // {scheme: None} takes the scheme's proxy away: requests drops keys whose value is None.
  Ref scheme = pyshared::bytes(parts.scheme.data(), static_cast<Py_ssize_t>(parts.scheme.size()));
  Ref proxies = scheme ? Ref::steal(PyDict_New()) : Ref();
  if (!proxies || PyDict_SetItem(proxies.get(), scheme.get(), wanted.get()) < 0) return {};
  return proxies;
}

}  // namespace enlazor
