#include "settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "pyshared.h"

using pyshared::Interned;
using pyshared::Ref;

namespace enlazor {
namespace {

constexpr char kSection[] = "enlazor";
constexpr char kFileName[] = "enlazor.ini";
constexpr char kVariable[] = "ENLAZOR_CONFIG";
// Every value of the example settings file holds this word until it is filled in.
constexpr char kPlaceholder[] = "PLACEHOLDER";
// The byte-order marks that Windows editors put first: Notepad's "UTF-8", and its "Unicode"
// (UTF-16, either byte order). A UTF-16 file is read as the UTF-8 text it holds.
struct ByteOrderMark {
  const char* bytes;
  Py_ssize_t size;
  int utf16_order;  // 0: UTF-8, read as it is; -1 little-endian, 1 big-endian, as the decoder takes them
  const char* encoding;
};
constexpr ByteOrderMark kByteOrderMarks[] = {
    {"\xEF\xBB\xBF", 3, 0, "UTF-8"},
    {"\xFF\xFE", 2, -1, "UTF-16 little-endian"},
    {"\xFE\xFF", 2, 1, "UTF-16 big-endian"},
};
// The two settings that are base URLs for urljoin and concatenation.
constexpr std::size_t kUrlSettings = 2;

Interned kRead{"read"};
Interned kClose{"close"};
Interned kReadfp{"readfp"};
Interned kReadBinary{"rb"};
Interned kErrno{"errno"};
Interned kStrerror{"strerror"};

// Where the settings are: the file ENLAZOR_CONFIG names, or enlazor.ini beside the module.
struct Source {
  Ref path;
  bool from_variable = false;
};

Source settings_source(const char* module_file) {
  Source source;
  Ref configured = platform::environment_variable(kVariable);
  if (configured && PyString_GET_SIZE(configured.get()) > 0) {
    source.path = std::move(configured);
    source.from_variable = true;
    return source;
  }
  if (PyErr_Occurred()) return source;
  const char* slash = platform::last_separator(module_file);
  if (!slash) {
    source.path = pyshared::bytes(kFileName);
    return source;
  }
  Ref directory = pyshared::bytes(module_file, slash - module_file + 1);
  Ref name = pyshared::bytes(kFileName);
  if (directory && name) source.path = Ref::steal(PyNumber_Add(directory.get(), name.get()));
  return source;
}

// ---- Reading the file ----------------------------------------------------------------------

bool is_directory(PyObject* path) {
  Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
  Ref answer = os_path ? Ref::steal(PyObject_CallMethod(os_path.get(), const_cast<char*>("isdir"),
                                                          const_cast<char*>("O"), path))
                       : Ref();
  const bool directory = answer && PyObject_IsTrue(answer.get()) == 1;
  PyErr_Clear();
  return directory;
}

// Replaces the pending IOError of opening or reading `source` with an ImportError that says
// plainly what is wrong with the file.
void report_unreadable(const Source& source) {
  pyshared::PendingException pending = pyshared::PendingException::fetch();
  if (!pending.matches(PyExc_EnvironmentError)) {
    pending.restore();
    return;
  }
  const char* path = PyString_AS_STRING(source.path.get());
  const char* named_by = source.from_variable ? " (named by ENLAZOR_CONFIG)" : "";
  Ref code = Ref::steal(PyObject_GetAttr(pending.value(), kErrno.get()));
  const long error = code && PyInt_Check(code.get()) ? PyInt_AsLong(code.get()) : 0;
  PyErr_Clear();
  // Windows refuses to open a directory with "permission denied": ask first.
  if (is_directory(source.path.get())) {
    PyErr_Format(PyExc_ImportError, "settings file %s%s is a directory", path, named_by);
  } else if (error == ENOENT && source.from_variable) {
    PyErr_Format(PyExc_ImportError, "settings file %s%s does not exist", path, named_by);
  } else if (error == ENOENT) {
    PyErr_Format(PyExc_ImportError,
                 "settings file %s does not exist (put enlazor.ini beside the module, or set "
                 "ENLAZOR_CONFIG to the settings file's path)",
                 path);
  } else if (error == EACCES) {
    PyErr_Format(PyExc_ImportError, "cannot read settings file %s%s: permission denied", path, named_by);
  } else {
    Ref reason = Ref::steal(PyObject_GetAttr(pending.value(), kStrerror.get()));
    const bool has_reason = reason && PyString_Check(reason.get());
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot read settings file %s%s: %s", path, named_by,
                 has_reason ? PyString_AS_STRING(reason.get()) : "input/output error");
  }
}

// The text of a UTF-16 file after its byte-order mark, as UTF-8. A file that is not UTF-16
// is refused by its encoding and the byte where decoding failed, never by its content.
Ref utf16_as_utf8(const char* text, Py_ssize_t size, const ByteOrderMark& mark, PyObject* path) {
  int order = mark.utf16_order;
  Ref decoded = Ref::steal(PyUnicode_DecodeUTF16(text, size, "strict", &order));
  if (decoded) return Ref::steal(PyUnicode_AsUTF8String(decoded.get()));
  pyshared::PendingException pending = pyshared::PendingException::fetch();
  if (!pending.matches(PyExc_UnicodeDecodeError)) {
    pending.restore();
    return {};
  }
  Py_ssize_t start = 0;
  if (PyUnicodeDecodeError_GetStart(pending.value(), &start) < 0) PyErr_Clear();
  PyErr_Format(PyExc_ImportError,
               "settings file %s cannot be read as %s, which its byte-order mark announces: it is broken at "
               "byte %ld (save it again as UTF-8 or as UTF-16; lines are not shown, as they may hold a "
               "secret)",
               PyString_AS_STRING(path), mark.encoding, static_cast<long>(start + mark.size));
  return {};
}

// The file's bytes, without a byte-order mark, and as UTF-8 where it was UTF-16. It is read
// through the interpreter's own `open`, so no C runtime object of this module is involved.
Ref file_contents(PyObject* open, const Source& source) {
  Ref mode = kReadBinary.ref();
  if (!mode) return {};
  Ref file = pyshared::call(open, {source.path.get(), mode.get()});
  Ref contents = file ? pyshared::call_method(file.get(), kRead) : Ref();
  if (file) {
    // Closing what was only read cannot lose anything; an earlier failure is the one to report.
    pyshared::PendingException pending = pyshared::PendingException::fetch();
    Ref closed = pyshared::call_method(file.get(), kClose);
    PyErr_Clear();
    pending.restore();
  }
  if (!contents) {
    report_unreadable(source);
    return {};
  }
  if (!PyString_Check(contents.get())) {
    PyErr_Format(PyExc_ImportError, "cannot read settings file %s", PyString_AS_STRING(source.path.get()));
    return {};
  }
  const char* const text = PyString_AS_STRING(contents.get());
  const Py_ssize_t size = PyString_GET_SIZE(contents.get());
  for (const ByteOrderMark& mark : kByteOrderMarks) {
    if (size < mark.size || std::memcmp(text, mark.bytes, mark.size) != 0) continue;
    if (mark.utf16_order == 0) return pyshared::bytes(text + mark.size, size - mark.size);
    return utf16_as_utf8(text + mark.size, size - mark.size, mark, source.path.get());
  }
  return contents;
}

// The line number at `index` of a ParsingError's `errors` list of (number, line), or 0.
long error_line(PyObject* errors, Py_ssize_t index) {
  PyObject* entry = PyList_GET_ITEM(errors, index);
  PyObject* number = PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) > 0 ? PyTuple_GET_ITEM(entry, 0) : nullptr;
  return number && PyInt_Check(number) ? PyInt_AS_LONG(number) : 0;
}

