// The corekit module: the table of C-level functions other modules bind, the
// binding of SciPy's single-precision BLAS routines, and the array utilities.
#include "frame/binding.hpp"
#include "frame/checks.hpp"
#include "frame/numpy.hpp"

#include "corekit/bin_count.hpp"
#include "corekit/capi.hpp"
#include "corekit/entries.hpp"
#include "corekit/utilities.hpp"

namespace corekit {

// ---------------------------------------------------------------------------
// bin_count

struct bin_count {
    static constexpr const char* name = "bin_count";
    // The order has to match both the signature below and the parameters of run.
    static constexpr const char* params[] = {"arr", "counts", "num_threads"};
    using slots = kf::Slots<kf::IntSet>;
    template <class A>
    using signature = kf::Sig<kf::In<A>, kf::Out<std::uint32_t>, kf::Val<std::uint32_t>>;

    template <class A>
    static void run(kf::View<const A> arr, kf::View<std::uint32_t> counts, std::uint32_t num_threads) {
        // counts is zeroed while arr is still read: they must not share memory.
        kf::require_disjoint(counts, "counts", arr, "arr");
        // The empty braces stand where the weighted variant passes its weights.
        const bins::Summer<A, std::uint32_t, bins::Ones> summer{arr.data(), arr.len(), {}, counts.data(), counts.len(),
                                                                shares(arr.len(), num_threads)};
        // Also taken for an empty arr and for num_threads 0, since shares then returns 0.
        if (summer.T <= 1) {
            summer.serial();
            return;
        }
        const bins::Plan plan = bins::plan(summer.n, sizeof(A), summer.num_bins, sizeof(std::uint32_t), summer.T, false, false);
        // This callback always returns true, whereas the C-level form returns whether its shares
        // succeeded.
        summer.run(plan, [](unsigned P, auto&& share) {
            kf::parallel(P, share);
            return true;
        });
    }

