/*
 * Converts one-dimensional kernel projections over doubles to and from a flat list of (centre,
 * beta, weight) triples, evaluates them over lists of values, and picks a kernel by name. The list
 * from serialize() rebuilds the same centres, betas and weights through
 * projection_from_parameters(), but the kernel is not in it and has to be supplied again.
 */
#include "fitting/projection.hpp"

#include "covariance/covariance.hpp"
#include "module/threads.hpp"

namespace geovex {

template <>
std::vector<double> Projection<double>::serialize() const {
    std::vector<double> out;
    out.reserve(3 * centers.size());
    for (std::size_t i = 0; i < centers.size(); ++i) {
        out.push_back(centers[i]);
        out.push_back(betas[i]);
        out.push_back(weights[i]);
    }
    return out;
}

template <>
std::vector<double> Projection<double>::forward(const std::vector<double>& u, int n_threads) const {
    std::vector<double> out(u.size(), 0.0);
    // Each index writes only its own slot of out, so the threads need no lock.
    parallel_for(static_cast<std::int64_t>(u.size()), n_threads,
                 [&](std::int64_t i) { out[i] = forward(u[i]); });
    return out;
}

Projection<double> projection_from_parameters(const std::vector<double>& parameters,
                                              std::function<double(double const&)> kernel) {
    return Projection<double>(static_cast<int>(parameters.size() / 3), parameters.data(), std::move(kernel));
}

std::function<double(double const&)> projection_kernel(const std::string& name) {
    // The known kernels are held as plain function pointers: one indirection per
    // evaluation instead of two.
    const Kernel k = kernel_from_type(parse_cov_type(name));
    switch (kernel_shape(k)) {
        case KernelShape::spherical: return &spherical_kernel;
        case KernelShape::gaussian: return &gaussian_kernel;
        case KernelShape::exponential: return &exponential_kernel;
        case KernelShape::nugget: return &nugget_kernel;
        case KernelShape::idw: return &idw_kernel;
        // The kernel is captured by value, so the returned function stays valid after this call
        // ends.
        default: return [k](double const& h) { return k(h); };
    }
}

}  // namespace geovex
