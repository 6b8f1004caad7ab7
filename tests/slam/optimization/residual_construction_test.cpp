/*
 * Checks how residuals are built from map data, up to the point where they would reach a solver. A
 * recording adapter takes the solver's place: the construction functions call its add operations,
 * it notes the operation's name and for several kinds keeps a copy of the record, and the tests
 * compare these with hand-computed numbers. The records hold pointers into the map's poses, points
 * and weights, so the scene must stay alive while they are read, and the tests check such
 * addresses as well as values. The purely numeric helpers are tested without an adapter.
 */
#include "slam/optimization/residual_construction.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/key_frame.hpp"
#include "slam/map/loop_closure.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_prior.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/linear_prior.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"
#include "slam/residuals/residual_math.hpp"
#include "slam/residuals/vio_factor.hpp"

namespace residual_construction_test {
namespace {

using Kinds = slam::ProblemAdapter::ResidualBlock;
using slam::ResidualBlockHandle;
using namespace slam::optimization;

// Records which add operation received what; every other operation fails
// the test.
class RecordingAdapter : public slam::ProblemAdapter {
 public:
  // Names accumulate in call order over the adapter's life, while each record field below holds
  // just the latest record of its kind. A test that makes several calls must read a record before
  // the next one replaces it.
  std::vector<std::string> calls;
  Kinds::ReprojectionError reprojection;
  Kinds::ReprojectionErrorWithDepth depth;
  Kinds::VariableCameraReprojectionError variableCamera;
  Kinds::VariableIntrinsicsReprojectionErrorWithDepth variableDepth;
  Kinds::PoseGraphConstraint poseGraph;
  Kinds::RobustPoseGraphConstraint robustPoseGraph;
  Kinds::GravityPrior gravity;
  Kinds::ImuFactor imu;

  void addVelocityBiasVariable(const VelocityBiasVariable &, bool) override { fail(); }
  void addPointVariable(const PointVariable &) override { fail(); }
  void addPoseVariable(const PoseVariable &) override { fail(); }
  void addCameraVariable(const CameraVariable &) override { fail(); }
  ResidualBlockHandle addMapPrior(const slam::MapPrior &, const std::vector<double *> &) override {
    return fail();
  }
  ResidualBlockHandle addIntrinsicsPrior(const IntrinsicsPrior &) override { return fail(); }
  ResidualBlockHandle addVelocityBiasPrior(const Kinds::VelocityBiasPrior &) override {
    return fail();
  }
  ResidualBlockHandle addVioFactor(const Kinds::VioFactor &) override { return note("vio"); }
  ResidualBlockHandle addRecoveredImuFactor(
      const slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor> &) override {
    return note("recovered imu");
  }
  ResidualBlockHandle addImuFactor(const Kinds::ImuFactor &record) override {
    imu = record;
    return note("imu");
  }
  ResidualBlockHandle addGaugeFixConstraint(const Kinds::GaugeFixConstraint &) override {
    return fail();
  }
  ResidualBlockHandle addGravityPrior(const Kinds::GravityPrior &record) override {
    gravity = record;
    return note("gravity");
  }
  ResidualBlockHandle addAbsolutePositionPrior(const Kinds::AbsolutePositionPrior &) override {
    return fail();
  }
  ResidualBlockHandle addPosePrior(const Kinds::PosePrior &) override { return fail(); }
  ResidualBlockHandle addVector4Prior(const Kinds::LinearPrior4 &) override { return fail(); }
  ResidualBlockHandle addVector3Prior(const Kinds::LinearPrior3 &) override { return fail(); }
  ResidualBlockHandle addRobustPoseGraphConstraint(
      const Kinds::RobustPoseGraphConstraint &record) override {
    robustPoseGraph = record;
    return note("robust pose graph");
  }
  ResidualBlockHandle addPoseGraphConstraint(const Kinds::PoseGraphConstraint &record) override {
    poseGraph = record;
    return note("pose graph");
  }
  ResidualBlockHandle addVariableIntrinsicsReprojectionErrorWithDepth(
      const Kinds::VariableIntrinsicsReprojectionErrorWithDepth &record) override {
    variableDepth = record;
    return note("variable intrinsics with depth");
  }
  ResidualBlockHandle addVariableCameraReprojectionError(
      const Kinds::VariableCameraReprojectionError &record) override {
    variableCamera = record;
    return note("variable camera");
  }
  ResidualBlockHandle addReprojectionErrorWithDepth(
      const Kinds::ReprojectionErrorWithDepth &record) override {
    depth = record;
    return note("with depth");
  }
  ResidualBlockHandle addReprojectionError(const Kinds::ReprojectionError &record) override {
    reprojection = record;
    return note("reprojection");
  }
  void finishProblem() override { fail(); }
  // The comma runs fail() to report the failure and then yields a value of the type the signature
  // needs, as fail() itself returns a handle.
  double residualBlockCost(ResidualBlockHandle) override { return fail(), 0.0; }
  int solve(int, double) override { return fail(), 0; }
  void evaluateAfterSolve() override { fail(); }
  bool marginalize(std::vector<double *>, double, slam::MapPrior &) override {
    return fail(), false;
  }
  double evaluateJacobian(Eigen::MatrixXd *, Eigen::VectorXd *, Eigen::MatrixXd *,
                          Eigen::VectorXd *) override {
    return fail(), 0.0;
  }
  void reset() override { fail(); }

