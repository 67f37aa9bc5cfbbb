/*
 * Implements the helpers shared by the extension modules on the Python 2 C API. The call wrappers
 * build argument tuples and dicts from borrowed pointers. PendingException takes the raised
 * exception out of the interpreter, and HandledException swaps it into the thread state the way an
 * except clause does. init_module runs the version check, creates the module, calls its build
 * function and removes a half-built module on failure. bind_arguments, lookup and print_line
 * follow the interpreter's own rules and messages.
 */
#include "pyshared.h"

#include <frameobject.h>

#include <cstring>

namespace pyshared {

// ---- Small constructors --------------------------------------------------------------

Ref text(const char* utf8) {
  // Decoded strictly: malformed UTF-8 gives an empty Ref with UnicodeDecodeError set, not
  // replacement characters.
  return Ref::steal(PyUnicode_DecodeUTF8(utf8, static_cast<Py_ssize_t>(std::strlen(utf8)), "strict"));
}

Ref dict_of(std::initializer_list<Item> items) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const Item& item : items) {
    PyObject* key = item.key.get();
    // An Interned key that cannot be made is NULL with MemoryError set; the partly filled dict is
    // released when `dict` goes out of scope. PyDict_SetItem takes its own references, so the
    // borrowed values stay the caller's.
    if (!key || PyDict_SetItem(dict.get(), key, item.value) < 0) return {};
  }
  return dict;
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> positional,
         std::initializer_list<Item> keywords) {
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
  if (!args) return {};
  Py_ssize_t i = 0;
  for (PyObject* arg : positional) {
    // PyTuple_SET_ITEM steals a reference while the arguments are borrowed, so each one is
    // increfed first; the tuple gives them back when `args` is dropped.
    Py_INCREF(arg);
    PyTuple_SET_ITEM(args.get(), i++, arg);
  }
  Ref kwargs;
  // With no keywords kwargs stays NULL, which PyObject_Call accepts, so no empty dict is made.
  if (keywords.size() != 0) {
    kwargs = dict_of(keywords);
    if (!kwargs) return {};
  }
  return Ref::steal(PyObject_Call(callable, args.get(), kwargs.get()));
}

Ref call_method(PyObject* obj, const Interned& name, std::initializer_list<PyObject*> positional) {
  PyObject* method_name = name.get();
  if (!method_name) return {};
  Ref method = Ref::steal(PyObject_GetAttr(obj, method_name));
  if (!method) return {};
  return call(method.get(), positional);
}

PendingException PendingException::fetch() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns a class-and-argument pair into an instance, so value() hands out the
  // exception object and matches() tests its actual class.
  PyErr_NormalizeException(&type, &value, &traceback);
  PendingException pending;
  pending.type_ = Ref::steal(type);
  pending.value_ = Ref::steal(value);
  pending.traceback_ = Ref::steal(traceback);
  return pending;
}

void PendingException::restore() {
  // The interpreter takes over the three references and the members are left empty.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

namespace {

// The old sys.exc_type, sys.exc_value and sys.exc_traceback, which the interpreter sets
// wherever it sets the handled exception. Left alone, they would keep the exception (and what
// it holds) alive after the clause whenever Python code run inside it handled one of its own.
// As the interpreter does, a state without an exception gives exc_type None and removes the
// other two.
void set_legacy_exception_attributes(PyObject* type, PyObject* value, PyObject* traceback) {
  PyObject* pending_type;
  PyObject* pending_value;
  PyObject* pending_traceback;
  // The pending exception is set aside so that PySys_SetObject runs with none set, and so that its
  // failure cannot replace it.
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
  if (PySys_SetObject(const_cast<char*>("exc_type"), type ? type : Py_None) < 0 ||
      PySys_SetObject(const_cast<char*>("exc_value"), value) < 0 ||
      PySys_SetObject(const_cast<char*>("exc_traceback"), traceback) < 0) {
    PyErr_Clear();  // only the old names go stale: sys.exc_info() is right regardless
  }
  PyErr_Restore(pending_type, pending_value, pending_traceback);
}

}  // namespace

HandledException::HandledException(const PendingException& exception)
    : type_(exception.type_.copy()), value_(exception.value_.copy()), traceback_(exception.traceback_.copy()) {
  exchange();
}

void HandledException::exchange() {
  // The constructor's call installs the held exception and keeps the thread's earlier one in the
  // members, and the destructor's call reverses that. steal takes over the thread's references and
  // release hands over the members', so no reference count changes.
  PyThreadState* state = PyThreadState_GET();
  Ref type = Ref::steal(state->exc_type);
  Ref value = Ref::steal(state->exc_value);
  Ref traceback = Ref::steal(state->exc_traceback);
  state->exc_type = type_.release();
  state->exc_value = value_.release();
  state->exc_traceback = traceback_.release();
  set_legacy_exception_attributes(state->exc_type, state->exc_value, state->exc_traceback);
  // Kept here; at the end, what the clause left is dropped with the members, once the
  // earlier state is back in place.
  type_ = std::move(type);
  value_ = std::move(value);
  traceback_ = std::move(traceback);
}

// ---- Module frame ----------------------------------------------------------------------

int check_version(const char* dotted_name, const char* runtime_version) {
  // Only the major digit and the first digit of the minor number are compared.
  char built_for[4];
  // Four bytes hold three characters and the NUL, so snprintf cuts the runtime string short: a
  // version string beginning "2.7.18 (default" becomes "2.7", and positions 0 and 2 hold the major
  // digit and the first minor digit.
  char running[4];
  PyOS_snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, sizeof running, "%s", runtime_version);
  if (built_for[0] == running[0] && built_for[2] == running[2]) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built_for, dotted_name, running);
  // Stack level 1 attributes the warning to the code importing the module; PyErr_WarnEx returns -1
  // only when the filters raise it, and init_module then stops.
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

