/*
 * Turns the tags seen in a key frame's images into landmark observations, each with a pose that a
 * small optimisation has refined. processKeyFrame picks a mono, stereo or depth path. On each path
 * detectMarkers fills a table per image, the refine methods solve for the poses of tags with a
 * known size, and writeMarkersToMap copies the tables into the map. Refinement runs in a private
 * map whose world is the tag's own frame, so the caller's map changes only in the last step. The
 * marker table and the cached intrinsics persist between key frames, while the detection tables
 * are refilled for each one.
 */
#include "slam/markers/april_tag.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/common/matd.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/markers/april_tag_definition.hpp"
#include "slam/markers/marker_map_file.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/frame.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// The library has no lookup by name, so the families are listed here.
struct TagFamilyEntry {
  const char *name;
  // The two functions must belong to the same family: release() hands what create returned to the
  // destroy of the same entry.
  apriltag_family_t *(*create)();
  void (*destroy)(apriltag_family_t *);
};

// Names are compared exactly, including case, with the family of the marker file or the
// aprilTagFamily parameter. A new family needs its header included above and a row here.
const TagFamilyEntry TAG_FAMILIES[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// One tag seen in one image. detectMarkers fills in the id, corners, centre and a starting pose;
// refinement then replaces the pose and decides `usable`.
struct MarkerDetection {
  int id = 0;
  int cameraIndex = 0;
  // Camera to tag coordinates.
  util::SE3d pose;
  // In the SLAM camera model's coordinates, the detector's corner order.
  std::array<Eigen::Vector2f, 4> corners;
  // All or nothing: true only when each of the four corners has a positive depth. After a miss,
  // cornerDepths may still hold the values read before it, so check this flag first.
  bool hasDepth = false;
  std::array<float, 4> cornerDepths = {0.0f, 0.0f, 0.0f, 0.0f};
  // Set only by a successful refinement whose corners reproject closely enough. It stays false for
  // a tag that is not in the marker table.
  bool usable = false;
  // True once a starting pose exists, which needs the tag's size. It stays true when refinement
  // fails, so it says nothing about the quality of the pose.
  bool hasPose = false;
  Eigen::Vector2f center = Eigen::Vector2f::Zero();
};

using DetectionTable = std::map<int, MarkerDetection>;

// The frame's pixels as one 8-bit gray channel with contiguous rows.
cv::Mat grayImage(const tracker::Frame &frame) {
  QUORVEX_ASSERT(frame.bitmap != nullptr);
  const cv::Mat &image = frame.bitmap->asOpenCvMat();
  cv::Mat gray;
  if (image.channels() == 3) {
    cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
  } else if (image.channels() == 4) {
    cv::cvtColor(image, gray, cv::COLOR_RGBA2GRAY);
  } else if (image.depth() == CV_16U) {
    // Maps the 16-bit range onto 8 bits: 32768 becomes 128, and 65535 gives 255.996, which rounds
    // to 256 and saturates to 255.
    image.convertTo(gray, CV_8U, 1.0 / 256.0);
  } else if (image.type() == CV_8UC1) {
    // No copy is made: the result shares the frame's pixels, so the frame must outlive it.
    gray = image;
  } else {
    util::throwError("AprilTag: unsupported image type %d", image.type());
  }
  if (!gray.isContinuous()) gray = gray.clone();
  return gray;
}

class AprilTagImpl : public AprilTag {
 public:
  explicit AprilTagImpl(const odometry::Parameters &parameters)
      : parameters_(privateCopy(parameters)),
        slam_(parameters_.slam),
        useStereo_(parameters_.tracker.useStereo),
        optimizer_(createMapOptimizer(parameters_, 0)) {
    // Leaves privateMap_, family_ and detector_ null, which is why processKeyFrame asserts a
    // detector and release() tests for null.
    if (!slam_.visualMarkers) return;
    privateMap_ = createMap();
    if (!slam_.aprilTagPath.empty()) {
      std::vector<AprilTagDefinition> definitions;
      loadAprilTagMap(definitions, slam_.aprilTagPath);
      // An empty list is refused here because an empty marker table would later make
      // registerDefaultMarker invent a tag in place of the file's.
      if (definitions.empty()) {
        util::throwError("AprilTag: 0 markers defined in %s!", slam_.aprilTagPath.c_str());
      }
      for (const AprilTagDefinition &definition : definitions) {
        markers_[definition.id] = definition;
        // One family is created and added to the detector, so tags of a second family in the file
        // could never be detected.
        if (definition.family != definitions.front().family) {
          util::throwError("All AprilTags must have the same family!");
        }
      }
      familyName_ = definitions.front().family;
    }
    // The file's family wins; the parameter counts only without a file or when the file gives an
    // empty family name.
    if (familyName_.empty()) familyName_ = slam_.aprilTagFamily;
    for (const TagFamilyEntry &entry : TAG_FAMILIES) {
      if (familyName_ == entry.name) familyEntry_ = &entry;
    }
    if (familyEntry_ == nullptr) {
      util::throwError("Unrecognized tag family name: %s.", familyName_.c_str());
    }
    family_ = familyEntry_->create();
    detector_ = apriltag_detector_create();
    // Quads are searched at half resolution, so a 1280 x 720 image is searched as 640 x 360. With
    // refine_edges on, the edges are then fitted again on the full image, which restores corner
    // accuracy.
    detector_->quad_decimate = 2.0f;
    detector_->quad_sigma = 0.0f;
    detector_->decode_sharpening = 0.25;
    // The library reports a failed allocation through errno, and a successful call does not reset
    // it, so an old value has to be cleared first.
    errno = 0;
    apriltag_detector_add_family_bits(detector_, family_, 2);
    if (errno == ENOMEM) {
      // A constructor that throws does not run its own destructor, so the detector and family must
      // be freed by hand here. The errors raised further up occur before either exists.
      release();
      util::throwError(
          "April tag: Unable to add family to detector due to insufficient memory to allocate "
          "the tag-family decoder with the default maximum hamming value of 2. Try choosing an "
          "alternative tag family.");
    }
    detector_->nthreads = 1;
    detector_->refine_edges = true;
    detector_->debug = false;
  }

  ~AprilTagImpl() override { release(); }

  void processKeyFrame(const tracker::FrameSet &frameSet, Map &map) override {
    const KeyFrame *pending = map.pendingKeyFrame();
    QUORVEX_ASSERT(pending != nullptr);
    QUORVEX_ASSERT(detector_ != nullptr);
    const int32_t k = pending->id;
    frameSet.getTrackingFrames(trackingFrames_);

    // Without useStereo the path is MONO even if the frame set carries depth. With it, two images
    // give STEREO, one image gives MONO, and a colour-depth pair counts only when images[0] is
    // missing.
    enum Path { MONO, STEREO, DEPTH } path = MONO;
    if (useStereo_) {
      if (frameSet.images[0] != nullptr) {
        path = frameSet.images[1] != nullptr ? STEREO : MONO;
      } else if (frameSet.hasFirstFramePair() || frameSet.hasSecondFramePair()) {
        path = DEPTH;
      } else {
        // A single tracking frame has no second view to search.
        path = trackingFrames_.size() >= 2 ? STEREO : MONO;
      }
    }

    if (path == MONO) {
      detectMarkers(map, 0, single_);
      // Tags outside the marker table are not refined but are still written, without a pose and
      // not usable.
      for (auto &entry : single_) refineIfKnown(map, entry.second);
      writeMarkersToMap(single_, map, k);
    } else if (path == STEREO) {
      detectMarkers(map, 0, first_);
      detectMarkers(map, 1, second_);
      for (auto &entry : first_) {
        MarkerDetection &d = entry.second;
        const auto known = markers_.find(d.id);
        if (known == markers_.end()) continue;
        const auto other = second_.find(d.id);
        if (other != second_.end()) {
          // One solve uses both views and updates both detections, so the loop over second_ below
          // skips tags that first_ also holds.
          refineStereoMarkerPose(map, d, other->second, known->second);
        } else {
          refineMarkerPose(map, d, known->second);
          // The single-view pose is kept and recorded, but a tag seen by one camera must not count
          // when stereo is required.
          if (slam_.aprilTagRequireStereo) d.usable = false;
        }
      }
      for (auto &entry : second_) {
        MarkerDetection &d = entry.second;
        if (first_.count(d.id) > 0 || markers_.count(d.id) == 0) continue;
        refineMarkerPose(map, d, markers_.at(d.id));
        if (slam_.aprilTagRequireStereo) d.usable = false;
      }
      writeMarkersToMap(first_, map, k);
      // A tag seen by both cameras gets two observations in the key frame, told apart by camera
      // index. The landmark itself is created by the first write.
      writeMarkersToMap(second_, map, k);
    } else {
      detectMarkers(map, 0, single_);
      const tracker::DepthFrame *depth = depthFrame(frameSet);
      const Camera::Model &model = cameraModel(map, 0);
      for (auto &entry : single_) {
        MarkerDetection &d = entry.second;
        d.hasDepth = true;
        for (int i = 0; i < 4; ++i) {
          Eigen::Vector2f pixel;
          // The corners are in model coordinates, so they go back to pixels before the depth
          // lookup. A missing depth frame or a failed conversion reads as 0, meaning no depth.
          const float z = depth != nullptr && model.modelToPixel(d.corners[static_cast<std::size_t>(i)], pixel)
                              ? depth->getDepth(pixel)
                              : 0.0f;
          // Written as a negation so that NaN also counts as missing. Depths of 1.2, 1.3 and 0
          // stop at the third corner, and the tag is then refined from its corner pixels without
          // depth.
          if (!(z > 0.0f)) {
            d.hasDepth = false;
            break;
          }
          d.cornerDepths[static_cast<std::size_t>(i)] = z;
        }
        refineIfKnown(map, d);
      }
      writeMarkersToMap(single_, map, k);
    }
  }

 private:
  static odometry::Parameters privateCopy(const odometry::Parameters &parameters) {
    odometry::Parameters copy = parameters;
    // The marker problem has one key frame: no link or gravity terms.
    copy.slam.simplifiedFactorHandling = true;
    return copy;
  }

  // The detector goes first because destroying it also frees decoding data attached to the family,
  // which must still exist then. Resetting the pointers makes a second call harmless.
  void release() {
    if (detector_ != nullptr) apriltag_detector_destroy(detector_);
    detector_ = nullptr;
    if (family_ != nullptr) familyEntry_->destroy(family_);
    family_ = nullptr;
  }

  static const Camera::Model &cameraModel(const Map &map, int32_t id) {
    const Camera &camera = map.camera(id);
    QUORVEX_ASSERT(camera.model != nullptr);
    return *camera.model;
  }

  // The depth of the colour-depth pair that the frame set carries.
  static const tracker::DepthFrame *depthFrame(const tracker::FrameSet &frameSet) {
    const std::array<const tracker::Frame *, 2> pair = frameSet.hasFirstFramePair()
                                                           ? frameSet.getFirstFramePair()
                                                           : frameSet.getSecondFramePair();
    for (const tracker::Frame *frame : pair) {
      if (frame != nullptr && frame->depthFrame != nullptr) return frame->depthFrame.get();
    }
    return nullptr;
  }

  // Fills an empty marker table at the first detection and does nothing afterwards, so a marker
  // file is never overridden. With markerOriginId -1 the detected tag is registered. With
  // markerOriginId 7 and a detected tag 5, only 7 is registered, and 5 stays a tag of unknown
  // size.
  void registerDefaultMarker(int detectedId) {
    if (!markers_.empty()) return;
    if (!(slam_.aprilTagSize > 0.0f)) {
      util::throwError("Invalid aprilTagSize: %f", static_cast<double>(slam_.aprilTagSize));
    }
    AprilTagDefinition definition;
    definition.id = slam_.markerOriginId == -1 ? detectedId : slam_.markerOriginId;
    definition.size = slam_.aprilTagSize;
    markers_[definition.id] = definition;
  }

  void detectMarkers(const Map &map, int cameraIndex, DetectionTable &table) {
    table.clear();
    const tracker::Frame &frame = *trackingFrames_.at(static_cast<std::size_t>(cameraIndex));
    const Camera &camera = map.camera(cameraIndex);
    QUORVEX_ASSERT(camera.model != nullptr && frame.camera != nullptr);
    // Intrinsics are read from the first frame of each camera and kept. They serve only the
    // starting pose; refinement works with the camera models copied from the map.
    auto cached = intrinsics_.find(camera.id);
    if (cached == intrinsics_.end()) {
      const tracker::Camera::Definition definition = frame.camera->definition();
      cached = intrinsics_
                   .emplace(camera.id, std::array<double, 4>{definition.focalLengthX,
                                                             definition.focalLengthY,
                                                             definition.principalPointX,
                                                             definition.principalPointY})
                   .first;
    }
    const std::array<double, 4> &f = cached->second;

    cv::Mat gray = grayImage(frame);
    // Only a view of gray's buffer, so gray must stay alive until detection is done. The row step
    // is passed as the stride.
    image_u8_t image{gray.cols, gray.rows, static_cast<int32_t>(gray.step[0]), gray.data};
    errno = 0;
    zarray_t *detections = apriltag_detector_detect(detector_, &image);
    if (errno == EAGAIN) {
      apriltag_detections_destroy(detections);
      util::throwError("April tag: Unable to create the %d threads requested.",
                       detector_->nthreads);
    }
    // The detections are a C array without a destructor, so an exception in this block, such as an
    // invalid tag size, must free them before it travels on.
    try {
      Eigen::Matrix3d cameraRotation = frame.camera->rotation();
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          cameraRotation(r, c) = static_cast<double>(static_cast<float>(cameraRotation(r, c)));
        }
      }
      const util::SE3d rotationOnly(Eigen::Vector3d::Zero(), Eigen::Quaterniond(cameraRotation));
      for (int i = 0; i < zarray_size(detections); ++i) {
        apriltag_detection_t *detection = nullptr;
        zarray_get(detections, i, &detection);
        // Must come before the lookup in markers_, so that the very first tag already has a size
        // and gets a pose. It follows that every table entry whose id is in markers_ has a
        // starting pose for refinement.
        registerDefaultMarker(detection->id);
        // The first detection that converted wins. One dropped for a failed conversion is not in
        // the table and does not block a later one with the same id.
        if (table.count(detection->id) > 0) {
          util::logWarn("Detected AprilTag with id=%d multiple times in the same image!",
                        detection->id);
          continue;
        }
        MarkerDetection d;
        d.id = detection->id;
        d.cameraIndex = cameraIndex;
        bool converted = true;
        for (int c = 0; c < 4 && converted; ++c) {
          const Eigen::Vector2f pixel(static_cast<float>(detection->p[c][0]),
                                      static_cast<float>(detection->p[c][1]));
          converted = camera.model->pixelToModel(pixel, d.corners[static_cast<std::size_t>(c)]);
        }
        const Eigen::Vector2f centre(static_cast<float>(detection->c[0]),
                                     static_cast<float>(detection->c[1]));
        // A tag needs all four corners and the centre in model coordinates; if one fails, the
        // whole detection is dropped.
        if (!converted || !camera.model->pixelToModel(centre, d.center)) continue;

        const auto known = markers_.find(d.id);
        if (known != markers_.end()) {
          apriltag_detection_info_t info{detection, static_cast<double>(known->second.size),
                                         f[0], f[1], f[2], f[3]};
          apriltag_pose_t pose{nullptr, nullptr};
          // Estimates from raw pixels with a plain pinhole model, so lens distortion is ignored
          // and the result is only a starting value. The tag size sets the scale: doubling it
          // doubles the estimated distance.
          estimate_tag_pose(&info, &pose);
          Eigen::Matrix3d R;
          Eigen::Vector3d t;
          for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) R(r, c) = MATD_EL(pose.R, r, c);
            t(r) = MATD_EL(pose.t, r, 0);
          }
          // One allocation each (flexible array member); the library does not
          // export matd_destroy, which only frees it.
          std::free(pose.R);
          std::free(pose.t);
          Eigen::Matrix4d tagToCamera = Eigen::Matrix4d::Identity();
          tagToCamera.topLeftCorner<3, 3>() = R;
          tagToCamera.block<3, 1>(0, 3) = t;
          // The library returns tag to camera, so it is inverted. The tracker camera's rotation is
          // applied first to a point, taking it from the SLAM camera's axes to those of the
          // estimate.
          d.pose = util::SE3d::fromMatrix(tagToCamera).inverse() * rotationOnly;
          d.hasPose = true;
        }
        table.emplace(d.id, d);
      }
    } catch (...) {
      apriltag_detections_destroy(detections);
      throw;
    }
    apriltag_detections_destroy(detections);
  }

  void refineIfKnown(const Map &map, MarkerDetection &d) {
    const auto known = markers_.find(d.id);
    if (known != markers_.end()) refineMarkerPose(map, d, known->second);
  }

  // Empties the private map and copies the cameras of `map` into it; key frame
  // 0 at `pose` and the marker's corners as map points 1 to 4, held fixed.
  void preparePrivateMap(const Map &map, const util::SE3d &pose, const AprilTagDefinition &m) {
    Map &p = *privateMap_;
    p.clear();
    for (const auto &entry : map.cameras()) entry.second.copyTo(p.addCamera(entry.first));
    p.addKeyFrame(0).pose = pose;
    // The corners are not moved by tagToWorld, so this map's world is the tag frame and the key
    // frame pose leads from key frame to tag. Corner i has point id i + 1, which the observations
    // must repeat.
    for (int i = 0; i < 4; ++i) p.addMapPoint(i + 1).position = markerCorner(m.size, i);
  }

  bool solvePrivateMap() {
    slice_.assign(*privateMap_, nullptr);
    for (const auto &entry : privateMap_->mapPoints()) {
      // Fixing the corners ties the solution to the tag's frame and printed size. Were they free,
      // points and key frame could move together without changing a reprojection.
      slice_.fixed.insert(VariableId(VariableId::MAP_POINT, entry.first));
    }
    return optimizer_->optimize(*privateMap_, &slice_) != MapOptimizer::FAILED;
  }

  // Solves for the key frame pose from one view, then converts it back to camera to tag. If the
  // solve fails, the starting pose remains and `usable` stays false; processKeyFrame relies on
  // that flag and not on the return value.
  bool refineMarkerPose(const Map &map, MarkerDetection &d, const AprilTagDefinition &m) {
    const Camera &camera = map.camera(d.cameraIndex);
    // camera.pose leads from key frame to camera and d.pose from camera to tag, so the product is
    // key frame to tag. The inverse of camera.pose undoes this after the solve.
    preparePrivateMap(map, d.pose * camera.pose, m);
    for (int i = 0; i < 4; ++i) {
      const std::size_t c = static_cast<std::size_t>(i);
      MapPointObservation &o = privateMap_->addObservation(0, i + 1);
      o.keyPoints.push_back({camera.id, d.corners[c].x(), d.corners[c].y()});
      o.depth = d.cornerDepths[c];
      o.flag = d.hasDepth;
    }
    if (!solvePrivateMap()) return false;
    d.pose = privateMap_->keyFrame(0).pose * camera.pose.inverse();
    d.usable = checkMarkerReprojection(d, m, *camera.model);
    return true;
  }

  bool refineStereoMarkerPose(const Map &map, MarkerDetection &d1, MarkerDetection &d2,
                              const AprilTagDefinition &m) {
    const Camera &c1 = map.camera(d1.cameraIndex);
    const Camera &c2 = map.camera(d2.cameraIndex);
    // Only the first camera's estimate starts the solve; the second view contributes its corners,
    // and its own starting pose is overwritten.
    preparePrivateMap(map, d1.pose * c1.pose, m);
    for (int i = 0; i < 4; ++i) {
      const std::size_t c = static_cast<std::size_t>(i);
      MapPointObservation &o = privateMap_->addObservation(0, i + 1);
      o.keyPoints.push_back({c1.id, d1.corners[c].x(), d1.corners[c].y()});
      o.keyPoints.push_back({c2.id, d2.corners[c].x(), d2.corners[c].y()});
    }
    if (!solvePrivateMap()) return false;
    const util::SE3d &keyFramePose = privateMap_->keyFrame(0).pose;
    d1.pose = keyFramePose * c1.pose.inverse();
    d2.pose = keyFramePose * c2.pose.inverse();
    d1.usable = checkMarkerReprojection(d1, m, *c1.model);
    d2.usable = checkMarkerReprojection(d2, m, *c2.model);
    // When stereo is required, one view failing the reprojection check disqualifies both.
    // Otherwise each view keeps its own verdict.
    if (slam_.aprilTagRequireStereo) d1.usable = d2.usable = d1.usable && d2.usable;
    return true;
  }

  // Compares corners on the plane at depth 1, so markerMaxCornerError is no pixel count: at a
  // focal length of 500 pixels, 0.02 is about 10 pixels. With that limit an offset of (0.01, 0.01)
  // passes, as 0.0002 is below 0.0004, while (0.02, 0.01) gives 0.0005 and fails. One bad corner
  // rejects the tag.
  bool checkMarkerReprojection(const MarkerDetection &d, const AprilTagDefinition &m,
                               const Camera::Model &model) const {
    const float e = static_cast<float>(slam_.markerMaxCornerError);
    const util::SE3d tagToCamera = d.pose.inverse();
    for (int i = 0; i < 4; ++i) {
      Eigen::Vector2d observed;
      if (!model.unproject(d.corners[static_cast<std::size_t>(i)], observed)) return false;
      const Eigen::Vector3d c = tagToCamera.transformPoint(markerCorner(m.size, i));
      const Eigen::Vector2f predicted(static_cast<float>(c.x() / c.z()),
                                      static_cast<float>(c.y() / c.z()));
      if ((predicted - observed.cast<float>()).squaredNorm() > e * e) return false;
    }
    return true;
  }

  void writeMarkersToMap(const DetectionTable &table, Map &map, int32_t keyFrameId) const {
    if (!slam_.useLandmarks) return;
    for (const auto &entry : table) {
      const MarkerDetection &d = entry.second;
      const auto known = markers_.find(d.id);
      // An existing landmark keeps its pose and corners; later key frames only add observations to
      // it.
      if (!map.hasLandmark(d.id)) {
        Landmark &landmark = map.addLandmark(d.id);
        landmark.id = d.id;
        landmark.corners.clear();
        if (known != markers_.end()) {
          landmark.pose = known->second.tagToWorld;
          for (int i = 0; i < 4; ++i) {
            landmark.corners.push_back(
                known->second.tagToWorld.transformPoint(markerCorner(known->second.size, i)));
          }
        } else {
          // Without a table entry there is no size to build corners from, so the landmark's corner
          // list stays empty.
          landmark.pose = util::SE3d();
        }
      }
      LandmarkObservation &o = map.addLandmarkObservation(keyFrameId, d.id, d.cameraIndex);
      o.pose = d.pose;
      o.cornerPixels.assign(d.corners.begin(), d.corners.end());
      o.hasDepth = d.hasDepth;
      o.cornerDepths.clear();
      if (d.hasDepth) o.cornerDepths.assign(d.cornerDepths.begin(), d.cornerDepths.end());
      // Rejected detections are recorded too, so readers of the map must check this flag before
      // using the pose.
      o.usable = d.usable;
      o.markerSize = known != markers_.end() ? known->second.size : 0.0f;
      o.poseEstimated = d.hasPose;
      o.centre = d.center;
    }
  }

  // Declared first because members are initialised in declaration order: slam_ refers into this
  // copy, and the optimiser is built from it.
  const odometry::Parameters parameters_;
  const odometry::ParametersSlam &slam_;
  const bool useStereo_;
  // Focal lengths x and y, then principal point x and y, by camera id; detectMarkers passes them
  // on in this order.
  std::map<int32_t, std::array<double, 4>> intrinsics_;
  std::string familyName_;
  std::map<int, AprilTagDefinition> markers_;
  DetectionTable first_, second_, single_;
  // Borrowed from the frame set and replaced on each processKeyFrame call, so not to be used
  // between calls. The position in the list is the camera index.
  std::vector<const tracker::Frame *> trackingFrames_;
  std::unique_ptr<Map> privateMap_;
  std::unique_ptr<MapOptimizer> optimizer_;
  MapSlice slice_;
  const TagFamilyEntry *familyEntry_ = nullptr;
  apriltag_family_t *family_ = nullptr;
  apriltag_detector_t *detector_ = nullptr;
};

}  // namespace

AprilTag::~AprilTag() = default;

// The order has to match the detector's corners, because refinement and the reprojection check
// pair detected corner i with this corner i. A different order would fit a turned or mirrored tag.
Eigen::Vector3d markerCorner(float size, int corner) {
  const float h = size / 2.0f;
  const double half = static_cast<double>(h);
  switch (corner) {
    case 0:
      return Eigen::Vector3d(-half, half, 0.0);
    case 1:
      return Eigen::Vector3d(half, half, 0.0);
    case 2:
      return Eigen::Vector3d(half, -half, 0.0);
    case 3:
      return Eigen::Vector3d(-half, -half, 0.0);
    default:
      util::throwError("AprilTag: invalid corner id: %d", corner);
  }
}

std::unique_ptr<AprilTag> createAprilTag(const odometry::Parameters &parameters,
                                         DebugPublisher *) {
  return std::make_unique<AprilTagImpl>(parameters);
}

}  // namespace slam
