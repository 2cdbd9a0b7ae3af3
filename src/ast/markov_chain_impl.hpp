/*
 * Visits the targets in a shuffled order and gives each a class drawn from its neighbours, or
 * without them when it has none. run checks its input, shuffles the path, then for each node
 * collects earlier nodes and data, calls one of the two samplers and stores the class. One engine
 * serves the shuffle and all the draws, so adding, dropping or moving a draw changes what follows
 * for a given seed. The default samplers check the transiogram themselves, since they can also be
 * called with one that run has not seen.
 */
#pragma once
// The bodies of markov_chain.hpp, instantiated once per scalar type.
#include <cmath>
#include <stdexcept>
#include <string>

#include "ast/markov_chain.hpp"
#include "module/threads.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

namespace markov_detail {

inline double value_of(double x) { return x; }
// Only the value part of a Jet decides which class is drawn; its derivatives play no role.
inline double value_of(const Jet& x) { return x.a; }

// The samplers draw only inside `simulation`, so every refusal here is that call's.
inline std::string refusal(const std::string& message) { return "simulation: " + message; }

template <class T>
void check_square(const AbstractTransiogram<T>& tr) {
    // Tested first because an empty transiogram would leave the unconditional sampler taking a
    // remainder by zero.
    if (tr.kernels.empty()) throw std::invalid_argument(refusal("the transiogram has no classes"));
    if (!tr.is_square())
        throw std::invalid_argument(refusal("the transiogram must be K by K (every one of its " +
                                            std::to_string(tr.kernels.size()) + " rows with " +
                                            std::to_string(tr.kernels.size()) + " entries)"));
}

inline void check_class(std::int32_t k, std::size_t K, const char* what) {
    // The sign is tested before the cast, which would turn a negative class into a huge index.
    if (k < 0 || static_cast<std::size_t>(k) >= K)
        throw std::invalid_argument(refusal(std::string(what) + " class " + std::to_string(k) + " is outside 0.." +
                                            std::to_string(static_cast<std::int64_t>(K) - 1)));
}

}  // namespace markov_detail

template <class T>
std::int32_t draw_class(const std::vector<T>& p, engine& g) {
    std::vector<std::pair<T, std::int32_t>> pairs;
    pairs.reserve(p.size());
    // Each probability is paired with its class so that the class survives the shuffle.
    for (std::size_t i = 0; i < p.size(); ++i) pairs.emplace_back(p[i], static_cast<std::int32_t>(i));
    engine_shuffle(pairs.begin(), pairs.end(), g);
    T s = zero_of<T>();
    // Turns the shuffled probabilities into running sums. With p = (0.2, 0.5, 0.3) shuffled to
    // classes 2, 0, 1, the sums are 0.3, 0.5 and 1.0, and a draw of 0.4 returns class 0.
    for (auto& pr : pairs) {
        s = s + pr.first;
        pr.first = s;
    }
    const double u = unit_uniform(g);
    // The strict comparison means a class of probability zero is never returned: it leaves the sum
    // unchanged, so it cannot be the first to pass u.
    for (const auto& pr : pairs)
        if (markov_detail::value_of(pr.first) > u) return pr.second;
    return -1;
}

template <class T, int Dim>
std::shared_ptr<UnconditionalSampler<T>> markov_chain_simulation<T, Dim>::create_default_unconditional_sampler(
    const transiogram_type* transiogram) {
    return std::make_shared<UnconditionalSampler<T>>([transiogram](engine& g, const T&) -> std::int32_t {
        markov_detail::check_square(*transiogram);
        const auto K = static_cast<std::uint32_t>(transiogram->kernels.size());
        return static_cast<std::int32_t>(g() % K);
    });
}

template <class T, int Dim>
std::shared_ptr<ConditionalSampler<T>> markov_chain_simulation<T, Dim>::create_default_conditional_sampler(
    const transiogram_type* transiogram) {
    return std::make_shared<ConditionalSampler<T>>(
        [transiogram](engine& g, const conditioning_list& list, const point& target, const T&) -> std::int32_t {
            const auto& tr = *transiogram;
            markov_detail::check_square(tr);
            // An empty list would make rows.front() below undefined, so it is refused here.
            if (list.empty())
                throw std::invalid_argument(
                    markov_detail::refusal("the conditional sampler needs at least one neighbour"));
            const std::size_t K = tr.kernels.size();
            for (const auto& entry : list) markov_detail::check_class(entry.second, K, "neighbour");

            const JetList<T> v = JetList<T>::from_point(target);
            std::vector<JetList<T>> rows;
            rows.reserve(list.size());
            // The neighbour's class selects the transiogram row, with the neighbour as u and the
            // target as v.
            for (const auto& entry : list) rows.push_back(tr(entry.second, JetList<T>::from_point(entry.first), v));

            const std::size_t n = rows.front().size();
            std::vector<T> prob(n, zero_of<T>());
            double wsum = 0.0;
            for (std::size_t e = 0; e < list.size(); ++e) {
                const point d = target - list[e].first;
                const double dist = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
                // The small term keeps the weight finite when a neighbour sits on the target:
                // distance 0 gives 1000000, distance 2 about 0.25. The distance is the plain world
                // one, so search_ani has no effect on weights.
                const double w = 1.0 / (dist * dist + 1e-6);
                for (std::size_t j = 0; j < n; ++j) prob[j] = w * rows[e][j] + prob[j];
                wsum += w;
            }
            if (n >= 1) {
                // Dividing by wsum gives the weighted mean of the rows; dividing by the total then
                // makes it sum to 1 even if the rows do not. A mean of (0.5, 0.3) becomes (0.625,
                // 0.375). An all-zero mean becomes NaN, for which draw_class returns -1.
                for (auto& x : prob) x = x / wsum;
                T total = zero_of<T>();
                for (const auto& x : prob) total = total + x;
                for (auto& x : prob) x = x / total;
            }
            return draw_class(prob, g);
        });
}

