// Binding of NumPy's C interface (the one translation unit that defines the
// interface table of the module).
#define KF_NUMPY_IMPORT
#include "frame/numpy.hpp"

#include <cstddef>

namespace kf {

// Returns 0 on success and -1 with a Python exception pending. A failure derived from Exception is
// replaced by an ImportError that keeps the first error as its context; others, such as
// KeyboardInterrupt, pass through unchanged.
int import_numpy_array_api() {
    if (_import_array() >= 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // A fetched error may still be a bare class with a null or raw value. Normalizing makes value
    // a real instance, which attaching the traceback and the context requires.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    PyObject *t2, *v2, *tb2;
    // The new error is fetched back and normalized for the same reason: the context can only be
    // set on an exception instance.
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    PyException_SetContext(v2, value);  // steals value
    // The traceback call took its own reference to tb, so the fetched one is released here along
    // with type; value now belongs to v2.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
    return -1;
}

namespace {

enum class SizeRule { Warn, Ignore };

// Compares the running type's instance size with the compiled struct size; returns 0, or -1 with
// an exception pending. With size 16, an actual 8 raises ValueError under either rule, 16 passes,
// and 24 passes silently under Ignore but warns under Warn.
int check_type(PyObject* module, const char* module_name, const char* type_name, std::size_t size, SizeRule rule) {
    PyObject* obj = PyObject_GetAttrString(module, type_name);
    if (!obj) return -1;
    if (!PyType_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        Py_DECREF(obj);
        return -1;
    }
    // Read before the release, since obj may not outlive the reference held here.
    Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(obj)->tp_basicsize;
    Py_DECREF(obj);
    if (static_cast<std::size_t>(actual) < size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                     "got %zd from PyObject",
                     module_name, type_name, static_cast<Py_ssize_t>(size), actual);
        return -1;
    }
    if (static_cast<std::size_t>(actual) > size && rule == SizeRule::Warn) {
        char text[400];
        PyOS_snprintf(text, sizeof text,
                      "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                      "got %zd from PyObject",
                      module_name, type_name, static_cast<Py_ssize_t>(size), actual);
        // Fails when the warning filters turn the warning into an exception, which then stays
        // pending.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 0) < 0) return -1;
    }
    return 0;
}

}  // namespace

// Stops at the first mismatch or failed import and returns -1 with that exception pending; 0 means
// every listed type passed.
int check_numpy_types() {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) return -1;
    int rc = check_type(builtins, "builtins", "type", sizeof(PyHeapTypeObject), SizeRule::Warn);
    Py_DECREF(builtins);
    if (rc) return -1;
    PyObject* np = PyImport_ImportModule("numpy");
    if (!np) return -1;
    struct Item {
        const char* name;
        std::size_t size;
        SizeRule rule;
    };
    const Item items[] = {
        {"dtype", sizeof(PyArray_Descr), SizeRule::Ignore},
        {"flatiter", sizeof(PyArrayIterObject), SizeRule::Ignore},
        {"broadcast", sizeof(PyArrayMultiIterObject), SizeRule::Ignore},
        {"ndarray", sizeof(PyArrayObject_fields), SizeRule::Ignore},
        {"generic", sizeof(PyObject), SizeRule::Warn},
        {"number", sizeof(PyObject), SizeRule::Warn},
        {"integer", sizeof(PyObject), SizeRule::Warn},
        {"signedinteger", sizeof(PyObject), SizeRule::Warn},
        {"unsignedinteger", sizeof(PyObject), SizeRule::Warn},
        {"inexact", sizeof(PyObject), SizeRule::Warn},
        {"floating", sizeof(PyObject), SizeRule::Warn},
        {"complexfloating", sizeof(PyObject), SizeRule::Warn},
        {"flexible", sizeof(PyObject), SizeRule::Warn},
        {"character", sizeof(PyObject), SizeRule::Warn},
        {"ufunc", sizeof(PyUFuncObject), SizeRule::Ignore},
    };
    for (const Item& it : items) {
        if (check_type(np, "numpy", it.name, it.size, it.rule) != 0) {
            Py_DECREF(np);
            return -1;
        }
    }
    Py_DECREF(np);
    return 0;
}

}  // namespace kf