// Replaces the parser's pending error with an ImportError that gives the line numbers. The
// parser's own message quotes the lines, which may hold a secret: they are never shown.
void report_unparsable(PyObject* path) {
  pyshared::PendingException pending = pyshared::PendingException::fetch();
  Ref header_line = Ref::steal(PyObject_GetAttrString(pending.value(), "lineno"));
  PyErr_Clear();
  if (header_line && PyInt_Check(header_line.get())) {
    PyErr_Format(PyExc_ImportError,
                 "settings file %s is not a valid INI file: line %ld comes before any section header (the "
                 "settings must start with the [%s] header, after any comments; lines are not shown, as they may "
                 "hold a secret)",
                 PyString_AS_STRING(path), PyInt_AS_LONG(header_line.get()), kSection);
    return;
  }
  Ref errors = Ref::steal(PyObject_GetAttrString(pending.value(), "errors"));
  PyErr_Clear();
  const Py_ssize_t count = errors && PyList_Check(errors.get()) ? PyList_GET_SIZE(errors.get()) : 0;
  // At most this many numbers, then how many more.
  constexpr Py_ssize_t kShownLines = 8;
  char numbers[256] = "";  // room for every number shown, however long
  std::size_t used = 0;
  for (Py_ssize_t i = 0; i < count && i < kShownLines; ++i) {
    used += PyOS_snprintf(numbers + used, sizeof numbers - used, "%s%ld", i == 0 ? "" : ", ",
                          error_line(errors.get(), i));
  }
  if (count > kShownLines) {
    PyOS_snprintf(numbers + used, sizeof numbers - used, " and %ld more", static_cast<long>(count - kShownLines));
  }
  PyErr_Format(PyExc_ImportError,
               "settings file %s is not a valid INI file: line%s %s %s not a section header, a key = value or a "
               "comment (a value continued on the next line must begin with a blank; lines are not shown, as "
               "they may hold a secret)",
               PyString_AS_STRING(path), count == 1 ? "" : "s", count > 0 ? numbers : "?", count == 1 ? "is" : "are");
}

