// Module commdet: community detection on the cell graph at one resolution
// (commdet, with optional progress lines) or at many resolutions in parallel
// (commdet_multiresolution, one whole run per resolution).
#include "frame/binding.hpp"
#include "frame/checks.hpp"
#include "frame/interrupts.hpp"

#include "commdet/kernels.hpp"
#include "corekit/capi.hpp"

#include <exception>

namespace commdet {

namespace {

// The interpreter's builtin print, captured once at import.
PyObject* g_print = nullptr;

// Checks shared by both functions: every output apart from every input, the
// neighbour table tall enough wherever small clusters may need it.
template <class O, int NO, class I>
void require_apart(const kf::View<O, NO>& out, const char* out_name, const kf::View<float>& data,
                   const kf::View<I>& indices, const kf::View<I>& indptr,
                   const kf::View<const std::uint32_t, 2>& neighbors) {
    kf::require_disjoint(out, out_name, data, "data");
    kf::require_disjoint(out, out_name, indices, "indices");
    kf::require_disjoint(out, out_name, indptr, "indptr");
    kf::require_disjoint(out, out_name, neighbors, "neighbors");
}

inline void require_neighbor_rows(const kf::View<const std::uint32_t, 2>& neighbors, std::uint64_t num_cells,
                                  std::uint32_t min_cluster_size) {
    // Rows are read only when clusters below min_cluster_size exist, which
    // takes a min_cluster_size above 1.  A table given as None (a null view)
    // is refused by the run only if it comes to need a row.
    if (min_cluster_size > 1 && neighbors.ptr != nullptr)
        kf::require_len("neighbors", neighbors.rows(), num_cells,
                        "rows (one per cell) that the relabelling of small clusters reads");
}

// ---------------------------------------------------------------------------
// commdet: the calling thread, the lock held throughout.

struct SerialPolicy {
    bool verbose;

    void check() {
        kf::check_signals();
    }
    void print(const std::string& line) {
        PyObject* text = PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
        if (!text) throw kf::python_error{};
        PyObject* res = PyObject_CallOneArg(g_print, text);
        Py_DECREF(text);
        if (!res) throw kf::python_error{};
        Py_DECREF(res);
    }
    void move_line(std::uint32_t iteration, std::uint64_t num_nodes) {
        if (verbose)
            print("Commdet iteration " + kf::grouped(iteration) + ", move phase: " + kf::grouped(num_nodes) +
                  " nodes");
    }
    void phase_line(std::uint32_t iteration, const char* phase) {
        if (verbose) print("Commdet iteration " + kf::grouped(iteration) + phase);
    }
};

struct commdet_fn {
    static constexpr const char* name = "commdet";
    static constexpr const char* params[] = {"data",       "indices",          "indptr", "neighbors", "final_communities",
                                             "resolution", "min_cluster_size", "seed",   "verbose"};
    using slots = kf::Slots<kf::IndexSet>;
    // data, indices and indptr are only read but requested writable.
    template <class I>
    using signature = kf::Sig<kf::Out<float>, kf::Out<I>, kf::Out<I>, kf::In<std::uint32_t, 2>, kf::Out<std::uint32_t>,
                              kf::Val<float>, kf::Val<std::uint32_t>, kf::Val<std::uint64_t>, kf::Val<bool>>;

