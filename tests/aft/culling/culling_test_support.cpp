// The culling test fixtures, compiled once for all the culling tests.
#include "aft/culling/culling_test_support.hpp"

namespace culling_test {

// Records the arguments first, then runs onMarginalize, and only then writes the prior, so the
// hook sees the map while the call is under way. A preset answer is copied out whatever
// marginalizeResult says, so a test can combine a filled prior with a failure.
bool ScriptedOptimizer::marginalize(slam::Map &map, const slam::MapSlice *slice,
                                    const std::vector<slam::VariableId> &variables, float bound,
                                    slam::MapPrior &prior) {
  ++marginalizeCalls;
  // A null slice leaves the slice recorded by an earlier call in place.
  if (slice != nullptr) marginalizedSlice = *slice;
  lastVariables = variables;
  lastBound = bound;
  if (onMarginalize) onMarginalize(map);
  if (answer) {
    prior = *answer;
    return marginalizeResult;
  }
  // Sizes differ because a rotation has three tangent values but four quaternion coefficients: 15
  // against 16 per key frame. Two variables give a 30x30 matrix and a linearisation point of 32
  // values.
  const Eigen::Index n = 15 * static_cast<Eigen::Index>(variables.size());
  prior.form = slam::MapPrior::INFORMATION_FORM;
  prior.matrix = Eigen::MatrixXd::Identity(n, n);
  prior.vector = Eigen::VectorXd::Zero(n);
  prior.linearizationPoint = Eigen::VectorXd::Zero(16 * variables.size());
  return marginalizeResult;
}

// The factory holds out by reference, so the caller's pointer variable must outlive every call of
// the factory. Each call overwrites it with the newest optimiser.
aft::mapCullingHelpers::MapOptimizerFactory scripted(ScriptedOptimizer *&out) {
  return [&out](const odometry::Parameters &) {
    auto optimizer = std::make_unique<ScriptedOptimizer>();
    // Taken before the move, which empties the unique_ptr. The pointer does not own the optimiser
    // and dangles once the receiver destroys it.
    out = optimizer.get();
    return std::unique_ptr<slam::MapOptimizer>(std::move(optimizer));
  };
}

// All values derive from id, so maps built alike are identical: key frame 2 gets time 0.2 and a
// turn of 0.1 rad. The previous key frame has to be in the map before it is named here.
slam::KeyFrame &addKeyFrame(slam::Map &map, int32_t id, int32_t previousId,
                            const Eigen::Vector3d &position, int32_t frameTag) {
  slam::KeyFrame &keyFrame = map.addKeyFrame(id);
  keyFrame.frameTag = frameTag;
  keyFrame.time = 0.1 * id;
  keyFrame.pose.translation = position;
  keyFrame.pose.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(0.05 * id, Eigen::Vector3d(0.2, 0.3, 1).normalized()));
  // Copied after both parts of the pose are set, so the two poses start equal.
  keyFrame.odometryPose = keyFrame.pose;
  if (previousId != -1) map.setPreviousKeyFrame(id, previousId);
  slam::KeyFrameImuState &state = map.addKeyFrameImuState(id);
  state.velocity = Eigen::Vector3d(0.3, -0.1, 0.05 * id);
  state.gyroscopeBias = Eigen::Vector3d(0.001, -0.002, 0.001 * id);
  state.accelerometerBias = Eigen::Vector3d(0.01, 0.02, -0.01);
  return keyFrame;
}

// Copies the nine values out of the map's storage, so the result stays as it was when the state
// changes later.
Vector9 velocityBias(const slam::Map &map, int32_t id) {
  return Eigen::Map<const Vector9>(map.keyFrameImuState(id).data());
}

// The same seed and states reproduce the same factor. Both key frames need an inertial state, and
// either may still be pending because the lookups pass true.
slam::VioFactorPayload randomVioFactor(const slam::Map &map, int32_t earlier, int32_t later,
                                       unsigned seed, const Eigen::VectorXd *scale) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd A(40, 30);
  for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = normal(rng);
  // The product is positive semidefinite, and the added term lifts each eigenvalue to at least
  // 0.5, so H is invertible before scaling.
  Eigen::MatrixXd H = A.transpose() * A + 0.5 * Eigen::MatrixXd::Identity(30, 30);
  if (scale != nullptr) {
    Eigen::VectorXd d(30);
    // scale must hold 15 values, since the initialiser has to fill all 30 entries of d. Entry (i,
    // j) of H is multiplied by d(i)·d(j): a scale of 100 raises that coordinate's diagonal entry
    // 10000 times.
    d << *scale, *scale;
    H = d.asDiagonal() * H * d.asDiagonal();
  }
  Eigen::VectorXd b(30);
  for (Eigen::Index i = 0; i < b.size(); ++i) b(i) = 0.1 * normal(rng);
  slam::ProblemAdapter::ResidualBlock::VioFactor record;
  const bool ok = aft::mapCullingHelpers::linearizeRecoveredFactor(
      map.keyFrame(earlier, true).pose, map.keyFrame(later, true).pose, velocityBias(map, earlier),
      velocityBias(map, later), H, b, record);
  // Throwing ends the test here instead of letting it go on with a record that was not properly
  // filled.
  if (!ok) throw std::runtime_error("test factor not linearisable");
  slam::VioFactorPayload payload;
  payload.qRef = record.qRef;
  payload.B = record.B;
  payload.S = record.S;
  payload.c = record.c;
  return payload;
}