// A parser that keeps the keys' case and has parsed `contents`.
Ref parse(PyObject* contents, PyObject* path) {
  Ref config_parser = Ref::steal(PyImport_ImportModule("ConfigParser"));
  Ref string_io = Ref::steal(PyImport_ImportModule("cStringIO"));
  if (!config_parser || !string_io) return {};
  Ref parser_class = Ref::steal(PyObject_GetAttrString(config_parser.get(), "RawConfigParser"));
  if (!parser_class) return {};
  Ref parser = pyshared::call(parser_class.get(), {});
  if (!parser ||
      PyObject_SetAttrString(parser.get(), "optionxform", reinterpret_cast<PyObject*>(&PyString_Type)) < 0) {
    return {};
  }
  Ref stream = Ref::steal(PyObject_CallMethod(string_io.get(), const_cast<char*>("StringIO"),
                                              const_cast<char*>("O"), contents));
  if (!stream) return {};
  Ref parsed = pyshared::call_method(parser.get(), kReadfp, {stream.get(), path});
  if (!parsed) {
    Ref parse_error = Ref::steal(PyObject_GetAttrString(config_parser.get(), "Error"));
    if (parse_error && PyErr_ExceptionMatches(parse_error.get())) report_unparsable(path);
    return {};
  }
  return parser;
}

// parser.get(section, key) when the key is there; empty with no exception when it is not.
Ref option(PyObject* parser, const char* key) {
  Ref has = Ref::steal(PyObject_CallMethod(parser, const_cast<char*>("has_option"), const_cast<char*>("ss"),
                                           kSection, key));
  if (!has) return {};
  if (!PyObject_IsTrue(has.get())) return {};
  return Ref::steal(PyObject_CallMethod(parser, const_cast<char*>("get"), const_cast<char*>("ss"), kSection, key));
}

constexpr char kTimeoutKey[] = "timeout";
constexpr char kTrustKey[] = "trust";

// ---- Checking the values ---------------------------------------------------------------------

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Compares in ASCII only, whatever the C runtime's locale.
bool equal_ignoring_ascii_case(const char* a, const char* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] + ('a' - 'A') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] + ('a' - 'A') : b[i];
    if (x != y) return false;
  }
  return true;
}

// An absolute http(s) URL with a host, ending in "/" (urljoin drops a last segment that
// does not), and nothing that cannot stand in a URL.
bool is_base_url(PyObject* value) {
  const char* text = PyString_AS_STRING(value);
  const Py_ssize_t size = PyString_GET_SIZE(value);
  const char* rest = starts_with(text, "https://") ? text + 8 : starts_with(text, "http://") ? text + 7 : nullptr;
  if (!rest || *rest == '/' || *rest == '\0' || text[size - 1] != '/') return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') return false;
  }
  return static_cast<Py_ssize_t>(std::strlen(text)) == size;
}

// The host of an absolute URL: the authority after any "user@", without its port.
struct Host {
  const char* begin;
  std::size_t size;
};

Host url_host(const char* rest) {
  const char* end = rest + std::strcspn(rest, "/?#");
  const char* at = nullptr;
  for (const char* p = rest; p < end; ++p) {
    if (*p == '@') at = p;
  }
  const char* begin = at ? at + 1 : rest;
  if (*begin == '[') {
    // "[address]", then a port or nothing; anything else is no host of this machine.
    const char* close = static_cast<const char*>(std::memchr(begin, ']', end - begin));
    const bool bracketed = close && (close + 1 == end || close[1] == ':');
    return {begin, static_cast<std::size_t>((bracketed ? close + 1 : end) - begin)};
  }
  const char* colon = static_cast<const char*>(std::memchr(begin, ':', end - begin));
  return {begin, static_cast<std::size_t>((colon ? colon : end) - begin)};
}

