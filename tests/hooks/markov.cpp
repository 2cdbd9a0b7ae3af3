// Test entry points for the Markov-chain samplers, which no Python function calls:
// the categorical draw and the samplers made by Default, each on a fresh engine,
// returned with the engine's next output so the number of outputs used shows.
#include "module/registration.hpp"

#include "ast/markov_chain.hpp"

namespace geovex {

namespace {

template <class T>
void register_sampler_hooks(py::module_& t) {
    t.def("markov_draw_class", [](const std::vector<double>& p, std::int64_t seed, const T&) {
        std::vector<T> probs;
        for (double x : p) probs.push_back(T(x));
        engine g = make_engine(seed);
        const std::int32_t k = draw_class(probs, g);
        return py::make_tuple(k, static_cast<std::uint32_t>(g()));
    });
    t.def("markov_unconditional", [](const std::shared_ptr<UnconditionalSampler<T>>& s, std::int64_t seed) {
        engine g = make_engine(seed);
        const std::int32_t k = (*s)(g, zero_of<T>());
        return py::make_tuple(k, static_cast<std::uint32_t>(g()));
    });
    t.def("markov_conditional", [](const std::shared_ptr<ConditionalSampler<T>>& s, std::int64_t seed,
                                   const points& locs, const std::vector<std::int32_t>& classes, const point& target) {
        conditioning_list list;
        for (std::size_t i = 0; i < locs.size() && i < classes.size(); ++i) list.emplace_back(locs[i], classes[i]);
        engine g = make_engine(seed);
        const std::int32_t k = (*s)(g, list, target, zero_of<T>());
        return py::make_tuple(k, static_cast<std::uint32_t>(g()));
    });
}

}  // namespace

void register_markov_hooks(py::module_& t) {
    register_sampler_hooks<double>(t);
    register_sampler_hooks<Jet>(t);
}

}  // namespace geovex
