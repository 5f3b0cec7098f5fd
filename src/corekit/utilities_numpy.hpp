// Checks of NumPy arrays taken out of list arguments (shared by the stacking
// and concatenation functions).
#pragma once

#include <cstdint>
#include <string>

#include "frame/kernel.hpp"
#include "frame/numpy.hpp"

namespace corekit::arrays {

// TypeError "Cannot convert <type> to numpy.ndarray" unless obj is a NumPy
// array (subclasses pass).  Returns obj as an array (borrowed).
inline PyArrayObject* as_ndarray(PyObject* obj) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                     PyArray_Type.tp_name);
        throw kf::python_error{};
    }
    return reinterpret_cast<PyArrayObject*>(obj);
}

inline std::string dtype_name(PyArray_Descr* d) {
    PyObject* s = PyObject_Str(reinterpret_cast<PyObject*>(d));
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    const char* c = PyUnicode_AsUTF8(s);
    std::string out = c ? c : "?";
    if (!c) PyErr_Clear();
    Py_DECREF(s);
    return out;
}

[[noreturn]] inline void fail(const std::string& message) { throw std::invalid_argument(message); }

// A 1-D C-contiguous array of native byte order whose elements have the
// given kind ('i' signed, 'u' unsigned) and size; ValueError otherwise.
inline void check_vector(PyArrayObject* a, char kind, int size, const std::string& who) {
    if (PyArray_NDIM(a) != 1)
        fail(who + " must be 1-D, not " + std::to_string(PyArray_NDIM(a)) + "-D");
    PyArray_Descr* d = PyArray_DESCR(a);
    if (d->kind != kind || PyArray_ITEMSIZE(a) != size || !PyArray_ISNOTSWAPPED(a)) {
        std::string want = std::string(kind == 'i' ? "int" : "uint") + std::to_string(8 * size);
        fail(who + " must hold " + want + " elements, not " + dtype_name(d));
    }
    if (!PyArray_IS_C_CONTIGUOUS(a)) fail(who + " is not C-contiguous");
    if (!PyArray_ISALIGNED(a)) fail(who + " is not aligned to its " + std::to_string(size) + "-byte elements");
}

inline std::uint64_t length(PyArrayObject* a) { return static_cast<std::uint64_t>(PyArray_DIM(a, 0)); }

// A new reference to obj.attr, which must be a NumPy array.
inline PyArrayObject* array_attribute(PyObject* obj, const char* attr) {
    PyObject* v = PyObject_GetAttrString(obj, attr);
    if (!v) throw kf::python_error{};
    if (!PyArray_Check(v)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(v)->tp_name, PyArray_Type.tp_name);
        Py_DECREF(v);
        throw kf::python_error{};
    }
    return reinterpret_cast<PyArrayObject*>(v);
}

// Owned snapshot of a list's items, so that code run while the items are
// examined (attribute lookups, __index__) cannot pull them away.
class ListSnapshot {
  public:
    explicit ListSnapshot(PyObject* list) : tuple_(PyList_AsTuple(list)) {
        if (!tuple_) throw kf::python_error{};
    }
    ~ListSnapshot() { Py_XDECREF(tuple_); }
    ListSnapshot(const ListSnapshot&) = delete;
    ListSnapshot& operator=(const ListSnapshot&) = delete;
    std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(tuple_)); }
    PyObject* operator[](std::size_t i) const { return PyTuple_GET_ITEM(tuple_, static_cast<Py_ssize_t>(i)); }

  private:
    PyObject* tuple_;
};

}  // namespace corekit::arrays
