/*
 * Builds a factor graph and hands itself to an optimiser as the problem to evaluate and step.
 * Variables are registered first. The first residual block or finishProblem then freezes the
 * layout, and later blocks resolve their addresses to the variable records. A solve or a
 * marginalisation binds the problem to an optimiser, which calls back into evaluateAs and
 * applyStepAs. Both work through the list of free variables, which ties each caller address to its
 * offsets. reset opens registration again while keeping the optimisers and the allocated records.
 */
#include "aft/problem/problem_adapter.hpp"

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <type_traits>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/quaternion_algebra.hpp"

namespace aft {
namespace problem_adapter {
namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
using slam::ResidualBlockHandle;

// A solve whose final cost exceeds this failed.
constexpr double MAX_SOLVED_COST = 1e10;
// Marginal priors with larger coefficients are unusable.
constexpr double MAX_PRIOR_COEFFICIENT = 1e20;


// T is the precision of the costs, Jacobians and steps exchanged with the main optimiser. The
// state vector is double in both instantiations, so single precision does not round the variables
// themselves.
template <typename T>
class ProblemAdapterImpl final : public FactorGraphProblemAdapter,
                                 public OptimizationProblem<T> {
 public:
  using Vector = typename OptimizationProblem<T>::Vector;
  using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

  ProblemAdapterImpl(const odometry::Parameters &parameters, int32_t optimizerKind)
      : optimizer_(createOptimizer(std::is_same_v<T, float>, optimizerKind)),
        optimizerKind_(optimizerKind),
        store_(slam::ResidualWeights(parameters)) {
    reset();
  }

  // ---- variables ----

  void addVelocityBiasVariable(const VelocityBiasVariable &variable, bool marginalised) override {
    // The list decides where the nine tangent columns land. In poseVariables_ they belong to the
    // leading kept range that marginalize can read; in velocityBiasVariables_ they go behind the
    // cameras, into the group that finishProblem declares.
    addVariable(variable.values, 9, variable.fixed, false,
                marginalised ? poseVariables_ : velocityBiasVariables_);
  }

  void addPointVariable(const PointVariable &variable) override {
    addVariable(variable.values, 3, variable.fixed, false, pointVariables_);
  }

  void addPoseVariable(const PoseVariable &variable) override {
    // Both addresses are checked before either is added, so a duplicate orientation is found while
    // the position is still unregistered. A fully free pose adds 7 state values but 6 tangent
    // columns.
    checkRegistration({variable.position, variable.orientation});
    addVariable(variable.position, 3, variable.fixPosition, false, poseVariables_);
    addVariable(variable.orientation, 4, variable.fixOrientation, true, poseVariables_);
  }

  void addCameraVariable(const CameraVariable &variable) override {
    // A null entry is skipped by checkRegistration, which is how a camera without intrinsics
    // passes.
    checkRegistration({variable.position, variable.orientation,
                       variable.noIntrinsics ? nullptr : variable.intrinsics});
    QUORVEX_ASSERT(variable.noIntrinsics || variable.intrinsicCount > 0);
    addVariable(variable.position, 3, variable.fixPosition, false, cameraVariables_);
    addVariable(variable.orientation, 4, variable.fixOrientation, true, cameraVariables_);
    if (!variable.noIntrinsics) {
      addVariable(variable.intrinsics, variable.intrinsicCount, false, false, cameraVariables_);
    }
  }

  // The pointer stays valid while more variables are added, because a deque does not move its
  // elements when it grows at the end. After reset the same record is overwritten by the next
  // problem, so do not keep the pointer beyond it.
  const VariableRecord *findVariable(const double *address) const override {
    const auto it = variableIndex_.find(address);
    return it == variableIndex_.end() ? nullptr : &variables_[it->second];
  }

  // ---- residual blocks ----

  ResidualBlockHandle addMapPrior(const slam::MapPrior &prior,
                                  const std::vector<double *> &blocks) override {
    // One map prior per problem; its sizes must match its variables.
    QUORVEX_ASSERT(!store_.hasMapPrior());
    // The order of the blocks defines the column order of the prior's matrix, and fixed variables
    // count too. For a position and an orientation, values is 3 + 4 = 7 and tangent is 3 + 3 = 6,
    // so the linearisation point needs 7 entries and the matrix 6 columns.
    std::vector<const VariableRecord *> list;
    list.reserve(blocks.size());
    Eigen::Index values = 0;
    Eigen::Index tangent = 0;
    for (const double *address : blocks) {
      const VariableRecord *record = requireVariable(address);
      list.push_back(record);
      values += record->dimension;
      tangent += record->tangentDimension;
    }
    QUORVEX_ASSERT(prior.linearizationPoint.size() == values && prior.matrix.cols() == tangent);
    const bool squareRoot = prior.form == slam::MapPrior::SQUARE_ROOT_FORM;
    // The square-root form may have any number of rows, with one vector entry per row. The
    // information form must be square over the tangent columns.
    QUORVEX_ASSERT(squareRoot ? prior.vector.size() == prior.matrix.rows()
                              : prior.matrix.rows() == tangent && prior.vector.size() == tangent);
    const int32_t first = beginBlock();
    store_.addMapPrior(prior, list);
    // The information form passes gradient and Hessian blocks instead of residual rows. It
    // therefore takes 0 rows, and the next block starts at the same row.
    return endBlock(first, squareRoot ? static_cast<int32_t>(prior.matrix.rows()) : 0);
  }

  ResidualBlockHandle addIntrinsicsPrior(const IntrinsicsPrior &) override {
    util::throwInternalError(329);
  }

  ResidualBlockHandle addVelocityBiasPrior(const Blocks::VelocityBiasPrior &record) override {
    return add(record);
  }
  ResidualBlockHandle addVioFactor(const Blocks::VioFactor &record) override {
    return add(record);
  }
  ResidualBlockHandle addRecoveredImuFactor(
      const slam::optimization::ImuBlock<NonLinearRecoveredImuFactor> &record) override {
    return add(record);
  }
  ResidualBlockHandle addImuFactor(const Blocks::ImuFactor &record) override { return add(record); }
  ResidualBlockHandle addGaugeFixConstraint(const Blocks::GaugeFixConstraint &record) override {
    return add(record);
  }
  ResidualBlockHandle addGravityPrior(const Blocks::GravityPrior &record) override {
    return add(record);
  }
  ResidualBlockHandle addAbsolutePositionPrior(
      const Blocks::AbsolutePositionPrior &record) override {
    return add(record);
  }
  ResidualBlockHandle addPosePrior(const Blocks::PosePrior &record) override {
    return add(record);
  }
  ResidualBlockHandle addVector4Prior(const Blocks::LinearPrior4 &record) override {
    return add(record);
  }
  ResidualBlockHandle addVector3Prior(const Blocks::LinearPrior3 &record) override {
    return add(record);
  }
  ResidualBlockHandle addRobustPoseGraphConstraint(
      const Blocks::RobustPoseGraphConstraint &record) override {
    // The weight is held at its value: this solver has no bounded variables.
    double *weight = record.blocks[4].values;
    QUORVEX_ASSERT(weight != nullptr);
    // Constraints may share a weight, and it may first appear after the layout is frozen, when
    // addVariable would assert. appendRecord can still be used then, because a fixed record takes
    // no state or tangent range. The other four blocks are checked first so that an unregistered
    // one is found before the weight is added.
    if (!findVariable(weight)) {
      for (int i = 0; i < 4; ++i) requireVariable(record.blocks[i].values);
      appendRecord(weight, 1, true, false);
    }
    return add(record);
  }
  ResidualBlockHandle addPoseGraphConstraint(const Blocks::PoseGraphConstraint &record) override {
    return add(record);
  }
  ResidualBlockHandle addVariableIntrinsicsReprojectionErrorWithDepth(
      const Blocks::VariableIntrinsicsReprojectionErrorWithDepth &) override {
    util::throwInternalError(324);
  }
  ResidualBlockHandle addVariableCameraReprojectionError(
      const Blocks::VariableCameraReprojectionError &) override {
    util::throwInternalError(319);
  }
  ResidualBlockHandle addReprojectionErrorWithDepth(
      const Blocks::ReprojectionErrorWithDepth &record) override {
    return add(record);
  }
  ResidualBlockHandle addReprojectionError(const Blocks::ReprojectionError &record) override {
    return add(record);
  }

  // Declares the separately registered velocity-bias variables as one dense
  // eliminated group.
  void finishProblem() override {
    // Call this once per problem, after the last variable: each call appends another group. The
    // group is appended even when its size is 0.
    if (!layoutValid_) computeLayout();
    VariableGroup group;
    group.start = velocityBiasStart_;
    group.size = velocityBiasSize_;
    group.kind = 1;
    layout_.groups.push_back(group);
  }

  // ---- evaluation and solving ----

  double residualBlockCost(ResidualBlockHandle handle) override {
    // Handle 1 is block 0. A null handle gives 0 - 1, which wraps to the largest uint64_t and is
    // caught by the range check below.
    const uint64_t index = blockId(handle) - 1;
    if (index >= residualOffsets_.size()) throw std::out_of_range("invalid vector subscript");
    // The state is filled by evaluateAfterSolve or marginalize; a failed solve
    // skips both, and the cost is then the one at the current values.
    if (!stateFilled_) evaluateAfterSolve();
    QUORVEX_ASSERT(state_.size() == stateSize_);
    // Plain mode leaves the robust loss out of the reprojection kinds: a residual of (3, 4) costs
    // 25 / 2 = 12.5 whatever the threshold. The values come from the state_ snapshot, so later
    // changes at the caller's addresses show only after evaluateAfterSolve.
    return static_cast<double>(store_.evaluateBlock<T>(index, residualOffsets_[index],
                                                       state_.data(), nullptr, BlockCost::Plain));
  }

  int solve(int maxIterations, double initialDamping) override {
    // When binding fails nothing runs, and lastResult_ still describes the previous solve.
    if (!bind(initialDamping)) return SOLVE_NOT_IMPROVED;
    lastResult_ = optimizer_->run(maxIterations);
    const OptimizerResult &r = lastResult_;
    if (r.status == 4) return SOLVE_FAILED;
    // Comparisons with NaN are false, so without this test a NaN final cost would pass the limit
    // below and end up as not improved instead of failed.
    if (std::isnan(r.initialCost) || std::isnan(r.finalCost)) return SOLVE_FAILED;
    if (r.finalCost > MAX_SOLVED_COST) return SOLVE_FAILED;
    // The difference counts the accepted iterations. With 6 iterations of which 6 were rejected it
    // is 0, so the variables count as not improved whatever the costs say.
    if (r.iterations - r.rejectedIterations <= 0 || r.finalCost < 0) return SOLVE_NOT_IMPROVED;
    return r.initialCost > r.finalCost ? SOLVE_IMPROVED : SOLVE_NOT_IMPROVED;
  }

  // Only refreshes the state: the total of a full evaluation would be
  // discarded, and residualBlockCost evaluates the blocks it is asked for.
  void evaluateAfterSolve() override {
    fillState();
    loadState(state_);
  }

  // Reduces the problem to an information-form prior on the kept variables, in the caller's order.
  // The prior is resized before anything can fail, so its contents mean nothing when this returns
  // false.
  bool marginalize(std::vector<double *> kept, double damping, slam::MapPrior &prior) override {
    std::vector<const VariableRecord *> records;
    records.reserve(kept.size());
    int32_t n = 0;
    int32_t m = 0;
    for (const double *address : kept) {
      const VariableRecord *record = requireVariable(address);
      // Kept variables are free and together fill the leading tangent range.
      QUORVEX_ASSERT(!record->fixedValue && record->tangentOffset >= 0);
      records.push_back(record);
      n += record->tangentDimension;
      m += record->dimension;
    }
    for (const VariableRecord *record : records) {
      // Tangent ranges of distinct variables do not overlap and their widths add up to n. If each
      // also ends at or before n, together they cover columns 0 to n - 1 without a gap, which is
      // the range requested from the optimiser.
      QUORVEX_ASSERT(record->tangentOffset + record->tangentDimension <= n);
    }
    QUORVEX_ASSERT(n <= layout_.keptSize);

    marginalMatrix_.resize(n, n);
    marginalVector_.resize(n);
    prior.matrix.resize(n, n);
    prior.vector.resize(n);
    prior.linearizationPoint.resize(m);
    prior.form = slam::MapPrior::INFORMATION_FORM;
    fillState();
    if (!bindForMarginalization()) {
      std::fputs("Quorvex WARN: unexpected empty problem\n", stderr);
      return false;
    }
    // marginalOptimizer_ exists only in the single-precision adapter, where bindForMarginalization
    // has just created or rebound it. The double adapter uses its main optimiser.
    Optimizer &optimizer = marginalOptimizer_ ? *marginalOptimizer_ : *optimizer_;
    if (!optimizer.marginalize(0, n, static_cast<float>(damping), marginalMatrix_,
                               marginalVector_, state_)) {
      return false;
    }
    // Reorders the result from layout order to the caller's order; t and g count tangent columns,
    // o counts values. If the layout has a position at 0 and an orientation at 3 but the caller
    // lists the orientation first, the prior's block (0, 3) is read from (3, 0), and the
    // position's values start at 4 in the linearisation point.
    int32_t t = 0;
    int32_t o = 0;
    for (const VariableRecord *u : records) {
      prior.linearizationPoint.segment(o, u->dimension) =
          state_.segment(u->stateOffset, u->dimension);
      prior.vector.segment(t, u->tangentDimension) =
          marginalVector_.segment(u->tangentOffset, u->tangentDimension);
      int32_t g = 0;
      for (const VariableRecord *v : records) {
        prior.matrix.block(t, g, u->tangentDimension, v->tangentDimension) = marginalMatrix_.block(
            u->tangentOffset, v->tangentOffset, u->tangentDimension, v->tangentDimension);
        g += v->tangentDimension;
      }
      t += u->tangentDimension;
      o += u->dimension;
    }
    // maxCoeff must not be called on an empty matrix, hence the tests for n > 0.
    const double c = std::max(n > 0 ? prior.vector.cwiseAbs().maxCoeff() : 0.0,
                              n > 0 ? prior.matrix.cwiseAbs().maxCoeff() : 0.0);
    if (c > MAX_PRIOR_COEFFICIENT) {
      std::fprintf(stderr,
                   "Quorvex WARN: marginalization failed numerically with large coefficients "
                   "(%g > %g)\n",
                   c, MAX_PRIOR_COEFFICIENT);
      return false;
    }
    return true;
  }

  // Evaluates through the main optimiser, so a single-precision adapter shows its float evaluation
  // here, unlike in marginalize.
  double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                          Eigen::MatrixXd *jtj, Eigen::VectorXd *negativeGradient) override {
    bind(-1);
    return optimizer_->debugEvaluate(jacobian, residuals, jtj, negativeGradient);
  }

