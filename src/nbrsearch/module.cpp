// Module nbrsearch: k-nearest-neighbour search restricted to the clusters
// nearest to each query, within one cluster-ordered set of points
// (nbrsearch_self) or from query points into it (nbrsearch_cross).
#include "frame/binding.hpp"

#include "corekit/capi.hpp"
#include "nbrsearch/kernels.hpp"

namespace nbrsearch {

using kf::In;
using kf::Out;
using kf::Val;

// Self search: queries and searched points are both rows of X, so the one norms array, cell_norms,
// is an input and no query norms are passed.
struct nbrsearch_self_fn {
    static constexpr const char* name = "nbrsearch_self";
    // Names pair by position with the entries of signature, 15 of each: the fifth, neighbors, is
    // the first Out. Reorder both lists together, along with the parameters of search_self.
    static constexpr const char* params[] = {
        "X",         "sorted_order",       "centroids",          "num_cells_per_cluster", "neighbors",
        "distances", "cell_norms",         "centroid_distances", "nearest_clusters",      "num_neighbors",
        "num_clusters_searched", "chunk_size_kmeans", "chunk_size_search", "is_mac",      "num_threads"};
    using slots = kf::Slots<>;
    template <class...>
    using signature =
        kf::Sig<In<float, 2>, In<std::uint32_t>, In<float, 2>, In<std::uint32_t>, Out<std::uint32_t, 2>, Out<float, 2>,
                In<float>, Out<float, 2>, Out<std::uint32_t, 2>, Val<std::uint32_t>, Val<std::uint32_t>,
                Val<std::uint32_t>, Val<std::uint32_t>, Val<bool>, Val<std::uint32_t>>;
    template <class...>
    static void run(auto... args) {
        // Forwards in signature order. The four adjacent uint32 values, num_neighbors to
        // chunk_size_search, share a type, so swapping two would still compile.
        search_self(args...);
    }
};

// Cross search: queries come from Y and candidates from X, so query_norms is an extra output,
// while sorted_order is not taken.
struct nbrsearch_cross_fn {
    static constexpr const char* name = "nbrsearch_cross";
    // Sixteen names for sixteen signature entries. Unlike in the self search, cell_norms stands
    // before neighbors and distances here.
    static constexpr const char* params[] = {
        "Y",         "X",                  "centroids",         "num_cells_per_cluster", "cell_norms",
        "neighbors", "distances",          "centroid_distances", "nearest_clusters",     "query_norms",
        "num_neighbors", "num_clusters_searched", "chunk_size_kmeans", "chunk_size_search", "is_mac", "num_threads"};
    using slots = kf::Slots<>;
    template <class...>
    using signature =
        kf::Sig<In<float, 2>, In<float, 2>, In<float, 2>, In<std::uint32_t>, In<float>, Out<std::uint32_t, 2>,
                Out<float, 2>, Out<float, 2>, Out<std::uint32_t, 2>, Out<float>, Val<std::uint32_t>,
                Val<std::uint32_t>, Val<std::uint32_t>, Val<std::uint32_t>, Val<bool>, Val<std::uint32_t>>;
    template <class...>
    static void run(auto... args) {
        search_cross(args...);
    }
};

}  // namespace nbrsearch

// Binds the distance tile and the two heap entries that both searches call
// from every thread of their regions.
static int nbrsearch_bind(PyObject*) {
    // Each entry gives a name, the signature expected for it and the address of the function
    // pointer to fill. The pointer's type must agree with that signature, since the cast hides a
    // mismatch from the compiler.
    return kf::import_corekit_functions({
        {"partial_distances", corekit::capi::sig_partial_distances,
         reinterpret_cast<void**>(&nbrsearch::partial_distances)},
        {"max_heap_sort", corekit::capi::sig_heap, reinterpret_cast<void**>(&nbrsearch::max_heap_sort)},
        {"max_heap_replace_top", corekit::capi::sig_heap_replace_top,
         reinterpret_cast<void**>(&nbrsearch::max_heap_replace_top)},
    });
}

// The null third argument means there is no hook for module-level statements.
KF_MODULE(nbrsearch, nbrsearch_bind, nullptr, nbrsearch::nbrsearch_self_fn, nbrsearch::nbrsearch_cross_fn)
