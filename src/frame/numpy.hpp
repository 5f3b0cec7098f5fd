// NumPy's C interface for the modules that create arrays.  The module that
// imports the interface defines KF_NUMPY_IMPORT before including this header
// in exactly one source file.
#pragma once

#include "frame/kernel.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL kelvo_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL kelvo_UFUNC_API
#ifndef NPY_TARGET_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#endif
#ifndef KF_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

namespace kf {
// Binds NumPy's array interface: import_array with the frame's error rule
// (a failure of kind Exception becomes ImportError
// "numpy._core.multiarray failed to import" with the first error as context).
int import_numpy_array_api();
// Checks NumPy's type objects against the sizes this module was built with.
int check_numpy_types();
}  // namespace kf
