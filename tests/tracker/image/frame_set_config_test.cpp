// Frame-set configuration: camera entries, binding, lists, pairs, descriptor
// modes and the overlap rectangles of every layout.
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/camera/camera_overlap.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/frame_set_config.hpp"
#include "tracker/test_frames.hpp"
#include "util/bitmap.hpp"

namespace frame_set_config_test {

namespace {

using quorvex_test::errorOf;
using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;
using tracker::OverlapRect;

// The principal point is the exact image centre, so at the default focal length a 640x480 camera
// sees its right edge midpoint along the ray (320, 0, 400). The worked numbers in the overlap
// tests rest on this.
std::shared_ptr<const tracker::Camera> pinhole(int width, int height, double focal = 400.0) {
  tracker::Camera::Definition d;
  d.focalLengthX = focal;
  d.focalLengthY = focal;
  d.principalPointX = width / 2.0;
  d.principalPointY = height / 2.0;
  return tracker::Camera::create(d, width, height);
}

// Takes degrees and converts them to radians for Eigen. The result serves as an imuToCamera
// transform, so a positive angle turns the points seen by the camera, not the camera body.
Eigen::Matrix4d rotationY(double degrees, const Eigen::Vector3d &t = Eigen::Vector3d::Zero()) {
  const double a = degrees * M_PI / 180.0;
  return tracker_test::makeTransform(Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).matrix(), t);
}

// Calibration of a rig and the frame sets it produces.
struct Rig {
  // Kept an aggregate so that a test can write Rig::Cam{640, 480, pose}; that form depends on the
  // order of the three fields.
  struct Cam {
    int width = 640;
    int height = 480;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  };
  // Camera i is listed as calibration camera i. The poses are copied out of cams, so a test that
  // wants another pose after construction must change imuToCameras; a later change to
  // cams[i].imuToCamera would not reach build().
  explicit Rig(std::vector<Cam> c) : cams(std::move(c)) {
    for (size_t i = 0; i < cams.size(); ++i) {
      cameraList.push_back(i);
      imuToCameras.push_back(cams[i].imuToCamera);
    }
  }
  // One present frame per camera with a grey bitmap of the camera's size.
  std::unique_ptr<FrameSet> frameSet() const {
    // Each call returns new frames of the same layout, without hints, flags or linked indices. The
    // set's config stays unset; tests that read the set through its configuration assign it
    // themselves.
    auto set = std::make_unique<FrameSet>();
    set->resize(cams.size());
    for (size_t i = 0; i < cams.size(); ++i) {
      Frame &frame = *set->frames[i];
      frame.present = true;
      frame.bitmap =
          util::Bitmap::create(cams[i].width, cams[i].height, quorvex::ColorFormat::GRAY);
      frame.camera = pinhole(cams[i].width, cams[i].height);
    }
    return set;
  }
  // Passes the rig's fields as they are at the time of the call, so a test can change parameters
  // or poses between two builds on one configuration.
  void build(FrameSetConfig &config, FrameSet &set) const {
    config.buildFrameSet(set, cameraList, imuToCameras, rollingShutter, parameters,
                         rollingShutterLeftToRight);
  }
  std::vector<Cam> cams;
  std::vector<uint64_t> cameraList;
  std::vector<Eigen::Matrix4d> imuToCameras;
  // May be shorter than the camera list: a camera without an element here simply has no readout
  // time.
  std::vector<std::optional<double>> rollingShutter;
  std::vector<bool> rollingShutterLeftToRight;
  odometry::Parameters parameters;
};

// Both cameras look the same way. A translation of -0.1 in imuToCamera puts the right camera's
// centre at x = +0.1 m in the IMU frame, since the centre is -R^T t.
Rig stereo() {
  Rig::Cam left, right;
  right.imuToCamera = tracker_test::makeTransform(Eigen::Matrix3d::Identity(), {-0.1, 0, 0});
  return Rig({left, right});
}

// rfind with start position 0 can match only at the beginning, so this is a prefix test; the rest
// of the message is left open.
bool isInternalError(const std::string &error) { return error.rfind("Quorvex error: x:", 0) == 0; }

// Builds one configuration from two equal sets, checks the entries made by the first and the
// absence of change from the second, then alters copies one field at a time to probe equals().
TEST(FrameSetConfig, BuildsEntriesOnceAndBindsEveryFrame) {
  Rig rig = stereo();
  // One value for two cameras on purpose: entry 1 has to fall back to no time and to top-to-bottom
  // readout.
  rig.rollingShutter = {0.02};
  rig.rollingShutterLeftToRight = {true};
  auto config = FrameSetConfig::create();
  auto first = rig.frameSet();
  // Linked indices reach the camera entry from the frame, so they must be set before the build.
  first->frames[1]->linkedIndices = {4};
  rig.build(*config, *first);

  ASSERT_EQ(config->cameras.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(config->cameras[i].index, i);
    // Compares addresses: a frame points at the entry inside the configuration and holds no copy
    // of it. Entries must therefore stay in place for as long as a bound set is in use.
    EXPECT_EQ(first->frames[i]->cameraEntry, &config->cameras[i]);
    EXPECT_EQ(first->frames[i]->cameraIndex(), static_cast<int>(i));
    EXPECT_EQ(first->frames[i]->cameraWidth(), 640);
    EXPECT_EQ(first->frames[i]->cameraHeight(), 480);
  }
  EXPECT_EQ(first->frames[0]->rollingShutterTime(), 0.02);
  EXPECT_FALSE(first->frames[1]->rollingShutterTime());
  // The readout direction travels beside the time; a camera without either
  // reads 0 s top to bottom.
  EXPECT_EQ(first->frames[0]->rollingShutterInfo(), std::make_pair(0.02, true));
  EXPECT_EQ(first->frames[1]->rollingShutterInfo(), std::make_pair(0.0, false));
  EXPECT_TRUE(first->frames[1]->imuToCamera().isApprox(rig.imuToCameras[1]));
  EXPECT_EQ(config->cameras[1].linkedIndices, (std::vector<uint64_t>{4}));
  // No frame is preferred for tracking, so both cameras are unflagged, and with no flagged camera
  // the unflagged ones become the tracking cameras.
  EXPECT_EQ(config->unflaggedCameras, (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(config->flaggedCameras.empty());
  EXPECT_EQ(config->trackingCameras, (std::vector<uint64_t>{0, 1}));
  // Parallel cameras 0.1 m apart see almost all of each other at 50 m.
  ASSERT_EQ(config->cameras[0].overlaps.size(), 1u);
  ASSERT_EQ(config->cameras[1].overlaps.size(), 1u);
  EXPECT_EQ(config->cameras[0].overlaps[0].second, 1u);
  // The outer edge midpoints lie 50 m along rays with z = 50 * 400 / 512.25 m;
  // the baseline shifts them by 400 * 0.1 / z pixels.
  const double shift = 400 * 0.1 / (50 * 400 / std::hypot(320.0, 400.0));
  EXPECT_NEAR(config->cameras[0].overlaps[0].x1, 640 - shift, 1e-3);
  EXPECT_NEAR(config->cameras[1].overlaps[0].x0, shift, 1e-3);
  EXPECT_EQ(config->cameras[1].overlaps[0].x1, 640.0f);

  // A second identical set adds nothing and compares equal.
  const auto copy = FrameSetConfig::createCopy(*config);
  EXPECT_TRUE(copy->equals(*config));
  auto second = rig.frameSet();
  second->frames[1]->linkedIndices = {4};
  rig.build(*config, *second);
  EXPECT_EQ(config->cameras.size(), 2u);
  EXPECT_EQ(config->cameras[0].overlaps.size(), 1u);
  EXPECT_TRUE(config->equals(*copy));
  EXPECT_TRUE(copy->equals(*config));

  // Any difference, and a NaN, break equality.
  auto other = FrameSetConfig::createCopy(*config);
  // Every check starts from a fresh copy, so exactly one field differs and a failure points to the
  // field that equals() leaves out.
  other->cameras[1].overlaps[0].y1 += 1.0f;
  EXPECT_FALSE(other->equals(*config));
  other = FrameSetConfig::createCopy(*config);
  other->cameras[0].rollingShutterTime.reset();
  EXPECT_FALSE(other->equals(*config));
  other = FrameSetConfig::createCopy(*config);
  other->cameras[0].rollingShutterLeftToRight = false;
  EXPECT_FALSE(other->equals(*config));
  other = FrameSetConfig::createCopy(*config);
  other->cameras[0].imuToCamera(2, 3) = std::nan("");
  // The object is compared with itself. NaN is unequal to NaN, so a shortcut in equals() that
  // returns true for the same address would break this expectation.
  EXPECT_FALSE(other->equals(*other));
  other = FrameSetConfig::createCopy(*config);
  other->monoIndex = 0;
  EXPECT_FALSE(other->equals(*config));

  // A camera keeps its linked indices, hint and tracking preference.
  auto changed = rig.frameSet();
  // Frame 1 of this set has no linked indices while entry 1 holds {4}. The build has to raise an
  // error instead of overwriting an entry that earlier sets may still point to.
  EXPECT_TRUE(isInternalError(errorOf([&] { rig.build(*config, *changed); })));
}

// The engine's threads read a set's configuration through its frames while
// the input thread builds the next set on the same configuration: a set of
// the same layout must not write to it (a race under ThreadSanitizer).
TEST(FrameSetConfig, SteadyLayoutLeavesAConfigurationInUseUntouched) {
  const Rig rig = stereo();
  std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
  // Returns a set bound to the shared configuration. The configuration is attached before the
  // build, and the getters called by the reader need it to find their lists.
  const auto bound = [&] {
    std::shared_ptr<FrameSet> set = rig.frameSet();
    set->config = config;
    rig.build(*config, *set);
    return set;
  };
  // Built before the reader starts, because this first build creates the entries and lists. From
  // here on the builds meet a known layout and have nothing left to write.
  const std::shared_ptr<FrameSet> first = bound();

  std::atomic<bool> done{false};
  // A plain int is enough: only the reader thread writes it, and the main thread reads it after
  // join(), which orders the two accesses.
  int sizeMismatches = 0;
  std::thread reader([&] {
    std::vector<const Frame *> tracking;
    // A do-while loop gives at least one full pass even if all builds finish before the thread
    // gets to run.
    do {
      for (const auto &frame : first->frames) {
        if (frame->cameraWidth() != 640 || frame->cameraHeight() != 480) ++sizeMismatches;
      }
      // The results are not checked. The calls are here to read the configuration's lists and
      // entries while the other thread builds, which is what ThreadSanitizer needs to see a
      // conflict.
      first->getTrackingCameraFrames(tracking);
      first->getUnflaggedCameraFrames(tracking);
      first->hasFlaggedCameraFrame();
    } while (!done.load());
  });
  // Each returned set is destroyed at once; first keeps its own frames and is the only set the
  // reader touches.
  for (int k = 0; k < 20; ++k) bound();
  done = true;
  reader.join();
  EXPECT_EQ(sizeMismatches, 0);
  EXPECT_EQ(config->trackingCameras, (std::vector<uint64_t>{0, 1}));
}

TEST(FrameSetConfig, BuildErrorsAndSizes) {
  Rig rig = stereo();
  {
    auto set = rig.frameSet();
    // The rig lists two cameras, so the frame at index 2 has neither a listed camera nor a hint.
    set->resize(3);
    auto config = FrameSetConfig::create();
    EXPECT_EQ(errorOf([&] { rig.build(*config, *set); }),
              "Quorvex error: Could not determine camera for frame at index 2.");
  }
  {
    auto set = rig.frameSet();
    // Calibration cameras are 0 and 1, which makes a hint of 2 the first index out of range.
    set->frames[1]->cameraIndexHint = 2;
    auto config = FrameSetConfig::create();
    EXPECT_THROW(rig.build(*config, *set), std::out_of_range);
  }
  {
    // The camera list names a calibration camera the calibration lacks.
    Rig broken = stereo();
    // Only the list is changed. frameSet() works from cams and still yields two frames, so the
    // failure comes from looking up camera 5.
    broken.cameraList[1] = 5;
    auto set = broken.frameSet();
    auto config = FrameSetConfig::create();
    EXPECT_THROW(broken.build(*config, *set), std::out_of_range);
  }
  auto config = FrameSetConfig::create();
  auto set = rig.frameSet();
  // Frame 1 now has neither a bitmap nor dimensions, and the new configuration has no entry from
  // which a size could be taken.
  set->frames[1]->bitmap.reset();
  EXPECT_EQ(errorOf([&] { rig.build(*config, *set); }),
            "Quorvex error: Missing bitmaps and frame dimensions in Frame.");
  // Dimensions given with the frame stand in for (and override) a bitmap.
  config = FrameSetConfig::create();
  // Frame 1 gets its size from these fields alone. Frame 0 gets 100x0, which is no usable size
  // because the height is 0, so its bitmap's width of 640 is used and not 100.
  set->frames[1]->width = 320;
  set->frames[1]->height = 200;
  set->frames[0]->width = 100;
  set->frames[0]->height = 0;
  rig.build(*config, *set);
  EXPECT_EQ(config->cameras[1].width, 320);
  EXPECT_EQ(config->cameras[1].height, 200);
  EXPECT_EQ(config->cameras[0].width, 640);
  // Frame 1 has a size but still no bitmap, so it gets an entry without joining the list of
  // cameras that deliver images.
  EXPECT_EQ(config->unflaggedCameras, (std::vector<uint64_t>{0}));
  // A later set without either keeps the entry's size.
  set->frames[1]->width = -1;
  set->frames[1]->height = -1;
  rig.build(*config, *set);
  EXPECT_EQ(config->cameras[1].width, 320);
}

TEST(FrameSetConfig, OverrideHintAndFlaggedCameras) {
  Rig::Cam cam;
  Rig rig({cam, cam, cam});
  // Makes calibration camera 2 differ from the other two, so that the check on entry 1 can tell
  // which pose was used.
  rig.imuToCameras[2](0, 3) = 0.5;
  auto set = rig.frameSet();
  // An all-zero override means that none is given. A single non-zero element is enough to make it
  // count, and the matrix is then taken over as it stands.
  Eigen::Matrix4d override = Eigen::Matrix4d::Zero();
  override(1, 3) = 2.0;
  set->frames[0]->imuToCameraOverride = override;
  // Frame 1 is served by calibration camera 2.
  set->frames[1]->cameraIndexHint = 2;
  set->frames[1]->preferredForTracking = true;
  set->frames[2]->preferredForTracking = true;
  auto config = FrameSetConfig::create();
  // Layout 1 leaves the overlap lists empty, so the test asks for no geometry from the override,
  // which is not a rigid transform.
  rig.parameters.tracker.cameraOverlapLayout = 1;
  rig.build(*config, *set);
  EXPECT_EQ(config->cameras[0].imuToCamera, override);
  EXPECT_EQ(config->cameras[1].imuToCamera, rig.imuToCameras[2]);
  EXPECT_EQ(config->cameras[1].cameraIndexHint, 2);
  EXPECT_EQ(set->frames[1]->cameraEntryIndexHint(), 2);
  EXPECT_TRUE(set->frames[2]->isPreferredForTrackingCamera());
  // Entry 1 is flagged through its own frame, not through the calibration camera it borrows. Once
  // flagged cameras exist, they alone are the tracking cameras and camera 0 drops out.
  EXPECT_EQ(config->flaggedCameras, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(config->unflaggedCameras, (std::vector<uint64_t>{0}));
  EXPECT_EQ(config->trackingCameras, (std::vector<uint64_t>{1, 2}));
}

// A depth frame is paired with the colour frame: in secondPair if the sizes match, in firstPair if
// they differ. If the depth frame brings its own features there is no pair, and it becomes the
// mono and feature frame. An index of -1 means unset.
TEST(FrameSetConfig, ColourDepthPairsMonoAndFeatureFrames) {
  const std::vector<quorvex::MonocularFeature> features(3);
  struct Case {
    const char *name;
    int depthWidth;
    bool depthFeatures;
    // Each pair is written as colour index, then depth index.
    std::array<int, 2> firstPair, secondPair;
    int mono, featureFrame;
  };
  const std::vector<Case> cases = {
      {"equal sizes", 640, false, {{-1, -1}}, {{0, 1}}, -1, -1},
      {"different sizes", 320, false, {{0, 1}}, {{-1, -1}}, -1, -1},
      {"depth frame with features", 640, true, {{-1, -1}}, {{-1, -1}}, 1, 1},
  };
  for (const Case &c : cases) {
    Rig::Cam colour, depth;
    // The colour camera keeps its width of 640, so 640 here gives equal sizes and 320 gives
    // different ones.
    depth.width = c.depthWidth;
    Rig rig({colour, depth});
    rig.parameters.tracker.cameraOverlapLayout = 1;
    auto set = rig.frameSet();
    set->frames[1]->hasDepth = true;
    if (c.depthFeatures) set->frames[1]->features = features;
    auto config = FrameSetConfig::create();
    rig.build(*config, *set);
    EXPECT_EQ(config->firstPair, c.firstPair) << c.name;
    EXPECT_EQ(config->secondPair, c.secondPair) << c.name;
    EXPECT_EQ(config->monoIndex, c.mono) << c.name;
    EXPECT_EQ(config->featureFrameIndex, c.featureFrame) << c.name;
    // The depth frame is never a tracking camera.
    EXPECT_EQ(config->trackingCameras, (std::vector<uint64_t>{0})) << c.name;
  }

  // With flagged cameras the single flagged one is the colour frame; two are
  // an inconsistency.
  Rig::Cam cam;
  // Frame 0 carries depth and frame 2 is flagged. Frame 1 is an ordinary image of the same size
  // and would also fit, but the flag decides, which gives the pair {2, 0}.
  Rig rig({cam, cam, cam});
  rig.parameters.tracker.cameraOverlapLayout = 1;
  auto set = rig.frameSet();
  set->frames[0]->hasDepth = true;
  set->frames[2]->preferredForTracking = true;
  auto config = FrameSetConfig::create();
  rig.build(*config, *set);
  EXPECT_EQ(config->secondPair, (std::array<int, 2>{{2, 0}}));
  set = rig.frameSet();
  set->frames[0]->hasDepth = true;
  set->frames[1]->preferredForTracking = true;
  set->frames[2]->preferredForTracking = true;
  // A fresh configuration holds no entries of the previous build, so the error can come only from
  // the two flagged frames of this set.
  config = FrameSetConfig::create();
  EXPECT_TRUE(isInternalError(errorOf([&] { rig.build(*config, *set); })));
}

// Mode 0 means no extra list, 1 is ORB and 2 is FREAK. ORB wins when both are enabled, and either
// of the two FREAK switches is enough for mode 2. The second half covers sets that carry images.
TEST(FrameSetConfig, DescriptorModesAndImageInput) {
  struct Case {
    bool orb, freak, freakAlt;
    int mode;
  };
  for (const Case &c : std::vector<Case>{{false, false, false, 0},
                                         {true, true, false, 1},
                                         {false, true, false, 2},
                                         {false, false, true, 2}}) {
    Rig rig = stereo();
    rig.parameters.tracker.useOrbTracking = c.orb;
    rig.parameters.tracker.useFreakTracking = c.freak;
    rig.parameters.tracker.useFreakDescriptors = c.freakAlt;
    auto set = rig.frameSet();
    auto config = FrameSetConfig::create();
    rig.build(*config, *set);
    EXPECT_EQ(config->extraListMode, c.mode);
    const std::vector<uint64_t> all = {0, 1};
    // With a mode chosen, the list holds all frame indices; in mode 0 it stays empty.
    EXPECT_EQ(config->extraList, c.mode ? all : std::vector<uint64_t>());
    // The mode is chosen once.
    rig.parameters.tracker.useOrbTracking = !c.orb;
    rig.build(*config, *set);
    // Mode 0 counts as not chosen yet. The first case, with ORB switched on for the second build,
    // therefore moves from 0 to 1. The others keep their mode: the second stays at 1 though ORB is
    // now off, and the third stays at 2 though ORB is now on.
    EXPECT_EQ(config->extraListMode, c.mode == 0 && !c.orb ? 1 : c.mode);
  }

  Rig rig = stereo();
  auto set = rig.frameSet();
  // Only slot 1 gets an image, so the expected list {1} shows that positions are recorded and not
  // just a count.
  set->images[1] = tracker_test::placeholderImage();
  std::shared_ptr<FrameSetConfig> config = FrameSetConfig::create();
  set->config = config;
  rig.build(*config, *set);
  EXPECT_TRUE(config->imageInput);
  EXPECT_EQ(config->imageIndices, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(set->hasImageInput());
  // The next set must hold its image there too.
  set->images[1].reset();
  EXPECT_TRUE(isInternalError(errorOf([&] { rig.build(*config, *set); })));
}

using Rects = std::vector<std::vector<OverlapRect>>;

// ASSERT_* needs a function returning void and leaves only this function, so a caller's loop goes
// on with its next case. The sizes are asserted first because the loops index both lists. Entry i
// holds the rectangles with first = i, given in pixels of the second camera.
void expectRects(const FrameSetConfig &config, const Rects &expected, const std::string &name) {
  ASSERT_EQ(config.cameras.size(), expected.size()) << name;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto &got = config.cameras[i].overlaps;
    ASSERT_EQ(got.size(), expected[i].size()) << name << ", camera " << i;
    for (size_t k = 0; k < got.size(); ++k) {
      const OverlapRect &g = got[k];
      const OverlapRect &e = expected[i][k];
      EXPECT_EQ(g.first, e.first) << name;
      EXPECT_EQ(g.second, e.second) << name;
      EXPECT_NEAR(g.x0, e.x0, 1e-3) << name << ", camera " << i << ", rect " << k;
      EXPECT_NEAR(g.y0, e.y0, 1e-3) << name << ", camera " << i << ", rect " << k;
      EXPECT_NEAR(g.x1, e.x1, 1e-3) << name << ", camera " << i << ", rect " << k;
      EXPECT_NEAR(g.y1, e.y1, 1e-3) << name << ", camera " << i << ", rect " << k;
    }
  }
}

// Runs each layout on a fresh configuration. Layout 1 gives no rectangles, 2 all pairs, 3
// left-right pairs and 4 top-bottom pairs. Layout 0 goes by the split: 0 gives none, 1 all pairs,
// a value in between left-right for the first two cameras, and a negative one the geometric
// computation.
TEST(FrameSetConfig, OverlapLayouts) {
  Rig::Cam cam;
  Rig::Cam behind;
  // Turned by half a circle, this camera sees nothing of what the default one sees.
  behind.imuToCamera = rotationY(180.0);
  Rig::Cam small;
  small.width = 320;
  small.height = 200;
  struct Case {
    const char *name;
    std::vector<Rig::Cam> cams;
    int layout;
    // Share of the image that overlaps. At 0.25 and 640 pixels, camera 0 covers x from 0 to 160 in
    // camera 1, and camera 1 covers 480 to 640 in camera 0. In the left-right layout a value of -1
    // acts like the full image.
    float split;
    // One list per camera, each rectangle written as first, second, x0, y0, x1, y1.
    Rects expected;
  };
  // In the unequal left-right case, 0.75 * 640 = 480 exceeds the small camera's width and is cut
  // to 320, with the height cut to 200; the opposite rectangle starts at 640 - 480 = 160.
  // Top-bottom with four cameras pairs 0 with 2 and 1 with 3, whereas left-right pairs neighbours.
  const std::vector<Case> cases = {
      {"none", {cam, cam}, 1, 1.0f, {{}, {}}},
      {"split 0", {cam, cam}, 0, 0.0f, {{}, {}}},
      {"all pairs",
       {cam, cam, cam},
       2,
       -1.0f,
       {{{0, 1, 0, 0, 640, 480}, {0, 2, 0, 0, 640, 480}},
        {{1, 0, 0, 0, 640, 480}, {1, 2, 0, 0, 640, 480}},
        {{2, 0, 0, 0, 640, 480}, {2, 1, 0, 0, 640, 480}}}},
      {"split 1 means all pairs",
       {cam, cam},
       0,
       1.0f,
       {{{0, 1, 0, 0, 640, 480}}, {{1, 0, 0, 0, 640, 480}}}},
      {"left-right", {cam, cam}, 3, 0.25f, {{{0, 1, 0, 0, 160, 480}}, {{1, 0, 480, 0, 640, 480}}}},
      {"left-right, split out of range",
       {cam, cam},
       3,
       -1.0f,
       {{{0, 1, 0, 0, 640, 480}}, {{1, 0, 0, 0, 640, 480}}}},
      {"top-bottom",
       {cam, cam, cam, cam},
       4,
       0.5f,
       {{{0, 2, 0, 0, 640, 240}},
        {{1, 3, 0, 0, 640, 240}},
        {{2, 0, 0, 240, 640, 480}},
        {{3, 1, 0, 240, 640, 480}}}},
      {"default layout, split from the first camera",
       {cam, cam, cam},
       0,
       0.5f,
       {{{0, 1, 0, 0, 320, 480}}, {{1, 0, 320, 0, 640, 480}}, {}}},
      {"geometric, identical cameras",
       {cam, cam},
       0,
       -1.0f,
       {{{0, 1, 0, 0, 640, 480}}, {{1, 0, 0, 0, 640, 480}}}},
      {"geometric, opposite cameras", {cam, behind}, 0, -1.0f, {{}, {}}},
      // Rectangles in a smaller second camera stay inside its image.
      {"left-right, unequal cameras",
       {cam, small},
       3,
       0.75f,
       {{{0, 1, 0, 0, 320, 200}}, {{1, 0, 160, 0, 640, 480}}}},
      {"all pairs, unequal cameras",
       {small, cam},
       2,
       -1.0f,
       {{{0, 1, 0, 0, 320, 200}}, {{1, 0, 0, 0, 320, 200}}}},
  };
  for (const Case &c : cases) {
    // Rig, set and configuration are rebuilt for every case, because a configuration keeps the
    // rectangles of its first build.
    Rig rig(c.cams);
    rig.parameters.tracker.cameraOverlapLayout = c.layout;
    rig.parameters.tracker.cameraOverlapSplit = c.split;
    auto set = rig.frameSet();
    auto config = FrameSetConfig::create();
    rig.build(*config, *set);
    expectRects(*config, c.expected, c.name);
  }

  // Left-right pairs need an even camera count.
  Rig rig({cam, cam, cam});
  rig.parameters.tracker.cameraOverlapLayout = 3;
  auto set = rig.frameSet();
  auto config = FrameSetConfig::create();
  // Camera 2 would need camera 3 as its partner, which does not exist.
  EXPECT_THROW(rig.build(*config, *set), std::out_of_range);
}

TEST(FrameSetConfig, OverlapsOfCamerasAddedLater) {
  Rig::Cam cam;
  Rig rig({cam, cam, cam});
  rig.parameters.tracker.cameraOverlapLayout = 2;
  auto config = FrameSetConfig::create();
  auto set = rig.frameSet();
  // A set may have fewer frames than the rig has cameras; the build then makes entries for the
  // first two only.
  set->resize(2);
  rig.build(*config, *set);
  expectRects(*config, {{{0, 1, 0, 0, 640, 480}}, {{1, 0, 0, 0, 640, 480}}}, "two cameras");
  // A third camera adds only the pairs that involve it.
  set = rig.frameSet();
  rig.build(*config, *set);
  // The pair of cameras 0 and 1 still appears once in each list, and the new rectangles follow the
  // old ones. Computing all pairs afresh on the second build would leave duplicates here.
  expectRects(*config,
              {{{0, 1, 0, 0, 640, 480}, {0, 2, 0, 0, 640, 480}},
               {{1, 0, 0, 0, 640, 480}, {1, 2, 0, 0, 640, 480}},
               {{2, 0, 0, 0, 640, 480}, {2, 1, 0, 0, 640, 480}}},
              "three cameras");
}

// Independent projection through an undistorted pinhole of `size`, focal 400.
Eigen::Vector2d project(const Eigen::Vector3d &p, const Eigen::Vector2i &size) {
  // Holds only for points in front of the camera. With a negative z the formula would mirror the
  // point into the image instead of rejecting it.
  return Eigen::Vector2d(400.0 * p.x() / p.z() + size.x() / 2.0,
                         400.0 * p.y() / p.z() + size.y() / 2.0);
}

// Checks computeOverlapRect against a projection worked out by hand, at two finite depths and at
// infinity, then the failure path with a camera that faces the other way.
TEST(CameraOverlap, EdgeMidpointsOfATurnedCamera) {
  // Camera B is turned 20 degrees about the vertical axis: A's right edge lies
  // inside B, A's left edge outside it.
  Rig::Cam a;
  Rig::Cam b;
  // A's right midpoint lies atan(320 / 400) = 38.66 degrees off the axis. The turn leaves 18.66
  // degrees, so at infinity it lands at x = 320 + 400 * 0.3377, about 455. The left midpoint ends
  // up 58.66 degrees to the other side, far outside the image.
  b.imuToCamera = rotationY(-20.0, Eigen::Vector3d(0.3, 0.0, 0.0));
  Rig rig({a, b});
  auto set = rig.frameSet();
  auto config = FrameSetConfig::create();
  // The build is needed to bind the frames to their camera entries. Layout 1 adds no rectangles of
  // its own, since the test calls the function directly.
  rig.parameters.tracker.cameraOverlapLayout = 1;
  rig.build(*config, *set);
  const Frame &frameA = *set->frames[0];
  const Frame &frameB = *set->frames[1];

  // A negative depth stands for a point at infinity.
  for (const float depth : {50.0f, 4.0f, -1.0f}) {
    tracker::OverlapRect rect;
    ASSERT_TRUE(tracker::computeOverlapRect(0, 1, frameA, frameB, rect, depth));
    EXPECT_EQ(rect.first, 0u);
    EXPECT_EQ(rect.second, 1u);
    // Right midpoint (640, 240): ray (320, 0, 400) / |.|, placed at depth.
    const Eigen::Vector3d ray = Eigen::Vector3d(320, 0, 400).normalized();
    // Goes from camera A to the IMU and from there to camera B.
    const Eigen::Matrix4d aToB = rig.imuToCameras[1] * rig.imuToCameras[0].inverse();
    // Depth is the distance along the unit ray, not the z coordinate. At infinity only the
    // direction counts, so the rotation alone is applied.
    const Eigen::Vector3d inB =
        depth < 0 ? Eigen::Vector3d(aToB.topLeftCorner<3, 3>() * ray)
                  : Eigen::Vector3d((aToB * (depth * ray).homogeneous()).head<3>());
    const Eigen::Vector2d expected = project(inB, {640, 480});
    // The point has to fall strictly inside B. On or beyond a border, x1 would be the cut-off
    // value and the comparison below would say nothing about the projection.
    ASSERT_GT(expected.x(), 0.0);
    ASSERT_LT(expected.x(), 640.0);
    // The left midpoint falls at a negative x, so the rectangle begins at B's left border.
    EXPECT_EQ(rect.x0, 0.0f) << depth;
    EXPECT_NEAR(rect.x1, expected.x(), 1e-3) << depth;
    // The top and bottom midpoints land on B's borders or beyond.
    EXPECT_NEAR(rect.y1, 480.0f, 1e-3);
  }
  // At infinity the translation does not matter; at a finite depth it does.
  Rig moved = rig;
  moved.imuToCameras[1] = rotationY(-20.0, Eigen::Vector3d(-2.0, 1.0, 0.0));
  auto movedSet = moved.frameSet();
  auto movedConfig = FrameSetConfig::create();
  moved.build(*movedConfig, *movedSet);
  tracker::OverlapRect far, farMoved, near, nearMoved;
  tracker::computeOverlapRect(0, 1, frameA, frameB, far, -1.0f);
  tracker::computeOverlapRect(0, 1, *movedSet->frames[0], *movedSet->frames[1], farMoved, -1.0f);
  tracker::computeOverlapRect(0, 1, frameA, frameB, near, 4.0f);
  tracker::computeOverlapRect(0, 1, *movedSet->frames[0], *movedSet->frames[1], nearMoved, 4.0f);
  EXPECT_FLOAT_EQ(far.x1, farMoved.x1);
  // At 4 m A's right midpoint lands near x = 487 with the first translation and near x = 244 with
  // the second, well over the 10 pixels asked for.
  EXPECT_GT(std::abs(near.x1 - nearMoved.x1), 10.0f);

  // A pixel whose projection fails leaves the output at infinity.
  Eigen::Vector2d out;
  Rig opposite({a, Rig::Cam{640, 480, rotationY(180.0)}});
  auto oppositeSet = opposite.frameSet();
  auto oppositeConfig = FrameSetConfig::create();
  opposite.parameters.tracker.cameraOverlapLayout = 1;
  opposite.build(*oppositeConfig, *oppositeSet);
  // Pixel (320, 240) is the principal point, so its ray runs straight along A's axis. At 10 m the
  // point has z = -10 in the opposite camera, which is behind it.
  EXPECT_FALSE(tracker::projectPixelToCamera({320, 240}, out, *oppositeSet->frames[0],
                                             *oppositeSet->frames[1], 10.0f));
  EXPECT_TRUE(std::isinf(out.x()));
  tracker::OverlapRect none;
  // All four edge midpoints lie behind the second camera, so there is nothing from which to form a
  // rectangle.
  EXPECT_FALSE(tracker::computeOverlapRect(0, 1, *oppositeSet->frames[0], *oppositeSet->frames[1],
                                           none, 10.0f));
}

}  // namespace

}  // namespace frame_set_config_test
