// Eigenvalues (no eigenvectors) of small general real matrices held in plain
// column-major arrays: Householder reduction to upper Hessenberg form, then the
// Francis double-shift QR iteration with deflation at negligible subdiagonal
// entries and exceptional shifts when an eigenvalue is slow to converge.
//
// Built for the minimal solvers, which run thousands of times per frame on
// 4 x 4 to 10 x 10 matrices: no heap, no Schur vectors, no generic blocks.
#pragma once

namespace geom {

// Entry (i, j) of the n x n matrix is a[i + j * stride].

// Similarity transform of `a` to upper Hessenberg form, in place; the entries
// below the first subdiagonal are set to zero. At most 64 x 64.
void reduceToHessenberg(double *a, int n, int stride);

// Eigenvalues of the upper Hessenberg matrix `a` (destroyed): eigenvalue k is
// realParts[k] + i imaginaryParts[k], listed by the position at which it
// deflated on the diagonal. A real pair leaves imaginary parts of exactly 0; a
// complex pair stands at two consecutive positions, positive imaginary part
// first. Returns false when the iteration does not converge or a value is not
// finite; the outputs are then unspecified.
bool hessenbergEigenvalues(double *a, int n, int stride, double *realParts,
                           double *imaginaryParts);

}  // namespace geom
