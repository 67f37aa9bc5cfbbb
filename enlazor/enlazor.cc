// Vadro.librerias.interfazTervo_v23440.caes.enlazor: the plug-in's client of the OAuth2
// identity server (sign-in, token check, profile) and of the CAE management application
// (form and project file upload).
//
// Every name a function uses is read from the module's namespace when it is used, so
// callers may rebind a setting, or put a substitute in place of `requests`, between calls
// (after a re-import, the namespace of the module now imported: see current_namespace).

#include "pyshared.h"  // Python.h first, as the C API requires
#include "settings.h"
#include "system_proxy.h"
#include "trust.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

using pyshared::Item;
using pyshared::keep;
using pyshared::lookup;
using pyshared::PendingException;
using pyshared::print_line;
using pyshared::Ref;

namespace enlazor {
namespace {

constexpr char kModuleName[] = "Vadro.librerias.interfazTervo_v23440.caes.enlazor";

// Names and fixed texts, each made once (see pyshared::Interned).
using pyshared::Interned;

// Names read from the module namespace or from objects at call time.
Interned kJson{"json"};
Interned kLoads{"loads"};
Interned kRequests{"requests"};
Interned kPost{"post"};
Interned kGet{"get"};
Interned kText{"text"};
Interned kUtils{"utils"};
Interned kEnviron{"environ"};
Interned kDefaultCaBundlePath{"DEFAULT_CA_BUNDLE_PATH"};
Interned kExtractZippedPaths{"extract_zipped_paths"};
Interned kUrljoin{"urljoin"};
Interned kServer{"server"};
Interned kServerCaes{"serverCaes"};
Interned kClientId{"clientId"};
Interned kClientSecret{"clientSecret"};
Interned kTokenIntrospeccion{"tokenIntrospeccion"};
Interned kPasswordConsulta{"passwordConsulta"};
Interned kConnectionError{"ConnectionError"};
Interned kHTTPError{"HTTPError"};
Interned kSSLError{"SSLError"};
Interned kWx{"wx"};
Interned kMessageDialog{"MessageDialog"};
Interned kOK{"OK"};
Interned kIconError{"ICON_ERROR"};
Interned kShowModal{"ShowModal"};
Interned kDestroy{"Destroy"};
Interned kReason{"reason"};
Interned kGetToken{"getToken"};
Interned kConexion{"conexion"};
Interned kFormat{"format"};

// Keywords and dictionary keys.
Interned kData{"data"};
Interned kHeaders{"headers"};
Interned kFiles{"files"};
Interned kTimeout{"timeout"};
Interned kVerify{"verify"};
Interned kProxies{"proxies"};
Interned kToken{"token"};
Interned kAuthorization{"Authorization"};
Interned kContentTypeHeader{"content-type"};
Interned kCacheControlHeader{"cache-control"};
Interned kUploadFile{"upload_file"};
Interned kErrorDescription{"error_description"};
Interned kAccessToken{"access_token"};
Interned kError{"error"};
Interned kUser{"user"};
Interned kPassword{"password"};
Interned kDicc{"dicc"};
Interned kDireccionUrl{"direccionUrl"};
Interned kFile{"file"};

// Fixed texts of the requests.
Interned kTokenPath{"o/token/"};
Interned kIntrospectPath{"o/introspect/"};
Interned kProfilePath{"profile"};
Interned kBearerTemplate{"Bearer {}"};
Interned kFormContentType{"application/x-www-form-urlencoded"};
Interned kNoCache{"no-cache"};
Interned kReadBinary{"rb"};
Interned kCreationUrlTemplate{"%screacionActuacionCaeDesdeTervo/"};
constexpr char kErrorTemplateText[] = "Error: {}";
Interned kErrorTemplate{kErrorTemplateText};
Interned kConsultationUser{"usuarioConsulta"};
// Windows-1252: the ó is the single byte 0xF3.
Interned kConnectionFailure{"Problema con la conexi\xf3n con el servidor"};
Interned kOpen{"open"};
Interned kModuleNameKey{kModuleName};

// What the import finds or makes once and the functions use on every call (the shared
// default dictionaries are kept beside the function table below). Never released: the
// interpreter may be gone by the time static destructors would run.
struct KeptFromImport {
  PyObject* open = nullptr;     // the built-in open as it was during the import
  PyObject* timeout = nullptr;  // seconds, or nullptr for no time limit
  // os, as requests finds os.environ when it reads its CA variables; taken at import, as a call
  // may come from code whose built-ins cannot import.
  PyObject* os = nullptr;
};
KeptFromImport kept;

// ---- Helpers of the function bodies ------------------------------------------------------------

Ref attribute(PyObject* obj, const Interned& name) {
  PyObject* key = name.get();
  return key ? Ref::steal(PyObject_GetAttr(obj, key)) : Ref();
}

// module.name, with `module` found in the namespace at this moment.
Ref global_attribute(PyObject* ns, const Interned& module, const Interned& name) {
  Ref found = lookup(ns, module);
  return found ? attribute(found.get(), name) : Ref();
}

// "Bearer {}".format(value)
Ref bearer(PyObject* value) {
  Ref format = kBearerTemplate.ref();
  return format ? pyshared::call_method(format.get(), kFormat, {value}) : Ref();
}

Ref header_dict(const Interned& name, Ref value) {
  if (!value) return {};
  return pyshared::dict_of({{name, value.get()}});
}

// A fresh {"error_description": <connection-failure message>}.
Ref connection_failure() {
  Ref message = kConnectionFailure.ref();
  return message ? pyshared::dict_of({{kErrorDescription, message.get()}}) : Ref();
}

// urljoin(server, path), printed.
Ref endpoint(PyObject* ns, const Interned& path) {
  Ref urljoin = lookup(ns, kUrljoin);
  if (!urljoin) return {};
  Ref server = lookup(ns, kServer);
  if (!server) return {};
  Ref relative = path.ref();
  if (!relative) return {};
  Ref url = pyshared::call(urljoin.get(), {server.get(), relative.get()});
  if (!url || print_line(url.get()) < 0) return {};
  return url;
}

// ---- Verification the environment cannot turn off ---------------------------------------------
//
// requests takes its CA bundle from REQUESTS_CA_BUNDLE, else CURL_CA_BUNDLE, in os.environ; one
// left empty last (an installer's or a batch file's leftover is enough) makes it verify no
// certificate at all. The plug-in's secrets must not go to a server nobody verified: there, a
// request names requests' own bundle, which no variable overrides.

constexpr const char* kBundleVariables[] = {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"};
constexpr char kUnverifiable[] =
    "the environment turns certificate verification off (REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE set empty) and "
    "requests' own bundle cannot be found: nothing is sent unverified";

// 1 where `os.environ.get(first) or os.environ.get(second)` is empty but not None, as requests reads it.
int verification_turned_off() {
  Ref variables = attribute(kept.os, kEnviron);  // (no `environ`: a macro of Windows' C runtime)
  if (!variables) return -1;
  Ref value;
  for (const char* name : kBundleVariables) {
    value = Ref::steal(PyObject_CallMethod(variables.get(), const_cast<char*>("get"), const_cast<char*>("s"), name));
    if (!value) return -1;
    const int named = PyObject_IsTrue(value.get());
    if (named != 0) return named < 0 ? -1 : 0;
  }
  return value.get() != Py_None;
}

// The bundle requests verifies with when no variable names one (from a zip, the copy it
// extracts); failing that, the module's ConnectionError, so that no request goes out.
Ref requests_own_bundle(PyObject* ns) {
  Ref utils = global_attribute(ns, kRequests, kUtils);
  Ref path = utils ? attribute(utils.get(), kDefaultCaBundlePath) : Ref();
  if (path && PyObject_HasAttr(utils.get(), kExtractZippedPaths.get())) {
    Ref extract = attribute(utils.get(), kExtractZippedPaths);
    path = extract ? pyshared::call(extract.get(), {path.get()}) : Ref();
  }
  if (path && PyObject_IsTrue(path.get()) == 1) return path;
  PyErr_Clear();
  Ref connection_error = lookup(ns, kConnectionError);
  if (connection_error) PyErr_SetString(connection_error.get(), kUnverifiable);
  return {};
}

// The CA file a request must name: trust = system's, or requests' own where the environment
// would turn verification off; empty with no exception where requests' choice stands.
Ref verify_argument(PyObject* ns) {
  Ref system = system_ca_file();
  if (system || PyErr_Occurred()) return system;
  const int off = verification_turned_off();
  if (off <= 0) return {};
  return requests_own_bundle(ns);
}

// requests.<method>(url, **keywords), with the configured time limit when there is one, the
// CA file to verify against where requests would not verify as the settings say, and the proxy
// where Windows' Internet Options name one that requests would not take by itself.
Ref request(PyObject* ns, const Interned& method, PyObject* url, std::initializer_list<Item> keywords) {
  Ref send = global_attribute(ns, kRequests, method);
  if (!send) return {};
  Ref options = pyshared::dict_of(keywords);
  if (!options) return {};
  if (kept.timeout && PyDict_SetItem(options.get(), kTimeout.get(), kept.timeout) < 0) return {};
  Ref ca_file = verify_argument(ns);
  if (ca_file ? PyDict_SetItem(options.get(), kVerify.get(), ca_file.get()) < 0 : PyErr_Occurred() != nullptr) {
    return {};
  }
  Ref proxies = system_proxies(url, kept.timeout);
  if (proxies ? PyDict_SetItem(options.get(), kProxies.get(), proxies.get()) < 0 : PyErr_Occurred() != nullptr) {
    return {};
  }
  Ref args = Ref::steal(PyTuple_Pack(1, url));
  if (!args) return {};
  return Ref::steal(PyObject_Call(send.get(), args.get(), options.get()));
}

// After a failed request: the connection-failure dictionary when the exception is of the
// module's ConnectionError class, otherwise the exception goes on.
Ref absorb_connection_error(PyObject* ns) {
  PendingException pending = PendingException::fetch();
  Ref connection_error = lookup(ns, kConnectionError);
  if (!connection_error) return {};
  if (pending.matches(connection_error.get())) return connection_failure();
  pending.restore();
  return {};
}

// json.loads(response.text)
Ref decode(PyObject* ns, PyObject* response) {
  Ref loads = global_attribute(ns, kJson, kLoads);
  if (!loads) return {};
  Ref text = attribute(response, kText);
  if (!text) return {};
  return pyshared::call(loads.get(), {text.get()});
}

// Prints the answer's text, decodes it, prints and returns the decoded value.
Ref report_answer(PyObject* ns, PyObject* response) {
  Ref text = attribute(response, kText);
  if (!text || print_line(text.get()) < 0) return {};
  Ref decoded = decode(ns, response);
  if (!decoded || print_line(decoded.get()) < 0) return {};
  return decoded;
}

// ---- Form-encoding of the token request ------------------------------------------------------

bool is_unreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The value as bytes: unicode as UTF-8, a byte string as it is, anything else in its str form.
Ref value_bytes(PyObject* value) {
  if (PyUnicode_Check(value)) return Ref::steal(PyUnicode_AsUTF8String(value));
  if (PyString_Check(value)) return Ref::borrow(value);
  return Ref::steal(PyObject_Str(value));
}

// Letters and digits stay, a blank becomes "+", every other byte "%XX".
Py_ssize_t encoded_size(PyObject* bytes) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(PyString_AS_STRING(bytes));
  Py_ssize_t size = 0;
  for (Py_ssize_t i = 0; i < PyString_GET_SIZE(bytes); ++i) {
    size += (is_unreserved(s[i]) || s[i] == ' ') ? 1 : 3;
  }
  return size;
}

char* append_encoded(char* out, PyObject* bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const unsigned char* s = reinterpret_cast<const unsigned char*>(PyString_AS_STRING(bytes));
  for (Py_ssize_t i = 0; i < PyString_GET_SIZE(bytes); ++i) {
    const unsigned char c = s[i];
    if (is_unreserved(c)) {
      *out++ = static_cast<char>(c);
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
    }
  }
  return out;
}

char* append_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// "client_id={}&client_secret={}&grant_type=password&username={}&password={}", each value
// form-encoded.
Ref password_grant(PyObject* client_id, PyObject* client_secret, PyObject* user, PyObject* password) {
  static constexpr const char* kFields[] = {"client_id=", "&client_secret=",
                                            "&grant_type=password&username=", "&password="};
  constexpr std::size_t kFieldCount = std::size(kFields);
  PyObject* const values[kFieldCount] = {client_id, client_secret, user, password};
  Ref raw[kFieldCount];
  Py_ssize_t size = 0;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    raw[i] = value_bytes(values[i]);
    if (!raw[i]) return {};
    size += static_cast<Py_ssize_t>(std::strlen(kFields[i])) + encoded_size(raw[i].get());
  }
  Ref body = pyshared::bytes(nullptr, size);
  if (!body) return {};
  char* out = PyString_AS_STRING(body.get());
  for (std::size_t i = 0; i < kFieldCount; ++i) out = append_encoded(append_text(out, kFields[i]), raw[i].get());
  return body;
}

// "Error: {}".format(description); a unicode description that the byte-string template
// cannot take is formatted into a unicode line instead.
Ref error_line(PyObject* description) {
  Ref template_bytes = kErrorTemplate.ref();
  if (!template_bytes) return {};
  Ref line = pyshared::call_method(template_bytes.get(), kFormat, {description});
  if (line || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return line;
  PyErr_Clear();
  Ref template_text = pyshared::text(kErrorTemplateText);
  return template_text ? pyshared::call_method(template_text.get(), kFormat, {description}) : Ref();
}

// ---- getToken ------------------------------------------------------------------------------

Ref get_token(PyObject* ns, Ref* args) {
  PyObject* user = args[0].get();
  PyObject* password = args[1].get();
  Ref content_type = kFormContentType.ref();
  Ref no_cache = kNoCache.ref();
  if (!content_type || !no_cache) return {};
  Ref headers = pyshared::dict_of({{kContentTypeHeader, content_type.get()}, {kCacheControlHeader, no_cache.get()}});
  if (!headers) return {};
  Ref url = endpoint(ns, kTokenPath);
  if (!url) return {};
  Ref client_id = lookup(ns, kClientId);
  if (!client_id) return {};
  Ref client_secret = lookup(ns, kClientSecret);
  if (!client_secret) return {};
  Ref payload = password_grant(client_id.get(), client_secret.get(), user, password);
  if (!payload) return {};

  Ref response = request(ns, kPost, url.get(), {{kData, payload.get()}, {kHeaders, headers.get()}});
  if (!response) return absorb_connection_error(ns);

  Ref token = decode(ns, response.get());
  if (!token) return {};
  Ref key = kAccessToken.ref();
  if (!key) return {};
  const int has_token = PySequence_Contains(token.get(), key.get());
  if (has_token < 0) return {};
  if (has_token) return Ref::steal(PyObject_GetItem(token.get(), key.get()));

  if (print_line(token.get()) < 0) return {};
  Ref description_key = kErrorDescription.ref();
  if (!description_key) return {};
  Ref description = Ref::steal(PyObject_GetItem(token.get(), description_key.get()));
  if (!description) return {};
  Ref line = error_line(description.get());
  if (!line || print_line(line.get()) < 0 || print_line(token.get()) < 0) return {};
  return token;
}

// ---- compruebaToken -------------------------------------------------------------------------

Ref comprueba_token(PyObject* ns, Ref* args) {
  Ref introspection_token = lookup(ns, kTokenIntrospeccion);
  if (!introspection_token) return {};
  Ref headers = header_dict(kAuthorization, bearer(introspection_token.get()));
  if (!headers) return {};
  Ref url = endpoint(ns, kIntrospectPath);
  if (!url) return {};
  Ref form = pyshared::dict_of({{kToken, args[0].get()}});
  if (!form) return {};
  Ref response = request(ns, kPost, url.get(), {{kData, form.get()}, {kHeaders, headers.get()}});
  if (!response) return absorb_connection_error(ns);
  return report_answer(ns, response.get());
}

// ---- getUserInfo --------------------------------------------------------------------------

Ref get_user_info(PyObject* ns, Ref* args) {
  Ref headers = header_dict(kAuthorization, bearer(args[0].get()));
  if (!headers) return {};
  Ref url = endpoint(ns, kProfilePath);
  if (!url) return {};
  Ref response = request(ns, kGet, url.get(), {{kHeaders, headers.get()}});
  if (!response) return absorb_connection_error(ns);
  return report_answer(ns, response.get());
}

// ---- conexion --------------------------------------------------------------------------------

// The POST itself; `files` keeps the opened file until conexion returns.
Ref upload(PyObject* ns, PyObject* dicc, PyObject* url, PyObject* headers, PyObject* file, Ref& files) {
  const int with_file = PyObject_IsTrue(file);
  if (with_file < 0) return {};
  Ref response;
  if (with_file) {
    Ref mode = kReadBinary.ref();
    if (!mode) return {};
    Ref opened = pyshared::call(kept.open, {file, mode.get()});
    if (!opened) return {};
    files = pyshared::dict_of({{kUploadFile, opened.get()}});
    if (!files) return {};
    response = request(ns, kPost, url, {{kData, dicc}, {kHeaders, headers}, {kFiles, files.get()}});
  } else {
    response = request(ns, kPost, url, {{kData, dicc}, {kHeaders, headers}});
  }
  return response ? decode(ns, response.get()) : Ref();
}

// The error's text, as the dialog shows it: what the clause wrote, as unicode. A byte
// string is read as UTF-8 where it is valid, else as Windows-1252 (the plug-in's own
// texts), and whatever neither decodes is replaced: no error is left without its text.
Ref error_text(PyObject* written) {
  Ref text;
  if (PyUnicode_Check(written)) {
    text = Ref::borrow(written);
  } else {
    Ref bytes = Ref::steal(PyObject_Str(written));
    if (bytes) {
      const char* s = PyString_AS_STRING(bytes.get());
      const Py_ssize_t size = PyString_GET_SIZE(bytes.get());
      text = Ref::steal(PyUnicode_DecodeUTF8(s, size, "strict"));
      if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        text = Ref::steal(PyUnicode_Decode(s, size, "cp1252", "replace"));
      }
    } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      // A unicode text that str() cannot make ASCII of: printing wrote it as unicode too.
      PyErr_Clear();
      text = Ref::steal(PyObject_Unicode(written));
    }
  }
  // A subclass's characters, in a plain unicode object.
  return text ? Ref::steal(PyUnicode_FromObject(text.get())) : Ref();
}