    template <class I>
    static PyObject* run(kf::View<float> data, kf::View<I> indices, kf::View<I> indptr,
                         kf::View<const std::uint32_t, 2> neighbors, kf::View<std::uint32_t> final_communities,
                         float resolution, std::uint32_t min_cluster_size, std::uint64_t seed, bool verbose) {
        const CheckedGraph<I> graph = validate_graph(data, indices, indptr);
        const std::uint64_t num_cells = graph.num_cells;
        kf::require_len("final_communities", final_communities.len(), num_cells, "cells of the graph");
        require_neighbor_rows(neighbors, num_cells, min_cluster_size);
        require_apart(final_communities, "final_communities", data, indices, indptr, neighbors);
        kf::require_work_buffer(num_cells);  // a graph without cells has no work arrays
        SerialPolicy policy{verbose};
        Run<I, SerialPolicy> run(data.ptr, graph.indices.get(), graph.indptr.get(), num_cells, neighbors.ptr,
                                 num_cells ? neighbors.cols() : 0, final_communities.ptr, resolution,
                                 min_cluster_size, seed, policy);
        const RunResult r = run.run();
        PyObject* result = Py_BuildValue("(kOO)", static_cast<unsigned long>(r.num_final_communities),
                                         r.too_large ? Py_True : Py_False, r.self_neighbors ? Py_True : Py_False);
        if (!result) throw kf::python_error{};
        return result;
    }
};

// ---------------------------------------------------------------------------
// commdet_multiresolution: one run per resolution on a parallel region; runs
// look for Ctrl-C at their check points through the wake-up socket.

struct WorkerPolicy {
    kf::WakeupSocket* wake;
    void check() {
        if (wake->poll(SIGINT)) throw interrupted_error{};
    }
    void move_line(std::uint32_t, std::uint64_t) {}
    void phase_line(std::uint32_t, const char*) {}
};

// Python's repr of the resolution widened to double ("1.0", "0.1000000014901...").
std::string resolution_text(float resolution) {
    char* s = PyOS_double_to_string(static_cast<double>(resolution), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) {
        PyErr_Clear();
        return std::to_string(resolution);
    }
    std::string out(s);
    PyMem_Free(s);
    return out;
}

struct Shared {
    std::atomic<int> too_large{0};
    std::atomic<int> self_neighbors{0};
};

// One run without the interpreter lock.  Returns false after recording the
// run's error (with a traceback entry for the worker) in `err`.
template <class I>
bool commdet_nogil(const kf::View<float>& data, const CheckedGraph<I>& graph,
                   const kf::View<const std::uint32_t, 2>& neighbors, std::uint32_t* row,
                   float resolution, std::uint32_t min_cluster_size, std::uint64_t seed, Shared& shared,
                   kf::WakeupSocket& wake, kf::RegionError& err, std::uint32_t* count) {
    int kind = 0;
    std::string message;
    std::exception_ptr other;
    try {
        WorkerPolicy policy{&wake};
        const std::uint64_t num_cells = graph.num_cells;
        Run<I, WorkerPolicy> run(data.ptr, graph.indices.get(), graph.indptr.get(), num_cells, neighbors.ptr,
                                 num_cells ? neighbors.cols() : 0, row, resolution, min_cluster_size, seed, policy);
        const RunResult r = run.run();
        if (r.too_large) shared.too_large.fetch_or(1);
        if (r.self_neighbors) shared.self_neighbors.fetch_or(1);
        *count = r.num_final_communities;
        return true;
    } catch (const interrupted_error&) {
        kind = 1;
    } catch (const run_error& e) {
        kind = 2;
        message = e.what();
    } catch (...) {
        kind = 3;
        other = std::current_exception();
    }
    // One lock scope from raising to recording: the thread state of a worker
    // lives only while it holds the lock.
    kf::Locked lock;
    if (kind == 1) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } else if (kind == 2) {
        message += " (resolution = " + resolution_text(resolution) + ")";
        PyErr_SetString(PyExc_ValueError, message.c_str());
    } else {
        try {
            std::rethrow_exception(other);
        } catch (...) {
            kf::translate_current_exception();
        }
    }
    const std::string where = std::string(kf::module_full_name()) + ".commdet_nogil";
    kf::add_traceback(where.c_str());
    err.record_pending_locked();
    return false;
}

// Work of one run in units of stored entries plus cells (a run visits each
// several times, in proportion); a thread of the team should get at least
// kMinTeamWork of it, else starting and joining the team costs more than the
// runs it takes over: on a machine whose cores are busy with other work, a
// team of all cores waits a scheduler time slice (several milliseconds) for
// its last member.  Runs stay whole, so the rows do not depend on the team.
inline constexpr std::uint64_t kMinTeamWork = std::uint64_t{1} << 16;

template <class I>
std::uint64_t worthwhile_team(std::uint64_t num_resolutions, const CheckedGraph<I>& graph) {
    const std::uint64_t entries = graph.num_cells ? kf::as_offset(graph.indptr[graph.num_cells]) : 0;
    const std::uint64_t per_run = entries + graph.num_cells;
    if (per_run >= kMinTeamWork) return num_resolutions;
    const std::uint64_t team = num_resolutions * per_run / kMinTeamWork;  // below 2^48
    return team > 0 ? team : 1;
}

struct commdet_multiresolution_fn {
    static constexpr const char* name = "commdet_multiresolution";
    static constexpr const char* params[] = {"data",        "indices",          "indptr",
                                             "neighbors",   "final_communities", "num_final_communities",
                                             "resolutions", "min_cluster_size", "seed",
                                             "num_threads"};
    using slots = kf::Slots<kf::IndexSet>;
    template <class I>
    using signature =
        kf::Sig<kf::Out<float>, kf::Out<I>, kf::Out<I>, kf::In<std::uint32_t, 2>, kf::Out<std::uint32_t, 2>,
                kf::Out<std::uint32_t>, kf::In<float>, kf::Val<std::uint32_t>, kf::Val<std::uint64_t>,
                kf::Val<std::uint32_t>>;