bool host_is(const Host& host, const char* name) {
  return host.size == std::strlen(name) && equal_ignoring_ascii_case(host.begin, name, host.size);
}

// 127.a.b.c, four decimal parts of at most 255 without leading zeros: anything else is a
// name to resolve (the resolver reads "010" as octal, and looks "019" up as a name).
bool is_loopback_ipv4(const Host& host) {
  const char* p = host.begin;
  const char* const end = host.begin + host.size;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (p == end || *p++ != '.')) return false;
    const char* const first = p;
    int value = 0, digits = 0;
    for (; p < end && *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) value = value * 10 + (*p - '0');
    if (digits == 0 || (digits > 1 && *first == '0') || value > 255 || (part == 0 && value != 127)) return false;
  }
  return p == end;
}

// Plain http is for servers on this machine only: elsewhere it would carry the password
// grant and the bearer tokens across the network in clear.
bool is_cleartext_to_another_machine(PyObject* value) {
  const char* text = PyString_AS_STRING(value);
  if (!starts_with(text, "http://")) return false;
  const Host host = url_host(text + 7);
  return !(host_is(host, "localhost") || host_is(host, "[::1]") || is_loopback_ipv4(host));
}

// Rejects a value left as the example has it, or a base URL that requests cannot use; names
// the key, never a secret's value.
bool check_value(std::size_t index, PyObject* value, PyObject* path) {
  const char* key = kSettingNames[index];
  if (std::strstr(PyString_AS_STRING(value), kPlaceholder)) {
    PyErr_Format(PyExc_ImportError, "setting %s in %s still holds the example's placeholder: fill in the real value",
                 key, PyString_AS_STRING(path));
    return false;
  }
  if (index < kUrlSettings && !is_base_url(value)) {
    PyErr_Format(PyExc_ImportError,
                 "setting %s in %s must be an absolute http:// or https:// URL ending in /, not %.200s", key,
                 PyString_AS_STRING(path), PyString_AS_STRING(value));
    return false;
  }
  if (index < kUrlSettings && is_cleartext_to_another_machine(value)) {
    PyErr_Format(PyExc_ImportError,
                 "setting %s in %s must be an https:// URL: https is required unless the host is this machine "
                 "(localhost, 127.x.x.x or [::1]), not %.200s",
                 key, PyString_AS_STRING(path), PyString_AS_STRING(value));
    return false;
  }
  return true;
}

// ---- Checking the keys -----------------------------------------------------------------------
//
// The parser keeps the last of a key given twice without a word (a second clientSecret left
// from an old file would silently replace the first), and a misspelt key would leave its
// setting unset (a misspelt timeout means no time limit at all). So the file's lines are
// walked again by the parser's own rules (it has accepted them) to find each key of [enlazor]
// with its line; keys of [DEFAULT] count as [enlazor]'s, as the parser reads them so.

// Every key that [enlazor] may hold: the settings, then the optional ones.
constexpr const char* kOptionalKeys[] = {kTimeoutKey, kTrustKey};
constexpr std::size_t kKeyCount = kSettingCount + std::size(kOptionalKeys);

const char* key_name(std::size_t index) {
  return index < kSettingCount ? kSettingNames[index] : kOptionalKeys[index - kSettingCount];
}