// wx.MessageDialog(None, err, u"Error", wx.OK | wx.ICON_ERROR), shown modally, then destroyed.
// Every wxPython takes only str or unicode where it wants a text, and refuses the exception
// object with TypeError; the dialog is then made again with the error's text (`written`, what
// the clause wrote for it). A toolkit that takes any object still receives the exception.
Ref show_error_dialog(PyObject* ns, PyObject* err, PyObject* written) {
  Ref make_dialog = global_attribute(ns, kWx, kMessageDialog);
  if (!make_dialog) return {};
  Ref caption = pyshared::text("Error");
  if (!caption) return {};
  Ref ok = global_attribute(ns, kWx, kOK);
  if (!ok) return {};
  Ref icon = global_attribute(ns, kWx, kIconError);
  if (!icon) return {};
  Ref style = Ref::steal(PyNumber_Or(ok.get(), icon.get()));
  if (!style) return {};
  Ref dialog = pyshared::call(make_dialog.get(), {Py_None, err, caption.get(), style.get()});
  if (!dialog && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    Ref message = error_text(written);
    if (!message) return {};
    dialog = pyshared::call(make_dialog.get(), {Py_None, message.get(), caption.get(), style.get()});
  }
  if (!dialog) return {};
  Ref shown = pyshared::call_method(dialog.get(), kShowModal);
  if (!shown) {
    // The native window goes away even when showing it failed; that failure is the one reported.
    PendingException pending = PendingException::fetch();
    Ref destroyed = pyshared::call_method(dialog.get(), kDestroy);
    PyErr_Clear();
    pending.restore();
    return {};
  }
  Ref destroyed = pyshared::call_method(dialog.get(), kDestroy);
  if (!destroyed) return {};
  return Ref::borrow(Py_None);
}

