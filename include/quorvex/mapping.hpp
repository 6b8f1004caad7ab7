// The mapping output: a snapshot of the SLAM map handed to the mapper
// callback after every SLAM step.
//
// Everything reachable from one output is either a copy made for that output
// (the map, its key frames, frame sets and frames) or an object the engine
// never changes after handing it out (point clouds, meshes, images). A user
// may keep an output as long as it likes and read it from any thread. The
// operations that fill caches (getAlignedDepthFrame, getUndistortedFrame,
// getRGB24Data) take a lock, so they may be called from several threads.
//
// Frame images are handed out only in the first output after a key frame is
// created; later outputs show the same frames without images.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/bitmap.hpp"
#include "quorvex/output.hpp"
#include "quorvex/types.hpp"

namespace quorvex {
namespace mapping {

struct VisualMarker {
  int32_t id = 0;
  // Side length in metres; 0 when unknown.
  float size = 0.0f;
  // Centre and corners in the frame's image; corners 0 bottom-left,
  // 1 bottom-right, 2 top-right, 3 top-left.
  PixelCoordinates center;
  std::array<PixelCoordinates, 4> corners{};
  // Markers of unknown size have no pose estimate.
  bool hasPose = false;
  // Camera to marker (marker frame centred on the marker, x right, y down,
  // z into the tag); the identity without a pose.
  Pose pose;
};

struct Frame {
  // Camera to world at the key frame's time, with the camera centre's velocity.
  CameraPose cameraPose;
  // Null once the output that first carried it has been delivered.
  std::shared_ptr<const Bitmap> image;
  // Metres per unit of a depth image; -1 for every other image.
  double depthScale = -1.0;
  // Map points seen in this frame (empty for depth frames).
  std::vector<FeaturePoint> sparseFeatures;
  std::vector<VisualMarker> visualMarkers;
};

class FrameSet {
 public:
  virtual ~FrameSet();

  // The depth image re-projected into the camera of `targetFrame` (a frame of
  // this set), as a 16-bit depth frame of the target's image size; the
  // nearest surface wins where samples overlap. Raises "Quorvex error: ..."
  // without a target image or without a depth image.
  virtual std::shared_ptr<Frame> getAlignedDepthFrame(
      std::shared_ptr<Frame> targetFrame) = 0;
  // A copy of `frame` for an undistorted pinhole camera (the frame itself
  // when its camera has no distortion); features and markers move with it.
  virtual std::shared_ptr<Frame> getUndistortedFrame(std::shared_ptr<Frame> frame) = 0;

  // Each null when the set has no such frame.
  std::shared_ptr<Frame> primaryFrame;
  // Only when the second camera has an image of its own.
  std::shared_ptr<Frame> secondaryFrame;
  // The primary camera's colour image, or its own image without one. The
  // dense reconstruction may replace it with a copy while others hold the
  // set: read it with std::atomic_load.
  std::shared_ptr<Frame> rgbFrame;
  std::shared_ptr<Frame> depthFrame;
};

// Points with optional normals and colours. Indexed access raises
// std::out_of_range outside the data.
class PointCloud {
 public:
  virtual ~PointCloud();
  virtual int size() const = 0;
  virtual bool empty() const = 0;
  virtual bool hasNormals() const = 0;
  virtual bool hasColors() const = 0;
  virtual Vector3f getPosition(int index) const = 0;
  virtual Vector3f getNormal(int index) const = 0;
  // Red, green, blue; a grey cloud repeats its byte.
  virtual std::array<std::uint8_t, 3> getRGB24(int index) const = 0;
  // size() x 3 floats; null when empty.
  virtual const float *getPositionData() const = 0;
  // size() x 3 floats; null without normals.
  virtual const float *getNormalData() const = 0;
  // size() x 3 bytes, built on the first call; null without colours.
  virtual const std::uint8_t *getRGB24Data() const = 0;
};

class Mesh {
 public:
  struct Triangle {
    std::array<Vector3f, 3> positions{};
    // The face's plane normal at each corner; zero without normals.
    std::array<Vector3f, 3> normals{};
  };

  virtual ~Mesh();
  virtual bool empty() const = 0;
  virtual bool hasNormals() const = 0;
  virtual int vertexCount() const = 0;
  // 0 without normals.
  virtual int normalCount() const = 0;
  virtual int faceCount() const = 0;
  // std::out_of_range outside the faces.
  virtual Triangle getTriangle(int index) const = 0;
  // vertexCount() x 3 floats; null when empty.
  virtual const float *getPositionData() const = 0;
  // normalCount() x 3 floats; null without normals.
  virtual const float *getNormalData() const = 0;
  // faceCount() x 3 vertex indices; null when empty.
  virtual const std::uint32_t *getFaceVertices() const = 0;
  // faceCount() x 3 normal indices; null without normals.
  virtual const std::uint32_t *getFaceNormals() const = 0;
  // Wavefront OBJ with its material and texture files; an empty mesh writes
  // nothing.
  virtual void saveObj(const std::string &path) const = 0;
};

struct KeyFrame {
  // Unique for the run.
  int64_t id = 0;
  std::shared_ptr<FrameSet> frameSet;
  // In the coordinates of the primary frame's camera; null when there is none.
  std::shared_ptr<const PointCloud> pointCloud;
  // rad/s, world coordinates.
  Vector3d angularVelocity;
};

struct Map {
  std::map<int64_t, std::shared_ptr<KeyFrame>> keyFrames;
  // World positions of the map points seen by the key frames.
  std::map<int64_t, Vector3d> mapPoints;
};

struct MapperOutput {
  std::shared_ptr<Map> map;
  // Created, moved or removed since the previous output; descending ids.
  std::vector<int64_t> updatedKeyFrames;
  // Created, moved or removed since the previous output; ascending ids.
  std::vector<int64_t> updatedMapPoints;
  // The latest dense reconstruction; null while there is none.
  std::shared_ptr<const Mesh> mesh;
  // The last output of the run.
  bool finalMap = false;
};

}  // namespace mapping
}  // namespace quorvex