namespace {

Interned kBuiltinsName{"__builtins__"};
Interned kImportName{"__import__"};

// The built-in `name` of the module with namespace `globals`, borrowed; NULL when there is
// none, with an exception set only when the search itself failed.
PyObject* find_builtin(PyObject* globals, PyObject* name) {
  PyObject* key = kBuiltinsName.get();
  if (!key) return nullptr;
  // PyDict_GetItem borrows and sets no exception for a missing key, so a namespace without
  // __builtins__ falls through to the interpreter's dict.
  PyObject* builtins = PyDict_GetItem(globals, key);
  if (!builtins) {
    builtins = PyThreadState_GET()->interp->builtins;
  } else if (PyModule_Check(builtins)) {
    builtins = PyModule_GetDict(builtins);
  } else if (!PyDict_Check(builtins)) {
    // NULL with no exception set, which the callers turn into a NameError or an ImportError.
    return nullptr;
  }
  return PyDict_GetItem(builtins, name);
}

Ref not_defined(PyObject* name) {
  // An exception already set by the search takes precedence over the NameError.
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
  }
  return {};
}

}  // namespace

Ref import_module(PyObject* globals, const char* name, std::initializer_list<const char*> fromlist) {
  PyObject* import_name = kImportName.get();
  PyObject* importer = import_name ? find_builtin(globals, import_name) : nullptr;
  if (!importer) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return {};
  }
  Ref module_name = bytes(name);
  Ref locals = Ref::steal(PyDict_New());
  Ref names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(fromlist.size())));
  // Level -1 makes Python 2's __import__ try a relative import inside the package of `globals`
  // first, then an absolute one.
  Ref level = Ref::steal(PyInt_FromLong(-1));
  if (!module_name || !locals || !names || !level) return {};
  Py_ssize_t i = 0;
  for (const char* from : fromlist) {
    PyObject* item = PyString_FromString(from);
    if (!item) return {};
    // When a later item cannot be made, the slots not yet filled are still NULL, and freeing the
    // list skips them.
    PyList_SET_ITEM(names.get(), i++, item);  // steals
  }
  // With an empty fromlist, __import__ returns the top-level package of a dotted name; with names
  // in it, the named module itself.
  return call(importer, {module_name.get(), globals, locals.get(), names.get(), level.get()});
}

Ref import_from(PyObject* module, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(module, name));
  // Only a missing attribute becomes ImportError, with Python 2's own text; any other error from
  // reading the attribute passes through unchanged.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", name);
  }
  return value;
}

Ref lookup(PyObject* globals, PyObject* name) {
  PyObject* value = PyDict_GetItem(globals, name);
  // Globals come before built-ins, so a global shadows a built-in of the same name, as in module
  // code.
  if (!value) value = find_builtin(globals, name);
  return value ? Ref::borrow(value) : not_defined(name);
}

Ref builtin(PyObject* globals, const Interned& name) {
  PyObject* key = name.get();
  if (!key) return {};
  PyObject* value = find_builtin(globals, key);
  return value ? Ref::borrow(value) : not_defined(key);
}

