// The linear system of one Levenberg-Marquardt step of the Schur-complement
// optimiser. Entries [0, reducedDimension) are kept and form the reduced
// (camera) system, factorised densely; the rest are eliminated block by block
// first: each eliminated variable is a diagonal block coupled only to kept
// variables, except for an optional dense nested group of nestedDimension
// entries starting right at reducedDimension, eliminated as one block.
//
// The system is accumulated as its lower block triangle (addBlock with
// row >= col). Damping multiplies every diagonal entry by (1 + lambda) on a
// working copy only, so one accumulated system can be solved again with
// another lambda. All arithmetic runs in the matrix's own precision; other
// precisions are converted on entry and exit. The optimiser owns its matrix.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "aft/solver/block_view.hpp"

namespace aft {

class SchurMatrix {
 public:
  // Sizes the system and clears it. Requires 0 <= reducedDimension <=
  // dimension, nestedDimension >= 0 and reducedDimension + nestedDimension <=
  // dimension (otherwise the internal error).
  virtual void resize(int dimension, int reducedDimension, int nestedDimension) = 0;
  // Starts a new system of the same sizes; the damping stays.
  virtual void clear() = 0;
  // Adds a column-major block at (row, col). Blocks with row < col are
  // ignored; a block outside the system, or one coupling two eliminated
  // variables outside the nested group, raises the internal error.
  virtual void addBlock(int row, int col, BlockView<float> block) = 0;
  virtual void addBlock(int row, int col, BlockView<double> block) = 0;
  virtual void setDamping(double lambda) = 0;
  // Solves the damped system for x (sized to dimension by the caller, never
  // resized). False when the reduced system is indefinite (a negative or NaN
  // pivot), its factorisation fails, or the solution is not valid
  // (isValidSolution); x is untouched when the failure comes before the
  // back-substitution.
  virtual bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &rhs) = 0;
  virtual bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &rhs) = 0;
  virtual bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &rhs) = 0;
  // The damped reduced system of the kept range [first, first + count) with
  // the kept entries after it eliminated (entries before first are left
  // out). With nothing after the range, the whole reduced system. False,
  // outputs untouched, when the trailing block is not positive semi-definite
  // (a negative or NaN pivot) or its factorisation fails.
  virtual bool marginalize(const Eigen::VectorXf &rhs, int first, int count,
                           Eigen::MatrixXd &matrix, Eigen::VectorXd &vector) = 0;
  virtual bool marginalize(const Eigen::VectorXd &rhs, int first, int count,
                           Eigen::MatrixXd &matrix, Eigen::VectorXd &vector) = 0;
  virtual bool marginalize(const Eigen::VectorXf &rhs, int first, int count,
                           Eigen::MatrixXf &matrix, Eigen::VectorXf &vector) = 0;
  // Inspection; each null output is skipped. full: the undamped accumulated
  // matrix, symmetric except inside the nested group, which is given as
  // stored (its lower block triangle). reduced / reducedSolution: the reduced
  // matrix and the kept solution (the reduced right-hand side when the solve
  // stopped at the factorisation) of a solve with the current damping, or
  // with none when damped is false. The damping is left as it was.
  virtual void debugDump(bool damped, const Eigen::VectorXd &rhs, Eigen::MatrixXd *full,
                         Eigen::MatrixXd *reduced, Eigen::VectorXd *reducedSolution) = 0;
  virtual ~SchurMatrix() = default;
};

// A dense Schur matrix in single (useFloat) or double precision, all sizes 0.
std::unique_ptr<SchurMatrix> createSchurMatrix(bool useFloat);

// False when an entry is NaN or of magnitude above 1e100 (an infinity
// included); an empty vector is valid.
bool isValidSolution(const Eigen::VectorXf &v);
bool isValidSolution(const Eigen::VectorXd &v);

}  // namespace aft