    template <class I>
    static PyObject* run(kf::View<float> data, kf::View<I> indices, kf::View<I> indptr,
                         kf::View<const std::uint32_t, 2> neighbors, kf::View<std::uint32_t, 2> final_communities,
                         kf::View<std::uint32_t> num_final_communities, kf::View<const float> resolutions,
                         std::uint32_t min_cluster_size, std::uint64_t seed, std::uint32_t num_threads) {
        // One checked copy of the graph serves every resolution.
        const CheckedGraph<I> graph = validate_graph(data, indices, indptr);
        const std::uint64_t num_cells = graph.num_cells;
        const std::uint64_t num_resolutions = resolutions.len();
        if (KF_UNLIKELY(num_resolutions > 0xFFFFFFFFull))
            throw std::invalid_argument("resolutions holds more than 4294967295 elements");
        kf::require_len("num_final_communities", num_final_communities.len(), num_resolutions,
                        "resolutions (one count per resolution)");
        if (num_resolutions > 0) {
            kf::require_len("final_communities", final_communities.rows(), num_resolutions,
                            "resolutions (one row per resolution)");
            kf::require_len("final_communities", final_communities.cols(), num_cells,
                            "cells of the graph (one column per cell)");
            require_neighbor_rows(neighbors, num_cells, min_cluster_size);
        }
        require_apart(final_communities, "final_communities", data, indices, indptr, neighbors);
        require_apart(num_final_communities, "num_final_communities", data, indices, indptr, neighbors);
        kf::require_disjoint(final_communities, "final_communities", resolutions, "resolutions");
        kf::require_disjoint(num_final_communities, "num_final_communities", resolutions, "resolutions");
        kf::require_disjoint(num_final_communities, "num_final_communities", final_communities, "final_communities");

        const bool main_thread = kf::on_main_thread();
        kf::WakeupSocket wake;
        wake.open(main_thread);
        kf::RegionError err;
        Shared shared;
        {
            kf::Unlocked nogil;
            if (num_resolutions > 0) {
                std::uint64_t team = num_threads ? num_threads : static_cast<std::uint64_t>(omp_get_max_threads());
                if (team > num_resolutions) team = num_resolutions;
                const std::uint64_t cap = worthwhile_team(num_resolutions, graph);
                if (team > cap) team = cap;
                if (team == 0) team = 1;
                const unsigned T = static_cast<unsigned>(team);
                kf::run_shares(T, err, [&](unsigned t) {
                    const kf::Range block = kf::static_range(num_resolutions, T, t);
                    for (std::uint64_t i = block.begin; i < block.end; ++i) {
                        if (err.failed()) return;
                        std::uint32_t count = 0;
                        if (commdet_nogil<I>(data, graph, neighbors, final_communities.row(i),
                                             resolutions[i], min_cluster_size, seed, shared, wake, err, &count))
                            num_final_communities[i] = count;
                    }
                });
            }
        }
        wake.close();
        if (err.failed() && wake.interrupted()) {
            // The interpreter saw the same Ctrl-C: run its handler now, so
            // that it does not raise a second KeyboardInterrupt later.  An
            // exception of another kind from a handler takes precedence.
            if (PyErr_CheckSignals() != 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw kf::python_error{};
                PyErr_Clear();
            }
        }
        err.raise_if_failed();
        PyObject* result = PyTuple_Pack(2, shared.too_large.load() ? Py_True : Py_False,
                                        shared.self_neighbors.load() ? Py_True : Py_False);
        if (!result) throw kf::python_error{};
        return result;
    }
};

// ---------------------------------------------------------------------------
// Initialisation


// Captures the builtin print, then binds corekit's random-number entries.
int bind(PyObject*) {
    if (!g_print) {
        PyObject* builtins = PyEval_GetBuiltins();
        PyObject* p = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
        if (!p) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", "print");
            return -1;
        }
        Py_INCREF(p);
        g_print = p;
    }
    return kf::import_corekit_functions({
        {"srand", corekit::capi::sig_srand, reinterpret_cast<void**>(&rng_seed)},
        {"randint", corekit::capi::sig_randint, reinterpret_cast<void**>(&rng_randint)},
    });
}

// Module-level imports, in order: threading, signal.set_wakeup_fd,
// socket.socketpair.
int statements(PyObject* module) {
    if (kf::import_attribute(module, "threading", "threading", nullptr) != 0) return -1;
    if (kf::import_attribute(module, "set_wakeup_fd", "signal", "set_wakeup_fd") != 0) return -1;
    if (kf::import_attribute(module, "socketpair", "socket", "socketpair") != 0) return -1;
    return 0;
}

}  // namespace

}  // namespace commdet

KF_MODULE(commdet, commdet::bind, commdet::statements, commdet::commdet_fn, commdet::commdet_multiresolution_fn)
