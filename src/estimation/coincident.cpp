#include "estimation/coincident.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace geovex {

namespace {
// The nugget's zero-lag distance (nugget_value in kernel.hpp).
constexpr double near_distance = 1e-8;

// Whether two locations are closer than the nugget's zero-lag distance: one location
// to a covariance model. A coordinate that is not finite makes a difference that is
// not either, and the comparison false, so such locations never are.
bool near_copies(const point& a, const point& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz) < near_distance;
}
}  // namespace

std::size_t CoincidentGroups::find(std::size_t p) {
    while (parent_[p] != p) {
        parent_[p] = parent_[parent_[p]];
        p = parent_[p];
    }
    return p;
}

bool CoincidentGroups::group(const std::size_t* idx, std::size_t n, const points& locs,
                             const std::vector<double>& values) {
    members_.clear();
    values_.clear();
    if (n < 2) return false;
    // Near pairs differ by less than 1e-8 along every axis: sorted along the axis the
    // neighbours spread most over, each needs comparing only with those that follow
    // it within 1e-8 there.
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -lo[k];
    }
    order_.clear();
    for (std::size_t p = 0; p < n; ++p) {
        const point& a = locs[idx[p]];
        if (!a.allFinite()) continue;
        order_.push_back(p);
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], a[k]);
            hi[k] = std::max(hi[k], a[k]);
        }
    }
    if (order_.size() < 2) return false;
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    key_.resize(n);
    for (std::size_t p : order_) key_[p] = locs[idx[p]][axis];
    std::sort(order_.begin(), order_.end(), [&](std::size_t p, std::size_t q) {
        return key_[p] != key_[q] ? key_[p] < key_[q] : idx[p] < idx[q];
    });
    // Each group's root is its first position in idx order.
    parent_.resize(n);
    for (std::size_t p = 0; p < n; ++p) parent_[p] = p;
    bool any = false;
    const std::size_t m = order_.size();
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t p = order_[i];
        const point& a = locs[idx[p]];
        for (std::size_t j = i + 1; j < m && key_[order_[j]] - key_[p] < near_distance; ++j) {
            const std::size_t q = order_[j];
            if (!near_copies(a, locs[idx[q]])) continue;
            const std::size_t rp = find(p), rq = find(q);
            if (rp == rq) continue;
            parent_[std::max(rp, rq)] = std::min(rp, rq);
            any = true;
        }
    }
    if (!any) return false;

    // Positions grouped, each group in increasing data index: the order of its sum.
    order_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        order_[p] = p;
        parent_[p] = find(p);
    }
    std::sort(order_.begin(), order_.end(), [&](std::size_t p, std::size_t q) {
        return parent_[p] != parent_[q] ? parent_[p] < parent_[q] : idx[p] < idx[q];
    });
    // Per root (in key_, reused): the group's mean; members_ is indexed by root too
    // until it is compacted below.
    members_.assign(n, 0);
    for (std::size_t i = 0; i < n;) {
        const std::size_t root = parent_[order_[i]];
        std::size_t e = i + 1;
        while (e < n && parent_[order_[e]] == root) ++e;
        const double count = static_cast<double>(e - i);
        double mean = 0.0;
        if (e - i == 1) {
            mean = values[idx[order_[i]]];
        } else {
            for (std::size_t k = i; k < e; ++k) mean += values[idx[order_[k]]] / count;
        }
        key_[root] = mean;
        members_[root] = idx[order_[i]];  // the lowest data index of the group
        i = e;
    }
    std::size_t kept = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (parent_[p] != p) continue;
        members_[kept++] = members_[p];
        values_.push_back(key_[p]);
    }
    members_.resize(kept);
    return true;
}

void CoincidentGroups::take(const points& locs, PointColumns& x, std::vector<double>& z) const {
    const std::size_t m = members_.size();
    x.resize(m);
    for (std::size_t a = 0; a < m; ++a) x.set(a, locs[members_[a]]);
    z.assign(values_.begin(), values_.end());
}

}  // namespace geovex