  // Handles and record pointers from the previous problem are void afterwards, and block ids start
  // at 1 again. lastResult_, both optimisers and the work buffers are kept.
  void reset() override {
    store_.clear();
    variableIndex_.clear();
    freeVariables_.clear();
    // The records stay allocated for the next problem.
    variableCount_ = 0;
    residualOffsets_.clear();
    pointVariables_.clear();
    poseVariables_.clear();
    velocityBiasVariables_.clear();
    cameraVariables_.clear();
    velocityBiasStart_ = velocityBiasSize_ = 0;
    layout_.keptBegin = -1;
    layout_.keptSize = 0;
    layout_.groups.clear();
    layoutValid_ = false;
    stateSize_ = tangentSize_ = residualSize_ = 0;
    stateFilled_ = false;
  }

  // ---- OptimizationProblem ----

  int32_t residualDimension() const override { return residualSize_; }
  int32_t stateDimension() const override { return stateSize_; }
  int32_t tangentDimension() const override { return tangentSize_; }
  const VariableLayout &variableLayout() const override { return layout_; }

  T evaluate(Eigen::VectorXd &state, Callback *callback) override {
    return evaluateAs<T>(state, callback);
  }

  bool applyStep(const Eigen::VectorXd &state, const Vector &step) override {
    return applyStepAs(state, step);
  }