 private:
  // The handle is the running call count turned into a pointer: 1 for the first call, so it is not
  // null and differs between calls on one adapter. It is a token and must not be dereferenced.
  ResidualBlockHandle note(const std::string &call) {
    calls.push_back(call);
    return reinterpret_cast<ResidualBlockHandle>(calls.size());
  }
  // ADD_FAILURE marks the test as failed without ending it, so the code under test goes on with a
  // null handle.
  ResidualBlockHandle fail() {
    ADD_FAILURE() << "unexpected adapter call";
    return nullptr;
  }
};

TEST(ResidualConstruction, ReferenceNumbers) {
  // Bearing alignment.
  BearingAlignment a = bearingAlignment(Eigen::Vector2f(0, 0), 2.0f);
  EXPECT_EQ(a.rotation, Eigen::Matrix3f::Identity());
  EXPECT_FLOAT_EQ(a.inverseDepth, 0.5f);
  // The depth is floored at 0.001: an input of 0.0005 gives 1 / 0.001 = 1000, not 2000.
  EXPECT_FLOAT_EQ(bearingAlignment(Eigen::Vector2f(0, 0), 0.0005f).inverseDepth, 1000.0f);
  a = bearingAlignment(Eigen::Vector2f(0.3f, -0.2f), 2.5f);
  const Eigen::Vector3f b = Eigen::Vector3f(0.3f, -0.2f, 1.0f).normalized();
  // The rotation is checked by where it sends the unit bearing, onto the z axis. The bearing of
  // (0, 0) already lies there, which is why the first case expects the exact identity.
  EXPECT_TRUE((a.rotation * b).isApprox(Eigen::Vector3f::UnitZ(), 1e-6f));
  EXPECT_FLOAT_EQ(a.inverseDepth, 0.4f);

  // Tangent basis.
  const auto basis = tangentBasis(Eigen::Vector3f(0, 0, 1));
  // The second vector is the normal crossed with the first: (0, 0, 1) x (0, 1, 0) = (-1, 0, 0).
  // This case fixes order and signs; the tilted one checks that the three directions are
  // perpendicular.
  EXPECT_EQ(basis.first, Eigen::Vector3f(0, 1, 0));
  EXPECT_EQ(basis.second, Eigen::Vector3f(-1, 0, 0));
  const Eigen::Vector3f tilted = Eigen::Vector3f(0.2f, -0.9f, 0.3f).normalized();
  const auto other = tangentBasis(tilted);
  EXPECT_NEAR(other.first.dot(tilted), 0.0f, 1e-6f);
  EXPECT_NEAR(other.second.dot(tilted), 0.0f, 1e-6f);
  EXPECT_NEAR(other.first.dot(other.second), 0.0f, 1e-6f);

  // Stereo depth weight for cameras 0.1 apart.
  util::SE3d pose0, pose1;
  pose1.translation = Eigen::Vector3d(-0.1, 0, 0);
  // The two sideways entries are 1 / 0.012 = 83.33. The depth entry is that weight times the
  // camera distance, 0.1 / 0.012 = 8.33, so depth counts for less here.
  const Eigen::Matrix3f G = stereoDepthWeight(pose0, pose1, 0.012f, 1.0f);
  EXPECT_FLOAT_EQ(G(0, 0), 83.333336f);
  EXPECT_FLOAT_EQ(G(1, 1), 83.333336f);
  EXPECT_FLOAT_EQ(G(2, 2), 8.333333f);
  EXPECT_TRUE((G - Eigen::Matrix3f(G.diagonal().asDiagonal())).isZero());
}

// Puts the orientation block in entries 0 to 8 and the position block in 9 to 17. Eigen maps them
// column by column, which makes no difference for the symmetric matrices passed here.
slam::PoseCovariance covariancePair(const Eigen::Matrix3f &orientation,
                                    const Eigen::Matrix3f &position) {
  slam::PoseCovariance pair;
  Eigen::Map<Eigen::Matrix3f>(pair.data()) = orientation;
  Eigen::Map<Eigen::Matrix3f>(pair.data() + 9) = position;
  return pair;
}

// The result has position first and orientation second, the reverse of the covariance, hence
// diagonal(p, o). A position variance of 0.01 gives 1 / 0.1 = 10, which is multiplied by the scale
// a: 0.25 makes it 2.5 and 0.05 makes it 0.5, while the orientation weight stays the same.
TEST(ResidualConstruction, SqrtInformationFromCovariances) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    Eigen::Matrix3f orientation;
    Eigen::Matrix3f position;
    float a;
    Eigen::Matrix<float, 6, 1> diagonal;
  };
  auto diagonal = [](float p, float o) {
    return (Eigen::Matrix<float, 6, 1>() << p, p, p, o, o, o).finished();
  };
  // The expected orientation weight uses the size of the whole block and not a single variance,
  // which would give 100: sqrt(3) * 1e-4 is the Frobenius norm of 1e-4 times the identity, and one
  // over its square root is 75.98.
  const float o = 1.0f / std::sqrt(std::sqrt(3.0f) * 1e-4f);  // 75.98
  const Case cases[] = {{"reference", 1e-4f * Eigen::Matrix3f::Identity(),
                         0.01f * Eigen::Matrix3f::Identity(), 1.0f, diagonal(10, o)},
                        {"default position scale", 1e-4f * Eigen::Matrix3f::Identity(),
                         0.01f * Eigen::Matrix3f::Identity(), 0.25f, diagonal(2.5f, o)},
                        {"weaker position", 1e-4f * Eigen::Matrix3f::Identity(),
                         0.01f * Eigen::Matrix3f::Identity(), 0.05f, diagonal(0.5f, o)},
                        {"position only", Eigen::Vector3f::Constant(inf).asDiagonal(),
                         0.04f * Eigen::Matrix3f::Identity(), 1.0f, diagonal(5, 0)},
                        {"all zero: floored", Eigen::Matrix3f::Zero(), Eigen::Matrix3f::Zero(),
                         1.0f, diagonal(1e5f, 1e5f)}};
  // An infinite variance means that nothing is known and must become weight 0. A zero variance
  // must not divide by zero: the expected 1e5 is the weight that a variance of 1e-10 gives.
  for (const Case &c : cases) {
    const auto W =
        sqrtInformationFromCovariances(covariancePair(c.orientation, c.position), c.a, 1.0f);
    ASSERT_TRUE(W.has_value()) << c.name;
    EXPECT_TRUE(W->diagonal().isApprox(c.diagonal, 1e-4f))
        << c.name << ": " << W->diagonal().transpose();
    EXPECT_TRUE((*W - Eigen::Matrix<float, 6, 6>(W->diagonal().asDiagonal())).isZero()) << c.name;
  }

