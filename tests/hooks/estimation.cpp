// Test entry points for the neighbour getters, which have no Python face.
#include "module/registration.hpp"

#include "estimation/nei_getter.hpp"

namespace geovex {

void register_estimation_hooks(py::module_& t) {
    // The getter's result at each target.
    t.def("nei_getter", [](const points& data_locs, const Neighborhood& nb, int max_neighbors, double max_radius,
                           int max_neighbors_octant, const std::vector<int>& dhids, int max_neis_by_dhid,
                           const points& targets) {
        const NeiGetter getter =
            create_nei_getter(data_locs, nb, max_neighbors, max_radius, max_neighbors_octant, dhids, max_neis_by_dhid);
        std::vector<std::vector<std::uint64_t>> out;
        for (const point& p : targets) out.push_back(getter(p));
        return out;
    });
    t.def("filter_neis_by_octant", &filter_neis_by_octant);
    t.def("filter_neis_by_dhid", &filter_neis_by_dhid);
}

}  // namespace geovex
