/*
 * Builds regular rotated grids, masked block models, bounding boxes and synthetic drill holes. The
 * grid constructors all end in the one that takes a length and cell counts, after the missing
 * quantity has been derived and checked. That constructor works in fractions of the grid and maps
 * them to world space through the inverse matrix of the transformation. A block model keeps its
 * own grid and a list of the linear indices of its active cells. Drill holes draw from a single
 * seeded engine in a fixed order, so the same arguments repeat the same samples.
 */
#include "spatial/grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"

namespace geovex {

namespace {

void check_counts(const cell_counts& counts) {
    if (std::get<0>(counts) < 1 || std::get<1>(counts) < 1 || std::get<2>(counts) < 1)
        throw std::invalid_argument("CartesianGrid: every number of cells must be at least 1");
    // The cell count is a signed 64-bit product; a wrapped product would make a tiny
    // (or negative) grid out of huge counts.
    std::int64_t nxy = 0, n = 0;
    // Counts of 4294967296 x 4294967296 x 1 would wrap to a size of 0. Passing this check is what
    // lets size() and index() multiply without checks for cells inside the grid.
    if (__builtin_mul_overflow(std::get<0>(counts), std::get<1>(counts), &nxy) ||
        __builtin_mul_overflow(nxy, std::get<2>(counts), &n))
        throw std::overflow_error("CartesianGrid: too many cells (nx * ny * nz overflows)");
}

void check_cell_size(const point& cell_size) {
    // The negated comparison also refuses NaN, which a test for <= 0 would let through.
    for (int d = 0; d < 3; ++d)
        if (!(cell_size[d] > 0)) throw std::invalid_argument("CartesianGrid: every cell size must be positive");
}

// Whole cells of `cell_size` along `length`, truncated toward zero.
cell_counts counts_from(const point& length, const point& cell_size) {
    check_cell_size(cell_size);
    std::int64_t n[3];
    for (int d = 0; d < 3; ++d) {
        // A length of 10 with cells of 3 gives 3.33 and so 3 cells. The grid is then built from
        // the full length and the count, so the cells stretch to fill the 10 and the requested
        // size is not kept.
        const double q = length[d] / cell_size[d];
        if (!(q >= 1.0))
            throw std::invalid_argument("CartesianGrid: the length must hold at least one cell along each axis");
        // Tested before the cast, because converting a double outside the range of int is
        // undefined behaviour. The negated tests refuse NaN as well.
        if (!(q < 2147483648.0)) throw std::invalid_argument("CartesianGrid: too many cells along an axis");
        n[d] = static_cast<int>(q);
    }
    return {n[0], n[1], n[2]};
}

// The opposite of counts_from: 4 cells of 2.5 give a length of 10.
point length_from(const cell_counts& n, const point& cell_size) {
    check_counts(n);
    check_cell_size(cell_size);
    return point(double(std::get<0>(n)) * cell_size.x(), double(std::get<1>(n)) * cell_size.y(),
                 double(std::get<2>(n)) * cell_size.z());
}

}  // namespace

// ---- BoundingBox --------------------------------------------------------------

BoundingBox::BoundingBox(const points& corners) : corners_(corners) {
    // Inverted start values let the first corner set both bounds. An empty list leaves them
    // inverted.
    lower_ = point::Constant(1e30);
    upper_ = point::Constant(-1e30);
    for (const point& p : corners) {
        for (int d = 0; d < 3; ++d) {
            if (p[d] < lower_[d]) lower_[d] = p[d];
            if (p[d] > upper_[d]) upper_[d] = p[d];
        }
    }
    // Without the empty case the length would be -2e30 along each axis.
    length_ = corners.empty() ? point(0, 0, 0) : point(upper_ - lower_);
}

// ---- CartesianGrid ------------------------------------------------------------

CartesianGrid::CartesianGrid(const point& length, const cell_counts& number_of_cells, const point& origin,
                             const point& rotation)
    : transformation_(length, rotation), origin_(origin), rotation_(rotation) {
    check_counts(number_of_cells);
    std::tie(nx_, ny_, nz_) = number_of_cells;
    // Reciprocals are stored so that location() only multiplies. They must be set before the cell
    // step and the corners, which both use them.
    inv_[0] = 1.0 / double(nx_);
    inv_[1] = 1.0 / double(ny_);
    inv_[2] = 1.0 / double(nz_);
    // This is the diagonal of one cell in world axes. In a rotated grid its components mix the
    // three cell edges, so they are not the edge lengths.
    cell_step_ = transformation_.backward(point(inv_[0], inv_[1], inv_[2]));
    corners_.reserve(8);
    // These are the lower corners of the outermost cells, so bounding_box() spans cell locations
    // and not the far faces of the last cells. An axis with one cell yields each of its corners
    // twice.
    for (std::int64_t i : {std::int64_t(0), nx_ - 1})
        for (std::int64_t j : {std::int64_t(0), ny_ - 1})
            for (std::int64_t k : {std::int64_t(0), nz_ - 1}) corners_.push_back(location(i, j, k));
}

// The counts are derived before the delegated constructor starts, so a bad length or cell size
// throws before any member is built.
CartesianGrid::CartesianGrid(const point& length, const point& cell_size, const point& origin,
                             const point& rotation)
    : CartesianGrid(length, counts_from(length, cell_size), origin, rotation) {}

// Goes through the constructor above, so the limit of counts_from on cells along one axis applies
// here too.
CartesianGrid::CartesianGrid(const cell_counts& number_of_cells, const point& cell_size, const point& origin,
                             const point& rotation)
    : CartesianGrid(length_from(number_of_cells, cell_size), cell_size, origin, rotation) {}

points CartesianGrid::locations(const std::string& what) const {
    points out;
    // Reserving the full size at once puts the large allocation in the one place where a failure
    // is reported with the name of the call.
    naming_allocation([&] { return what + ": the " + std::to_string(size()) + " locations of a grid"; },
                      [&] { out.reserve(static_cast<std::size_t>(size())); });
    // The loops run k fastest, so the entry at index(i, j, k) is the location of cell (i, j, k).
    for (std::int64_t i = 0; i < nx_; ++i)
        for (std::int64_t j = 0; j < ny_; ++j)
            for (std::int64_t k = 0; k < nz_; ++k) out.push_back(location(i, j, k));
    return out;
}

// ---- BlockModel ---------------------------------------------------------------

BlockModel::BlockModel(const CartesianGrid& base_grid, const std::vector<bool>& mask)
    : grid_(base_grid), mask_(mask) {
    if (static_cast<std::int64_t>(mask_.size()) != grid_.size())
        throw std::invalid_argument("BlockModel: the mask must hold one flag per grid cell (" +
                                    std::to_string(grid_.size()) + "), got " + std::to_string(mask_.size()));
    // Indices are appended in ascending order. The mask 0, 1, 1, 0, 1 gives the active cells 1, 2
    // and 4, and the p-th active cell keeps that order everywhere in the class.
    for (std::size_t i = 0; i < mask_.size(); ++i)
        if (mask_[i]) active_.push_back(static_cast<std::int64_t>(i));
}

// Turns a position among the active cells into a linear grid index. With active cells 1, 2 and 4,
// position 2 gives 4 and position 3 throws.
std::int64_t BlockModel::active(std::int64_t p) const {
    if (p < 0 || p >= size()) throw std::out_of_range("BlockModel: active cell index out of range");
    return active_[static_cast<std::size_t>(p)];
}

point BlockModel::operator()(std::int64_t i, std::int64_t j, std::int64_t k) const {
    // Linear index with overflow detection: a wrapped index could name an active cell.
    std::int64_t idx = 0;
    const std::int64_t ny = std::get<1>(grid_.number_of_cells()), nz = std::get<2>(grid_.number_of_cells());
    // Same formula as CartesianGrid::index, one checked step at a time. With ny = 4 and nz = 5,
    // cell (1, 2, 3) gives (1 * 4 + 2) * 5 + 3 = 33.
    const bool wrapped = __builtin_mul_overflow(i, ny, &idx) || __builtin_add_overflow(idx, j, &idx) ||
                         __builtin_mul_overflow(idx, nz, &idx) || __builtin_add_overflow(idx, k, &idx);
    if (wrapped || idx < 0 || idx >= static_cast<std::int64_t>(mask_.size()) || !mask_[static_cast<std::size_t>(idx)])
        throw std::runtime_error("invalid index");
    return grid_.location(i, j, k);
}

points BlockModel::locations() const {
    points out;
    naming_allocation([&] { return "BlockModel.locations: the " + std::to_string(active_.size()) +
                                   " locations of a block model"; },
                      [&] { out.reserve(active_.size()); });
    // Entry p matches operator()(p), since both follow the active list.
    for (std::int64_t idx : active_) out.push_back(grid_.location(idx));
    return out;
}

// ---- drill holes --------------------------------------------------------------

std::tuple<points, std::vector<int>> create_random_drillholes(
    double l1, double l2, int n_drillholes, double min_azimuth, double max_azimuth, double min_dip, double max_dip,
    double min_length, double max_length, double min_dist_to_bottom, double max_dist_to_bottom,
    int min_n_samples_by_dh, int max_n_samples_by_dh, const Ellipsoid& deformation, int seed) {
    engine eng = make_engine(seed);
    points samples;
    std::vector<int> ids;
    // Every hole gets at least the smaller sample count (the draw between the two is
    // truncated toward zero), each sample a point and an id.
    const int least = std::max(0, std::min(min_n_samples_by_dh, max_n_samples_by_dh));
    // The product is formed in double, so large counts cannot overflow int, and negative counts
    // are taken as 0. This refuses a hopeless request before any hole is drawn.
    check_fits_in_memory(double(std::max(n_drillholes, 0)) * double(least) * (sizeof(point) + sizeof(int)),
                         "create_random_drillholes: n_drillholes = " + std::to_string(n_drillholes) +
                             " of at least " + std::to_string(least) + " samples");
    for (int h = 0; h < n_drillholes; ++h) {
        // Seven draws per hole, always taken, so a hole's collar never depends on
        // whether earlier holes got samples.
        const double x = uniform01(eng) * l1;
        const double y = uniform01(eng) * l2;
        const double z = uniform(eng, min_dist_to_bottom, max_dist_to_bottom);
        const double azimuth = uniform(eng, min_azimuth, max_azimuth);
        const double dip = uniform(eng, min_dip, max_dip);
        const double length = uniform(eng, min_length, max_length);
        const double n_draw = uniform(eng, double(min_n_samples_by_dh), double(max_n_samples_by_dh));
        // Limits of 5 and 10 with a draw of 7.9 give 7 samples.
        const int n = static_cast<int>(n_draw);
        // A hole without samples still uses up its number, so the returned ids can have gaps.
        if (n <= 0) continue;
        // Room for the hole's samples, checked first: its count is known once drawn.
        const double need = double(samples.size()) + double(n);
        if (need > double(samples.capacity())) {
            // Growing to at least twice the capacity avoids a reallocation for every hole. With
            // capacity 100, 95 samples held and 10 more to come, 105 are needed and 200 are
            // requested.
            const double grown = std::max(need, 2.0 * double(samples.capacity()));
            const std::string what = "create_random_drillholes: max_n_samples_by_dh = " +
                                     std::to_string(max_n_samples_by_dh) + " (" + std::to_string(n) +
                                     " samples drawn for hole " + std::to_string(h) + ")";
            reserve_checked(samples, grown, what);
            // The test above looks only at samples, so ids is given the same room to stay in step.
            reserve_checked(ids, grown, what);
        }
        const point collar(x, y, z);
        const point d = Direction(azimuth, dip);
        // Samples start at the collar and stop one step short of the end: a length of 30 with 3
        // samples puts them at 0, 10 and 20.
        const double step = length / n;
        for (int s = 0; s < n; ++s) {
            // The hole is straight before the deformation; the inverse matrix then maps each
            // sample to its final position.
            samples.push_back(deformation.backward(point(collar + (double(s) * step) * d)));
            ids.push_back(h);
        }
    }
    // Without the moves, building the tuple would copy both vectors.
    return {std::move(samples), std::move(ids)};
}

}  // namespace geovex