  // A correlated position block: upper triangular with WᵀW = P⁻¹.
  Eigen::Matrix3f P;
  P << 0.04f, 0.01f, 0.0f, 0.01f, 0.09f, 0.02f, 0.0f, 0.02f, 0.16f;
  const auto W = sqrtInformationFromCovariances(
      covariancePair(1e-4f * Eigen::Matrix3f::Identity(), P), 1.0f, 1.0f);
  ASSERT_TRUE(W.has_value());
  const Eigen::Matrix3f Wp = W->topLeftCorner<3, 3>();
  // The product below does not fix the matrix by itself, since any orthogonal matrix times W gives
  // the same one. The triangular check pins down the form.
  EXPECT_TRUE(Wp.isUpperTriangular());
  EXPECT_TRUE((Wp.transpose() * Wp).isApprox(P.inverse(), 1e-4f));

  // One position axis unknown: its row and column are zero.
  const auto noHeight = sqrtInformationFromCovariances(
      covariancePair(1e-4f * Eigen::Matrix3f::Identity(),
                     Eigen::Vector3f(0.01f, 0.01f, inf).asDiagonal()),
      1.0f, 1.0f);
  ASSERT_TRUE(noHeight.has_value());
  EXPECT_TRUE(noHeight->diagonal().head<3>().isApprox(Eigen::Vector3f(10, 10, 0)));