// The key's place in the table, or -1 for a key that names nothing.
int key_index(const char* key, std::size_t size) {
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (std::strlen(key_name(i)) == size && std::memcmp(key_name(i), key, size) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Longer than any setting's name by far; a longer key is no misspelt name.
constexpr std::size_t kLongestShownKey = 32;

// A key shaped like a setting's name: ASCII letters and underscores. Anything else (digits, a
// space, great length) may be a value written where a key stands, and is not shown.
bool is_name_shaped(const char* key, std::size_t size) {
  if (size == 0 || size > kLongestShownKey) return false;
  for (const char* p = key; p < key + size; ++p) {
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_')) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_section(const char* name, std::size_t size, const char* section) {
  return size == std::strlen(section) && std::memcmp(name, section, size) == 0;
}

struct KeyLine {
  const char* key;
  std::size_t size;
  long line;
  const char* section;  // kSection or "DEFAULT"
};

// Calls `visit` with each key line of [enlazor] and [DEFAULT], in the file's order, until it
// returns false.
template <typename Visit>
bool each_key_line(PyObject* contents, Visit visit) {
  const char* p = PyString_AS_STRING(contents);
  const char* const end = p + PyString_GET_SIZE(contents);
  const char* section = nullptr;  // of the lines that follow, when it is one of ours
  bool in_section = false, after_key = false;
  for (long number = 1; p < end; ++number) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* const line = p;
    const char* const stop = newline ? newline : end;
    p = newline ? newline + 1 : end;
    const char* first = line;
    while (first < stop && is_blank(*first)) ++first;
    if (first == stop || *line == '#' || *line == ';') continue;  // blank or comment
    const char* word_end = line;
    while (word_end < stop && !is_blank(*word_end)) ++word_end;
    if ((*line == 'r' || *line == 'R') && word_end - line == 3 && equal_ignoring_ascii_case(line, "rem", 3)) continue;
    if (is_blank(*line) && in_section && after_key) continue;  // a value continued
    const char* close = *line == '[' ? static_cast<const char*>(std::memchr(line + 1, ']', stop - line - 1)) : nullptr;
    if (close && close > line + 1) {
      const std::size_t name_size = close - line - 1;
      in_section = true;
      after_key = false;
      section = is_section(line + 1, name_size, kSection)   ? kSection
                : is_section(line + 1, name_size, "DEFAULT") ? "DEFAULT"
                                                             : nullptr;
      continue;
    }
    // key = value, or key: value; the key ends at the first '=' or ':', without the blanks before it.
    const char* key_end = line;
    while (key_end < stop && *key_end != '=' && *key_end != ':') ++key_end;
    while (key_end > line && is_blank(key_end[-1])) --key_end;
    after_key = true;
    if (section && !visit(KeyLine{line, static_cast<std::size_t>(key_end - line), number, section})) return false;
  }
  return true;
}

Ref joined(PyObject* texts, const char* separator_text = ", ") {
  Ref separator = pyshared::bytes(separator_text);
  return separator ? Ref::steal(_PyString_Join(separator.get(), texts)) : Ref();
}

// "a, b and c" of a list of byte strings (its last item taken out on the way).
Ref listed(PyObject* texts) {
  const Py_ssize_t count = PyList_GET_SIZE(texts);
  if (count < 2) return joined(texts);
  Ref last = Ref::borrow(PyList_GET_ITEM(texts, count - 1));
  Ref first = PyList_SetSlice(texts, count - 1, count, nullptr) == 0 ? joined(texts) : Ref();
  Ref both = first ? Ref::steal(PyList_New(0)) : Ref();
  if (!both || PyList_Append(both.get(), first.get()) < 0 || PyList_Append(both.get(), last.get()) < 0) return {};
  return joined(both.get(), " and ");
}

// Appends PyString_FromFormat(format, ...) to `list`.
template <typename... Values>
bool append_format(PyObject* list, const char* format, Values... values) {
  Ref text = Ref::steal(PyString_FromFormat(format, values...));
  return text && PyList_Append(list, text.get()) == 0;
}

// Refuses a key that names no setting, each named with its line and section (a key not shaped
// like a name by its line alone), then a key given twice, by both its lines.
bool check_keys(PyObject* parser, PyObject* contents, PyObject* path) {
  Ref has = Ref::steal(PyObject_CallMethod(parser, const_cast<char*>("has_section"), const_cast<char*>("s"), kSection));
  if (!has) return false;
  if (!PyObject_IsTrue(has.get())) return true;  // reported as every setting missing
  Ref unknown = Ref::steal(PyList_New(0));
  if (!unknown) return false;
  bool in_defaults = false;
  long first_line[kKeyCount] = {};
  const char* repeated = nullptr;
  long repeated_lines[2] = {};
  const bool walked = each_key_line(contents, [&](const KeyLine& key) {
    const int index = key_index(key.key, key.size);
    if (index >= 0 && first_line[index] == 0) {
      first_line[index] = key.line;
    } else if (index >= 0 && !repeated) {
      repeated = key_name(index);
      repeated_lines[0] = first_line[index];
      repeated_lines[1] = key.line;
    } else if (index < 0) {
      in_defaults = in_defaults || key.section != kSection;
      if (!is_name_shaped(key.key, key.size)) {
        return append_format(unknown.get(), "a key not shaped like a name on line %ld (section [%s]; not shown, "
                             "as it may be a value)", key.line, key.section);
      }
      Ref name = pyshared::bytes(key.key, key.size);
      return name && append_format(unknown.get(), "%s (line %ld, section [%s])", PyString_AS_STRING(name.get()),
                                   key.line, key.section);
    }
    return true;
  });
  if (!walked) return false;
  const Py_ssize_t count = PyList_GET_SIZE(unknown.get());
  if (count > 0) {
    Ref required = Ref::steal(PyList_New(0));
    Ref optional = Ref::steal(PyList_New(0));
    if (!required || !optional) return false;
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      if (!append_format(i < kSettingCount ? required.get() : optional.get(), "%s", key_name(i))) return false;
    }
    Ref unknown_text = joined(unknown.get());
    Ref required_text = joined(required.get());
    Ref optional_text = listed(optional.get());
    if (!unknown_text || !required_text || !optional_text) return false;
    PyErr_Format(PyExc_ImportError,
                 "settings file %s has %s: %s; the keys of section [%s] are %s and the optional %s, spelt exactly "
                 "so%s",
                 PyString_AS_STRING(path), count == 1 ? "an unknown key" : "unknown keys",
                 PyString_AS_STRING(unknown_text.get()), kSection, PyString_AS_STRING(required_text.get()),
                 PyString_AS_STRING(optional_text.get()),
                 in_defaults ? " (the keys of [DEFAULT] are read as keys of every section)" : "");
    return false;
  }
  if (repeated) {
    PyErr_Format(PyExc_ImportError,
                 "settings file %s gives %s twice in section [%s], on lines %ld and %ld: keep one of them",
                 PyString_AS_STRING(path), repeated, kSection, repeated_lines[0], repeated_lines[1]);
    return false;
  }
  return true;
}

bool read_timeout(PyObject* parser, PyObject* path, Ref& timeout) {
  Ref text = option(parser, kTimeoutKey);
  if (!text) return !PyErr_Occurred();
  timeout = Ref::steal(PyFloat_FromString(text.get(), nullptr));
  if (timeout && PyFloat_AS_DOUBLE(timeout.get()) > 0 && std::isfinite(PyFloat_AS_DOUBLE(timeout.get()))) {
    return true;
  }
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "setting timeout in %s must be a positive number of seconds",
               PyString_AS_STRING(path));
  return false;
}

