#include "settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pyshared.h"

using pyshared::Ref;

namespace enlazor {
namespace {

constexpr char kSection[] = "enlazor";
constexpr char kFileName[] = "enlazor.ini";
pyshared::Interned kRead{"read"};

Ref settings_path(const char* module_file) {
  Ref configured = platform::environment_variable("ENLAZOR_CONFIG");
  if (configured && PyString_GET_SIZE(configured.get()) > 0) return configured;
  if (PyErr_Occurred()) return {};
  const char* slash = platform::last_separator(module_file);
  if (!slash) return pyshared::bytes(kFileName);
  Ref directory = pyshared::bytes(module_file, slash - module_file + 1);
  Ref name = pyshared::bytes(kFileName);
  if (!directory || !name) return {};
  return Ref::steal(PyNumber_Add(directory.get(), name.get()));
}

// A parser that keeps the keys' case, and has read `path`; *found tells whether it could.
Ref parse(PyObject* path, bool* found) {
  Ref config_parser = Ref::steal(PyImport_ImportModule("ConfigParser"));
  if (!config_parser) return {};
  Ref parser_class = Ref::steal(PyObject_GetAttrString(config_parser.get(), "RawConfigParser"));
  if (!parser_class) return {};
  Ref parser = pyshared::call(parser_class.get(), {});
  if (!parser ||
      PyObject_SetAttrString(parser.get(), "optionxform", reinterpret_cast<PyObject*>(&PyString_Type)) < 0) {
    return {};
  }
  Ref paths = Ref::steal(PyList_New(1));
  if (!paths) return {};
  PyList_SET_ITEM(paths.get(), 0, Ref::borrow(path).release());
  Ref read = pyshared::call_method(parser.get(), kRead, {paths.get()});
  if (!read) {
    Ref parse_error = Ref::steal(PyObject_GetAttrString(config_parser.get(), "Error"));
    if (parse_error && PyErr_ExceptionMatches(parse_error.get())) {
      // The parser's own message quotes the offending line, which may hold a secret.
      pyshared::PendingException pending = pyshared::PendingException::fetch();
      PyErr_Format(PyExc_ImportError, "settings file %s is not a valid INI file (%s)",
                   PyString_AS_STRING(path), Py_TYPE(pending.value())->tp_name);
    }
    return {};
  }
  *found = PyObject_IsTrue(read.get()) == 1;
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

bool read_timeout(PyObject* parser, PyObject* path, Ref& timeout) {
  Ref text = option(parser, "timeout");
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

}  // namespace

bool read_settings(const char* module_file, Settings& settings) {
  Ref path = settings_path(module_file);
  if (!path) return false;
  bool found = false;
  Ref parser = parse(path.get(), &found);
  if (!parser) return false;

  char missing[128] = "";
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (found) settings.values[i] = option(parser.get(), kSettingNames[i]);
    if (settings.values[i]) continue;
    if (PyErr_Occurred()) return false;
    if (*missing) std::strcat(missing, ", ");
    std::strcat(missing, kSettingNames[i]);
  }
  if (!found) {
    PyErr_Format(PyExc_ImportError, "cannot read settings file %s (set ENLAZOR_CONFIG to its path); missing: %s",
                 PyString_AS_STRING(path.get()), missing);
    return false;
  }
  if (*missing) {
    PyErr_Format(PyExc_ImportError, "settings file %s lacks in section [%s]: %s", PyString_AS_STRING(path.get()),
                 kSection, missing);
    return false;
  }
  return read_timeout(parser.get(), path.get(), settings.timeout);
}

}  // namespace enlazor
