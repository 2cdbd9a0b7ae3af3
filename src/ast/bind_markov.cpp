// The `markov_chain` submodules: the sampler classes (whose Default keeps its
// transiogram alive) and `simulation`, which always draws with the default samplers.
#include "module/bind_common.hpp"

#include "ast/markov_chain.hpp"
#include "module/registration.hpp"

namespace geovex {

// Binds the samplers and `simulation` for one scalar type T. None of the four classes defines a
// constructor, so calling one from Python raises TypeError; samplers come from the static Default
// methods.
template <class T>
void _register_markov(py::module_& m) {
    using Tr = AbstractTransiogram<T>;
    using U = UnconditionalSampler<T>;
    using C = ConditionalSampler<T>;
    using MC = markov_chain_simulation<T, 3>;

    py::class_<std::shared_ptr<U>>(m, "UnconditionalSamplerPtr", py::module_local());
    py::class_<std::shared_ptr<C>>(m, "ConditionalSamplerPtr", py::module_local());
    py::class_<U, std::shared_ptr<U>> unconditional(m, "UnconditionalSampler", py::module_local());
    py::class_<C, std::shared_ptr<C>> conditional(m, "ConditionalSampler", py::module_local());

    // The factory gets only t.get(), and its sampler keeps that plain pointer. The wrapping lambda
    // therefore captures t next to s: with s alone, the pointer would dangle once Python dropped
    // its last reference to the transiogram.
    unconditional.def_static("Default", [](const std::shared_ptr<Tr>& t) {
        // None arrives as a null pointer and is refused here, before the sampler stores it.
        if (!t) throw py::type_error("UnconditionalSampler.Default: a Transiogram is required, not None");
        auto s = MC::create_default_unconditional_sampler(t.get());
        return std::make_shared<U>([s, t](engine& g, const T& x) { return (*s)(g, x); });
    });
    conditional.def_static("Default", [](const std::shared_ptr<Tr>& t) {
        if (!t) throw py::type_error("ConditionalSampler.Default: a Transiogram is required, not None");
        auto s = MC::create_default_conditional_sampler(t.get());
        return std::make_shared<C>([s, t](engine& g, const conditioning_list& list, const point& x, const T& a) {
            return (*s)(g, list, x, a);
        });
    });

    // No samplers are passed, so run builds both defaults around the caller's transiogram, which
    // the call's arguments keep alive until it returns. The default r of -1 is not positive, so
    // searches go by count, with knn 32.
    m.def(
        "simulation",
        [](const points& target_locs, const points& data_locs, const std::vector<std::int32_t>& data_values,
           const Tr& transiogram, const Ellipsoid& search_ani, double r, std::int32_t knn, std::int32_t n_previous,
           std::int32_t seed) {
            return MC::run(target_locs, data_locs, data_values, transiogram, search_ani, r, knn, n_previous, seed);
        },
        py::arg("target_locs"), py::arg("data_locs"), py::arg("data_values"), py::arg("transiogram"),
        py::arg("search_ani"), py::arg("r") = -1.0, py::arg("knn") = 32, py::arg("n_previous") = 32,
        py::arg("seed") = 141412);
}

// The template body exists only in this source file, so both scalar types must be instantiated
// here for the linker.
template void _register_markov<double>(py::module_& m);
template void _register_markov<Jet>(py::module_& m);

}  // namespace geovex
