// trust = system: where the interpreter can list the system's certificate stores
// (ssl.enum_certificates, on Windows), the certificates that ssl.SSLContext.load_default_certs
// takes from them are written once as PEM into a folder of the user's own; elsewhere the
// distribution's bundle, as ssl.get_default_verify_paths() finds it, is named as it is. Either is
// handed to requests as `verify`, which never turns verification off. A failure names no path or
// certificate.

#include "pyshared.h"  // Python.h first, as the C API requires
#include "trust.h"

#include <cstring>

#include "platform.h"

using pyshared::Interned;
using pyshared::keep;
using pyshared::module_attribute;
using pyshared::PendingException;
using pyshared::Ref;

namespace enlazor {
namespace {

Interned kRead{"read"};
Interned kClose{"close"};
Interned kReadBinary{"rb"};

// What the import prepares, kept for the interpreter's life (the interpreter may be gone by the
// time static destructors would run).
struct Prepared {
  PyObject* open = nullptr;     // the built-in open as it was during the import
  PyObject* ca_file = nullptr;  // nullptr: the setting is not given
  bool ca_file_written = false;   // from the system's stores, by the module
  PyObject* ca_folder = nullptr;  // the written file's private folder
  bool removal_registered = false;
  PyObject* connection_error = nullptr;  // requests.exceptions.ConnectionError
};
Prepared kept;

constexpr const char* kSystemStores[] = {"CA", "ROOT"};
constexpr char kServerAuthentication[] = "1.3.6.1.5.5.7.3.1";
constexpr char kDerEncoding[] = "x509_asn";
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kFolderPrefix[] = "enlazor-trust-";
constexpr char kCaFileName[] = "trusted-cas.pem";
constexpr char kPartFileName[] = "trusted-cas.part";
constexpr char kUnreadableStores[] = "the operating system's certificate stores cannot be read (setting trust = system)";
constexpr char kEmptyStores[] =
    "the operating system's certificate stores hold no certificate trusted for TLS servers (setting trust = system)";
constexpr char kUnwritable[] =
    "the operating system's trusted certificates cannot be written to a private folder of the user's temporary "
    "folder (setting trust = system)";
constexpr char kNoBundle[] = "this system has no bundle of trusted certificates (setting trust = system)";
constexpr char kEmptyBundle[] = "this system's bundle of trusted certificates holds no certificate (setting trust = system)";
constexpr char kUnreadableBundle[] =
    "this system's bundle of trusted certificates cannot be read (setting trust = system)";

// Whether the interpreter lists the system's stores.
int lists_system_stores() {
  Ref ssl = Ref::steal(PyImport_ImportModule("ssl"));
  return ssl ? PyObject_HasAttrString(ssl.get(), "enum_certificates") : -1;
}

// Whether `trust`, a store entry's third item, admits TLS servers: True (any use), or a set
// of purposes that holds server authentication.
int trusted_for_servers(PyObject* trust) {
  if (trust == Py_True) return 1;
  if (PyBool_Check(trust) || !PyAnySet_Check(trust)) return 0;
  Ref purpose = pyshared::bytes(kServerAuthentication);
  return purpose ? PySet_Contains(trust, purpose.get()) : -1;
}

// The PEM text of the stores' certificates that TLS servers may chain to; empty when none is.
// Any failure of the stores themselves is an exception of theirs (OSError there).
Ref system_store_pem() {
  Ref list_store = module_attribute("ssl", "enum_certificates");
  Ref to_pem = module_attribute("ssl", "DER_cert_to_PEM_cert");
  Ref pieces = Ref::steal(PyList_New(0));
  if (!list_store || !to_pem || !pieces) return {};
  for (const char* store : kSystemStores) {
    Ref name = pyshared::bytes(store);
    Ref entries = name ? pyshared::call(list_store.get(), {name.get()}) : Ref();
    Ref iterator = entries ? Ref::steal(PyObject_GetIter(entries.get())) : Ref();
    if (!iterator) return {};
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
      if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 3) continue;
      PyObject* der = PyTuple_GET_ITEM(entry.get(), 0);
      PyObject* encoding = PyTuple_GET_ITEM(entry.get(), 1);
      // Certificate authorities are never PKCS#7 encoded in the stores.
      if (!PyString_Check(der) || !PyString_Check(encoding) || std::strcmp(PyString_AS_STRING(encoding), kDerEncoding)) {
        continue;
      }
      const int trusted = trusted_for_servers(PyTuple_GET_ITEM(entry.get(), 2));
      if (trusted < 0) return {};
      if (!trusted) continue;
      Ref pem = pyshared::call(to_pem.get(), {der});
      if (!pem || PyList_Append(pieces.get(), pem.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
  }
  Ref nothing = pyshared::bytes("");
  return nothing ? Ref::steal(_PyString_Join(nothing.get(), pieces.get())) : Ref();
}

// os.<name>(*args)
Ref os_call(const char* name, std::initializer_list<PyObject*> args) {
  Ref function = module_attribute("os", name);
  return function ? pyshared::call(function.get(), args) : Ref();
}

Ref int_object(long value) { return Ref::steal(PyInt_FromLong(value)); }

// A fresh folder of the user's own in the temporary folder.
Ref private_folder() {
  Ref temporary = module_attribute("tempfile", "gettempdir");
  Ref parent = temporary ? pyshared::call(temporary.get(), {}) : Ref();
  Ref join = module_attribute("os.path", "join");
  if (!parent || !join) return {};
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Ref size = int_object(8);
    Ref random = size ? os_call("urandom", {size.get()}) : Ref();
    Ref hex_codec = pyshared::bytes("hex");
    Ref suffix = random && hex_codec ? Ref::steal(PyObject_CallMethod(random.get(), const_cast<char*>("encode"),
                                                                       const_cast<char*>("O"), hex_codec.get()))
                                     : Ref();
    Ref prefix = pyshared::bytes(kFolderPrefix);
    Ref name = suffix && prefix ? Ref::steal(PyNumber_Add(prefix.get(), suffix.get())) : Ref();
    Ref folder = name ? pyshared::call(join.get(), {parent.get(), name.get()}) : Ref();
    if (!folder || !PyString_Check(folder.get())) return {};
    const int made = platform::make_private_folder(PyString_AS_STRING(folder.get()));
    if (made < 0) return {};
    if (made > 0) return folder;
  }
  PyErr_SetString(PyExc_OSError, "no free name for a private folder");
  return {};
}

// Removes a folder of ours and what it holds, whatever is left of it; never fails.
void remove_folder(PyObject* folder) {
  PendingException pending = PendingException::fetch();
  Ref rmtree = module_attribute("shutil", "rmtree");
  if (rmtree) Ref removed = pyshared::call(rmtree.get(), {folder, Py_True});
  PyErr_Clear();
  pending.restore();
}

// At the interpreter's exit: the folder of the CA file goes.
PyObject* remove_ca_folder(PyObject*, PyObject*) {
  if (kept.ca_folder) remove_folder(kept.ca_folder);
  Py_RETURN_NONE;
}
PyMethodDef remove_ca_folder_definition = {"remove_trusted_cas", remove_ca_folder, METH_NOARGS, nullptr};

// Makes `folder` the one of the CA file: the one before it goes at once (its file could no
// longer be read), this one when the interpreter ends (registered once per process).
bool adopt_ca_folder(PyObject* folder) {
  if (!kept.removal_registered) {
    Ref at_exit = module_attribute("atexit", "register");
    Ref remove = Ref::steal(PyCFunction_NewEx(&remove_ca_folder_definition, nullptr, nullptr));
    Ref registered = at_exit && remove ? pyshared::call(at_exit.get(), {remove.get()}) : Ref();
    if (!registered) return false;
    kept.removal_registered = true;
  }
  if (kept.ca_folder) remove_folder(kept.ca_folder);
  keep(kept.ca_folder, Ref::borrow(folder));
  return true;
}

// Writes `pem` into `folder`, whole before it bears its name (requests never reads a part of
// it); returns its path.
Ref write_ca_file(PyObject* folder, PyObject* pem) {
  Ref join = module_attribute("os.path", "join");
  Ref part_name = pyshared::bytes(kPartFileName);
  Ref final_name = pyshared::bytes(kCaFileName);
  if (!join || !part_name || !final_name) return {};
  Ref part = pyshared::call(join.get(), {folder, part_name.get()});
  Ref path = part ? pyshared::call(join.get(), {folder, final_name.get()}) : Ref();
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!path || !os) return {};
  long flags = 0;
  for (const char* flag : {"O_WRONLY", "O_CREAT", "O_EXCL", "O_BINARY"}) {
    Ref value = Ref::steal(PyObject_GetAttrString(os.get(), flag));
    if (!value) {
      PyErr_Clear();  // O_BINARY is Windows' only
      continue;
    }
    flags |= PyInt_AsLong(value.get());
  }
  Ref flag_value = int_object(flags);
  Ref mode = int_object(0600);
  Ref descriptor = flag_value && mode ? os_call("open", {part.get(), flag_value.get(), mode.get()}) : Ref();
  if (!descriptor) return {};
  Ref rest = Ref::borrow(pem);
  bool written = true;
  while (written && PyString_GET_SIZE(rest.get()) > 0) {
    Ref count = os_call("write", {descriptor.get(), rest.get()});
    const Py_ssize_t done = count ? PyInt_AsSsize_t(count.get()) : -1;
    if (done <= 0 || PyErr_Occurred()) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "nothing written");
      written = false;
      break;
    }
    rest = pyshared::bytes(PyString_AS_STRING(rest.get()) + done, PyString_GET_SIZE(rest.get()) - done);
    written = static_cast<bool>(rest);
  }
  {
    PendingException pending = PendingException::fetch();
    Ref closed = os_call("close", {descriptor.get()});
    if (written && !closed) return {};
    PyErr_Clear();
    pending.restore();
  }
  if (!written) return {};
  // In a folder just made and private, the name is free: renaming is atomic on both systems.
  Ref renamed = os_call("rename", {part.get(), path.get()});
  if (!renamed) return {};
  return path;
}