// The error clauses, tried in this order; a clause writes the exception (or its `reason`),
// shows it in the error dialog, and conexion answers None.
struct ErrorClause {
  const Interned* class_name;  // nullptr: Python's own Exception
  bool writes_reason;
};
const ErrorClause kErrorClauses[] = {
    {&kHTTPError, false}, {&kConnectionError, false}, {&kSSLError, true}, {nullptr, false}};

Ref report_upload_failure(PyObject* ns) {
  PendingException pending = PendingException::fetch();
  {
    // From the matching on, the code that runs (a class check, the stream, the dialog)
    // sees the exception as sys.exc_info(), as inside Python's except clauses.
    pyshared::HandledException handled(pending);
    for (const ErrorClause& clause : kErrorClauses) {
      Ref cls = clause.class_name ? lookup(ns, *clause.class_name) : Ref::borrow(PyExc_Exception);
      if (!cls) return {};
      if (!pending.matches(cls.get())) continue;
      PyObject* err = pending.value();
      Ref written = clause.writes_reason ? attribute(err, kReason) : Ref::borrow(err);
      if (!written || print_line(written.get()) < 0) return {};
      return show_error_dialog(ns, err, written.get());
    }
  }
  pending.restore();  // not of the Exception family: it goes on untouched
  return {};
}