  // S is separate from T so that DoubleView can evaluate a float adapter in double.
  template <typename S>
  S evaluateAs(Eigen::VectorXd &state,
               typename OptimizationProblem<S>::ResidualBlockCallback *callback) {
    loadState(state);
    // The sum runs in double even for float costs, so small blocks are not lost beside a large
    // total: in float, 16777216 + 1 stays 16777216.
    double total = 0;
    for (size_t i = 0; i < residualOffsets_.size(); ++i) {
      total += static_cast<double>(store_.evaluateBlock<S>(i, residualOffsets_[i], state.data(),
                                                           callback, BlockCost::Solver));
    }
    return static_cast<S>(total);
  }

  // Copies the free variables' values into the state and refreshes the
  // rotations' tangent bases.
  void loadState(Eigen::VectorXd &state) {
    QUORVEX_ASSERT(layoutValid_ && state.size() == stateSize_);
    for (const FreeVariable &free : freeVariables_) {
      VariableRecord &record = variables_[free.index];
      for (int j = 0; j < record.dimension; ++j) state(record.stateOffset + j) = free.address[j];
      // The basis depends on the current quaternion, so it must follow every copy. Until the first
      // load it is a 1×1 placeholder, and the map prior asserts 4 rows before it uses the basis.
      if (record.tangentBasis) {
        *record.tangentBasis = util::quaternionProductVectorJacobian<double>(
            Eigen::Vector4d(state.segment<4>(record.stateOffset)));
      }
    }
  }

