// Module dsetload: parallel reading of HDF5 datasets from an open descriptor
// (read_all_datasets).
#include "frame/binding.hpp"
#include "frame/numpy.hpp"

#include "dsetload/reader.hpp"

namespace dsetload {

// Exposes the reader as one Python function and prepares the module at import. Converted arguments
// are packed into an Args, and the reader's tuple of two lists, string offsets and string data,
// goes back to Python. The parameter names, the signature, run and Args all list the same
// arguments in the same order, so a change to one has to be made in all four.
struct read_all_datasets_fn {
    static constexpr const char* name = "read_all_datasets";
    static constexpr const char* params[] = {"fd",
                                             "large_fixed_arrays",
                                             "large_fixed_file_offsets",
                                             "chunk_file_offsets",
                                             "chunk_byte_sizes",
                                             "chunk_destinations",
                                             "chunk_thread_boundaries",
                                             "vlen_file_offsets",
                                             "vlen_num_strings",
                                             "length_size",
                                             "offset_size",
                                             "num_threads"};
    using slots = kf::Slots<>;
    // The list is checked after every other argument is converted; the
    // uint64 arrays are only read but requested writable.
    using U = kf::Out<std::uint64_t>;
    template <class = void>
    using signature = kf::Sig<kf::Val<std::int32_t>, kf::Obj, U, U, U, U, U, U, U, kf::Val<std::uint32_t>,
                              kf::Val<std::uint32_t>, kf::Val<std::uint32_t>>;

    template <class = void>
    static PyObject* run(std::int32_t fd, PyObject* large_fixed_arrays,
                         kf::View<std::uint64_t> large_fixed_file_offsets,
                         kf::View<std::uint64_t> chunk_file_offsets, kf::View<std::uint64_t> chunk_byte_sizes,
                         kf::View<std::uint64_t> chunk_destinations, kf::View<std::uint64_t> chunk_thread_boundaries,
                         kf::View<std::uint64_t> vlen_file_offsets, kf::View<std::uint64_t> vlen_num_strings,
                         std::uint32_t length_size, std::uint32_t offset_size, std::uint32_t num_threads) {
        // Filled by position: seven neighbouring members share one view type, so two swapped
        // entries would still compile and read the wrong ranges. The Reader keeps a reference to
        // this object, which therefore has to outlive the call below.
        const Args args{fd,
                        large_fixed_arrays,
                        large_fixed_file_offsets,
                        chunk_file_offsets,
                        chunk_byte_sizes,
                        chunk_destinations,
                        chunk_thread_boundaries,
                        vlen_file_offsets,
                        vlen_num_strings,
                        length_size,
                        offset_size,
                        num_threads};
        // Yields a new reference or throws. Bad arguments leave as standard C++ exceptions, failed
        // Python calls as kf::python_error with the Python error already set.
        return read_all_datasets(args);
    }
};

int bind(PyObject*) { return kf::check_numpy_types(); }

// Module-level statements, in order: threading, NumPy's array interface,
// signal.set_wakeup_fd, socket.socketpair.
int statements(PyObject* module) {
    // The first step that fails ends the sequence with -1, and the later ones do not run.
    if (kf::import_attribute(module, "threading", "threading", nullptr) != 0) return -1;
    // The reader's array checks and allocations go through NumPy's C API table, which has to be
    // loaded before the first of them runs.
    if (kf::import_numpy_array_api() != 0) return -1;
    if (kf::import_attribute(module, "set_wakeup_fd", "signal", "set_wakeup_fd") != 0) return -1;
    if (kf::import_attribute(module, "socketpair", "socket", "socketpair") != 0) return -1;
    return 0;
}

}  // namespace dsetload

KF_MODULE(dsetload, dsetload::bind, dsetload::statements, dsetload::read_all_datasets_fn)