// The PEM of the system's stores, written to a private file; `failure` names what went wrong.
Ref ca_file_from_stores(const char*& failure) {
  Ref pem = system_store_pem();
  if (!pem) {
    failure = kUnreadableStores;
    return {};
  }
  if (PyString_GET_SIZE(pem.get()) == 0) {
    failure = kEmptyStores;
    return {};
  }
  Ref folder = private_folder();
  Ref path = folder ? write_ca_file(folder.get(), pem.get()) : Ref();
  if (path && adopt_ca_folder(folder.get())) return path;
  if (folder) remove_folder(folder.get());
  failure = kUnwritable;
  return {};
}

// Whether the file holds a certificate; false also when it cannot be read (no exception then).
bool holds_certificate(PyObject* path) {
  Ref mode = kReadBinary.ref();
  Ref file = mode ? pyshared::call(kept.open, {path, mode.get()}) : Ref();
  Ref contents = file ? pyshared::call_method(file.get(), kRead) : Ref();
  if (file) Ref closed = pyshared::call_method(file.get(), kClose);
  PyErr_Clear();
  return contents && PyString_Check(contents.get()) && std::strstr(PyString_AS_STRING(contents.get()), kPemBegin);
}

// The distribution's bundle, as the interpreter's ssl finds it (SSL_CERT_FILE first).
Ref system_bundle(const char*& failure) {
  Ref paths_of = module_attribute("ssl", "get_default_verify_paths");
  Ref paths = paths_of ? pyshared::call(paths_of.get(), {}) : Ref();
  Ref cafile = paths ? Ref::steal(PyObject_GetAttrString(paths.get(), "cafile")) : Ref();
  if (!cafile) return {};
  if (!PyString_Check(cafile.get())) {
    failure = kNoBundle;
    return {};
  }
  if (!holds_certificate(cafile.get())) {
    failure = kEmptyBundle;
    return {};
  }
  return cafile;
}

