// Roots of real polynomials of any degree.
#pragma once

#include <vector>

#include <Eigen/Core>

namespace geom {

// Finds all roots of p[0] x^(m-1) + ... + p[m-1] (highest power first; leading
// zeros are dropped). Linear and quadratic polynomials are solved in closed
// form, higher degrees as the eigenvalues of the balanced companion matrix,
// complex roots included, in the eigenvalue solver's order.
//
// Each given output is resized to the number of roots and overwritten; entry k
// of both belongs to one root. Returns false for an empty polynomial and when the
// eigenvalue solver fails (also for coefficients that are not finite); a
// constant polynomial returns true and leaves the outputs untouched. Misuse is
// reported by one line on standard output. Scratch storage is kept per thread,
// so repeated calls of one degree do not allocate.
bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, std::vector<double> *realParts,
                         std::vector<double> *imaginaryParts);

}  // namespace geom