// trust = requests | system, spelt exactly so: a misspelt value must not leave the office's
// CA quietly untrusted, nor trust anything the user did not ask for.
bool read_trust(PyObject* parser, PyObject* path, Trust& trust) {
  Ref text = option(parser, kTrustKey);
  if (!text) return !PyErr_Occurred();
  const char* value = PyString_Check(text.get()) ? PyString_AS_STRING(text.get()) : "";
  if (std::strcmp(value, "requests") == 0) {
    trust = Trust::kRequests;
    return true;
  }
  if (std::strcmp(value, "system") == 0) {
    trust = Trust::kSystem;
    return true;
  }
  PyErr_Format(PyExc_ImportError,
               "setting trust in %s must be requests (the certificates requests comes with) or system (those "
               "the operating system trusts)",
               PyString_AS_STRING(path));
  return false;
}

}  // namespace

bool read_settings(const char* module_file, PyObject* open, Settings& settings) {
  Source source = settings_source(module_file);
  if (!source.path) return false;
  PyObject* path = source.path.get();
  Ref contents = file_contents(open, source);
  if (!contents) return false;
  Ref parser = parse(contents.get(), path);
  if (!parser || !check_keys(parser.get(), contents.get(), path)) return false;

  char missing[128] = "";
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    settings.values[i] = option(parser.get(), kSettingNames[i]);
    if (settings.values[i]) continue;
    if (PyErr_Occurred()) return false;
    if (*missing) std::strcat(missing, ", ");
    std::strcat(missing, kSettingNames[i]);
  }
  if (*missing) {
    PyErr_Format(PyExc_ImportError, "settings file %s lacks in section [%s]: %s", PyString_AS_STRING(path),
                 kSection, missing);
    return false;
  }
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (!check_value(i, settings.values[i].get(), path)) return false;
  }
  return read_timeout(parser.get(), path, settings.timeout) && read_trust(parser.get(), path, settings.trust);
}

}  // namespace enlazor
