#include "pyshared.h"  // Python.h first, as the C API requires
#include "system_proxy.h"

#include "platform.h"
#include "proxy_rules.h"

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

// The proxy settings of Internet Options: the manual proxy and its bypass list, from the values
// where ProxyEnable is set (what group policies write), else from DefaultConnectionSettings (what
// Windows' own clients read); the configuration script's address from AutoConfigURL, else from
// DefaultConnectionSettings.
struct InternetOptions {
  Ref server, overrides, script_value, blob;  // keep the texts below alive
  std::string_view proxy, bypass, script;
};

bool read_internet_options(InternetOptions& options) {
  if (enabled(platform::internet_setting(nullptr, "ProxyEnable"))) {
    options.server = platform::internet_setting(nullptr, "ProxyServer");
    options.overrides = platform::internet_setting(nullptr, "ProxyOverride");
    options.proxy = view(options.server.get());
    options.bypass = view(options.overrides.get());
  }
  options.script_value = platform::internet_setting(nullptr, "AutoConfigURL");
  options.script = view(options.script_value.get());
  options.blob = platform::internet_setting("Connections", "DefaultConnectionSettings");
  rules::ConnectionSettings connection;
  if (rules::read_connection_settings(view(options.blob.get()), connection)) {
    if (options.proxy.empty() && connection.flags & rules::kManualProxy) {
      options.proxy = connection.proxy;
      options.bypass = connection.bypass;
    }
    if (options.script.empty() && connection.flags & rules::kScript) options.script = connection.script;
  }
  // The texts from the blob are not NUL-terminated: the script's address is passed on as bytes.
  if (!options.script.empty() && !options.script_value) {
    options.script_value = pyshared::bytes(options.script.data(), static_cast<Py_ssize_t>(options.script.size()));
    if (!options.script_value) return false;
  }
  return !options.proxy.empty() || !options.script.empty();
}

// The proxy Windows takes for `url`: the script's answer where it gives one (its first proxy), else
// the manual proxy unless the bypass list names the host; empty: direct.
std::string_view windows_proxy(const InternetOptions& options, PyObject* url, const rules::UrlParts& parts,
                               Ref& answer) {
  if (!options.script.empty()) {
    answer = platform::proxy_from_script(PyString_AS_STRING(options.script_value.get()), PyString_AS_STRING(url));
    if (answer) return rules::proxy_for(view(answer.get()), parts.scheme);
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

}  // namespace

Ref system_proxies(PyObject* url) {
  InternetOptions options;
  if (!PyString_Check(url) || !read_internet_options(options) || proxy_variables_set() != 0) return {};
  const rules::UrlParts parts = rules::url_parts(view(url));
  Ref answer;
  const std::string_view proxy = windows_proxy(options, url, parts, answer);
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