void vioResidual(const slam::Map &map, int32_t earlier, int32_t later,
                 const slam::VioFactorPayload &factor, Eigen::Matrix<double, 26, 1> &r,
                 Eigen::Matrix<double, 26, 30> &J) {
  // Only qRef and B go into the record, to express the relative state h. S and c are applied
  // below.
  slam::ProblemAdapter::ResidualBlock::VioFactor record;
  record.qRef = factor.qRef;
  record.B = factor.B;
  Eigen::Matrix<double, 26, 1> h;
  Eigen::Matrix<double, 26, 30> Jh;
  aft::mapCullingHelpers::vioFactorRelativeState(
      map.keyFrame(earlier, true).pose, map.keyFrame(later, true).pose, velocityBias(map, earlier),
      velocityBias(map, later), record, h, Jh);
  // Views the stored values column by column, Eigen's default order, without copying them. As c
  // and S are constant, the Jacobian is just S times that of h.
  const Eigen::Map<const Eigen::Matrix<double, 26, 26>> S(factor.S.data());
  r = Eigen::Map<const Eigen::Matrix<double, 26, 1>>(factor.c.data()) + S * h;
  J = S * Jh;
}

// Rows and columns of the result follow the order of kept. With H = [4 2; 2 2], g = (1, 2) and
// kept {0}, Hm is 4 - 2·(2/2) = 2 and gm is 1 - 2·(2/2) = -1.
void schurComplement(const Eigen::MatrixXd &H, const Eigen::VectorXd &g,
                     const std::vector<int> &kept, Eigen::MatrixXd &Hm, Eigen::VectorXd &gm) {
  std::vector<int> eliminated;
  for (int i = 0; i < H.rows(); ++i) {
    if (std::find(kept.begin(), kept.end(), i) == kept.end()) eliminated.push_back(i);
  }
  const auto pick = [](const Eigen::MatrixXd &M, const std::vector<int> &rows,
                       const std::vector<int> &cols) {
    Eigen::MatrixXd out(rows.size(), cols.size());
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = 0; j < cols.size(); ++j) out(i, j) = M(rows[i], cols[j]);
    return out;
  };
  const std::vector<int> column{0};
  // The gradient becomes a one-column matrix so that pick can select from it too.
  const Eigen::MatrixXd G = g;
  const Eigen::MatrixXd Hee = pick(H, eliminated, eliminated);
  const Eigen::MatrixXd Hke = pick(H, kept, eliminated);
  // Factorised once for both solves. The eliminated block must be invertible, and H symmetric,
  // because the transpose of Hke stands in for the opposite block.
  const Eigen::LDLT<Eigen::MatrixXd> solver(Hee);
  Hm = pick(H, kept, kept) - Hke * solver.solve(Hke.transpose());
  gm = pick(G, kept, column) - Hke * solver.solve(pick(G, eliminated, column));
}

// Set the poses and inertial states of both key frames first: the factor is linearised at the
// values they have now.
void addVioLink(slam::Map &map, int32_t earlier, int32_t later, unsigned seed,
                const Eigen::VectorXd *scale) {
  slam::KeyFrameLink &link = map.addKeyFrameLink(earlier, later);
  link.kind = slam::KeyFrameLink::VIO;
  link.vioFactor = randomVioFactor(map, earlier, later, seed, scale);
}

void addMapPoint(slam::Map &map, int32_t id, const Eigen::Vector3d &position,
                 const std::vector<int32_t> &observers) {
  map.addMapPoint(id).position = position;
  for (const int32_t k : observers) {
    // Each observer gets the same key point whatever the position, so the observations are not
    // projections of the point.
    slam::MapPointObservation &observation = map.addObservation(k, id);
    observation.keyPoints.push_back({0, 0.1f, -0.1f});
  }
}

// Meant for comparing two states of one map: 17 significant digits tell any two different doubles
// apart.
std::string snapshot(const slam::Map &map) {
  std::ostringstream out;
  out.precision(17);
  for (const auto &entry : map.keyFrames()) {
    const slam::KeyFrame &k = entry.second;
    out << "kf " << k.id << " prev " << (k.previous ? k.previous->id : -1) << " p "
        << k.pose.translation.transpose() << " q " << k.pose.rotation.coeffs().transpose() << " o "
        << k.odometryPose.translation.transpose() << " mp";
    for (const int32_t m : map.keyFrameMapPoints(k.id)) out << " " << m;
    out << "\n";
  }
  for (const auto &entry : map.keyFrameLinks()) {
    const slam::KeyFrameLink &link = entry.second;
    // Payloads are reduced to one sum, taken over the VIO and IMU arrays alike, whatever the kind
    // of the link.
    double sum = 0.0;
    for (const double v : link.vioFactor.S) sum += v;
    for (const double v : link.vioFactor.c) sum += v;
    for (const double v : link.recoveredImuFactor.featureMatrix) sum += v;
    out << "link " << entry.first.first << "-" << entry.first.second << " kind " << link.kind
        << " sum " << sum << "\n";
  }
  for (const auto &entry : map.mapPoints()) {
    out << "mp " << entry.first << " " << entry.second.position.transpose() << "\n";
  }
  out << "prior";
  for (const slam::VariableId &v : map.priorVariables()) out << " " << v.kind << ":" << v.id;
  // The variables are listed in any case, but the prior's values are read only when there is one.
  if (map.hasPrior()) out << " " << map.prior().matrix.sum() << " " << map.prior().vector.sum();
  out << "\n";
  return out.str();
}

std::size_t linkCount(const slam::Map &map) {
  // Kept in a local so that begin and end come from the same range.
  const auto links = map.keyFrameLinks();
  return static_cast<std::size_t>(std::distance(links.begin(), links.end()));
}

std::vector<int32_t> keyFrameIds(const slam::Map &map) {
  std::vector<int32_t> ids;
  for (const auto &entry : map.keyFrames()) ids.push_back(entry.first);
  return ids;
}

}  // namespace culling_test
