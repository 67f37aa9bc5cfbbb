// Owning handle for PyObject*, in the spirit of "steal vs borrow made explicit".
//
// A Ref owns exactly one reference, or none (empty). An empty Ref returned by a
// function means "failed, the Python exception is set", the C API's own convention.
#pragma once

#include <Python.h>

#include <utility>

namespace pyshared {

class Ref {
 public:
  Ref() = default;

  // Takes over a new reference (or NULL after a failed call).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Takes an additional reference to an object that somebody else owns.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    other.reset();
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  // Another owning handle to the same object.
  Ref copy() const { return borrow(p_); }
  void reset() { Py_CLEAR(p_); }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace pyshared
