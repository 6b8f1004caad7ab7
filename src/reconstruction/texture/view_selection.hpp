// Texture views of an extracted surface: which key-frame images each face is
// painted from.
//
// For every face the selection looks, from the finest octree level upwards,
// at the key frames whose samples fell into the cells around the face, keeps
// those that see the face from the front with all three corners inside their
// image and scores them by distance and viewing angle. The UV mapper weighs
// and chooses among these proposals; the chosen views become the face-view
// list (grouped by face, ascending), with weights normalised for blending or a
// single view per face.
//
// The key-frame state (colour cameras registered with the texture renderer and
// the world-to-colour-camera matrices) is owned by the reconstruction and
// borrowed per call; `releaseKeyFrames` trims it after every reconstruction.
// The selection's buffers are members reused by every call. Not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "quorvex/camera.hpp"
#include "reconstruction/isosurface/iso_surface_octree.hpp"
#include "reconstruction/samples/point_index.hpp"
#include "reconstruction/samples/sample_octree.hpp"
#include "reconstruction/surface/vertex_attributes.hpp"
#include "reconstruction/texture/texture_renderer.hpp"
#include "reconstruction/texture/texture_view.hpp"
#include "reconstruction/texture/uv_mapper.hpp"

namespace reconstruction {

// Key-frame id -> the colour camera whose image the renderer holds.
using KeyFrameCameras = std::map<int32_t, std::shared_ptr<const quorvex::Camera>>;
// Key-frame id -> world to colour camera.
using WorldToCameraMatrices = std::map<int32_t, Eigen::Matrix4f>;

// What a face's views are measured against.
struct ViewSources {
  const KeyFrameCameras &cameras;
  const WorldToCameraMatrices &worldToCamera;
  // Size of the colour images, in pixels.
  int32_t imageWidth = -1;
  int32_t imageHeight = -1;
};

class ViewSelection {
 public:
  explicit ViewSelection(const odometry::ParametersSlam &parameters);

  // Fills `faceViews` for the surface through the mapper (cleared first).
  // `attributes` holds one entry per surface vertex; the octree and index are
  // those the surface was extracted from.
  void selectTextureViews(const SampleOctree &octree, const PointIndex &index,
                          const isoSurfaceOctree::Surface &surface,
                          const std::vector<VertexAttributes> &attributes,
                          const ViewSources &sources, UVMapper &mapper, FaceViewList &faceViews);

 private:
  void rebuildNodeKeyFrames(const SampleOctree &octree, const PointIndex &index);
  // Appends to viewCandidates_ the views of the key frames in
  // candidateKeyFrames_ that see the face.
  void tryCandidates(const Eigen::Vector3f (&corners)[3], const Eigen::Vector3f &centroid,
                     const Eigen::Vector3f &vertexNormal, const ViewSources &sources);

  const odometry::ParametersSlam &parameters_;
  // Distinct non-zero key-frame ids of each node's samples, ascending.
  absl::flat_hash_map<NodeKey, absl::InlinedVector<int32_t, 4>> nodeKeyFrames_;
  std::vector<TextureView> viewCandidates_;
  std::vector<int32_t> candidateKeyFrames_;
  std::vector<TextureView> chosen_;
};

// After a reconstruction over `keyFrameIds`: with a mapper, lets it name the
// key frames beyond the kept share (`reconstructionUvChartFactor` of the
// count) whose images are released; drops the cameras (telling the renderer)
// of key frames released or gone and the matrices of key frames gone.
// `releaseList` is scratch.
void releaseKeyFrames(const std::vector<int32_t> &keyFrameIds, float keptFraction, UVMapper *mapper,
                      TextureRenderer *renderer, KeyFrameCameras &cameras,
                      WorldToCameraMatrices &worldToCamera, std::vector<int32_t> &releaseList);

}  // namespace reconstruction
