#pragma once
// The record every experimental-variogram computation returns: lag vectors with
// their values, pair counts and direction ids, the directions, and the lag indices
// grouped by direction.
#include <tuple>
#include <vector>

#include "module/types.hpp"

namespace geovex {

using variogram_lags = std::tuple<points, std::vector<double>, std::vector<int>>;

struct experimental_variogram {
    points directions;
    std::vector<int> direction_ids;
    std::vector<int> npairs;
    std::vector<double> variogram;
    points lags;
    std::vector<std::vector<int>> lags_by_dir;

    // Throws std::invalid_argument when the four per-lag lists differ in length or a
    // direction id is not an index of `directions`.
    experimental_variogram(const points& lags, const std::vector<double>& variogram, const std::vector<int>& npairs,
                           const std::vector<int>& direction_id, const points& directions);

    // The lags of the stored direction nearest to dir (normalised first); only
    // directions that have lags qualify, ties keep the lower id, and when none
    // qualifies (a zero query, say) the three lists are empty.
    variogram_lags get_variogram(const point& dir) const;

    // The lags carrying direction_id, in lag order; an id that is not an index of
    // `directions` throws std::invalid_argument.
    variogram_lags get_variogram_by_direction_id(int direction_id) const;

private:
    variogram_lags collect(int direction_id) const;
};

}  // namespace geovex
