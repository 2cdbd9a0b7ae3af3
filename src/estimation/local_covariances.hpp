#pragma once
// A field of local covariance models: centre points, each with its own nested model
// and a relative error (smaller is better). The three lists are index-aligned.
#include <stdexcept>
#include <string>
#include <vector>

#include "covariance/covariance.hpp"
#include "module/types.hpp"

namespace geovex {

struct LocalCovariances {
    points centers;
    std::vector<std::vector<Covariance>> covariances;
    std::vector<double> errors;

    std::size_t size() const { return covariances.size(); }

    // Every consumer indexes the three lists by model: refuse a field whose lists
    // differ in length.
    void check(const std::string& what) const {
        if (centers.size() != covariances.size() || errors.size() != covariances.size())
            throw std::invalid_argument(what + ": a local covariance field needs one centre, one model and one "
                                               "error per local model (got " +
                                        std::to_string(centers.size()) + " centres, " +
                                        std::to_string(covariances.size()) + " models, " +
                                        std::to_string(errors.size()) + " errors)");
    }
};

}  // namespace geovex