  // Nothing finite to build from.
  slam::PoseCovariance nan =
      covariancePair(Eigen::Matrix3f::Identity(), Eigen::Matrix3f::Identity());
  // Entry 10 is an off-diagonal term of the position block. A single NaN there makes the whole
  // result empty, so callers must test it before use.
  nan[10] = std::nanf("");
  EXPECT_FALSE(sqrtInformationFromCovariances(nan, 1.0f, 1.0f).has_value());
}

// A map with two pinhole cameras 0.1 apart and two key frames.
struct Scene {
  std::unique_ptr<slam::Map> map = slam::createMap();
  Eigen::Vector3d point = Eigen::Vector3d(0.5, -0.2, 3.0);

  // Camera poses map body to camera, so the translation -0.1 puts camera 1 at x = +0.1. The key
  // frames are 0.5 apart in time, which the IMU link test relies on for its dt.
  Scene() {
    const double pinhole[4] = {400, 400, 320, 240};
    for (int id : {0, 1}) {
      slam::Camera &camera = map->addCamera(id);
      camera.model = slam::Camera::Model::create(1, pinhole, 4);
      camera.pose.translation = Eigen::Vector3d(-0.1 * id, 0, 0);
    }
    map->addKeyFrame(1).time = 1.0;
    slam::KeyFrame &second = map->addKeyFrame(2);
    second.time = 1.5;
    second.pose.translation = Eigen::Vector3d(0.2, 0, 0);
  }
  slam::KeyFrame &keyFrame(int id) { return map->keyFrame(id); }
};

