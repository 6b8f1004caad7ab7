// The pre-tracked image factory and its images.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/image/float_hash.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

using PointToId = absl::flat_hash_map<std::pair<float, float>, int, FloatHash, FloatPairEqual>;
using IdToPoints = absl::flat_hash_map<int, std::pair<Feature::Point, Feature::Point>>;

// The coordinates go in unrounded, so which points count as the same is decided by FloatPairEqual
// alone.
std::pair<float, float> keyOf(const Feature::Point &p) { return {p.x, p.y}; }

// What the images of one factory share: the depth resources, and a blank
// image of the first size for images that carry no pixels.
struct PreTrackedSharedData : public ImageWithDepthMap::SharedDataBase {
  PreTrackedSharedData(const odometry::Parameters &parameters,
                       const std::vector<Eigen::Matrix4d> &extrinsics, int width, int height)
      : ImageWithDepthMap::SharedDataBase(parameters, extrinsics),
        blankImage(height, width, CV_8UC1, cv::Scalar(0)),
        blankBitmap(viewOf(blankImage)) {}

  // Copying a cv::Mat copies the header and shares the pixels, which gives a modifiable header for
  // the const image without duplicating its buffer.
  static std::unique_ptr<util::Bitmap> viewOf(const cv::Mat &mat) {
    cv::Mat header = mat;
    return util::Bitmap::createReference(header);
  }

  // Declared before blankBitmap, which is made from it: members are initialised in this order and
  // destroyed in reverse, so the pixels exist for as long as the view does.
  const cv::Mat blankImage;
  const std::unique_ptr<util::Bitmap> blankBitmap;
};

// What the construction of every kind takes.
struct ImageSetup {
  int frameCount = 0;
  std::shared_ptr<const Camera> camera;
  // Stays null for the second image of a pair, stereo or depth; the primaries set it.
  std::shared_ptr<const Camera> depthCamera;
  // Stays 0 for primaries made without depth input; the second image of a pair gets 1.0.
  double depthScale = 0.0;
  bool aligned = true;
  std::shared_ptr<const util::Bitmap> bitmap;
};

// Common part of all pre-tracked images. The size is taken from the shared blank image and not
// from the bitmap, and pixels are optional: without them the blank image answers in their place.
// Anything that would need real image content, such as the duplicate test or stereo depth, has a
// fixed answer or does nothing.
class PreTrackedBase : public ImageWithDepthMap {
 public:
  PreTrackedBase(PreTrackedSharedData &shared, const ImageSetup &setup)
      : ImageWithDepthMap(static_cast<std::uint32_t>(shared.blankImage.cols),
                          static_cast<std::uint32_t>(shared.blankImage.rows), 0, setup.camera,
                          setup.depthCamera, setup.depthScale, setup.aligned, shared),
        frameCount(setup.frameCount),
        shared_(shared),
        bitmap_(setup.bitmap) {
    // The header refers to the pixels of the bitmap, which bitmap_ keeps alive for the life of the
    // image.
    if (bitmap_) mat_ = bitmap_->asOpenCvMat();
  }

  void computeStereoDepth(const Image &) final {}
  bool hasBitmap() const final { return bitmap_ != nullptr; }
  bool isPreTracked() const final { return true; }
  bool isPlainCameraImage() const final { return false; }
  // These images are never reported as duplicates, even when two carry the same pixels or the same
  // features.
  bool differsFrom(const Image &) const final { return true; }
  const util::Bitmap &getBitmap() const final { return bitmap_ ? *bitmap_ : *shared_.blankBitmap; }
  // Null when the image has no pixels, unlike getBitmap, which falls back to the blank bitmap;
  // callers have to check.
  std::shared_ptr<const util::Bitmap> getSharedBitmap() const final { return bitmap_; }
  void visualize(cv::Mat &, int) const final {}
  const cv::Mat &getMat() const final { return mat_.empty() ? shared_.blankImage : mat_; }

  // The factory's count when the primary was made; shared with its secondary.
  const int frameCount;

 protected:
  // A plain reference into the factory's data, so the factory must outlive its images.
  PreTrackedSharedData &shared_;

 private:
  cv::Mat mat_;
  std::shared_ptr<const util::Bitmap> bitmap_;
};