  // Steps start from the given state, not from what is stored at the addresses, so trial steps do
  // not add up. From a state value of 2.0, a step of 0.5 followed by one of 0.1 leaves 2.1, not
  // 2.6.
  template <typename Step>
  bool applyStepAs(const Eigen::VectorXd &state, const Step &step) {
    for (const FreeVariable &free : freeVariables_) {
      const VariableRecord &record = variables_[free.index];
      if (record.tangentBasis) {
        const Eigen::Vector4d q = state.segment<4>(record.stateOffset);
        const Eigen::Vector3d delta =
            step.template segment<3>(record.tangentOffset).template cast<double>();
        Eigen::Map<Eigen::Vector4d>(free.address) = util::quaternionPlus<double>(delta, q);
      } else {
        for (int j = 0; j < record.dimension; ++j) {
          free.address[j] = state(record.stateOffset + j) +
                            static_cast<double>(step(record.tangentOffset + j));
        }
      }
    }
    return true;
  }

  // ---- introspection ----

  int32_t getType() override { return optimizer_->getType(); }
  const VariableLayout &layout() const override { return layout_; }
  int32_t residualRows() const override { return residualSize_; }
  int32_t stateSize() const override { return stateSize_; }
  int32_t tangentSize() const override { return tangentSize_; }
  ResidualBlockRef blockRef(ResidualBlockHandle handle) const override {
    return store_.ref(static_cast<size_t>(blockId(handle) - 1));
  }
  int32_t firstResidualRow(ResidualBlockHandle handle) const override {
    // A null handle wraps to a huge index, for which at() throws.
    return residualOffsets_.at(static_cast<size_t>(blockId(handle) - 1));
  }
  const OptimizerResult &lastResult() const override { return lastResult_; }