template <class T, int Dim>
std::vector<std::int32_t> markov_chain_simulation<T, Dim>::run(
    const points& target_locs, const points& data_locs, const std::vector<std::int32_t>& data_values,
    const transiogram_type& transiogram, const Ellipsoid& search_ani, double r, std::int32_t knn,
    std::int32_t n_previous, std::int32_t seed, std::shared_ptr<UnconditionalSampler<T>> unconditional,
    std::shared_ptr<ConditionalSampler<T>> conditional) {
    // Everything outside the model is refused before the first draw.
    const bool by_radius = r > 0;  // false for NaN
    if (!by_radius && knn < 1)
        throw std::invalid_argument(
            markov_detail::refusal("knn must be at least 1 when r is not positive, got " + std::to_string(knn)));
    if (data_values.size() < data_locs.size())
        throw std::invalid_argument(markov_detail::refusal("data_values has " + std::to_string(data_values.size()) +
                                                           " values for " + std::to_string(data_locs.size()) +
                                                           " data locations"));
    // Supplied samplers may not need a square transiogram, so this is checked only when a default
    // one will be used.
    if (!unconditional || !conditional) markov_detail::check_square(transiogram);
    for (std::size_t g = 0; g < data_locs.size(); ++g)
        if (data_values[g] >= 0) markov_detail::check_class(data_values[g], transiogram.kernels.size(), "data");

    Neighborhood data_nb;
    if (!data_locs.empty()) data_nb = Neighborhood(data_locs, search_ani);
    DynamicNeighborhood sim_nb(search_ani);
    SearchBuffer data_buf;

    engine g = make_engine(seed);
    const std::size_t n = target_locs.size();
    std::vector<std::int32_t> path(n);
    for (std::size_t i = 0; i < n; ++i) path[i] = static_cast<std::int32_t>(i);
    engine_shuffle(path.begin(), path.end(), g);
    std::vector<std::int32_t> result(n, -1);

    if (!unconditional) unconditional = create_default_unconditional_sampler(&transiogram);
    if (!conditional) conditional = create_default_conditional_sampler(&transiogram);

    // A negative cap, read as unsigned, never stops the scan.
    const auto cap = static_cast<std::uint64_t>(static_cast<std::int64_t>(n_previous));
    const T zero = zero_of<T>();
    conditioning_list list;
    for (std::size_t i = 0; i < n; ++i) {
        interruption_point();
        const auto t = static_cast<std::size_t>(path[i]);
        const point& x = target_locs[t];
        list.clear();
        if (i >= 1) {
            // The search returns positions in the order nodes were added, which are path positions
            // and not target indices. With path (2, 0, 1), position 1 stands for target 0.
            const std::vector<std::size_t> S =
                by_radius ? sim_nb.find_neighbors(x, r) : sim_nb.find_neighbors(x, static_cast<int>(knn));
            for (std::size_t j : S) {
                const auto node = static_cast<std::size_t>(path[j]);
                const std::int32_t k = result[node];
                if (k >= 0) list.emplace_back(target_locs[node], k);
                // The cap counts only earlier nodes that have a class; the data added below are
                // not limited by it.
                if (static_cast<std::uint64_t>(list.size()) >= cap) break;
            }
        }
        if (!data_locs.empty()) {
            if (by_radius)
                data_nb.radius_search(x, r, data_buf);
            else
                data_nb.knn_search(x, static_cast<std::size_t>(knn), data_buf);
            for (std::size_t gi : data_buf.indices) {
                const std::int32_t k = data_values[gi];
                if (k >= 0) list.emplace_back(data_locs[gi], k);
            }
        }
        // The conditional sampler refuses an empty list, so a node without informed neighbours
        // must go to the unconditional one.
        const std::int32_t k = list.empty() ? (*unconditional)(g, zero) : (*conditional)(g, list, x, zero);
        // A node with a coordinate that is not finite, in the world or once mapped into
        // the search space (where finite ones can overflow), finds no neighbour and
        // takes no class, as an estimate there is NaN. Its draw is still taken, so
        // every other node draws exactly what it would draw if that node had a class;
        // the neighbourhoods never return such a node to a finite one.
        result[t] = x.allFinite() && sim_nb.to_search_space(x).allFinite() ? k : -1;
        // Every node is added, even one left at -1. Skipping one would shift later positions and
        // break the lookup through path[j].
        sim_nb.add_point(x);
    }
    return result;
}

}  // namespace geovex