// Replays features that were tracked elsewhere. trackFrom must run before detectFeatures, because
// it strikes the ids it continues off the list that detectFeatures then offers as new corners.
// With features 1, 2 and 3 of which trackFrom continues 1 and 3, detection returns only the first
// point of 2.
class PreTrackedPrimary final : public PreTrackedBase {
 public:
  PreTrackedPrimary(PreTrackedSharedData &shared, const ImageSetup &setup,
                    const std::vector<Feature> &features, const util::Bitmap *depthBitmap)
      : PreTrackedBase(shared, setup),
        pointToId_(std::make_shared<PointToId>()),
        idToPoints_(std::make_shared<IdToPoints>()),
        random_(static_cast<std::uint32_t>(shared.parameters.odometry.randomSeed)) {
    // The depth bitmap is optional; without one the image is built all the same and no depth map
    // is set.
    if (depthBitmap) depthFrame->setDepthBitmap(shared.copyDepthImage(*depthBitmap), nullptr);
    // A later feature with the same id or the same first point wins.
    for (const Feature &feature : features) {
      // Positions key the look-ups by point, and nothing can track a NaN.
      for (const Feature::Point &p : feature.point) {
        // Both points are checked, so even an image used without a second camera needs finite
        // second points.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
          util::throwError("Pre-tracked feature %d has a non-finite position.", feature.id);
        }
      }
      // Two ids at the same first point both stay in this set and in the map by id, but the
      // look-up by point finds only the later one: with ids 4 and then 9 at (5, 5), that position
      // leads to 9.
      unclaimedIds_.insert(feature.id);
      (*idToPoints_)[feature.id] = {feature.point[0], feature.point[1]};
      (*pointToId_)[keyOf(feature.point[0])] = feature.id;
    }
  }

  // Handing out shared pointers lets the stereo image keep using the maps after the primary is
  // gone.
  std::shared_ptr<const PointToId> pointToId() const { return pointToId_; }
  std::shared_ptr<const IdToPoints> idToPoints() const { return idToPoints_; }

  // The features that no followed point claimed, in an order shuffled by a
  // generator seeded anew for every image.
  void detectFeatures(const std::vector<Feature::Point> &, int,
                      std::vector<Feature::Point> &corners, TrackerVisualization *) override {
    // The set yields ids in ascending order, so the result of the shuffle depends on the ids and
    // the seed, not on the order in which the features arrived. The generator moves on with each
    // call, so a repeated call on one image may give another order.
    corners.clear();
    for (const int id : unclaimedIds_) corners.push_back(idToPoints_->at(id).first);
    shuffle(corners, random_);
  }

  // A point of the previous image continues the feature with the same id;
  // without one it keeps its position with status 3.
  void trackFrom(const Image &previous, const std::vector<Feature::Point> &previousPoints,
                 std::vector<Feature::Point> &points, std::vector<int> &status, bool,
                 int) override {
    // The other image must be a primary, since only primaries can be asked here for the ids behind
    // their points.
    const auto *other = dynamic_cast<const PreTrackedPrimary *>(&previous);
    if (!other) {
      util::throwError("A pre-tracked image can only follow points of a pre-tracked image.");
    }
    points.clear();
    status.clear();
    // One output is written for each input, in the same order, so that points[i] and status[i]
    // belong to previousPoints[i].
    for (const Feature::Point &p : previousPoints) {
      Feature::Point q = p;
      int s = STATUS_FLOW;
      // Two look-ups link the frames: the old position gives the id in the previous image, and the
      // id gives the position in this one. If feature 7 was at (10, 20) and is now at (12, 21),
      // the point (10, 20) becomes (12, 21) and counts as tracked.
      const auto byPoint = other->pointToId_->find(keyOf(p));
      if (byPoint != other->pointToId_->end()) {
        const int id = byPoint->second;
        const auto byId = idToPoints_->find(id);
        if (byId != idToPoints_->end()) {
          q = byId->second.first;
          s = STATUS_TRACKED;
          // A continued feature must not come back as a new corner. Erasing an id that is already
          // gone does nothing, so repeated input points do no harm.
          unclaimedIds_.erase(id);
        }
      }
      points.push_back(q);
      status.push_back(s);
    }
  }

 private:
  // Ids of this image that trackFrom has not continued yet; it starts with all of them and only
  // shrinks. An ordered set keeps the input of the shuffle reproducible.
  std::set<int> unclaimedIds_;
  // Filled at construction, read only afterwards; shared with the stereo image.
  std::shared_ptr<PointToId> pointToId_;
  // Holds the first-camera and second-camera position for each id.
  std::shared_ptr<IdToPoints> idToPoints_;
  std::mt19937 random_;
};

// Second-camera images: positions are derived from the primary, never detected.
class PreTrackedSecondary : public PreTrackedBase {
 public:
  using PreTrackedBase::PreTrackedBase;

  void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
                      TrackerVisualization *) final {
    // Reaching this is a programming error, as corners are detected on primaries alone.
    util::throwInternalError(__LINE__);
  }
};