// Three flags select the kind. With a depth it is the plain depth kind, unless the camera is
// variable or extras are given; either one switches to the variable-intrinsics kind. Without a
// depth, a variable camera selects its own kind, and extras leave the choice as it is.
TEST(ResidualConstruction, ReprojectionVariants) {
  Scene scene;
  slam::KeyFrameExtras &extras = scene.map->addKeyFrameExtras(1);
  extras.referenceRow = 240.0f;
  extras.rowTime = 1e-5f;
  const slam::KeyFrameExtras *usable = findUsableKeyFrameExtras(*scene.map, 1);
  ASSERT_EQ(usable, &extras);
  EXPECT_EQ(findUsableKeyFrameExtras(*scene.map, 2), nullptr);

  // The records keep the address of this object, not a copy, so it must outlive the adapters that
  // receive it.
  const ProjectionCallback callback = makeProjectionCallback(*scene.map->camera(0).model);
  const Eigen::Matrix3f G = stereoDepthWeight(*scene.map, 0.012f, 1.0f);
  EXPECT_FLOAT_EQ(G(2, 2), 8.333333f);
  const Eigen::Vector2f pixel(360.0f, 200.0f);  // n = (0.1, −0.1)
  struct Case {
    bool hasDepth;
    bool variableCamera;
    bool withExtras;
    const char *operation;
  };
  const Case cases[] = {{true, false, false, "with depth"},
                        {true, true, false, "variable intrinsics with depth"},
                        {true, false, true, "variable intrinsics with depth"},
                        {true, true, true, "variable intrinsics with depth"},
                        {false, true, false, "variable camera"},
                        {false, true, true, "variable camera"},
                        {false, false, false, "reprojection"},
                        {false, false, true, "reprojection"}};
  for (const Case &c : cases) {
    RecordingAdapter adapter;
    const ResidualBlockHandle handle = addReprojectionResidual(
        *scene.map, adapter, scene.keyFrame(1), c.withExtras ? usable : nullptr, scene.point.data(),
        0, pixel, c.hasDepth, 2.0f, c.variableCamera, 0.012f, G, &callback);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_EQ(adapter.calls[0], c.operation) << c.hasDepth << c.variableCamera << c.withExtras;
    EXPECT_NE(handle, nullptr);
    // The pixel's row is 200 and the reference row 240, so the time is 40 rows * 1e-5 = 4e-4. It
    // is positive for rows above the reference and 0 without extras.
    const float time = c.withExtras ? (240.0f - 200.0f) * 1e-5f : 0.0f;
    const std::string operation = c.operation;
    if (operation == "reprojection") {
      EXPECT_TRUE(adapter.reprojection.measurement.isApprox(Eigen::Vector2f(0.1f, -0.1f)));
      EXPECT_TRUE(adapter.reprojection.sqrtInformation.isApprox(
          Eigen::Matrix2f(Eigen::Vector2f(400 / 0.012f, 400 / 0.012f).asDiagonal())));
      EXPECT_FLOAT_EQ(adapter.reprojection.rollingShutterTime, time);
      EXPECT_EQ(adapter.reprojection.blocks[2].values, scene.point.data());
    } else if (operation == "variable camera") {
      EXPECT_EQ(adapter.variableCamera.observation, pixel);
      EXPECT_EQ(adapter.variableCamera.intrinsicCount, 4);
      EXPECT_EQ(adapter.variableCamera.projection, &callback);
      EXPECT_EQ(adapter.variableCamera.blocks[5].values, scene.map->camera(0).model->parameters());
    } else if (operation == "variable intrinsics with depth") {
      const Kinds::VariableIntrinsicsReprojectionErrorWithDepth &r = adapter.variableDepth;
      EXPECT_EQ(r.intrinsicCount, c.variableCamera ? 4 : 0);
      EXPECT_EQ(r.projection, c.variableCamera ? &callback : nullptr);
      // Without a projection the observation is the normalised point.
      const Eigen::Vector2f expected = c.variableCamera ? pixel : Eigen::Vector2f(0.1f, -0.1f);
      EXPECT_TRUE(r.observation.head<2>().isApprox(expected)) << r.observation.transpose();
      // The third entry is the length of (0.1, -0.1, 1) over the depth, 1.00995 / 2 = 0.505. The
      // plain depth kind stores 1 / 2 instead, so the two are not interchangeable.
      EXPECT_FLOAT_EQ(r.observation(2), std::sqrt(1.02f) / 2.0f);
      EXPECT_FLOAT_EQ(r.weight(2, 2), G(2, 2));
      EXPECT_FLOAT_EQ(r.weight(0, 0), 400 / 0.012f);
      EXPECT_EQ(r.weight(2, 0), 0.0f);
      EXPECT_EQ(r.cameraMotion, c.withExtras ? usable : nullptr);
    } else {
      EXPECT_FLOAT_EQ(adapter.depth.inverseDepth, 0.5f);
      EXPECT_EQ(adapter.depth.sqrtInformation, G);
    }
  }

  // A depth of 0 on the variable-intrinsics kind takes the depth floor.
  RecordingAdapter adapter;
  // The extras select this kind while the camera stays fixed, so no projection is needed and null
  // is passed. With the floor of 0.001 the entry is 1.00995 / 0.001, about 1010, instead of a
  // division by zero.
  addReprojectionResidual(*scene.map, adapter, scene.keyFrame(1), usable, scene.point.data(), 0,
                          pixel, true, 0.0f, false, 0.012f, G, nullptr);
  EXPECT_FLOAT_EQ(adapter.variableDepth.observation(2), std::sqrt(1.02f) / 0.001f);

  // A pixel the model cannot unproject adds nothing.
  scene.map->camera(1).model =
      slam::Camera::Model::create(1, std::array<double, 4>{0, 0, 0, 0}.data(), 4);
  // With focal lengths of 0 the pixel has no bearing, and the caller gets a null handle. The
  // adapter is shared with the depth floor check, so the count must stay at that one call.
  EXPECT_EQ(
      addReprojectionResidual(*scene.map, adapter, scene.keyFrame(1), nullptr, scene.point.data(),
                              1, pixel, false, 0.0f, false, 0.012f, G, nullptr),
      nullptr);
  EXPECT_EQ(adapter.calls.size(), 1u);
}

