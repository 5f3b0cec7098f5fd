// csr_hstack: collection and checks of the input matrices.
#include "corekit/utilities.hpp"
#include "corekit/utilities_numpy.hpp"

namespace corekit {

// Turns a list of matrix-like objects into parallel tables in which entry j holds the raw pointers
// and lengths of list item j. The first pass fetches the attributes and hands each new reference
// to in.refs, and the second checks the arrays and fills the tables. The pointers own nothing, so
// they are valid only while in.refs keeps the arrays alive.
void collect_stack_inputs(PyObject* arrays, int index_size, int value_size, StackInputs& in) {
    arrays::ListSnapshot items(arrays);
    const std::size_t n = items.size();
    // Reserved up front so that a push_back below need not allocate, and so cannot throw, while a
    // new reference is still unowned.
    in.refs.reserve(3 * n);
    std::vector<PyArrayObject*> found;
    found.reserve(3 * n);
    // Attribute lookups and array checks first, in list order ...
    for (std::size_t j = 0; j < n; ++j) {
        for (const char* attr : {"data", "indices", "indptr"}) {
            PyArrayObject* a = arrays::array_attribute(items[j], attr);
            in.refs.push_back(reinterpret_cast<PyObject*>(a));
            found.push_back(a);
        }
    }
    // ... then element types, layout and lengths.
    in.data.resize(n);
    in.indices.resize(n);
    in.indptr.resize(n);
    in.data_len.resize(n);
    in.indices_len.resize(n);
    in.indptr_len.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::string who = "arrays[" + std::to_string(j) + "].";
        PyArrayObject* d = found[3 * j];
        PyArrayObject* x = found[3 * j + 1];
        PyArrayObject* p = found[3 * j + 2];
        // Values are matched as unsigned integers: with value_size 8 a float64 array is refused
        // and a uint64 one passes.
        arrays::check_vector(d, 'u', value_size, who + "data");
        arrays::check_vector(x, 'i', index_size, who + "indices");
        arrays::check_vector(p, 'i', index_size, who + "indptr");
        in.data[j] = PyArray_DATA(d);
        in.indices[j] = PyArray_DATA(x);
        in.indptr[j] = PyArray_DATA(p);
        in.data_len[j] = arrays::length(d);
        in.indices_len[j] = arrays::length(x);
        in.indptr_len[j] = arrays::length(p);
    }
}

}  // namespace corekit
