// The fitting module's registration. The order is part of the interface: overloads
// are tried in it and signatures name only the classes registered before them.
#include "fitting/bind_fitting.hpp"

namespace geovex {

void register_optimization_module(py::module_& m) {
    (void)m;
    register_nd_projection(m);       // 1 OptimizedNDProjection
    register_dist_pairs(m);          // 2 DistPair, 3 create_sparse_dist_matrix, 4 create_minimum_spanning_tree
    register_kernel_projections(m);  // 5 IDWProjection, 6 GaussianMixtureProjection, 7 OKProjection, 8 MDSProjection
    register_geodesics(m);           // 9 flood_fill_using_ball, 10 create_random_dense_set, 11 compute_geodesics,
                                     // 12 compute_geodesic_based_distance_matrix
    register_mds(m);                 // 13 dense_MDS, 14 sparse_MDS
    bind_optimize_ellipsoid_using_idw(m);  // 15
    bind_optimize_covariance_using_idw(m);  // 16
    bind_compute_ellipsoid_error_idw(m);  // 17
    bind_compute_covariance_error_idw(m);  // 18
    bind_optimize_covariance(m);  // 19
    bind_covariance_error_function(m);  // 20
    bind_ellipsoid_optimization_parameters(m);  // 21
    register_local_covariances(m);  // 22 LocalCovariances
    register_optimize_local_ellipsoids(m);  // 23 optimize_local_ellipsoids
    register_ellipsoid_lbfgs_parameters(m);  // 24 EllipsoidLBFGSParameters
    register_optimize_local_ellipsoids_using_lbfgs(m);  // 25 optimize_local_ellipsoids_using_lbfgs
    register_ensemble_estimation(m);  // 26 ensemble_estimation
    register_ensemble_simulation(m);  // 27 ensemble_simulation
    bind_optimize_ellipsoid(m);  // 28
    register_optimize_ellipsoid_using_kfold(m);  // 29 optimize_ellipsoid_using_kfold
    register_ensemble_model(m);  // 30 ensemble_model
    register_ensemble_ellipsoid(m);  // 31 ensemble_ellipsoid
    register_ensemble_local_ellipsoids(m);  // 32 ensemble_local_ellipsoids
    register_extract_covariance_from_varmap(m);  // 33 extract_covariance_from_varmap
    register_projection_bindings(m);  // 34-39
}

}  // namespace geovex
