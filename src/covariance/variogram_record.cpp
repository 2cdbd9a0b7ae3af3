/*
 * Holds an experimental variogram as parallel per-lag lists and answers queries by direction. The
 * constructor checks the lists and groups lag indices by direction; the nearest-direction query
 * uses those groups to skip directions without lags, then both queries gather their results
 * through one scan of the direction ids.
 */
#include "covariance/variogram_record.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace geovex {

experimental_variogram::experimental_variogram(const points& lags_, const std::vector<double>& variogram_,
                                               const std::vector<int>& npairs_,
                                               const std::vector<int>& direction_id_, const points& directions_)
    : directions(directions_), direction_ids(direction_id_), npairs(npairs_), variogram(variogram_), lags(lags_) {
    const std::size_t n = lags.size();
    if (variogram.size() != n || npairs.size() != n || direction_ids.size() != n)
        throw std::invalid_argument(
            "ExperimentalVariogram: lags, variogram, npairs and direction_id must have the same length");
    const std::size_t n_dirs = directions.size();
    // Every direction gets a group, even an empty one, so lags_by_dir can be indexed by any valid
    // direction id.
    lags_by_dir.assign(n_dirs, {});
    for (std::size_t i = 0; i < n; ++i) {
        const int d = direction_ids[i];
        if (d < 0 || static_cast<std::size_t>(d) >= n_dirs)
            throw std::invalid_argument("ExperimentalVariogram: direction id " + std::to_string(d) +
                                        " out of range for " + std::to_string(n_dirs) + " directions");
        lags_by_dir[d].push_back(static_cast<int>(i));
    }
}

// An id that no lag carries, such as the -1 from a failed nearest search, yields three empty
// lists.
variogram_lags experimental_variogram::collect(int direction_id) const {
    variogram_lags out;
    for (std::size_t i = 0; i < direction_ids.size(); ++i) {
        if (direction_ids[i] != direction_id) continue;
        std::get<0>(out).push_back(lags[i]);
        std::get<1>(out).push_back(variogram[i]);
        std::get<2>(out).push_back(npairs[i]);
    }
    return out;
}

variogram_lags experimental_variogram::get_variogram(const point& dir) const {
    // A zero vector becomes NaN here, which makes each distance comparison below false and leaves
    // best_id at -1.
    const point q = dir / std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    double best = 1e30;
    int best_id = -1;
    for (std::size_t d = 0; d < directions.size(); ++d) {
        const point e = directions[d] - q;
        const double dist = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        // Distance is between vectors, so opposite directions are far apart: a query of (-2, 0, 0)
        // lies 2 from a stored (1, 0, 0) but about 1.41 from (0, 1, 0), which wins if it has lags.
        if (dist < best && !lags_by_dir[d].empty()) {
            best = dist;
            best_id = static_cast<int>(d);
        }
    }
    return collect(best_id);
}

// A valid direction without lags is not an error and returns empty lists.
variogram_lags experimental_variogram::get_variogram_by_direction_id(int direction_id) const {
    if (direction_id < 0 || static_cast<std::size_t>(direction_id) >= directions.size())
        throw std::invalid_argument("ExperimentalVariogram.get_variogram_by_direction_id: direction id " +
                                    std::to_string(direction_id) + " out of range for " +
                                    std::to_string(directions.size()) + " directions");
    return collect(direction_id);
}

}  // namespace geovex
