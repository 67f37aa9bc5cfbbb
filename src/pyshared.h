// The Python-facing mechanics that both extension modules share: import-time checks
// and imports, name lookup, argument binding, printing and traceback entries.
//
// Every function here follows the C API's convention: an empty Ref, -1 or false means
// that a Python exception is set.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>

#include "platform.h"
#include "ref.h"

namespace pyshared {

// ---- Constants -------------------------------------------------------------------------

// A byte string made on first use, interned, and kept for the interpreter's life, like a
// code object's constants: the names and fixed texts a module uses on every call. Static
// instances need no constructor at load time.
class Interned {
 public:
  constexpr explicit Interned(const char* text) : text_(text) {}
  // Borrowed; NULL with MemoryError set when the string cannot be made.
  PyObject* get() const {
    if (!object_) object_ = PyString_InternFromString(text_);
    return object_;
  }
  // An owning handle to the same string.
  Ref ref() const { return Ref::borrow(get()); }
  const char* c_str() const { return text_; }

 private:
  const char* text_;
  mutable PyObject* object_ = nullptr;
};

// ---- Small constructors --------------------------------------------------------------

inline Ref bytes(const char* text) { return Ref::steal(PyString_FromString(text)); }
inline Ref bytes(const char* text, Py_ssize_t size) {
  return Ref::steal(PyString_FromStringAndSize(text, size));
}
// A unicode object from UTF-8 source text (the few fixed texts a module shows).
Ref text(const char* utf8);

// Keeps `value` in a slot that a module holds for the interpreter's life, dropping what an
// earlier, failed import left there; false when `value` is empty.
inline bool keep(PyObject*& slot, Ref value) {
  Ref earlier = Ref::steal(slot);
  slot = value.release();
  return slot != nullptr;
}

struct Item {
  const Interned& key;
  PyObject* value;  // borrowed
};
// A new dict filled in the order given.
Ref dict_of(std::initializer_list<Item> items);

// Calls callable(*positional, **keywords); keyword names are byte strings.
Ref call(PyObject* callable, std::initializer_list<PyObject*> positional,
         std::initializer_list<Item> keywords = {});
// Calls obj.name(*positional).
Ref call_method(PyObject* obj, const Interned& name, std::initializer_list<PyObject*> positional = {});
// module.name, the module imported by its dotted name (from sys.modules when it is there).
Ref module_attribute(const char* module, const char* name);

// ---- Exceptions ------------------------------------------------------------------------

// The exception being raised, taken out of the interpreter so that code can decide
// what to do with it, as an `except` clause does: normalised, then matched by class.
class PendingException {
 public:
  static PendingException fetch();
  // Whether it is an instance of `cls` (a class, or a tuple of them), as `except cls` tests.
  bool matches(PyObject* cls) const { return PyErr_GivenExceptionMatches(type_.get(), cls) != 0; }
  // The exception object (None for the rare exception raised without one).
  PyObject* value() const { return value_ ? value_.get() : Py_None; }
  // Raises it again.
  void restore();

 private:
  friend class HandledException;
  Ref type_, value_, traceback_;
};

// While it lives, `exception` is the one being handled: what sys.exc_info() shows to the
// code that an `except` clause runs. The state before it comes back when it ends, as the
// interpreter brings it back after an except block.
class HandledException {
 public:
  explicit HandledException(const PendingException& exception);
  ~HandledException() { exchange(); }
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;

 private:
  // Swaps the thread's handled exception with the one held here.
  void exchange();
  Ref type_, value_, traceback_;  // the state to put in place, then the one it replaced
};

// ---- Module frame ----------------------------------------------------------------------

// Warns (RuntimeWarning) when the running interpreter is not the 2.x this module was
// built for; fails only when the warning filters turn that warning into an error.
// `runtime_version` is the interpreter's version string (Py_GetVersion()).
int check_version(const char* dotted_name, const char* runtime_version);

// `import name` / `from name import a, b` with Python 2's default semantics: the module's
// built-in __import__ with the module namespace as globals, a fresh locals dict, the
// from-list and level -1.
Ref import_module(PyObject* globals, const char* name,
                  std::initializer_list<const char*> fromlist = {});
// The attribute `name` of an imported module, as `from ... import name` reads it.
Ref import_from(PyObject* module, const char* name);

// The built-ins are those that a function of the module with namespace `globals` sees:
// the module's `__builtins__` (a module or a dict), else the interpreter's; never those of
// whatever frame happens to be calling. A `__builtins__` of another type leaves none, as
// for Python code.

// Looks `name` up in the namespace `globals`, then among the module's built-ins, the way
// module code finds a global name; NameError when it is in neither.
Ref lookup(PyObject* globals, PyObject* name);
inline Ref lookup(PyObject* globals, const Interned& name) {
  PyObject* key = name.get();
  return key ? lookup(globals, key) : Ref();
}
// The built-in `name` of the module with namespace `globals`; NameError when there is none.
Ref builtin(PyObject* globals, const Interned& name);

// Adds a traceback entry named `function` to the exception being raised.
void add_traceback(const char* function, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());

// A module's initialisation: the version check, the module created under `short_name`
// (the interpreter gives it its dotted name inside the package), then `build` filling it.
// A failure ends as an ImportError "init <dotted name>" when nothing says why, with the
// traceback entry "init <dotted name>" once the module exists, and the half-built module
// taken out of sys.modules so that a later import starts afresh.
void init_module(const char* short_name, const char* dotted_name, bool (*build)(PyObject* module),
                 const char* file = __builtin_FILE(), int line = __builtin_LINE());

// ---- Argument binding ------------------------------------------------------------------

// Binds positional and keyword arguments to the parameters `names`. The error texts are
// the ones the modules are required to give: those of Python's own functions, except that
// Python 2.7 says "arguments" where "at most" is followed here by "positional arguments".
// `values` comes in holding the defaults (owned) and leaves holding the bound arguments
// (owned).
bool bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                    const char* const* names, Ref* values, std::size_t count);

// ---- Printing ---------------------------------------------------------------------------

// What `print value` does on sys.stdout, soft space included. Text that the stream
// cannot encode is written with backslash escapes instead of failing.
int print_line(PyObject* value);

}  // namespace pyshared