// Looks up the second-camera position of each primary point in the maps of the primary it was
// built from. The image passed to trackFrom is therefore ignored, and the points must be positions
// in that same primary.
class PreTrackedStereo final : public PreTrackedSecondary {
 public:
  PreTrackedStereo(PreTrackedSharedData &shared, const ImageSetup &setup,
                   const PreTrackedPrimary &primary)
      : PreTrackedSecondary(shared, setup),
        pointToId_(primary.pointToId()),
        idToPoints_(primary.idToPoints()) {}

  // The second points of the features that the primary's points belong to.
  void trackFrom(const Image &, const std::vector<Feature::Point> &primaryPoints,
                 std::vector<Feature::Point> &points, std::vector<int> &status, bool,
                 int) override {
    points.clear();
    status.clear();
    QUORVEX_ASSERT(idToPoints_);
    QUORVEX_ASSERT(pointToId_);
    for (const Feature::Point &p : primaryPoints) {
      Feature::Point q = p;
      int s = STATUS_FLOW;
      const auto byPoint = pointToId_->find(keyOf(p));
      if (byPoint != pointToId_->end()) {
        // The look-up by id cannot miss: the primary's constructor enters each id in both maps.
        // With feature 7 at (10, 20) in the first camera and (4, 20) in the second, the point (10,
        // 20) becomes (4, 20).
        q = idToPoints_->at(byPoint->second).second;
        s = STATUS_TRACKED;
      }
      // A point without a feature is kept at its primary position with STATUS_FLOW, so the outputs
      // stay parallel to the inputs.
      points.push_back(q);
      status.push_back(s);
    }
  }

 private:
  std::shared_ptr<const PointToId> pointToId_;
  std::shared_ptr<const IdToPoints> idToPoints_;
};

class PreTrackedDepth final : public PreTrackedSecondary {
 public:
  using PreTrackedSecondary::PreTrackedSecondary;

  // Reprojection of the primary's points through the primary's depth map.
  void trackFrom(const Image &primary, const std::vector<Feature::Point> &primaryPoints,
                 std::vector<Feature::Point> &points, std::vector<int> &status, bool,
                 int) override {
    // Any image with a depth map is accepted, not just a pre-tracked primary. It arrives with the
    // call, so this class keeps no link to its primary.
    const auto *withDepth = dynamic_cast<const ImageWithDepthMap *>(&primary);
    if (!withDepth) util::throwError("Depth reprojection needs a primary image with a depth map.");
    trackByDepthReprojection(*withDepth, primaryPoints, points, status);
  }
};

// Builds single images, stereo pairs and depth pairs on one set of shared data that the first call
// creates. The inner image factory serves only to prepare bitmaps; no image is created through it
// here.
class PreTrackedFactoryImplementation final : public Image::PreTrackedFactory {
 public:
  explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
      : parameters_(parameters), imageFactory_(Image::Factory::create(parameters)) {}

