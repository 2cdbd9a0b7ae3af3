#pragma once
// Sequential simulation of categories along a random path. Each node takes a class
// drawn from a mixture of transiogram rows, one row per informed neighbour (earlier
// nodes first, then data), weighted by inverse squared distance; a node with no
// informed neighbour takes a class uniformly. Every draw goes through the rules
// below, so a run is reproduced exactly by its seed.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ast/transiogram.hpp"
#include "module/random.hpp"
#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

// A neighbour of the node being drawn: its location and class.
using conditioning_list = std::vector<std::pair<point, std::int32_t>>;

// The scalar argument is passed through for samplers that want one; the default
// samplers ignore it.
template <class T>
using UnconditionalSampler = std::function<std::int32_t(engine&, const T&)>;
template <class T>
using ConditionalSampler = std::function<std::int32_t(engine&, const conditioning_list&, const point&, const T&)>;

// Two outputs, (x1 + x2 * 2^32) / 2^64; may round to 1.0.
inline double unit_uniform(engine& g) { return uniform01(g); }

// Forward Fisher-Yates over a random-access range; n - 1 index draws.
template <class It>
void engine_shuffle(It first, It last, engine& g) {
    const auto n = last - first;
    for (decltype(last - first) t = 1; t < n; ++t) {
        const auto o = static_cast<decltype(last - first)>(uniform_index(g, static_cast<std::uint32_t>(t + 1)));
        if (o != t) std::swap(first[t], first[o]);
    }
}

// The class whose cumulative probability, in shuffled class order, first exceeds a
// uniform draw; -1 when none does (no classes, sums at or below the draw, NaN).
template <class T>
std::int32_t draw_class(const std::vector<T>& p, engine& g);

template <class T, int Dim = 3>
struct markov_chain_simulation {
    using transiogram_type = AbstractTransiogram<T>;

    // The samplers keep the plain pointer: the transiogram must outlive every call.
    static std::shared_ptr<UnconditionalSampler<T>> create_default_unconditional_sampler(
        const transiogram_type* transiogram);
    static std::shared_ptr<ConditionalSampler<T>> create_default_conditional_sampler(
        const transiogram_type* transiogram);

    // One class per target (-1 where none was drawn). Locations are in world
    // coordinates throughout; `search_ani` only shapes the neighbour searches.
    static std::vector<std::int32_t> run(const points& target_locs, const points& data_locs,
                                         const std::vector<std::int32_t>& data_values,
                                         const transiogram_type& transiogram, const Ellipsoid& search_ani, double r,
                                         std::int32_t knn, std::int32_t n_previous, std::int32_t seed,
                                         std::shared_ptr<UnconditionalSampler<T>> unconditional = nullptr,
                                         std::shared_ptr<ConditionalSampler<T>> conditional = nullptr);
};

extern template std::int32_t draw_class<double>(const std::vector<double>&, engine&);
extern template std::int32_t draw_class<Jet>(const std::vector<Jet>&, engine&);
extern template struct markov_chain_simulation<double, 3>;
extern template struct markov_chain_simulation<Jet, 3>;

}  // namespace geovex
