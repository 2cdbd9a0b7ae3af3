#pragma once
// Value types shared by every area.
#include <Eigen/Core>
#include <vector>

namespace geovex {

using point = Eigen::Vector3d;                 // a 3-D location or lag; (3, 1) in Python
using points = std::vector<point>;
using matrix3 = Eigen::Matrix3d;               // column-major, (3, 3) in Python

}  // namespace geovex