Ref conexion(PyObject* ns, Ref* args) {
  Ref files;
  Ref answer = upload(ns, args[0].get(), args[1].get(), args[2].get(), args[3].get(), files);
  return answer ? std::move(answer) : report_upload_failure(ns);
}

// ---- postCreacionActuacionCae ----------------------------------------------------------------

Ref post_creacion_actuacion_cae(PyObject* ns, Ref* args) {
  PyObject* dicc = args[0].get();
  Ref token = args[1].copy();
  PyObject* file = args[2].get();

  Ref server_caes = lookup(ns, kServerCaes);
  if (!server_caes) return {};
  Ref url_format = kCreationUrlTemplate.ref();
  if (!url_format) return {};
  Ref url = Ref::steal(PyNumber_Remainder(url_format.get(), server_caes.get()));
  if (!url) return {};

  const int no_token = PyObject_RichCompareBool(token.get(), Py_None, Py_EQ);
  if (no_token < 0) return {};
  if (no_token) {
    // Without a token, the plug-in's consultation account signs in.
    Ref get_token_function = lookup(ns, kGetToken);
    if (!get_token_function) return {};
    Ref password = lookup(ns, kPasswordConsulta);
    if (!password) return {};
    Ref user = kConsultationUser.ref();
    if (!user) return {};
    token = pyshared::call(get_token_function.get(), {},
                           {{kUser, user.get()}, {kPassword, password.get()}});
    if (!token) return {};
  }
  Ref headers = header_dict(kAuthorization, bearer(token.get()));
  if (!headers) return {};

  Ref send = lookup(ns, kConexion);
  Ref answer = send ? pyshared::call(send.get(), {},
                                     {{kDicc, dicc}, {kDireccionUrl, url.get()},
                                      {kHeaders, headers.get()}, {kFile, file}})
                    : Ref();
  if (answer) return answer;
  // Whatever escaped the upload, of any class, becomes the upload-failure answer.
  PyErr_Clear();
  Ref error = kError.ref();
  return error ? pyshared::dict_of({{kError, error.get()}}) : Ref();
}

