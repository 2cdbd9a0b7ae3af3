// Test and benchmark entry points for neighbourhoods: copies outliving their
// original, and batch searches over NumPy arrays that time the searches alone
// (without one Python call per query).
#include "module/registration.hpp"
#include "module/release_gil.hpp"
#include "module/threads.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

namespace {

using array2 = py::array_t<double, py::array::c_style | py::array::forcecast>;

points rows_of(const array2& a) {
    if (a.ndim() != 2 || a.shape(1) != 3) throw std::invalid_argument("expected an (n, 3) array");
    points out(a.shape(0));
    const double* d = a.data();
    for (ssize_t i = 0; i < a.shape(0); ++i) out[i] = point(d[3 * i], d[3 * i + 1], d[3 * i + 2]);
    return out;
}

}  // namespace

void register_spatial_hooks(py::module_& t) {
    // A copy taken inside a scope whose original is destroyed before the search.
    t.def("neighborhood_copy_search", [](const points& locs, const point& center, int k) {
        Neighborhood copy;
        {
            Neighborhood original(locs);
            copy = original;
        }
        std::vector<std::size_t> r = copy.find_neighbors(center, k);
        return r;
    });
    t.def("neighborhood_from_array", [](const array2& a) { return Neighborhood(rows_of(a)); });
    t.def("neighborhood_memory", [](const Neighborhood& nb) { return nb.memory_usage(); });
    // k nearest of every row of `centers`: an (n, k) array (k clipped to the point count).
    t.def("knn_batch", [](const Neighborhood& nb, const array2& centers, int k, int n_threads) {
        const points c = rows_of(centers);
        const std::size_t kk = std::min<std::size_t>(k, nb.size());
        py::array_t<std::int64_t> out({static_cast<ssize_t>(c.size()), static_cast<ssize_t>(kk)});
        std::int64_t* o = out.mutable_data();
        {
            ReleaseGil release;
            const int nt = check_n_threads(n_threads);
#pragma omp parallel num_threads(nt)
            {
                SearchBuffer buf;
#pragma omp for schedule(static)
                for (std::int64_t i = 0; i < static_cast<std::int64_t>(c.size()); ++i) {
                    nb.knn_search(c[i], kk, buf);
                    // a query that finds fewer (not finite) leaves -1 in the rest of its row
                    for (std::size_t j = 0; j < kk; ++j)
                        o[i * kk + j] = j < buf.indices.size() ? static_cast<std::int64_t>(buf.indices[j]) : -1;
                }
            }
        }
        return out;
    });
    // Radius search of every row: the number of neighbours found per row.
    t.def("radius_batch", [](const Neighborhood& nb, const array2& centers, double r, int n_threads) {
        const points c = rows_of(centers);
        py::array_t<std::int64_t> out(static_cast<ssize_t>(c.size()));
        std::int64_t* o = out.mutable_data();
        {
            ReleaseGil release;
            const int nt = check_n_threads(n_threads);
#pragma omp parallel num_threads(nt)
            {
                SearchBuffer buf;
#pragma omp for schedule(static)
                for (std::int64_t i = 0; i < static_cast<std::int64_t>(c.size()); ++i) {
                    nb.radius_search(c[i], r, buf);
                    o[i] = static_cast<std::int64_t>(buf.indices.size());
                }
            }
        }
        return out;
    });
}

}  // namespace geovex
