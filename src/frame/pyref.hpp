// Owned references for kernel code that builds Python objects.
#pragma once

#include "frame/kernel.hpp"

namespace kf {

// Owned reference that is dropped on every early exit.
class Owned {
  public:
    explicit Owned(PyObject* o = nullptr) : o_(o) {}
    ~Owned() { Py_XDECREF(o_); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    PyObject* get() const { return o_; }
    PyObject* release() {
        PyObject* o = o_;
        o_ = nullptr;
        return o;
    }
    void reset(PyObject* o) {
        Py_XDECREF(o_);
        o_ = o;
    }

  private:
    PyObject* o_;
};

// Passes a new reference through; a null one means a Python error is pending.
inline PyObject* checked(PyObject* o) {
    if (!o) throw python_error{};
    return o;
}

}  // namespace kf