TEST(ResidualConstruction, OdometryLinksByKind) {
  Scene scene;
  slam::KeyFrame &first = scene.keyFrame(1);
  slam::KeyFrame &second = scene.keyFrame(2);
  // The IMU record points at the stored state of key frame 1, so the states must exist before the
  // links are built.
  scene.map->addKeyFrameImuState(1);
  scene.map->addKeyFrameImuState(2);
  const ResidualSettings settings;
  slam::KeyFrameLink link;
  link.covariance =
      covariancePair(1e-4f * Eigen::Matrix3f::Identity(), 0.01f * Eigen::Matrix3f::Identity());
  link.pose.translation = Eigen::Vector3d(-0.2, 0, 0);
  const std::pair<int32_t, const char *> kinds[] = {
      {slam::KeyFrameLink::ODOMETRY, "pose graph"},
      {slam::KeyFrameLink::IMU, "imu"},
      {slam::KeyFrameLink::RECOVERED_IMU, "recovered imu"},
      {slam::KeyFrameLink::VIO, "vio"}};
  for (const auto &kind : kinds) {
    RecordingAdapter adapter;
    std::vector<LinkResidual> links;
    link.kind = kind.first;
    addOdometryLinkResidual(*scene.map, adapter, first, second, link, settings, links);
    ASSERT_EQ(adapter.calls, std::vector<std::string>{kind.second});
    // The odometry kind alone is listed in links; the other three reach the adapter but leave the
    // list empty.
    EXPECT_EQ(links.size(), kind.first == slam::KeyFrameLink::ODOMETRY ? 1u : 0u);
  }
  RecordingAdapter adapter;
  std::vector<LinkResidual> links;
  link.kind = slam::KeyFrameLink::ODOMETRY;
  addOdometryLinkResidual(*scene.map, adapter, first, second, link, settings, links);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].fromKeyFrameId, 1);
  EXPECT_EQ(links[0].toKeyFrameId, 2);
  // The variance 0.01 gives 1 / 0.1 = 10, and the default position scale of 0.25 brings it to 2.5.
  EXPECT_TRUE(adapter.poseGraph.sqrtInformation.diagonal().head<3>().isApprox(
      Eigen::Vector3f::Constant(2.5f)));
  // Compares addresses, not values: a solver writing through these pointers changes the key frames
  // themselves. Block 0 is the first key frame's translation and block 3 the second one's
  // rotation.
  EXPECT_EQ(adapter.poseGraph.blocks[0].values, first.pose.translation.data());
  EXPECT_EQ(adapter.poseGraph.blocks[3].values, second.pose.rotation.coeffs().data());

  link.kind = slam::KeyFrameLink::IMU;
  link.imuSample.gyroscope = {0.1f, 0.2f, 0.3f};
  addOdometryLinkResidual(*scene.map, adapter, first, second, link, settings, links);
  EXPECT_FLOAT_EQ(adapter.imu.dt, 0.5f);
  EXPECT_EQ(adapter.imu.gyro, Eigen::Vector3f(0.1f, 0.2f, 0.3f));
  EXPECT_EQ(adapter.imu.blocks[2].values, scene.map->keyFrameImuState(1).data());
  // A time difference that is not positive would divide by zero: skipped.
  second.time = first.time;
  const std::size_t before = adapter.calls.size();
  // Capturing has to start before the call that warns; reading the captured text also ends it and
  // restores stderr.
  testing::internal::CaptureStderr();
  addOdometryLinkResidual(*scene.map, adapter, first, second, link, settings, links);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Quorvex WARN: "), std::string::npos);
  EXPECT_EQ(adapter.calls.size(), before);

  // A kind other than the four above must throw instead of being skipped. The inner catch checks
  // the message and rethrows, so that EXPECT_THROW still sees the exception.
  link.kind = 7;
  EXPECT_THROW(
      {
        try {
          addOdometryLinkResidual(*scene.map, adapter, first, second, link, settings, links);
        } catch (const std::runtime_error &e) {
          EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:"));
          throw;
        }
      },
      std::runtime_error);
}