 private:
  // Ties a record to the caller's address that loadState reads and applyStepAs writes. Fixed
  // variables get no entry, so steps leave them alone.
  struct FreeVariable {
    size_t index = 0;
    double *address = nullptr;
  };

  // Registration comes before the first residual block, once per address.
  void checkRegistration(std::initializer_list<const double *> addresses) const {
    QUORVEX_ASSERT(!layoutValid_);
    for (const double *address : addresses) {
      if (address) QUORVEX_ASSERT(!findVariable(address));
    }
  }

  void addVariable(double *address, int32_t dimension, bool fixed, bool rotation,
                   std::vector<size_t> &list) {
    QUORVEX_ASSERT(address != nullptr);
    checkRegistration({address});
    const size_t index = appendRecord(address, dimension, fixed, rotation);
    // A fixed variable can be found by its address but takes no state or tangent range. A pose
    // with a fixed position therefore adds just 4 state values and 3 tangent columns.
    if (fixed) return;
    freeVariables_.push_back({index, address});
    tangentSize_ += variables_[index].tangentDimension;
    stateSize_ += dimension;
    list.push_back(index);
  }

  size_t appendRecord(double *address, int32_t dimension, bool fixed, bool rotation) {
    VariableRecord record;
    record.dimension = dimension;
    record.tangentDimension = rotation ? 3 : dimension;
    if (rotation) record.tangentBasis = TangentBasis::Zero(1, 1);
    record.fixedValue = fixed ? address : nullptr;
    // Records left from earlier problems are reused, and the deque grows only when none is spare.
    // The whole record is assigned, so no old offsets or basis survive.
    const size_t index = variableCount_++;
    variableIndex_.emplace(address, index);
    if (index == variables_.size()) variables_.emplace_back();
    variables_[index] = record;
    return index;
  }