// ---- The five functions ------------------------------------------------------------------------

// A parameter's default.
enum class Default {
  kEmptyBytes,  // ''
  kNone,
  kSharedDict,  // {}: one dictionary, made while the import defines the function, for every call
};
struct Parameter {
  const char* name;
  Default value;
};

// The most parameters a function has; a row with more does not compile.
constexpr std::size_t kMostParameters = 4;

struct Function {
  const char* name;
  const char* doc;
  Ref (*body)(PyObject* ns, Ref* args);
  Parameter params[kMostParameters];  // the unused ones have no name

  constexpr std::size_t count() const {
    std::size_t n = 0;
    while (n < kMostParameters && params[n].name) ++n;
    return n;
  }
};

constexpr char kDocstring[] = "\n    ";

// In the order the import binds them.
constexpr Function kFunctions[] = {
    {"conexion", nullptr, conexion,
     {{"dicc", Default::kSharedDict}, {"direccionUrl", Default::kEmptyBytes},
      {"headers", Default::kSharedDict}, {"file", Default::kNone}}},
    {"compruebaToken", kDocstring, comprueba_token, {{"token", Default::kEmptyBytes}}},
    {"getUserInfo", kDocstring, get_user_info, {{"token", Default::kEmptyBytes}}},
    {"getToken", kDocstring, get_token, {{"user", Default::kEmptyBytes}, {"password", Default::kEmptyBytes}}},
    {"postCreacionActuacionCae", nullptr, post_creacion_actuacion_cae,
     {{"dicc", Default::kSharedDict}, {"token", Default::kNone}, {"file", Default::kNone}}},
};
constexpr std::size_t kFunctionCount = std::size(kFunctions);

