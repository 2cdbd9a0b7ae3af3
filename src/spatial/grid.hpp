#pragma once
// Regular (possibly rotated) grids, masked block models, axis-aligned bounding boxes
// and synthetic drill holes.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

using cell_counts = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

class BoundingBox {
public:
    explicit BoundingBox(const points& corners);
    const point& lower() const { return lower_; }
    const point& upper() const { return upper_; }
    const point& length() const { return length_; }
    const points& corners() const { return corners_; }

private:
    point lower_, upper_, length_;
    points corners_;
};

// Cells are addressed by (i, j, k) or by the linear index (i * ny + j) * nz + k (k
// fastest). A cell's location is its lower corner: origin + B * (i/nx, j/ny, k/nz),
// B being the transformation's inverse matrix. Indices are not range-checked: those
// outside the grid extrapolate along its axes.
class CartesianGrid {
public:
    // Counts below 1 and cell sizes <= 0 throw std::invalid_argument.
    CartesianGrid(const point& length, const cell_counts& number_of_cells, const point& origin,
                  const point& rotation);
    CartesianGrid(const point& length, const point& cell_size, const point& origin, const point& rotation);
    CartesianGrid(const cell_counts& number_of_cells, const point& cell_size, const point& origin,
                  const point& rotation);

    point location(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return origin_ + transformation_.backward(point(double(i) * inv_[0], double(j) * inv_[1],
                                                        double(k) * inv_[2]));
    }
    point location(std::int64_t idx) const {
        const auto [i, j, k] = ijk(idx);
        return location(i, j, k);
    }
    point operator()(std::int64_t i, std::int64_t j, std::int64_t k) const { return location(i, j, k); }
    point operator()(std::int64_t idx) const { return location(idx); }

    std::int64_t index(std::int64_t i, std::int64_t j, std::int64_t k) const { return (i * ny_ + j) * nz_ + k; }
    cell_counts ijk(std::int64_t idx) const {
        const std::int64_t q = idx / nz_;
        return {q / ny_, q % ny_, idx % nz_};
    }

    // `what` names the call in a failed allocation.
    points locations(const std::string& what = "CartesianGrid.locations") const;
    std::int64_t size() const { return nx_ * ny_ * nz_; }
    cell_counts number_of_cells() const { return {nx_, ny_, nz_}; }
    point cell_size() const { return cell_step_; }
    const Ellipsoid& transformation() const { return transformation_; }
    const point& origin() const { return origin_; }
    const point& rotation() const { return rotation_; }
    const points& corners() const { return corners_; }
    BoundingBox bounding_box() const { return BoundingBox(corners_); }

private:
    Ellipsoid transformation_;
    point origin_, rotation_;
    double inv_[3];
    point cell_step_;
    std::int64_t nx_, ny_, nz_;
    points corners_;
};

class BlockModel {
public:
    // The mask holds one flag per cell of the grid, in linear-index order; another
    // length throws std::invalid_argument.
    BlockModel(const CartesianGrid& base_grid, const std::vector<bool>& mask);

    const CartesianGrid& base_grid() const { return grid_; }
    const std::vector<bool>& mask() const { return mask_; }
    const std::vector<std::int64_t>& active_cells() const { return active_; }

    // Location of cell (i, j, k); std::runtime_error "invalid index" unless active.
    point operator()(std::int64_t i, std::int64_t j, std::int64_t k) const;
    // Location of the p-th active cell; std::out_of_range past the active cells.
    point operator()(std::int64_t p) const { return grid_.location(active(p)); }
    cell_counts ijk(std::int64_t p) const { return grid_.ijk(active(p)); }

    points locations() const;
    std::int64_t size() const { return static_cast<std::int64_t>(active_.size()); }
    std::int64_t full_size() const { return grid_.size(); }
    cell_counts number_of_cells() const { return grid_.number_of_cells(); }
    point cell_size() const { return grid_.cell_size(); }
    BoundingBox bounding_box() const { return grid_.bounding_box(); }

private:
    std::int64_t active(std::int64_t p) const;

    CartesianGrid grid_;
    std::vector<bool> mask_;
    std::vector<std::int64_t> active_;
};

// Synthetic drill holes: collars uniform in [0, l1) x [0, l2) at depths in
// [min_dist_to_bottom, max_dist_to_bottom), evenly spaced samples along each hole.
std::tuple<points, std::vector<int>> create_random_drillholes(
    double l1, double l2, int n_drillholes, double min_azimuth, double max_azimuth, double min_dip, double max_dip,
    double min_length, double max_length, double min_dist_to_bottom, double max_dist_to_bottom,
    int min_n_samples_by_dh, int max_n_samples_by_dh, const Ellipsoid& deformation, int seed);

}  // namespace geovex
