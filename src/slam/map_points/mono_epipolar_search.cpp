/*
 * Pairs the key points of two views by trying several depths for the first view's points. Key
 * points of the first source become map points along their rays in a private map, next to the
 * second key frame, and the second source's descriptors are searched against them by reprojection.
 * The search answers with hypothesis ids and query entry numbers, which computeMatches turns back
 * into key point indices. The private map and the buffers are kept between calls, so the returned
 * matches are overwritten by the next one.
 */
#include "slam/map_points/mono_epipolar_search.hpp"

#include <utility>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_points/descriptor_query.hpp"
#include "slam/map_points/triangulated_map_point.hpp"
#include "slam/matching/reprojection_search.hpp"

namespace slam {

namespace {

constexpr int HYPOTHESES_PER_KEY_POINT = 5;
constexpr float EPIPOLAR_SEARCH_ANGLE_DEGREES = 10.0f;

}  // namespace

struct MonoEpiploarReprojectionErrorSearch::State {
  explicit State(const odometry::Parameters &p)
      : parameters(p), map(createMap()), search(createReprojectionSearch(p.slam)) {
    search->setMaxViewAngle(EPIPOLAR_SEARCH_ANGLE_DEGREES);
  }

  const odometry::Parameters &parameters;
  std::unique_ptr<Map> map;
  MapSlice::Builder builder;
  MapSlice slice;
  std::unique_ptr<ReprojectionSearch> search;
  // Per hypothesis (id - 1): the first source's key point.
  std::vector<std::size_t> sources;
  std::vector<int32_t> hypothesisIds;
  DescriptorQuery query;
  std::vector<cv::DMatch> matches;
  absl::flat_hash_set<std::pair<int, int>> kept;
};

MonoEpiploarReprojectionErrorSearch::MonoEpiploarReprojectionErrorSearch(
    const odometry::Parameters &parameters)
    : state_(std::make_unique<State>(parameters)) {}

MonoEpiploarReprojectionErrorSearch::~MonoEpiploarReprojectionErrorSearch() = default;

std::vector<double> MonoEpiploarReprojectionErrorSearch::hypothesisDepths(double minDistance,
                                                                          double maxDistance) {
  std::vector<double> depths;
  const int n = HYPOTHESES_PER_KEY_POINT;
  for (int j = 0; j < n; ++j) {
    // Inverse depth runs linearly from 1/minDistance at j = 0 to 1/maxDistance at j = n - 1, so
    // both distances must be positive. With 1 and 5 the inverses are 1, 0.8, 0.6, 0.4, 0.2 and the
    // depths 1, 1.25, 1.67, 2.5, 5: dense near the camera, where a depth change moves the
    // projection most.
    depths.push_back(1.0 / (j * (1.0 / maxDistance - 1.0 / minDistance) / (n - 1) +
                            1.0 / minDistance));
  }
  return depths;
}

const std::vector<cv::DMatch> &MonoEpiploarReprojectionErrorSearch::computeMatches(
    Map &map, int32_t keyFrameId, const SingleCameraDescriptorSource &first,
    const SingleCameraDescriptorSource &second, const Camera &camera, float focalLength,
    const util::SE3d &firstInSecond) {
  State &s = *state_;
  s.builder.reset(map).addCameras(false).addKeyFrame(keyFrameId).build(s.slice);
  s.slice.extract(map, *s.map);
  Map &hypotheses = *s.map;
  const KeyFrame &secondKeyFrame = hypotheses.keyFrame(keyFrameId, true);
  // The slice names just keyFrameId, so the id after it is used for the first view. This id exists
  // in the private map and has nothing to do with the caller's key frame of that number.
  KeyFrame &firstKeyFrame = hypotheses.addKeyFrame(keyFrameId + 1);
  firstKeyFrame.pose = secondKeyFrame.pose * firstInSecond;
  // The caller's camera converts pixels: a copied camera loses the tracker
  // camera of a wrapped model.
  const Camera &privateCamera = camera;

  const std::vector<double> depths =
      hypothesisDepths(s.parameters.odometry.minTriangulationDistance,
                       s.parameters.odometry.maxTriangulationDistance);
  s.sources.clear();
  s.hypothesisIds.clear();
  std::uint32_t counter = 1;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const SourceKeyPoint &k = first.keyPoint(i);
    Eigen::Vector3d bearing;
    Eigen::Vector2f model;
    if (!privateCamera.model->pixelToBearing({k.x, k.y}, bearing, &model)) continue;
    for (double z : depths) {
      int32_t id = 0;
      MapPointObservation &o =
          addTriangulatedMapPoint(hypotheses, counter, firstKeyFrame, privateCamera, z * bearing,
                                  first, i, focalLength, s.parameters.slam.orbScaleFactor, id);
      o.depth = static_cast<float>(z);
      o.flag = false;
      o.keyPoints.push_back({privateCamera.id, model.x(), model.y()});
      // Ids count up from 1 in step with this list, so sources[id - 1] is the key point behind a
      // hypothesis. A key point that fails to unproject leaves no gap: if key point 0 is skipped,
      // ids 1 to 5 belong to key point 1.
      s.sources.push_back(i);
      s.hypothesisIds.push_back(id);
    }
  }

  s.query.clear();
  const DescriptorObservationBase unknown;
  for (std::size_t i = 0; i < second.size(); ++i) {
    const SourceKeyPoint &k = second.keyPoint(i);
    for (const SourceDescriptor &d : second.observation(i)) {
      // A key point with several descriptors gives several entries that share the index i, so an
      // entry number is not a key point index.
      s.query.add(k.x, k.y, static_cast<int32_t>(i), unknown, d.bytes, d.length);
    }
  }
  s.query.settle();

  s.search->searchByReprojection(
      hypotheses, secondKeyFrame, privateCamera, s.hypothesisIds, s.query.entries(),
      [](const MapPoint &) { return true; }, false, s.matches);

  s.kept.clear();
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.matches.size(); ++i) {
    cv::DMatch m = s.matches[i];
    m.trainIdx = static_cast<int>(s.sources.at(static_cast<std::size_t>(m.trainIdx - 1)));
    m.queryIdx = s.query.entries().at(static_cast<std::size_t>(m.queryIdx)).index;
    // Several depths or descriptors can match the same pair of key points; the first match in the
    // list stays. A key point may still occur in several different pairs. Writing in place works
    // because out never passes i.
    if (!s.kept.insert({m.trainIdx, m.queryIdx}).second) continue;
    s.matches[out++] = m;
  }
  s.matches.resize(out);
  return s.matches;
}

}  // namespace slam