// With trust = system: the CA file, or an ImportError that says why there is none.
bool prepare_system_trust(PyObject* ns) {
  PyObject* connection_error = PyDict_GetItemString(ns, "ConnectionError");
  if (!connection_error || !keep(kept.connection_error, Ref::borrow(connection_error))) return false;
  const int from_stores = lists_system_stores();
  if (from_stores < 0) return false;
  const char* failure = nullptr;
  Ref file = from_stores ? ca_file_from_stores(failure) : system_bundle(failure);
  if (!file) {
    if (!failure) return false;
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, failure);
    return false;
  }
  kept.ca_file_written = from_stores;
  return keep(kept.ca_file, std::move(file));
}

// Whether the file can be opened for reading now; false also with no exception.
bool readable(PyObject* path) {
  Ref mode = kReadBinary.ref();
  Ref file = mode ? pyshared::call(kept.open, {path, mode.get()}) : Ref();
  if (file) Ref closed = pyshared::call_method(file.get(), kClose);
  PyErr_Clear();
  return static_cast<bool>(file);
}

}  // namespace

bool prepare_trust(Trust trust, PyObject* ns, PyObject* open) {
  keep(kept.ca_file, Ref());
  if (trust != Trust::kSystem) return true;
  return keep(kept.open, Ref::borrow(open)) && prepare_system_trust(ns);
}

Ref system_ca_file() {
  if (!kept.ca_file) return {};
  if (readable(kept.ca_file)) return Ref::borrow(kept.ca_file);
  const char* failure = kUnreadableBundle;
  Ref file = kept.ca_file_written ? ca_file_from_stores(failure) : Ref();
  if (file) {
    keep(kept.ca_file, Ref::borrow(file.get()));
    return file;
  }
  PyErr_Clear();
  PyErr_SetString(kept.connection_error, failure);
  return {};
}

}  // namespace enlazor
