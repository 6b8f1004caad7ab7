/*
 * Proposes for each triangle the key-frame images that see it, and turns what the UV mapper keeps
 * into the face-view list. selectTextureViews lists the key frames of each octree node, then
 * searches around a face's centroid, from fine to coarse levels, until tryCandidates finds a
 * usable view. The proposals of the whole surface must reach the mapper before updateWeights, and
 * the list is filled only after it. The member buffers carry candidates between these steps.
 * releaseKeyFrames runs separately and trims the camera and matrix maps that the selection reads.
 */
#include "reconstruction/texture/view_selection.hpp"

#include <algorithm>
#include <set>

#include "reconstruction/samples/lattice.hpp"

namespace reconstruction {
namespace {

Eigen::Vector3f vec(const isoSurfaceOctree::Vec3 &v) { return Eigen::Vector3f(v[0], v[1], v[2]); }

// Divides by the fourth component, which is 1 for a rigid transform, so such a matrix passes
// through unchanged.
Eigen::Vector3f transformPoint(const Eigen::Matrix4f &m, const Eigen::Vector3f &p) {
  const Eigen::Vector4f x = m * p.homogeneous();
  return x.head<3>() / x[3];
}

}  // namespace

ViewSelection::ViewSelection(const odometry::ParametersSlam &parameters)
    : parameters_(parameters) {}

// A node's lower and upper bounds are positions in the index's order, not sample numbers, hence
// the lookup through order. A node whose samples all have id 0 still gets an entry, with an empty
// list.
void ViewSelection::rebuildNodeKeyFrames(const SampleOctree &octree, const PointIndex &index) {
  nodeKeyFrames_.clear();
  const std::vector<uint64_t> &order = index.order();
  for (const auto &entry : octree.nodes()) {
    auto &ids = nodeKeyFrames_[entry.first];
    for (uint64_t o = entry.second.lower; o < entry.second.upper; ++o) {
      const int32_t id = index.sample(order[o]).keyFrameId;
      // Id 0 is no image to paint from: selectTextureViews uses it to mark flat-coloured views.
      if (id == 0) continue;
      // Keeps the list sorted and free of duplicates while it grows: with {3, 7}, a first 5 goes
      // in between and a second 5 is found and skipped.
      const auto at = std::lower_bound(ids.begin(), ids.end(), id);
      if (at == ids.end() || *at != id) ids.insert(at, id);
    }
  }
}

void ViewSelection::tryCandidates(const Eigen::Vector3f (&corners)[3],
                                  const Eigen::Vector3f &centroid,
                                  const Eigen::Vector3f &vertexNormal, const ViewSources &sources) {
  for (const int32_t id : candidateKeyFrames_) {
    const auto matrix = sources.worldToCamera.find(id);
    const auto camera = sources.cameras.find(id);
    // A candidate needs both its pose and its camera. After releaseKeyFrames a released key frame
    // can still have a matrix but no camera, and is passed over here.
    if (matrix == sources.worldToCamera.end() || camera == sources.cameras.end() ||
        !camera->second) {
      continue;
    }
    const Eigen::Matrix4f &T = matrix->second;
    const Eigen::Vector3f c = transformPoint(T, centroid);
    if (c.z() < 0.0f) continue;
    const float r = c.norm();
    const Eigen::Vector3f e = c / r;
    const Eigen::Vector3f m = T.topLeftCorner<3, 3>() * vertexNormal;
    // Facing the camera, weighted by how close the face is to the optical axis.
    const float a = -m.dot(e) * e.z();
    // Written as a negated comparison so that NaN is rejected too, which arises when the centroid
    // lies exactly at the camera centre and r is 0.
    if (!(a > 0.0f)) continue;

    TextureView view;
    view.keyFrameId = id;
    // Nearer and more frontal views score higher: with a = 0.8, a distance of 1 gives 0.4 and a
    // distance of 3 gives 0.2.
    view.weight = static_cast<float>(1.0 / (static_cast<double>(r) + 1.0)) * a;
    bool inside = true;
    for (int k = 0; k < 3 && inside; ++k) {
      const Eigen::Vector3f x = transformPoint(T, corners[k]);
      quorvex::PixelCoordinates pixel;
      // The pixel is read only if the projection succeeded. One corner outside the image rejects
      // the whole view, since the triangle could not be textured completely from it.
      inside = camera->second->rayToPixel({x.x(), x.y(), x.z()}, pixel) && pixel.x >= 0.0f &&
               pixel.x < static_cast<float>(sources.imageWidth) && pixel.y >= 0.0f &&
               pixel.y < static_cast<float>(sources.imageHeight);
      if (!inside) break;
      // Pixel rows count downwards while v counts upwards: in an image 480 high, row 120 becomes v
      // = 0.75.
      view.uv[k] = {pixel.x / static_cast<float>(sources.imageWidth),
                    static_cast<float>(1.0 - static_cast<double>(pixel.y) /
                                                 static_cast<double>(sources.imageHeight))};
    }
    if (inside) viewCandidates_.push_back(view);
  }
}

void ViewSelection::selectTextureViews(const SampleOctree &octree, const PointIndex &index,
                                       const isoSurfaceOctree::Surface &surface,
                                       const std::vector<VertexAttributes> &attributes,
                                       const ViewSources &sources, UVMapper &mapper,
                                       FaceViewList &faceViews) {
  mapper.clear();
  rebuildNodeKeyFrames(octree, index);

  const Cube &cube = octree.rootCube();
  const float searchLimit =
      parameters_.reconstructionSearchLimitFactor * parameters_.reconstructionCellUnit;
  for (std::size_t i = 0; i < surface.triangles.size(); ++i) {
    const auto &t = surface.triangles[i];
    const Eigen::Vector3f corners[3] = {vec(surface.vertices.at(t[0])),
                                        vec(surface.vertices.at(t[1])),
                                        vec(surface.vertices.at(t[2]))};
    Eigen::Vector3f n = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
    // A degenerate triangle keeps a zero normal, which avoids a division by zero; its dot product
    // below is then 0, so it is not turned away.
    if (n.squaredNorm() > 0.0f) n.normalize();
    const Eigen::Vector3f g = (corners[0] + corners[1] + corners[2]) / 3.0f;
    // The normal of the first corner stands for the whole face, both in the orientation test and
    // in the view scores.
    const Eigen::Vector3f &nA = attributes.at(static_cast<std::size_t>(t[0])).normal;
    viewCandidates_.clear();
    // A face turned away from its surface estimate gets no views.
    if (nA.dot(n) < 0.0f) continue;

    for (int d = octree.maxDepth(); d >= 0; --d) {
      const uint64_t k = cornerKey(cube, g, d);
      const auto registered = octree.corners().find(k);
      // A level counts only if the corner is registered at this depth or a finer one; otherwise
      // the search moves on to the next coarser level.
      if (registered == octree.corners().end() || registered->second < d) continue;
      candidateKeyFrames_.clear();
      for (const NodeKey &cell : cellsAroundCorner(k, d)) {
        const auto found = nodeKeyFrames_.find(cell);
        if (found == nodeKeyFrames_.end()) continue;
        candidateKeyFrames_.insert(candidateKeyFrames_.end(), found->second.begin(),
                                   found->second.end());
      }
      // Neighbouring cells often share key frames; without removing duplicates one image would be
      // proposed several times for the same face.
      std::sort(candidateKeyFrames_.begin(), candidateKeyFrames_.end());
      candidateKeyFrames_.erase(std::unique(candidateKeyFrames_.begin(), candidateKeyFrames_.end()),
                                candidateKeyFrames_.end());
      // Cells only get wider from here on, so no later level could meet the limit either. The face
      // then stays without views and is given its vertex colours below.
      if (parameters_.reconstructionLimitSearch && octree.cellWidth(d) > searchLimit) break;
      tryCandidates(corners, g, nA, sources);
      if (!viewCandidates_.empty()) break;
    }
    for (const TextureView &view : viewCandidates_) {
      mapper.addView(static_cast<uint32_t>(i), view);
    }
  }
  mapper.updateWeights(surface);

  faceViews.clear();
  for (std::size_t i = 0; i < surface.triangles.size(); ++i) {
    mapper.getViews(static_cast<uint32_t>(i), chosen_);
    if (chosen_.empty()) {
      // Without the search limit a face that has no view is left out of the list altogether; with
      // it, the face is painted from its vertex colours.
      if (!parameters_.reconstructionLimitSearch) continue;
      FaceView flat;
      flat.face = i;
      flat.view.keyFrameId = 0;
      for (int k = 0; k < 3; ++k) {
        flat.view.vertexColors[k] =
            attributes.at(static_cast<std::size_t>(surface.triangles[i][k])).color;
      }
      flat.view.flatColor = 1;
      flat.view.weight = 1.0f;
      faceViews.push_back(flat);
      continue;
    }
    // The mapper returns views sorted by weight, so the front one is the best. It stands alone and
    // therefore gets full weight.
    if (!parameters_.reconstructionRenderTexture || chosen_.front().flatColor) {
      FaceView only{i, chosen_.front()};
      only.view.weight = 1.0f;
      faceViews.push_back(only);
      continue;
    }
    float sum = 0.0f;
    for (const TextureView &view : chosen_) sum += view.weight;
    // Makes the weights of a face add up to 1, as 0.3 and 0.1 become 0.75 and 0.25. The lower
    // bound prevents a division by zero.
    const float divisor = std::max(1e-10f, sum);
    for (const TextureView &view : chosen_) {
      FaceView entry{i, view};
      entry.view.weight = view.weight / divisor;
      faceViews.push_back(entry);
    }
  }
}

void releaseKeyFrames(const std::vector<int32_t> &keyFrameIds, float keptFraction, UVMapper *mapper,
                      TextureRenderer *renderer, KeyFrameCameras &cameras,
                      WorldToCameraMatrices &worldToCamera, std::vector<int32_t> &releaseList) {
  const std::set<int32_t> current(keyFrameIds.begin(), keyFrameIds.end());
  std::set<int32_t> released;
  if (mapper != nullptr) {
    // The product is cut to a whole number: 7 key frames with a fraction of 0.5 leave a limit of
    // 3.
    const int n = static_cast<int>(static_cast<float>(keyFrameIds.size()) * keptFraction);
    releaseList.clear();
    mapper->pruneKeyFrames(n, releaseList);
    released.insert(releaseList.begin(), releaseList.end());
  }
  for (auto it = cameras.begin(); it != cameras.end();) {
    if (current.count(it->first) != 0 && released.count(it->first) == 0) {
      ++it;
      continue;
    }
    // The renderer is told while the entry still exists, because the id is read from the iterator
    // that erase invalidates.
    if (renderer != nullptr) renderer->removeKeyFrameImage(it->first);
    it = cameras.erase(it);
  }
  for (auto it = worldToCamera.begin(); it != worldToCamera.end();) {
    // Matrices go only with key frames that are no longer current; those of merely released ones
    // stay.
    it = current.count(it->first) == 0 ? worldToCamera.erase(it) : std::next(it);
  }
}

}  // namespace reconstruction