  const VariableRecord *requireVariable(const double *address) const {
    const VariableRecord *record = address ? findVariable(address) : nullptr;
    QUORVEX_ASSERT(record != nullptr);
    return record;
  }

  // Assigns offsets list by list, in registration order within each. With one free pose, one
  // separate velocity-bias variable and two points, the tangent ranges are 0–5, 6–14 and 15–20,
  // and the state ranges 0–6, 7–15 and 16–21. keptSize is then 6, and the totals of 21 and 22
  // match the sums kept by addVariable.
  void computeLayout() {
    layout_.keptBegin = -1;
    layout_.groups.clear();
    int32_t s = 0;
    int32_t t = 0;
    auto assign = [&](const std::vector<size_t> &list) {
      for (size_t index : list) {
        VariableRecord &record = variables_[index];
        record.tangentOffset = t;
        record.stateOffset = s;
        t += record.tangentDimension;
        s += record.dimension;
      }
    };
    assign(poseVariables_);
    assign(cameraVariables_);
    layout_.keptBegin = 0;
    layout_.keptSize = t;
    velocityBiasStart_ = t;
    assign(velocityBiasVariables_);
    velocityBiasSize_ = t - velocityBiasStart_;
    assign(pointVariables_);
    layoutValid_ = true;
  }

  int32_t beginBlock() {
    if (!layoutValid_) computeLayout();
    return residualSize_;
  }

  // Must follow exactly one addition to the store, because residualOffsets_ and the store's block
  // index share their positions. The size after the push is the new block's id, so the first block
  // gets 1.
  ResidualBlockHandle endBlock(int32_t first, int32_t rows) {
    residualOffsets_.push_back(first);
    residualSize_ += rows;
    return reinterpret_cast<ResidualBlockHandle>(static_cast<uintptr_t>(residualOffsets_.size()));
  }

  // Every address a block names is registered; checked before anything
  // changes.
  template <typename Kind>
  ResidualBlockHandle add(const Kind &record) {
    // Works on a copy, since the caller's record is const and the store needs the variable
    // pointers filled in. The layout may still be open here: beginBlock writes the offsets into
    // the same records the pointers refer to.
    Kind stored = record;
    for (auto &block : stored.blocks) block.variable = requireVariable(block.values);
    const int32_t first = beginBlock();
    store_.add(stored);
    return endBlock(first, Kind::kResidualCount);
  }

  // Sets only the size and the flag; the values come from loadState, which asserts this size.
  void fillState() {
    if (state_.size() != stateSize_) state_.resize(stateSize_);
    stateFilled_ = true;
  }