void add_traceback(const char* function, const char* file, int line) {
  // Only the part after the last '/' names the file in the entry: "src/pyshared.cc" shows as
  // "pyshared.cc", and a path with no '/' stays whole.
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  PyObject *type, *value, *traceback;
  // The exception is set aside while the code and frame objects are made, and is put back before
  // PyTraceBack_Here, which adds the frame to the traceback of the exception being raised.
  PyErr_Fetch(&type, &value, &traceback);
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(base, function, line)));
  Ref globals = Ref::steal(PyDict_New());
  Ref frame;
  if (code && globals) {
    frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_GET(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
  }
  // Without memory for the entry, the exception still goes out, only shorter.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (frame) {
    reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
  }
}

void init_module(const char* short_name, const char* dotted_name, bool (*build)(PyObject* module),
                 const char* file, int line) {
  // A version mismatch only warns; a return here means the filters turned the warning into an
  // exception, which the import then raises.
  if (check_version(dotted_name, Py_GetVersion()) < 0) return;
  // Only sys.modules owns the new module, and the build runs Python code (imports, calls)
  // that may take it out of there: hold it until the build is over.
  Ref module = Ref::borrow(Py_InitModule4(short_name, nullptr, nullptr, nullptr, PYTHON_API_VERSION));
  // On success the module stays in sys.modules, and dropping `module` releases only the extra
  // hold.
  if (module && build(module.get())) return;

  // A build that returned false without setting an exception still fails the import, with an
  // ImportError naming the module.
  if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "init %s", dotted_name);
  // Without a module there is no entry to add and nothing in sys.modules to remove.
  if (!module) return;
  char entry[256];
  PyOS_snprintf(entry, sizeof entry, "init %s", dotted_name);
  add_traceback(entry, file, line);

  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* modules = PyImport_GetModuleDict();
  // Removed only while sys.modules still maps the name to this very module, since the build's
  // Python code may have put another object there. A failed removal is cleared so that the build's
  // exception is the one raised.
  if (PyDict_GetItemString(modules, dotted_name) == module.get() &&
      PyDict_DelItemString(modules, dotted_name) < 0) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

// ---- Argument binding ------------------------------------------------------------------

namespace {

// Results of parameter_index other than a real index; both are negative, so neither can be taken
// for one.
constexpr Py_ssize_t kNotAString = -2;
constexpr Py_ssize_t kNoSuchParameter = -1;

bool same_name(PyObject* key, const char* name) {
  // strcmp stops at the first NUL of the str, so the length check is needed to reject a key "a\0b"
  // against the name "a".
  if (PyString_Check(key)) return std::strcmp(PyString_AS_STRING(key), name) == 0 &&
                                  std::strlen(name) == static_cast<std::size_t>(PyString_GET_SIZE(key));
  const Py_UNICODE* chars = PyUnicode_AS_UNICODE(key);
  Py_ssize_t size = PyUnicode_GET_SIZE(key);
  Py_ssize_t i = 0;
  // Each code unit must equal the name's byte read as an unsigned char, so u"name" matches "name".
  for (; i < size && name[i] != '\0'; ++i) {
    if (chars[i] != static_cast<Py_UNICODE>(static_cast<unsigned char>(name[i]))) return false;
  }
  // Both must end together: u"na" against "name" stops at i == 2, where name[2] is not NUL, and
  // fails.
  return i == size && name[i] == '\0';
}

Py_ssize_t parameter_index(PyObject* key, const char* const* names, std::size_t count) {
  // Keyword names may be str or unicode; any other key is reported as a non-string keyword.
  if (!PyString_Check(key) && !PyUnicode_Check(key)) return kNotAString;
  for (std::size_t i = 0; i < count; ++i) {
    if (same_name(key, names[i])) return static_cast<Py_ssize_t>(i);
  }
  return kNoSuchParameter;
}

}  // namespace

bool bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                    const char* const* names, Ref* values, std::size_t count) {
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  const Py_ssize_t accepted = static_cast<Py_ssize_t>(count);
  // With two names and three positional arguments, the error reads "f() takes at most 2 positional
  // arguments (3 given)".
  if (given > accepted) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, "at most", accepted, accepted == 1 ? "" : "s", given);
    return false;
  }
  // Positional arguments replace the defaults in the first `given` slots; the others keep their
  // defaults unless a keyword fills them.
  for (Py_ssize_t i = 0; i < given; ++i) values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
  if (!kwargs) return true;

  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    const Py_ssize_t index = parameter_index(key, names, count);
    if (index == kNotAString) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
      return false;
    }
    if (index == kNoSuchParameter) {
      // A unicode name is shown with escapes, so that reporting it cannot fail.
      Ref shown = PyString_Check(key)
                      ? Ref::borrow(key)
                      : Ref::steal(PyUnicode_AsEncodedString(key, "ascii", "backslashreplace"));
      if (!shown) return false;
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'",
                   function, PyString_AS_STRING(shown.get()));
      return false;
    }
    // A keyword naming a slot already filled by position is a duplicate: with names {"a", "b"},
    // f(1, a=2) gives index 0, which is below given == 1.
    if (index < given) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'",
                   function, names[index]);
      return false;
    }
    values[index] = Ref::borrow(value);
  }
  return true;
}