    // T = min(num_threads, number of elements).
    static unsigned shares(std::uint64_t n, std::uint32_t num_threads) {
        // The minimum is taken in 64 bits before narrowing: 2^32 elements and 8 threads give 8,
        // while narrowing n first would give 0. Three elements and 8 threads give 3.
        return static_cast<unsigned>(std::min<std::uint64_t>(num_threads, n));
    }
};

// C-level form: callable from any thread, with or without the interpreter
// lock; errors are reported as unraisable.
void report_unraisable(const char* where) noexcept {
    // Called with the lock held and an exception pending.
    PyObject *type, *value, *tb;
    // Takes the pending exception out of the interpreter, so that it can be completed and then
    // reported twice.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    // PyErr_Restore consumes a reference to each object and is called twice below, so a second set
    // is needed. The X forms accept a missing value or traceback.
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    // Prints the traceback and clears the exception, which is why it is restored again for the
    // unraisable hook. The argument 0 leaves sys.last_type and its companions unset.
    PyErr_PrintEx(0);
    PyErr_Restore(type, value, tb);
    PyObject* context = PyUnicode_FromString(where);
    PyErr_WriteUnraisable(context);
    // The context string may be null if its creation failed, hence the X form.
    Py_XDECREF(context);
}

// Does the same count as bin_count::run for callers holding a bare function pointer. There is no
// return value to carry an error, so failures from the checks, the serial path or a share are
// gathered in err and reported at the end.
template <class A>
void bin_count_nogil(kf::array_view arr_view, kf::array_view counts_view, unsigned int num_threads) {
    // Built on the first call for each element type and kept from then on, so later calls only
    // read it.
    static const std::string where = std::string(kf::module_full_name()) + ".bin_count_nogil";
    kf::View<const A> arr = kf::from_cview<const A>(arr_view);
    kf::View<std::uint32_t> counts = kf::from_cview<std::uint32_t>(counts_view);
    const bins::Summer<A, std::uint32_t, bins::Ones> summer{arr.data(), arr.len(), {}, counts.data(), counts.len(),
                                                            bin_count::shares(arr.len(), num_threads)};
    // Nothing may escape: every error, the checks' included, is reported.
    kf::RegionError err;
    try {
        kf::require_disjoint(counts, "counts", arr, "arr");
        if (summer.T <= 1) {
            summer.serial();
        } else {
            // Inside another parallel region no further threads are granted.
            const bins::Plan plan = bins::plan(summer.n, sizeof(A), summer.num_bins, sizeof(std::uint32_t), summer.T, false,
                                               omp_in_parallel() != 0);
            // This guard ends with the else block, before the reporting code below asks for the
            // lock.
            kf::UnlockedIfHeld nogil;
            // Returning false after a failed share tells the summer that the counts cannot be
            // completed.
            summer.run(plan, [&](unsigned P, auto&& share) {
                kf::run_shares(P, err, share);
                return !err.failed();
            });
        }
    } catch (...) {
        // Covers exceptions thrown on the calling thread, such as an overlap found before anything
        // was counted.
        err.record_current();
    }
    if (err.failed()) {
        kf::Locked lock;
        // Raising is only a way to turn the recorded error into a pending Python exception, which
        // report_unraisable expects. The C++ exception itself is dropped so that it does not reach
        // the caller.
        try {
            err.raise_if_failed();
        } catch (const kf::python_error&) {
        }
        report_unraisable(where.c_str());
    }
}

// ---------------------------------------------------------------------------
// Function table

struct Entry {
    const char* name;
    // The function type is erased here, so the signature text is the only record of how to call
    // it.
    void* function;
    // Becomes the capsule's name. PyCapsule_New keeps the pointer and does not copy the text, so
    // the string must outlive the capsule.
    const char* signature;
};

// Fills the module's __capi__ mapping with one capsule per entry, reusing a mapping that is
// already there. Returns 0, or -1 with a Python exception set; entries stored before a failure
// stay in the mapping.
int export_c_functions(PyObject* module) {
    PyObject* table = PyObject_GetAttrString(module, "__capi__");
    if (!table) {
        // Only a missing attribute leads to a new table; another error is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        table = PyDict_New();
        if (!table) return -1;
        // The module takes its own reference. The local one is therefore owned whether the table
        // was found or created, and each exit below releases it once.
        if (PyObject_SetAttrString(module, "__capi__", table) != 0) {
            Py_DECREF(table);
            return -1;
        }
    }
    auto fn = [](auto f) { return reinterpret_cast<void*>(f); };
    // The compiler cannot check a function against the signature beside it, so the two must be
    // changed together: a wrong pairing would let importers call through the wrong type.
    const Entry entries[] = {
        {"norm", fn(&norm), capi::sig_norm},
        {"random_normal", fn(&random_normal), capi::sig_rng_float},
        {"random_uniform", fn(&random_uniform), capi::sig_rng_float},
        {"get_thread_offset_int32", fn(&get_thread_offset<std::int32_t>), capi::sig_thread_offset},
        {"get_thread_offset_int64", fn(&get_thread_offset<std::int64_t>), capi::sig_thread_offset},
        {"srand", fn(&srand), capi::sig_srand},
        {"rand", fn(&rand), capi::sig_rand},
        {"randint", fn(&randint), capi::sig_randint},
        {"bin_count_nogil_int32", fn(&bin_count_nogil<std::int32_t>), capi::sig_bin_count_nogil},
        {"bin_count_nogil_uint32", fn(&bin_count_nogil<std::uint32_t>), capi::sig_bin_count_nogil},
        {"bin_count_nogil_int64", fn(&bin_count_nogil<std::int64_t>), capi::sig_bin_count_nogil},
        // uint64 values are used as 64-bit indices exactly like int64 ones.
        {"bin_count_nogil_uint64", fn(&bin_count_nogil<std::int64_t>), capi::sig_bin_count_nogil},
        {"get_thread_offsets_int32", fn(&get_thread_offsets<std::int32_t>), capi::sig_thread_offsets},
        {"get_thread_offsets_int64", fn(&get_thread_offsets<std::int64_t>), capi::sig_thread_offsets},
        {"sgemm", fn(&sgemm), capi::sig_sgemm},
        {"sgemv", fn(&sgemv), capi::sig_sgemv},
        {"partial_distances", fn(&partial_distances), capi::sig_partial_distances},
        {"max_heap_pop", fn(&heap_pop<true>), capi::sig_heap},
        {"max_heap_sort", fn(&heap_sort<true>), capi::sig_heap},
        {"min_heap_pop", fn(&heap_pop<false>), capi::sig_heap},
        {"min_heap_sort", fn(&heap_sort<false>), capi::sig_heap},
        {"max_heap_replace_top", fn(&heap_replace_top<true>), capi::sig_heap_replace_top},
        {"min_heap_replace_top", fn(&heap_replace_top<false>), capi::sig_heap_replace_top},
    };
    for (const Entry& e : entries) {
        // There is no destructor, as the capsule points at a function and owns nothing.
        PyObject* capsule = PyCapsule_New(e.function, e.signature, nullptr);
        if (!capsule) {
            Py_DECREF(table);
            return -1;
        }
        // An existing __capi__ need not be a dict, so other mappings go through the general
        // protocol. An entry of the same name is replaced.
        int rc = PyDict_Check(table) ? PyDict_SetItemString(table, e.name, capsule)
                                     : PyMapping_SetItemString(table, e.name, capsule);
        // The table holds its own reference by now, so this one is released before the result is
        // tested, on success and failure alike.
        Py_DECREF(capsule);
        if (rc != 0) {
            Py_DECREF(table);
            return -1;
        }
    }
    Py_DECREF(table);
    return 0;
}

// SciPy's own capsule names for the two routines (every parameter by address,
// the single-precision type spelled with SciPy's type name).
// (String literals: a namespace-scope std::string would need a static
// initialiser.)
#define KELVO_SCIPY_FLOAT "__pyx_t_5scipy_6linalg_11cython_blas_s"
// Capsule names are compared character by character, so the spacing counts as much as the types.
// The parameter order follows scipy_sgemm_fn, the type of the pointer it is bound to.
constexpr const char kScipySgemmSignature[] =
    "void (char *, char *, int *, int *, int *, " KELVO_SCIPY_FLOAT " *, " KELVO_SCIPY_FLOAT " *, int *, "
    KELVO_SCIPY_FLOAT " *, int *, " KELVO_SCIPY_FLOAT " *, " KELVO_SCIPY_FLOAT " *, int *)";
// The same rule applies with scipy_sgemv_fn.
constexpr const char kScipySgemvSignature[] =
    "void (char *, int *, int *, " KELVO_SCIPY_FLOAT " *, " KELVO_SCIPY_FLOAT " *, int *, " KELVO_SCIPY_FLOAT
    " *, int *, " KELVO_SCIPY_FLOAT " *, " KELVO_SCIPY_FLOAT " *, int *)";
#undef KELVO_SCIPY_FLOAT

// The function table is exported before SciPy's routines are bound. That order works because the
// table holds the addresses of the sgemm and sgemv wrappers, which read the BLAS pointers only
// when called. The first step that fails ends the binding.
int bind(PyObject* module) {
    if (export_c_functions(module) != 0) return -1;
    if (kf::check_numpy_types() != 0) return -1;
    return kf::import_c_functions("scipy.linalg.cython_blas", "__pyx_capi__",
                                  {{"sgemm", kScipySgemmSignature, reinterpret_cast<void**>(&blas_sgemm)},
                                   {"sgemv", kScipySgemvSignature, reinterpret_cast<void**>(&blas_sgemv)}});
}

// Module-level imports, in order: numpy as np, threading, NumPy's array
// interface, signal.set_wakeup_fd, socket.socketpair.
int statements(PyObject* module) {
    // A null last argument binds the imported module itself; the later calls name an attribute of
    // it. Each step returns at once on failure, and names bound before it stay on the module.
    if (kf::import_attribute(module, "np", "numpy", nullptr) != 0) return -1;
    if (kf::import_attribute(module, "threading", "threading", nullptr) != 0) return -1;
    if (kf::import_numpy_array_api() != 0) return -1;
    if (kf::import_attribute(module, "set_wakeup_fd", "signal", "set_wakeup_fd") != 0) return -1;
    if (kf::import_attribute(module, "socketpair", "socket", "socketpair") != 0) return -1;
    return 0;
}

}  // namespace corekit

// Lists the functions callable from Python; each struct supplies its name, params, slots,
// signature and run. The C-level functions are exported separately through export_c_functions, so
// a function wanted in both forms, as bin_count is, needs an entry in each list.
KF_MODULE(corekit, corekit::bind, corekit::statements, corekit::bin_count, corekit::concatenate_dense,
          corekit::concatenate_indptrs_int32, corekit::concatenate_indptrs_int64, corekit::csr_hstack,
          corekit::get_count_at_least_threshold_csr, corekit::getnnz_csr, corekit::getnnz_at_least_threshold_csr,
          corekit::greater_than_or_equal, corekit::has_all_zero_columns, corekit::parallel_subset_1d,
          corekit::parallel_subset_2d, corekit::weighted_bin_count)
