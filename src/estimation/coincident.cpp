#include "estimation/coincident.hpp"

#include <algorithm>

namespace geovex {

bool CoincidentGroups::group(const std::size_t* idx, std::size_t n, const points& locs,
                             const std::vector<double>& values) {
    members_.clear();
    values_.clear();
    if (n < 2) return false;
    // The neighbours' positions ordered by location (those not finite last, alone),
    // equal locations by increasing data index.
    order_.resize(n);
    for (std::size_t p = 0; p < n; ++p) order_[p] = p;
    std::sort(order_.begin(), order_.end(), [&](std::size_t p, std::size_t q) {
        const point& a = locs[idx[p]];
        const point& b = locs[idx[q]];
        const bool fa = a.allFinite(), fb = b.allFinite();
        if (fa != fb) return fa;
        if (fa) {
            for (int k = 0; k < 3; ++k)
                if (a[k] != b[k]) return a[k] < b[k];
        }
        return idx[p] < idx[q];
    });
    // first_[p]: the first position (in idx order) at p's location.
    first_.resize(n);
    for (std::size_t p = 0; p < n; ++p) first_[p] = p;
    bool any = false;
    for (std::size_t r = 0; r < n;) {
        const point& a = locs[idx[order_[r]]];
        std::size_t e = r + 1;
        if (a.allFinite())
            while (e < n && locs[idx[order_[e]]] == a) ++e;
        if (e - r > 1) {
            any = true;
            std::size_t lead = order_[r];
            for (std::size_t k = r + 1; k < e; ++k) lead = std::min(lead, order_[k]);
            for (std::size_t k = r; k < e; ++k) first_[order_[k]] = lead;
        }
        r = e;
    }
    if (!any) return false;
    // Sums in the sorted order, which is increasing index within a location.
    std::vector<double>& sums = values_;
    std::vector<std::size_t>& counts = counts_;
    sums.assign(n, 0.0);
    counts.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = order_[k], lead = first_[p];
        sums[lead] += values[idx[p]];
        ++counts[lead];
    }
    std::size_t m = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (first_[p] != p) continue;
        members_.push_back(idx[p]);
        const std::size_t c = counts[p];
        sums[m] = c == 1 ? sums[p] : sums[p] / static_cast<double>(c);
        ++m;
    }
    sums.resize(m);
    return true;
}

void CoincidentGroups::take(const points& locs, PointColumns& x, std::vector<double>& z) const {
    const std::size_t m = members_.size();
    x.resize(m);
    for (std::size_t a = 0; a < m; ++a) x.set(a, locs[members_[a]]);
    z.assign(values_.begin(), values_.end());
}

}  // namespace geovex