constexpr bool some_function_has_the_most_parameters() {
  for (const Function& function : kFunctions) {
    if (function.count() == kMostParameters) return true;
  }
  return false;
}
static_assert(some_function_has_the_most_parameters(), "kMostParameters is more than any function takes");

// The shared default dictionaries, by function and parameter (nullptr where the default
// is another). Kept for the interpreter's life, like `kept`.
PyObject* shared_defaults[kFunctionCount][kMostParameters] = {};

// The parameter names of each function, as bind_arguments takes them.
struct ParameterNames {
  const char* of[kFunctionCount][kMostParameters];
};
constexpr ParameterNames parameter_names() {
  ParameterNames all{};
  for (std::size_t f = 0; f < kFunctionCount; ++f) {
    for (std::size_t i = 0; i < kMostParameters; ++i) all.of[f][i] = kFunctions[f].params[i].name;
  }
  return all;
}
constexpr ParameterNames kParameterNames = parameter_names();

Ref default_value(std::size_t function, std::size_t parameter) {
  switch (kFunctions[function].params[parameter].value) {
    case Default::kEmptyBytes: return pyshared::bytes("");
    case Default::kNone: return Ref::borrow(Py_None);
    case Default::kSharedDict: return Ref::borrow(shared_defaults[function][parameter]);
  }
  return {};
}