  // The problem seen by a double-precision optimiser: how the
  // single-precision adapter marginalises. A marginal prior is the small
  // difference of large terms; from float Jacobians and a float elimination it
  // comes out indefinite and is refused, and the window then runs without its
  // prior for good.
  class DoubleView final : public OptimizationProblem<double> {
   public:
    explicit DoubleView(ProblemAdapterImpl &owner) : owner_(owner) {}
    int32_t residualDimension() const override { return owner_.residualSize_; }
    int32_t stateDimension() const override { return owner_.stateSize_; }
    int32_t tangentDimension() const override { return owner_.tangentSize_; }
    double evaluate(Eigen::VectorXd &state, ResidualBlockCallback *callback) override {
      return owner_.template evaluateAs<double>(state, callback);
    }
    bool applyStep(const Eigen::VectorXd &state, const Eigen::VectorXd &step) override {
      return owner_.applyStepAs(state, step);
    }
    const VariableLayout &variableLayout() const override { return owner_.layout_; }

   private:
    ProblemAdapterImpl &owner_;
  };

  // The double optimiser and its view are created at the first marginalisation and reused across
  // resets. The problem is bound again on every call because its sizes may have changed.
  bool bindForMarginalization() {
    if constexpr (std::is_same_v<T, float>) {
      if (!marginalOptimizer_) {
        marginalOptimizer_ = createOptimizer(false, optimizerKind_);
        doubleView_ = std::make_unique<DoubleView>(*this);
      }
      return marginalOptimizer_->setProblem(*doubleView_, -1.0);
    } else {
      return bind(-1);
    }
  }

  bool bind(double damping) {
    // The cast selects the matching base class. The other branch is discarded at compile time, as
    // this class does not derive from that base.
    if constexpr (std::is_same_v<T, float>) {
      return optimizer_->setProblem(static_cast<OptimizationProblem<float> &>(*this),
                                    static_cast<float>(damping));
    } else {
      return optimizer_->setProblem(static_cast<OptimizationProblem<double> &>(*this), damping);
    }
  }

  std::unique_ptr<Optimizer> optimizer_;
  int32_t optimizerKind_;
  // The single-precision adapter's marginalisation (see DoubleView).
  std::unique_ptr<DoubleView> doubleView_;
  // Declared after doubleView_ so that it is destroyed first, while the view it was bound to still
  // exists.
  std::unique_ptr<Optimizer> marginalOptimizer_;
  OptimizerResult lastResult_;
  ResidualBlockStore store_;
  VariableLayout layout_;
  // False while variables may be registered, true from the first block or finishProblem until
  // reset.
  bool layoutValid_ = false;
  Eigen::VectorXd state_;
  bool stateFilled_ = false;
  absl::flat_hash_map<const double *, size_t> variableIndex_;
  std::vector<FreeVariable> freeVariables_;
  // A deque keeps the records where the stored blocks point at them.
  // Records at or after variableCount_ are spare (kept from earlier problems).
  std::deque<VariableRecord> variables_;
  size_t variableCount_ = 0;
  // First residual row per block, in adding order. An information-form map prior shares its row
  // with the block after it.
  std::vector<int32_t> residualOffsets_;
  int32_t stateSize_ = 0;
  int32_t tangentSize_ = 0;
  int32_t residualSize_ = 0;
  Eigen::MatrixXd marginalMatrix_;
  Eigen::VectorXd marginalVector_;
  std::vector<size_t> pointVariables_;
  std::vector<size_t> poseVariables_;
  std::vector<size_t> velocityBiasVariables_;
  std::vector<size_t> cameraVariables_;
  int32_t velocityBiasStart_ = 0;
  int32_t velocityBiasSize_ = 0;
};

}  // namespace
}  // namespace problem_adapter

// The precision is chosen once here and holds for the adapter's lifetime; reset does not read the
// parameters again.
std::unique_ptr<FactorGraphProblemAdapter> createProblemAdapter(
    const odometry::Parameters &parameters, int32_t optimizerKind) {
  if (parameters.slam.singlePrecisionSolver) {
    return std::make_unique<problem_adapter::ProblemAdapterImpl<float>>(parameters, optimizerKind);
  }
  return std::make_unique<problem_adapter::ProblemAdapterImpl<double>>(parameters, optimizerKind);
}

}  // namespace aft
