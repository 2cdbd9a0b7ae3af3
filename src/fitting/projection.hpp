#pragma once
// A one-dimensional kernel projection: a normalised kernel regression of one value
// onto the weights of a set of centres. Templated on the scalar so the fit can
// rebuild it from Jets and obtain derivatives for every centre, beta and weight.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace geovex {

template <class T>
class Projection {
public:
    using kernel_type = std::function<T(T const&)>;

    std::vector<T> centers;
    std::vector<T> betas;
    std::vector<T> weights;
    kernel_type kernel;

    Projection() = default;

    // params holds n triples (centre, beta, weight).
    Projection(int n, const T* params, kernel_type k) : kernel(std::move(k)) {
        const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
        centers.reserve(count);
        betas.reserve(count);
        weights.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            centers.push_back(params[3 * i]);
            betas.push_back(params[3 * i + 1]);
            weights.push_back(params[3 * i + 2]);
        }
    }

    // No guard on the kernel sum: far from every centre (or with no centre) the
    // result is 0/0, which callers see as NaN.
    T forward(const T& u) const {
        using std::abs;
        T a = T(0.0);
        T s = T(0.0);
        for (std::size_t i = 0; i < centers.size(); ++i) {
            const T k = kernel(abs(u - centers[i]) * betas[i]);
            a += k * weights[i];
            s += k;
        }
        return a / s;
    }

    std::vector<double> serialize() const;
    std::vector<double> forward(const std::vector<double>& u, int n_threads) const;
};

// The double instance, for values and lists; its list form runs in parallel.
template <>
std::vector<double> Projection<double>::serialize() const;
template <>
std::vector<double> Projection<double>::forward(const std::vector<double>& u, int n_threads) const;

// A projection over doubles from its flat parameter list (n = size / 3; one or two
// trailing values are ignored) and a kernel of the scaled distance.
Projection<double> projection_from_parameters(const std::vector<double>& parameters,
                                              std::function<double(double const&)> kernel);

// The kernel the Python constructors use for a kernel name: "spherical",
// "gaussian", "exponential", "idw", and the nugget for any other text.
std::function<double(double const&)> projection_kernel(const std::string& name);

}  // namespace geovex