// The namespace the functions read their names from: that of the module which the import
// system holds under the module's name, else that of the module they were made in. A
// re-import after the module was taken out of sys.modules gets a copy of the first
// namespace holding these same function objects; this way they read the copy that its
// callers see and rebind (docs/maintainers.md, "Importing again").
PyObject* current_namespace(PyObject* own_module) {
  PyObject* key = kModuleNameKey.get();
  PyObject* registered = key ? PyDict_GetItem(PyImport_GetModuleDict(), key) : nullptr;
  PyErr_Clear();  // without the name made, the module's own namespace serves
  return PyModule_GetDict(registered && PyModule_Check(registered) ? registered : own_module);
}

// The built-in function object's C entry: binds the arguments, runs the body, and names
// the function in the traceback of whatever goes wrong.
template <std::size_t I>
PyObject* call_function(PyObject* module, PyObject* args, PyObject* kwargs) {
  const Function& function = kFunctions[I];
  constexpr std::size_t count = kFunctions[I].count();
  Ref values[kMostParameters];
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = default_value(I, i);
    if (!values[i]) return nullptr;
  }
  Ref result;
  if (pyshared::bind_arguments(function.name, args, kwargs, kParameterNames.of[I], values, count)) {
    result = function.body(current_namespace(module), values);
  }
  if (!result) {
    // The traceback entry names the function by its dotted name.
    char entry[128];
    PyOS_snprintf(entry, sizeof entry, "%s.%s", kModuleName, function.name);
    pyshared::add_traceback(entry);
  }
  return result.release();
}

