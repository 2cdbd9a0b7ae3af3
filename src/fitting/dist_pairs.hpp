#pragma once
// Sparse sets of distances taken from a dense distance matrix: spanning forests and
// random samples of pairs. Every distance used is the symmetrised entry.
#include <cstdint>
#include <vector>

namespace geovex {

struct dist_pair {
    std::int32_t i;  // -1 for the root of a later spanning tree
    std::int32_t j;
    double d;
};

using dist_matrix = std::vector<std::vector<double>>;

// Refuses (std::invalid_argument) a matrix with fewer than n rows or with one of its
// first n rows shorter than n; longer and extra rows are allowed.
void check_square(const dist_matrix& D, std::size_t n, const char* what);

std::vector<dist_pair> create_minimum_spanning_tree(const dist_matrix& D);
std::vector<dist_pair> create_sparse_dist_matrix(const dist_matrix& D, int K_neighbors, int n_active, int seed);

}  // namespace geovex
