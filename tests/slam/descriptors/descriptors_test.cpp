// Descriptor kinds, distances, brute-force matching, the image pyramid and
// the own ORB detector (synthetic patches and real EuRoC frames).
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/descriptors/detectors.hpp"
#include "slam/descriptors/image_pyramid.hpp"
#include "slam/map/map.hpp"
#include "support/test_support.hpp"
#include "tracker/euroc_images.hpp"

namespace descriptors_test {

using quorvex_test::errorOf;

// Equal bytes make bit distances easy to work out: 32 times the number of bits in which two fill
// bytes differ.
std::vector<uint8_t> bytes32(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

// Adds the descriptors in list order, which the tie checks rely on, since among equal distances
// the earlier descriptor wins. An empty list leaves a key point without descriptors.
void addKeyPoint(slam::SingleCameraDescriptorSource &source,
                 const std::vector<std::vector<uint8_t>> &descriptors) {
  source.addKeyPoint(slam::SourceKeyPoint());
  for (const auto &d : descriptors) source.addDescriptor(d.data(), d.size());
}

TEST(Descriptors, FactoriesByKind) {
  odometry::Parameters parameters;
  struct Case {
    int kind;
    std::string error;  // "" = created
  };
  // An entry "x:" stands for any message beginning with that internal prefix; other non-empty
  // entries have to match in full.
  const std::vector<Case> cases = {
      {0, ""},
      {1, ""},
      {2, ""},
      {3, "x:"},
      {5, "x:"},
      {7, "x:"},
      {8, "Quorvex error: ONNX descriptors are not supported in this build."},
      {9, "x:"}};
  for (const Case &c : cases) {
    parameters.slam.descriptorType = c.kind;
    const std::string error = errorOf([&] { slam::createDescriptors(parameters); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.kind;
    } else if (c.error == "x:") {
      EXPECT_THAT(error, testing::StartsWith("Quorvex error: x:")) << c.kind << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.kind;
    }
  }

  // Properties exist for every kind up to 8.
  parameters.slam.descriptorType = 5;
  // Kind 5 was refused by createDescriptors above, but its properties come from the settings alone
  // and need no detector.
  auto properties = slam::createDescriptorProperties(parameters.slam);
  EXPECT_EQ(properties->descriptorLength(), 512u);
  EXPECT_FLOAT_EQ(properties->maxDistance(512, 1.0f), 6.0f);
  EXPECT_EQ(properties->maxViewAngleDegrees(), 60.0f);
  EXPECT_EQ(properties->maxScaleRatio(), 10.0f);
  parameters.slam.descriptorType = 9;
  EXPECT_THAT(errorOf([&] { slam::createDescriptorProperties(parameters.slam); }),
              testing::StartsWith("Quorvex error: x:"));

  // Matcher 1 does not exist, except that kind 0 never asks for it.
  parameters.slam.descriptorUtilsMode = 1;
  // Asking for the matcher directly fails for kind 0 as well. The check after the loop shows that
  // createDescriptors gets by for kind 0 with the same setting, because it does not go through
  // this factory.
  for (int kind : {0, 1, 2}) {
    parameters.slam.descriptorType = kind;
    auto p = slam::createDescriptorProperties(parameters.slam);
    EXPECT_THAT(errorOf([&] { slam::createDescriptorUtils(*p, parameters.slam); }),
                testing::StartsWith("Quorvex error: x:"));
  }
  parameters.slam.descriptorType = 0;
  EXPECT_EQ(errorOf([&] { slam::createDescriptors(parameters); }), "");
}

TEST(Descriptors, DistancesAndLimits) {
  odometry::ParametersSlam slamParameters;
  auto orb = slam::createDescriptorProperties(slamParameters);
  const auto zeros = bytes32(0x00), ones = bytes32(0xff);
  std::vector<uint8_t> oneBit = zeros;
  // 0x10 has a single bit set, so the expected distance is 1; byte 17 lies well inside the
  // descriptor, so a comparison that stopped early would miss it.
  oneBit[17] = 0x10;
  // The last argument counts blocks of 8 bytes: 4 blocks cover the 32 bytes, which is why all 256
  // bits show up in the next check.
  EXPECT_EQ(orb->distance(zeros.data(), zeros.data(), 4), 0.0f);
  EXPECT_EQ(orb->distance(zeros.data(), ones.data(), 4), 256.0f);
  EXPECT_EQ(orb->distance(zeros.data(), oneBit.data(), 4), 1.0f);
  // The limit is a fraction of the bit count: 0.2 * 32 * 8 = 51.2.
  EXPECT_FLOAT_EQ(orb->maxDistance(32, 0.2f), 51.2f);
  EXPECT_FLOAT_EQ(orb->maxScaleRatio(), 2.4f);
  EXPECT_EQ(orb->descriptorLength(), 32u);

  slamParameters.descriptorType = 2;
  auto sift = slam::createDescriptorProperties(slamParameters);
  EXPECT_FLOAT_EQ(sift->maxDistance(512, 0.2f), 200000.0f);
  std::vector<float> a(128, 0.0f), b(128, 0.0f);
  for (int i = 0; i < 128; ++i) {
    a[i] = static_cast<float>(i);
    // Every third value is moved by 2. The multiples of 3 from 0 to 126 are 43 values, and each
    // adds 2 * 2 = 4 to the distance, giving 172. The result is thus a sum of squares with no root
    // taken, and limits for this kind are on that squared scale.
    b[i] = static_cast<float>(i) + (i % 3 == 0 ? 2.0f : 0.0f);
  }
  // The distance interface takes byte pointers for all kinds, so float descriptors are passed as
  // their raw bytes; 64 blocks of 8 bytes cover the 128 floats.
  const auto *pa = reinterpret_cast<const uint8_t *>(a.data());
  const auto *pb = reinterpret_cast<const uint8_t *>(b.data());
  EXPECT_FLOAT_EQ(sift->distance(pa, pb, 64), 43 * 4.0f);
  EXPECT_EQ(sift->distance(pa, pa, 64), 0.0f);
}

TEST(Descriptors, MatchNearestTiesAndEdgeCases) {
  odometry::Parameters parameters;
  auto descriptors = slam::createDescriptors(parameters);
  slam::DescriptorUtils &utils = descriptors->utils();
  slam::SingleCameraDescriptorSource train, query, empty;
  // Against the all-zero query the train descriptors are at distances 256, 2, 2 and 2. Key points
  // 1 and 2 are therefore equally near, and the index in the result shows which one was kept.
  std::vector<uint8_t> near = bytes32(0);
  near[0] = 0x03;  // 2 bits from zero
  std::vector<uint8_t> tie = bytes32(0);
  tie[5] = 0x81;  // also 2 bits from zero
  addKeyPoint(train, {bytes32(0xff)});
  addKeyPoint(train, {near, tie});
  addKeyPoint(train, {tie});
  addKeyPoint(query, {bytes32(0)});
  addKeyPoint(query, {bytes32(0xff), bytes32(0xfe)});

  std::vector<cv::DMatch> matches;
  // The train source comes first and the query source second. The result has one entry per query
  // descriptor, but its indexes name key points, so the second query key point appears twice.
  utils.match(train, query, matches);
  ASSERT_EQ(matches.size(), 3u);
  // The earlier of the two equally near train descriptors wins.
  EXPECT_EQ(matches[0].queryIdx, 0);
  EXPECT_EQ(matches[0].trainIdx, 1);
  EXPECT_EQ(matches[0].distance, 2.0f);
  EXPECT_EQ(matches[0].imgIdx, -1);
  // Two descriptors of one key point give two matches.
  EXPECT_EQ(matches[1].queryIdx, 1);
  EXPECT_EQ(matches[1].trainIdx, 0);
  EXPECT_EQ(matches[2].queryIdx, 1);
  EXPECT_EQ(matches[2].trainIdx, 0);
  EXPECT_EQ(matches[2].distance, 32.0f);  // one bit in each byte

  // The vector still holds three matches from the call above, so this also checks that old results
  // are dropped when there is nothing to match.
  utils.match(empty, query, matches);
  EXPECT_TRUE(matches.empty());
  utils.match(train, empty, matches);
  EXPECT_TRUE(matches.empty());

  // A query descriptor whose distances are all NaN gets no match.
  parameters.slam.descriptorType = 2;
  auto properties = slam::createDescriptorProperties(parameters.slam);
  auto floatUtils = slam::createDescriptorUtils(*properties, parameters.slam);
  // Comparisons with NaN are false, so such a distance can never count as nearer than the best so
  // far.
  std::vector<float> finite(128, 1.0f), nan(128, std::nanf(""));
  slam::SingleCameraDescriptorSource floatTrain, floatQuery;
  floatTrain.addKeyPoint(slam::SourceKeyPoint());
  floatTrain.addDescriptor(reinterpret_cast<const uint8_t *>(finite.data()), 512);
  floatQuery.addKeyPoint(slam::SourceKeyPoint());
  floatQuery.addDescriptor(reinterpret_cast<const uint8_t *>(nan.data()), 512);
  floatQuery.addKeyPoint(slam::SourceKeyPoint());
  floatQuery.addDescriptor(reinterpret_cast<const uint8_t *>(finite.data()), 512);
  floatUtils->match(floatTrain, floatQuery, matches);
  ASSERT_EQ(matches.size(), 1u);
  // The NaN query comes first on purpose: index 1 shows that skipping it does not shift the
  // numbering of the later key points.
  EXPECT_EQ(matches[0].queryIdx, 1);
}

TEST(Descriptors, MatchMapPointsLimitTiesAndSelf) {
  odometry::Parameters parameters;
  auto descriptors = slam::createDescriptors(parameters);
  auto map = slam::createMap();
  // An empty list makes a map point without descriptors, as with point 12, which can neither find
  // a match nor be one.
  auto addPoint = [&](int32_t id, const std::vector<std::vector<uint8_t>> &ds) {
    map->addMapPoint(id);
    for (const auto &d : ds)
      map->addDescriptor(id, slam::DescriptorObservationBase(), d.data(), 32);
  };
  map->addKeyFrame(1);
  std::vector<uint8_t> limit = bytes32(0);
  // Six full bytes are 6 * 8 = 48 bits away from the zero descriptor, and the extra bit below
  // makes 49. The two values sit on either side of the limit, so they show that a distance equal
  // to it is still accepted.
  for (int i = 0; i < 6; ++i) limit[i] = 0xff;  // 48 bits
  std::vector<uint8_t> limitPlus = limit;
  limitPlus[6] = 0x01;  // 49 bits
  addPoint(10, {bytes32(0)});
  addPoint(11, {bytes32(0x0f)});
  addPoint(12, {});
  addPoint(20, {limit});      // exactly at the limit 0.1875 * 256 = 48
  addPoint(21, {limit});      // equally near: the earlier candidate wins
  addPoint(22, {limitPlus});  // beyond
  // The first descriptor equals that of point 11 and the second is its complement, 256 bits away.
  // A match at distance 0 shows that the nearest descriptor of a candidate counts.
  addPoint(23, {bytes32(0x0f), bytes32(0xf0)});
  // Observed points are the queries. Points 20 to 23 are not seen by the key frame and take part
  // as candidates alone.
  for (int32_t id : {10, 11, 12}) map->addObservation(1, id);

  std::vector<cv::DMatch> matches;
  // The candidate list contains the query points too, so each has to be kept from matching itself
  // at distance 0. Query and train indexes in the result are map point ids, not positions in this
  // list.
  descriptors->utils().matchMapPoints(*map, 1, {10, 11, 12, 20, 21, 22, 23}, matches,
                                      48.0f / 256.0f);
  ASSERT_EQ(matches.size(), 2u);
  // 10: nearest other than itself is 11 (128 bits) ... too far; 20 at 48.
  EXPECT_EQ(matches[0].queryIdx, 10);
  EXPECT_EQ(matches[0].trainIdx, 20);
  EXPECT_EQ(matches[0].distance, 48.0f);
  // 11 never matches itself; 23's first descriptor is identical.
  EXPECT_EQ(matches[1].queryIdx, 11);
  EXPECT_EQ(matches[1].trainIdx, 23);
  EXPECT_EQ(matches[1].distance, 0.0f);

  // Even with the widest limit an empty candidate list yields nothing, and the two earlier matches
  // have to be removed.
  descriptors->utils().matchMapPoints(*map, 1, {}, matches, 1.0f);
  EXPECT_TRUE(matches.empty());
}

TEST(OrbDetector, GeometryOf640x480) {
  odometry::Parameters parameters;
  auto pyramid = slam::createImagePyramid(640, 480, parameters.slam);
  // Each level is the full size divided by a power of 1.2 and rounded: level 3 has 480 / 1.728 =
  // 277.8, so 278 rows. The budgets shrink with the level and add up to the 500 requested: 164 +
  // 112 + 77 + 54 + 37 + 26 + 18 + 12.
  const std::vector<std::vector<int>> expected = {
      // rows, columns, budget, minimum distance
      {480, 640, 164, 11}, {400, 533, 112, 9}, {333, 444, 77, 8}, {278, 370, 54, 6},
      {231, 309, 37, 5},   {193, 257, 26, 4},  {161, 214, 18, 4}, {134, 179, 12, 3}};
  ASSERT_EQ(pyramid->levelCount(), expected.size());
  const std::vector<int> budgets = slam::orbLevelBudgets(*pyramid, 500);
  for (size_t l = 0; l < expected.size(); ++l) {
    EXPECT_EQ(pyramid->level(l).rows, expected[l][0]) << l;
    EXPECT_EQ(pyramid->level(l).cols, expected[l][1]) << l;
    EXPECT_EQ(budgets[l], expected[l][2]) << l;
    EXPECT_EQ(slam::orbMinDistance(pyramid->level(l).rows, parameters.slam.orbMinFeatureDistance),
              expected[l][3])
        << l;
  }
  EXPECT_THROW(pyramid->level(8), std::out_of_range);

  // The position is judged by its nearest pixel, which needs 19 pixels on either side. 18.6 rounds
  // to 19 and is in, 18.4 rounds to 18 and is out. At the far end 640 - 20 = 620 is the last
  // column, so 620.4 is in and 620.6 is out.
  EXPECT_TRUE(slam::insideOrbBorder(18.6f, 100.0f, 640, 480));
  EXPECT_FALSE(slam::insideOrbBorder(18.4f, 100.0f, 640, 480));
  EXPECT_TRUE(slam::insideOrbBorder(620.4f, 460.4f, 640, 480));
  EXPECT_FALSE(slam::insideOrbBorder(620.6f, 100.0f, 640, 480));
  // 38 rows leave no room at all.
  for (float y = 0.0f; y < 38.0f; y += 0.25f) EXPECT_FALSE(slam::insideOrbBorder(100, y, 640, 38));

  // Built levels are the bilinear reductions of the image; the debug image
  // nests them.
  cv::Mat image(480, 640, CV_8UC1);
  cv::randu(image, 0, 256);
  pyramid->build(image);
  // A maximum norm of zero means that every pixel agrees, so level 0 is the unscaled image.
  EXPECT_EQ(cv::norm(pyramid->level(0), image, cv::NORM_INF), 0.0);
  cv::Mat reduced;
  // cv::Size takes the width first, the reverse of the rows and columns in the table above.
  cv::resize(image, reduced, cv::Size(533, 400), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(cv::norm(pyramid->level(1), reduced, cv::NORM_INF), 0.0);
  const cv::Mat debug = pyramid->debugImage();
  EXPECT_EQ(debug.size(), image.size());
  // The smallest level sits in the top left corner, 179 pixels wide and 134 high.
  EXPECT_EQ(cv::norm(debug(cv::Rect(0, 0, 179, 134)), pyramid->level(7), cv::NORM_INF), 0.0);
}

// A textured image: blurred noise, so FAST finds plenty of corners.
cv::Mat texture(int rows, int cols, int seed) {
  // The fixed seed makes the image the same in each run. Blurring lowers the contrast of the
  // noise, so the result is stretched to the full range 0 to 255 again.
  cv::Mat image(rows, cols, CV_8UC1);
  cv::RNG rng(static_cast<uint64>(seed));
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
  cv::normalize(image, image, 0, 255, cv::NORM_MINMAX);
  return image;
}

TEST(OrbDetector, SmallLevelsAndMergedGroups) {
  odometry::Parameters parameters;
  parameters.slam.orbPyramidLevels = 1;
  auto descriptors = slam::createDescriptors(parameters);
  slam::SingleCameraDescriptorSource source;
  {
    // createDetector takes the width before the height, while texture takes rows first. With 38
    // rows a point would need a row of at least 19 and at most 38 - 20 = 18, so none qualifies.
    auto detector = descriptors->createDetector(200, 38, 500, 0.0f, parameters);
    detector->detect(texture(38, 200, 1), source, nullptr);
    EXPECT_EQ(source.size(), 0u);
  }
  {
    auto detector = descriptors->createDetector(200, 40, 500, 0.0f, parameters);
    detector->detect(texture(40, 200, 1), source, nullptr);
    EXPECT_GT(source.size(), 0u);
    // Only rows 19 and 20 keep 19 pixels to either border.
    for (size_t i = 0; i < source.size(); ++i) {
      // Rows 19 and 20 cover positions from 18.5 up to 20.5 once rounding to the nearest pixel is
      // allowed for.
      EXPECT_GE(source.keyPoint(i).y, 18.5f);
      EXPECT_LT(source.keyPoint(i).y, 20.5f);
    }
  }

  // Without a merge radius every key point has one descriptor; with one, a
  // corner seen on two levels becomes one key point with two descriptors.
  parameters.slam.orbPyramidLevels = 2;
  const cv::Mat image = texture(240, 320, 2);
  auto detector = descriptors->createDetector(320, 240, 300, 0.0f, parameters);
  detector->detect(image, source, nullptr);
  ASSERT_GT(source.size(), 20u);
  EXPECT_EQ(source.descriptorTotal(), source.size());
  const size_t separate = source.size();
  // The setting changes after the detector was made, and the detector is expected to follow it. It
  // therefore reads the caller's parameters, which have to stay alive as long as it is in use.
  parameters.slam.orbMergeDistance = 3.0f;
  detector->detect(image, source, nullptr);
  // Merging regroups descriptors and loses none: the total stays the same while the number of key
  // points falls. It also shows that detect replaces the contents of the source instead of adding
  // to them.
  EXPECT_EQ(source.descriptorTotal(), separate);
  EXPECT_LT(source.size(), separate);
  size_t twoLevels = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source.descriptorCount[i] < 2) continue;
    std::vector<int32_t> levels;
    for (const slam::SourceDescriptor &d : source.observation(i)) levels.push_back(d.level);
    // Descriptors of a merged key point are expected in rising level order, so looking at the
    // first and the last is enough to find a corner seen on both levels.
    if (levels.front() == 0 && levels.back() == 1) ++twoLevels;
  }
  EXPECT_GT(twoLevels, 0u);
  EXPECT_FALSE(detector->debugImage().empty());
}

TEST(OrbDetector, RotatedPatchTurnsTheAngle) {
  odometry::Parameters parameters;
  parameters.slam.orbPyramidLevels = 1;
  auto descriptors = slam::createDescriptors(parameters);
  // A square image keeps its size under the quarter turn, so one detector can serve both pictures.
  const cv::Mat image = texture(201, 201, 3);
  cv::Mat rotated;
  cv::rotate(image, rotated, cv::ROTATE_90_COUNTERCLOCKWISE);
  auto detector = descriptors->createDetector(201, 201, 200, 0.0f, parameters);
  slam::SingleCameraDescriptorSource a, b;
  detector->detect(image, a, nullptr);
  detector->detect(rotated, b, nullptr);
  ASSERT_GT(a.size(), 10u);
  const float properties = 0.0f;
  (void)properties;
  auto orb = slam::createDescriptorProperties(parameters.slam);
  // A point (x, y) goes to (y, 200 - x) under the counter-clockwise turn.
  int found = 0, close = 0, turned = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const float tx = a.keyPoint(i).y, ty = 200.0f - a.keyPoint(i).x;
    for (size_t j = 0; j < b.size(); ++j) {
      // Half a pixel is allowed in each direction, since corners need not be found at exactly the
      // turned position.
      if (std::abs(b.keyPoint(j).x - tx) > 0.5f || std::abs(b.keyPoint(j).y - ty) > 0.5f) continue;
      ++found;
      const slam::SourceDescriptor da = *a.observation(i).begin();
      const slam::SourceDescriptor db = *b.observation(j).begin();
      // Image rows grow downwards: a counter-clockwise turn lowers the angle.
      float change = std::fmod(da.angle - db.angle + 360.0f, 360.0f);
      if (std::abs(change - 90.0f) < 8.0f) ++turned;
      if (orb->distance(da.bytes, db.bytes, 4) < 40.0f) ++close;
      // Leaves the inner loop at the first partner, so each key point of the first image counts at
      // most once.
      break;
    }
  }
  // The shares below mean little for a handful of pairs, so a minimum number is demanded first.
  ASSERT_GT(found, 10);
  // Integer arithmetic: with 15 pairs found, 15 * 8 / 10 = 12, so at least 13 have to show the
  // turn.
  EXPECT_GT(turned, found * 8 / 10);
  EXPECT_GT(close, found * 7 / 10);
}

TEST(OrbDetector, RealEurocFrames) {
  QUORVEX_REQUIRE_DATA(dir, "euroc-v1-01-start");
  const cv::Mat first = tracker_test::loadEurocFrame(dir, "cam0", 0);
  const cv::Mat second = tracker_test::loadEurocFrame(dir, "cam0", 1);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  odometry::Parameters parameters;
  auto descriptors = slam::createDescriptors(parameters);
  auto detector = descriptors->createDetector(first.cols, first.rows, 500, 0.0f, parameters);
  slam::SingleCameraDescriptorSource a, b;
  detector->detect(first, a, nullptr);
  detector->detect(second, b, nullptr);
  EXPECT_LE(a.size(), 500u);
  EXPECT_GT(a.size(), 300u);
  for (size_t i = 0; i < a.size(); ++i) {
    // No merge distance is set here, so each key point carries exactly one descriptor. The check
    // on the number of matches further down needs this.
    EXPECT_EQ(a.descriptorCount[i], 1u);
    EXPECT_GE(a.keyPoint(i).x, 18.5f);
    EXPECT_LT(a.keyPoint(i).x, static_cast<float>(first.cols) - 18.5f);
  }
  std::vector<cv::DMatch> matches;
  // The second frame is the train side and the first the query side, so there is one match for
  // each descriptor of the first frame.
  descriptors->utils().match(b, a, matches);
  ASSERT_EQ(matches.size(), a.size());
  size_t twins = 0;
  for (const cv::DMatch &m : matches) {
    const auto &p = a.keyPoint(static_cast<size_t>(m.queryIdx));
    const auto &q = b.keyPoint(static_cast<size_t>(m.trainIdx));
    // The frames directly follow each other, so a corner should hardly move: a twin lies within
    // one pixel and differs in at most 40 of 256 bits.
    if (std::hypot(p.x - q.x, p.y - q.y) <= 1.0f && m.distance <= 40.0f) ++twins;
  }
  EXPECT_GT(twins, a.size() * 6 / 10);
}

TEST(OpenCVDetector, OrbAndSiftSources) {
  odometry::Parameters parameters;
  const cv::Mat image = texture(240, 320, 4);
  for (int kind : {1, 2}) {
    parameters.slam.descriptorType = kind;
    auto descriptors = slam::createDescriptors(parameters);
    // Width and height are given as 0 and detection still works on a 320 by 240 image, so these
    // kinds do not depend on the size given here.
    auto detector = descriptors->createDetector(0, 0, 200, 0.0f, parameters);
    slam::SingleCameraDescriptorSource source;
    detector->detect(image, source, nullptr);
    ASSERT_GT(source.size(), 10u) << kind;
    // Kind 1 keeps to the 200 requested; kind 2 is allowed to go somewhat over.
    EXPECT_LE(source.size(), kind == 1 ? 200u : 260u);
    EXPECT_EQ(source.descriptorLength, kind == 1 ? 32u : 512u);
    EXPECT_TRUE(source.keyPoint(0).response.has_value());
    EXPECT_THAT(errorOf([&] { detector->debugImage(); }), testing::StartsWith("Quorvex error: x:"));
    // A high minimum response keeps only the strong ones.
    float strongest = 0.0f;
    // The optional response is read without a check, so each key point has to carry one.
    for (const auto &k : source.keyPoints) strongest = std::max(strongest, *k.response);
    // Just below the strongest response, so at least that key point passes the threshold while
    // weaker ones drop out.
    auto picky = descriptors->createDetector(0, 0, 200, strongest * 0.999f, parameters);
    slam::SingleCameraDescriptorSource few;
    picky->detect(image, few, nullptr);
    EXPECT_GE(few.size(), 1u);
    EXPECT_LT(few.size(), source.size());
  }
}

}  // namespace descriptors_test