template <std::size_t... I>
constexpr std::array<PyMethodDef, sizeof...(I)> method_table(std::index_sequence<I...>) {
  return {{{kFunctions[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_function<I>)),
            METH_VARARGS | METH_KEYWORDS, kFunctions[I].doc}...}};
}
// The interpreter keeps pointers into these definitions for the life of the functions.
std::array<PyMethodDef, kFunctionCount> methods = method_table(std::make_index_sequence<kFunctionCount>{});

// ---- Import ------------------------------------------------------------------------------------

bool bind(PyObject* ns, const char* name, Ref value) {
  return value && PyDict_SetItemString(ns, name, value.get()) == 0;
}

// import <name>, bound under its own name.
bool import_bound(PyObject* ns, const char* name) { return bind(ns, name, pyshared::import_module(ns, name)); }

// from <module> import a, b, ..., each bound under its own name.
bool import_names(PyObject* ns, const char* module, std::initializer_list<const char*> names) {
  Ref source = pyshared::import_module(ns, module, names);
  if (!source) return false;
  for (const char* name : names) {
    if (!bind(ns, name, pyshared::import_from(source.get(), name))) return false;
  }
  return true;
}

bool bind_function(PyObject* module, PyObject* module_name, std::size_t index) {
  PyObject* ns = PyModule_GetDict(module);
  return bind(ns, methods[index].ml_name, Ref::steal(PyCFunction_NewEx(&methods[index], module, module_name)));
}

// Makes the function's shared default dictionaries, then binds the function.
bool define_function(PyObject* module, PyObject* module_name, std::size_t index) {
  const Function& function = kFunctions[index];
  for (std::size_t i = 0; i < function.count(); ++i) {
    if (function.params[i].value == Default::kSharedDict &&
        !keep(shared_defaults[index][i], Ref::steal(PyDict_New()))) {
      return false;
    }
  }
  return bind_function(module, module_name, index);
}

bool build_module(PyObject* module) {
  PyObject* ns = PyModule_GetDict(module);
  if (!keep(kept.open, pyshared::builtin(ns, kOpen))) return false;

  // `sys` is bound though no function reads it (printing finds sys.stdout through the
  // interpreter): the module offers the same attributes as the Python module it stands in for.
  if (!import_bound(ns, "json") || !import_bound(ns, "requests") ||
      !import_names(ns, "requests.exceptions", {"HTTPError", "ConnectionError", "SSLError"}) ||
      !import_bound(ns, "wx") || !import_bound(ns, "sys") || !import_names(ns, "urlparse", {"urljoin"})) {
    return false;
  }

  // The default settings file sits beside the module's own file.
  Ref file = platform::module_file(&methods);
  Settings settings;
  if (!file || !read_settings(PyString_AS_STRING(file.get()), kept.open, settings)) return false;
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (!bind(ns, kSettingNames[i], std::move(settings.values[i]))) return false;
  }
  keep(kept.timeout, std::move(settings.timeout));
  if (!keep(kept.os, Ref::steal(PyImport_ImportModule("os")))) return false;
  if (!prepare_trust(settings.trust, ns, kept.open)) return false;

  Ref module_name = pyshared::bytes(PyModule_GetName(module));
  if (!module_name) return false;
  // In table order, each function's default dictionaries made just before it, as Python
  // evaluates a def statement's defaults: an import that fails part way has made the
  // objects of the functions before the failure only.
  for (std::size_t i = 0; i < kFunctionCount; ++i) {
    if (!define_function(module, module_name.get(), i)) return false;
  }
  return true;
}

}  // namespace
}  // namespace enlazor

PYSHARED_EXPORT initenlazor() { pyshared::init_module("enlazor", enlazor::kModuleName, enlazor::build_module); }