TEST(ResidualConstruction, LoopClosuresAndUnusableCovariances) {
  Scene scene;
  odometry::Parameters parameters;
  ResidualSettings settings = ResidualSettings::fromParameters(parameters.slam);
  EXPECT_FLOAT_EQ(settings.observationSigma, 0.012f);
  EXPECT_FLOAT_EQ(settings.poseGraphPositionScale, 0.25f);
  slam::LoopClosure &closure = scene.map->addLoopClosure(2, 1);
  closure.covariance =
      covariancePair(1e-4f * Eigen::Matrix3f::Identity(), 0.01f * Eigen::Matrix3f::Identity());
  RecordingAdapter adapter;
  addLoopClosureResidual(adapter, scene.keyFrame(2), scene.keyFrame(1), closure, settings);
  ASSERT_EQ(adapter.calls, std::vector<std::string>{"robust pose graph"});
  EXPECT_FLOAT_EQ(adapter.robustPoseGraph.weightPenalty, 31.622774f);
  // The weight block is the field inside the map's own closure, so a solve would write the
  // adjusted weight straight into the map.
  EXPECT_EQ(adapter.robustPoseGraph.blocks[4].values, &closure.weight);
  EXPECT_EQ(adapter.robustPoseGraph.blocks[0].values, scene.keyFrame(2).pose.translation.data());

  settings.weakerPoseGraphPosition = true;
  // Entry 9 is the first position variance. The NaN leaves no usable square-root information, so
  // the function warns, returns null and does not touch the adapter, whose count stays at 1.
  closure.covariance[9] = std::nanf("");
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      addLoopClosureResidual(adapter, scene.keyFrame(2), scene.keyFrame(1), closure, settings),
      nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Quorvex WARN: "), std::string::npos);
  EXPECT_EQ(adapter.calls.size(), 1u);
}

TEST(ResidualConstruction, GravityPriorIsZeroAtTheOdometryOrientation) {
  Scene scene;
  slam::KeyFrame &keyFrame = scene.keyFrame(1);
  keyFrame.odometryPose.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0.5).normalized()));
  keyFrame.pose.rotation = keyFrame.odometryPose.rotation;
  RecordingAdapter adapter;
  addGravityPriorResidual(adapter, keyFrame, 100.0f);
  ASSERT_EQ(adapter.calls, std::vector<std::string>{"gravity"});
  EXPECT_EQ(adapter.gravity.weight, Eigen::Matrix2f(Eigen::Vector2f(100, 100).asDiagonal()));
  EXPECT_EQ(adapter.gravity.blocks[0].values, keyFrame.pose.rotation.coeffs().data());
  // Points into the key frame, so the new rotation assigned further down is what the second
  // evaluate call reads, with the same record and array.
  const double *values[] = {keyFrame.pose.rotation.coeffs().data()};
  Eigen::Vector2d residual;
  Kinds::GravityPrior::evaluate(adapter.gravity, values, residual.data(), nullptr);
  // The bound applies after weighting: with a weight of 100 it allows 1e-6 in the unweighted
  // residual.
  EXPECT_LT(residual.norm(), 1e-4);
  // A tilt away from it is seen.
  keyFrame.pose.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX())) * keyFrame.pose.rotation;
  Kinds::GravityPrior::evaluate(adapter.gravity, values, residual.data(), nullptr);
  // Multiplying on the left tilts about the fixed x axis, and the whole angle counts: 100 *
  // sin(0.1) = 9.98. The record still holds the old reference orientation, so the change shows up
  // as a residual.
  EXPECT_NEAR(residual.norm(), 100 * std::sin(0.1), 1e-3);
}

}  // namespace
}  // namespace residual_construction_test