  std::unique_ptr<Image> createImage(int width, int height, const std::vector<Feature> &features,
                                     std::shared_ptr<const Camera> camera,
                                     const std::vector<Eigen::Matrix4d> &extrinsics) override {
    // Comes before the count is taken, so a call refused for its size uses up no frame number.
    PreTrackedSharedData &shared = ensureShared(width, height, extrinsics);
    ImageSetup setup;
    setup.frameCount = count_++;
    setup.camera = camera;
    setup.depthCamera = camera;
    return std::make_unique<PreTrackedPrimary>(shared, setup, features, nullptr);
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(
      int width, int height, const std::vector<Feature> &features,
      std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
      const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap,
      const std::vector<Eigen::Matrix4d> &extrinsics) override {
    PreTrackedSharedData &shared = ensureShared(width, height, extrinsics);
    // The slots 0 and 1 keep the first and the second camera apart in the inner factory.
    Prepared first = prepare(firstBitmap, firstCamera, 0, extrinsics);
    Prepared second = prepare(secondBitmap, secondCamera, 1, extrinsics);

    ImageSetup primarySetup;
    primarySetup.frameCount = count_++;
    // The camera returned by prepare is used and not the caller's, because preparation may replace
    // the camera along with the pixels.
    primarySetup.camera = first.camera;
    primarySetup.depthCamera = first.camera;
    primarySetup.bitmap = std::move(first.bitmap);
    auto primary = std::make_unique<PreTrackedPrimary>(shared, primarySetup, features, nullptr);

    ImageSetup secondSetup;
    // The pair shares one number, and the count moves once per pair.
    secondSetup.frameCount = primarySetup.frameCount;
    secondSetup.camera = second.camera;
    secondSetup.depthScale = 1.0;
    secondSetup.bitmap = std::move(second.bitmap);
    // Built after the primary, whose look-up maps it takes over; the primary's constructor has
    // filled them by then.
    auto stereo = std::make_unique<PreTrackedStereo>(shared, secondSetup, *primary);
    return {std::move(primary), std::move(stereo)};
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createDepthImages(
      int width, int height, const std::vector<Feature> &features,
      std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
      const util::Bitmap *depthBitmap, double depthScale, bool aligned,
      const std::vector<Eigen::Matrix4d> &extrinsics) override {
    // Without bitmaps the preparation step has nothing to do, and both images show the blank
    // image.
    return createDepthPair(width, height, features, std::move(camera), std::move(depthCamera),
                           depthBitmap, nullptr, nullptr, depthScale, aligned, extrinsics);
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createDepthImagesWithBitmaps(
      int width, int height, const std::vector<Feature> &features,
      std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
      const util::Bitmap *depthBitmap, const util::Bitmap *bitmap, const util::Bitmap *secondBitmap,
      double depthScale, bool aligned, const std::vector<Eigen::Matrix4d> &extrinsics) override {
    return createDepthPair(width, height, features, std::move(camera), std::move(depthCamera),
                           depthBitmap, bitmap, secondBitmap, depthScale, aligned, extrinsics);
  }

 private:
  struct Prepared {
    std::shared_ptr<const util::Bitmap> bitmap;
    std::shared_ptr<const Camera> camera;
  };

  // The first call fixes the size and the extrinsics for the factory's life.
  PreTrackedSharedData &ensureShared(int width, int height,
                                     const std::vector<Eigen::Matrix4d> &extrinsics) {
    // Later arguments are not looked at: after a first call with 640x480, an image requested with
    // another size is still 640x480.
    if (!sharedData_) {
      if (width <= 0 || height <= 0) {
        util::throwError("Invalid size %dx%d for pre-tracked images.", width, height);
      }
      sharedData_ = std::make_unique<PreTrackedSharedData>(parameters_, extrinsics, width, height);
    }
    return *sharedData_;
  }

  // The grey (possibly undistorted) pixels of an optional bitmap and the
  // camera that describes them; the given camera when there is no bitmap.
  Prepared prepare(const util::Bitmap *bitmap, std::shared_ptr<const Camera> camera, int slot,
                   const std::vector<Eigen::Matrix4d> &extrinsics) {
    // Returns early without involving the inner factory, so a missing bitmap leaves the camera as
    // it was given.
    if (!bitmap) return {nullptr, std::move(camera)};
    auto prepared = imageFactory_->prepareBitmap(*bitmap, std::move(camera), slot, extrinsics);
    return {std::move(prepared.first), std::move(prepared.second)};
  }

  // Common path of both public depth variants, which differ only in whether bitmaps come along.
  // The camera is copied and not moved into each prepare call because it is needed again further
  // down.
  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createDepthPair(
      int width, int height, const std::vector<Feature> &features,
      std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
      const util::Bitmap *depthBitmap, const util::Bitmap *bitmap, const util::Bitmap *secondBitmap,
      double depthScale, bool aligned, const std::vector<Eigen::Matrix4d> &extrinsics) {
    PreTrackedSharedData &shared = ensureShared(width, height, extrinsics);
    // The primary keeps the caller's camera: its features are given in it.
    Prepared first = prepare(bitmap, camera, 0, extrinsics);
    Prepared second = prepare(secondBitmap, camera, 1, extrinsics);
    // A missing depth camera is replaced by the colour camera. The aligned flag is passed on as
    // the caller gave it and is not derived from this.
    if (!depthCamera) depthCamera = camera;

    ImageSetup primarySetup;
    primarySetup.frameCount = count_++;
    primarySetup.camera = camera;
    primarySetup.depthCamera = depthCamera;
    primarySetup.depthScale = depthScale;
    primarySetup.aligned = aligned;
    primarySetup.bitmap = std::move(first.bitmap);
    // The depth bitmap goes to the primary alone; the second image is later given the primary and
    // reads depth through it.
    auto primary = std::make_unique<PreTrackedPrimary>(shared, primarySetup, features, depthBitmap);

    ImageSetup depthSetup;
    depthSetup.frameCount = primarySetup.frameCount;
    depthSetup.camera = depthCamera;
    depthSetup.depthScale = 1.0;
    depthSetup.bitmap = std::move(second.bitmap);
    auto depth = std::make_unique<PreTrackedDepth>(shared, depthSetup);
    return {std::move(primary), std::move(depth)};
  }

  int count_ = 0;
  // Kept by reference and read again when the shared data is created at the first image, so the
  // parameters must outlive the factory.
  const odometry::Parameters &parameters_;
  // Destroyed after the inner factory, and after every image.
  std::unique_ptr<PreTrackedSharedData> sharedData_;
  std::unique_ptr<Image::Factory> imageFactory_;
};

}  // namespace

Image::PreTrackedFactory::~PreTrackedFactory() = default;

std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::create(
    const odometry::Parameters &parameters) {
  return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

}  // namespace tracker