// ---- Printing ---------------------------------------------------------------------------

namespace {

// The encoding a stream declares, or ASCII where it declares none (pipes, files).
Ref stream_encoding(PyObject* stream) {
  Ref encoding = Ref::steal(PyObject_GetAttrString(stream, "encoding"));
  // A missing attribute and a value that is not a str, such as None, both fall back to ASCII, and
  // the AttributeError is cleared.
  if (encoding && PyString_Check(encoding.get())) return encoding;
  PyErr_Clear();
  return bytes("ascii");
}

int write_item(PyObject* value, PyObject* stream) {
  // Py_PRINT_RAW writes str(value), as print does; only a UnicodeEncodeError is retried, and any
  // other failure is returned as it stands.
  if (PyFile_WriteObject(value, stream, Py_PRINT_RAW) == 0) return 0;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
  // The stream cannot take some of the characters: write them as backslash escapes.
  PyErr_Clear();
  // A value that is not unicode is converted with unicode(value), so that its text is escaped
  // rather than its bytes.
  Ref unicode = PyUnicode_Check(value) ? Ref::borrow(value) : Ref::steal(PyObject_Unicode(value));
  if (!unicode) return -1;
  Ref encoding = stream_encoding(stream);
  if (!encoding) return -1;
  Ref escaped = Ref::steal(
      PyUnicode_AsEncodedString(unicode.get(), PyString_AS_STRING(encoding.get()), "backslashreplace"));
  // An encoding that Python does not know raises LookupError; ASCII with backslash escapes is then
  // used instead.
  if (!escaped && PyErr_ExceptionMatches(PyExc_LookupError)) {
    PyErr_Clear();
    escaped = Ref::steal(PyUnicode_AsEncodedString(unicode.get(), "ascii", "backslashreplace"));
  }
  if (!escaped) return -1;
  return PyFile_WriteObject(escaped.get(), stream, Py_PRINT_RAW);
}

// After a text ending in a line-breaking blank, print leaves no soft space pending.
bool leaves_soft_space(PyObject* value) {
  if (PyString_Check(value)) {
    Py_ssize_t size = PyString_GET_SIZE(value);
    // An empty text leaves a soft space pending.
    if (size == 0) return true;
    unsigned char last = static_cast<unsigned char>(PyString_AS_STRING(value)[size - 1]);
    // A trailing blank other than ' ', such as a newline or a tab, leaves none: "a\n" leaves no
    // soft space, while "a " and "a" leave one.
    return !Py_ISSPACE(last) || last == ' ';
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = PyUnicode_GET_SIZE(value);
    if (size == 0) return true;
    Py_UNICODE last = PyUnicode_AS_UNICODE(value)[size - 1];
    return !Py_UNICODE_ISSPACE(last) || last == ' ';
  }
  // Any other object is written through str() and always leaves a soft space.
  return true;
}

Ref current_stdout() {
  // Read again on each call, so a rebinding of sys.stdout is seen.
  Ref stream = Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")));
  if (!stream) PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
  return stream;
}

}  // namespace

int print_line(PyObject* value) {
  {
    Ref stream = current_stdout();
    if (!stream) return -1;
    // PyFile_SoftSpace(stream, 0) clears the flag and returns its old value, so a space goes first
    // only when an earlier print left one pending.
    if (PyFile_SoftSpace(stream.get(), 0) && PyFile_WriteString(" ", stream.get()) < 0) return -1;
    if (write_item(value, stream.get()) < 0) return -1;
    if (leaves_soft_space(value)) PyFile_SoftSpace(stream.get(), 1);
  }
  // Writing may have rebound sys.stdout; the line end goes where print would send it.
  Ref stream = current_stdout();
  if (!stream) return -1;
  if (PyFile_WriteString("\n", stream.get()) < 0) return -1;
  // Once the newline is written, the soft space is cleared on the stream that received it.
  PyFile_SoftSpace(stream.get(), 0);
  return 0;
}

Ref module_attribute(const char* module, const char* name) {
  // PyImport_ImportModule returns the named module itself even for a dotted name, so the attribute
  // is read from the innermost module.
  Ref found = Ref::steal(PyImport_ImportModule(module));
  return found ? Ref::steal(PyObject_GetAttrString(found.get(), name)) : Ref();
}

}  // namespace pyshared
