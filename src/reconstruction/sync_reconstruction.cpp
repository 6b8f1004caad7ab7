/*
 * Rebuilds a triangle mesh from a list of key frames in one pass and, with texturing on, gives its
 * faces texture coordinates. Samples from the point clouds feed a point index and an octree, a
 * surface is extracted and smoothed, and attributes are probed at its vertices. Faces are then
 * written while a cursor walks the selected views in the same ascending face order. The stages
 * hand their results on through members, so their order is fixed, and key frames are released
 * last, once no face needs their tiles.
 */
#include "reconstruction/sync_reconstruction.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "reconstruction/isosurface/iso_surface_octree.hpp"
#include "reconstruction/mesh/mesh.hpp"
#include "reconstruction/samples/key_frame_samples.hpp"
#include "reconstruction/samples/point_index.hpp"
#include "reconstruction/samples/point_sample.hpp"
#include "reconstruction/samples/sample_octree.hpp"
#include "reconstruction/surface/mesh_smoother.hpp"
#include "reconstruction/surface/vertex_attributes.hpp"
#include "reconstruction/texture/texture_renderer.hpp"
#include "reconstruction/texture/uv_mapper.hpp"
#include "reconstruction/texture/view_selection.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

namespace reconstruction {
namespace {

using quorvex::mapping::Frame;
using quorvex::mapping::KeyFrame;

// Milliseconds per stage into the process's reconstruction statistics, when
// they are collected.
class StageTimer {
 public:
  // Null when no statistics are collected; `lap` then does nothing.
  StageTimer() : statistics_(util::statisticsSlot(util::StatisticsSlot::RECONSTRUCTION).get()) {
    if (statistics_ != nullptr) statistics_->nextFrame();
  }
  // Charges the time since the previous lap, or since construction for the first one, to `stage`.
  // Work without a lap of its own is therefore counted in the next stage.
  void lap(const char *stage) {
    if (statistics_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    statistics_->add(stage, std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }

 private:
  util::Statistics *statistics_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Conversion to unsigned wraps modulo 2^32: 4294967301 becomes 5. Ids that differ by a multiple of
// 2^32 share one image and one camera.
int32_t keyFrameId(int64_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id)); }

// The renderer and the mapper hang on the same parameter, so a test of `renderer_` also guards the
// use of `*mapper_`.
class SyncReconstructionImpl final : public SyncReconstruction {
 public:
  explicit SyncReconstructionImpl(const odometry::ParametersSlam &parameters)
      : parameters_(parameters),
        renderer_(parameters.reconstructionTexturing ? TextureRenderer::create(parameters)
                                                     : nullptr),
        mapper_(parameters.reconstructionTexturing ? UVMapper::create() : nullptr),
        octree_(parameters, index_),
        probe_(parameters, index_, octree_),
        selection_(parameters) {}

  void integrate(const std::vector<KeyFrame> &keyFrames, Mesh &mesh) override {
    StageTimer timer;
    mesh.clear();
    // An empty list gives an empty mesh and leaves the images and cameras of earlier calls in
    // place.
    if (keyFrames.empty()) return;
    // Each mesh follows from its key frames alone, not from how many jobs
    // ran before it.
    random_.seed(0);
    samples_.clear();
    for (const KeyFrame &keyFrame : keyFrames) addSamples(keyFrame);
    // `cameras_` can hold entries from earlier calls, so this stops only when neither this call
    // nor an earlier one left a colour camera. The mesh stays empty.
    if (renderer_ && cameras_.empty()) {
      util::logWarn("no color data for texturization");
      return;
    }
    timer.lap("samples");

    // The index needs the complete sample list, and the octree was constructed on this index, so
    // it is rebuilt before the tree.
    index_.build(samples_, true);
    octree_.buildTree();
    timer.lap("tree");
    // All samples draw from one generator, so their order is part of the result.
    for (const PointSample &sample : samples_) octree_.integrateSample(sample, random_);
    timer.lap("field");
    isoSurfaceOctree::Octree<float>::build(octree_, surface_);
    timer.lap("extraction");
    smoother_.smoothMesh(surface_, probe_);
    timer.lap("smoothing");

    attributes_.clear();
    // Vertex i of the surface becomes vertex i, colour i and attribute i. `writeFaces` relies on
    // this when it uses one corner index for all three.
    for (const isoSurfaceOctree::Vec3 &v : surface_.vertices) {
      mesh.vertices.push_back(v);
      attributes_.push_back(probe_.computeVertexAttributes(Eigen::Vector3f(v[0], v[1], v[2])));
      const auto &c = attributes_.back().color;
      mesh.colors.addRgb(c[0], c[1], c[2]);
    }
    timer.lap("attributes");

    if (renderer_) {
      selection_.selectTextureViews(
          octree_, index_, surface_, attributes_,
          ViewSources{cameras_, worldToCamera_, imageWidth_, imageHeight_}, *mapper_, faceViews_);
      // An upper bound on the cells needed: a face takes at most one, for its first view, and
      // faces of low quality take none.
      const auto flat = std::count_if(faceViews_.begin(), faceViews_.end(),
                                      [](const FaceView &f) { return f.view.flatColor != 0; });
      // Growing the atlas leaves old pixels in the output texture and changes every tile's
      // coordinates. It has to happen before the texture is begun and before the first coordinate
      // is computed.
      renderer_->reserveFlatColorCells(static_cast<int>(flat));
      renderer_->beginTexture();
      timer.lap("view selection");
    }
    writeFaces(mesh);
    timer.lap("faces");
    if (renderer_) {
      // The renderer draws into the same output again at the next call, so the mesh needs pixels
      // of its own.
      mesh.texture = renderer_->texture().clone();
      timer.lap("texture copy");
    }

    // Releasing comes after `writeFaces`, because `atlasUv` throws for a key frame whose tile is
    // gone. Without texturing the mapper and renderer passed here are null.
    keyFrameIds_.clear();
    for (const KeyFrame &keyFrame : keyFrames) keyFrameIds_.push_back(keyFrameId(keyFrame.id));
    releaseKeyFrames(keyFrameIds_, parameters_.reconstructionUvChartFactor, mapper_.get(),
                     renderer_.get(), cameras_, worldToCamera_, releaseList_);
  }

 private:
  // Registers the colour image if its id is new, refreshes the colour pose and appends the key
  // frame's points to `samples_`.
  void addSamples(const KeyFrame &keyFrame) {
    const int32_t id = keyFrameId(keyFrame.id);
    QUORVEX_ASSERT(keyFrame.frameSet && keyFrame.frameSet->primaryFrame);
    // The atomic load yields an owning copy, so the frame stays alive and the same throughout this
    // method even if the pointer is replaced meanwhile.
    const std::shared_ptr<Frame> color = std::atomic_load(&keyFrame.frameSet->rgbFrame);
    if (renderer_ && color && color->image) {
      // One size is kept for the whole reconstruction, that of the latest colour image; a key
      // frame without colour gets the size already stored.
      imageWidth_ = color->image->getWidth();
      imageHeight_ = color->image->getHeight();
      // An image is stored once per id, however often the key frame returns. The camera is entered
      // after the image, so an exception from the renderer leaves no camera behind.
      if (cameras_.count(id) == 0) {
        renderer_->addKeyFrameImage(id, *color->image);
        cameras_[id] = color->cameraPose.camera;
      }
    }
    const auto cameraEntry = cameras_.find(id);
    // Null without texturing, since `cameras_` is filled only when there is a renderer, and for a
    // key frame that has had no colour image.
    const quorvex::Camera *colorCamera =
        cameraEntry == cameras_.end() ? nullptr : cameraEntry->second.get();

    const Eigen::Matrix4d cameraToWorld =
        util::toEigen4(keyFrame.frameSet->primaryFrame->cameraPose.getCameraToWorldMatrix());
    // Colours and views are looked up in the colour camera, which need not be
    // the primary one.
    ColorView view;
    view.camera = colorCamera;
    // Without a colour frame the primary camera's pose stands in.
    view.worldToCamera =
        (color ? util::toEigen4(color->cameraPose.getCameraToWorldMatrix()) : cameraToWorld)
            .inverse();
    view.imageWidth = imageWidth_;
    view.imageHeight = imageHeight_;
    // Overwritten at every call, unlike the image and camera, so a pose that was corrected since
    // the last call takes effect.
    worldToCamera_[id] = view.worldToCamera.cast<float>();

    QUORVEX_ASSERT(keyFrame.pointCloud);
    appendKeyFrameSamples(*keyFrame.pointCloud, cameraToWorld, view, id, parameters_, samples_);
  }

  // Appends each face that passes the quality test to parallel arrays; a rejected face adds to
  // none of them, so the arrays keep equal lengths.
  void writeFaces(Mesh &mesh) {
    const bool texturing = renderer_ != nullptr;
    const bool blend = parameters_.reconstructionRenderTexture;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < surface_.triangles.size(); ++i) {
      const auto &t = surface_.triangles[i];
      const Mesh::Index3 corners = {static_cast<uint32_t>(t[0]), static_cast<uint32_t>(t[1]),
                                    static_cast<uint32_t>(t[2])};
      const Eigen::Vector3f A = Eigen::Vector3f::Map(mesh.vertices.at(corners[0]).data());
      const Eigen::Vector3f B = Eigen::Vector3f::Map(mesh.vertices.at(corners[1]).data());
      const Eigen::Vector3f C = Eigen::Vector3f::Map(mesh.vertices.at(corners[2]).data());
      Eigen::Vector3f N = (B - A).cross(C - A);
      // A triangle without area keeps a zero normal instead of dividing by zero; its H and Q are
      // then 0.
      if (N.squaredNorm() > 0.0f) N.normalize();
      float H = 0.0f, W = 0.0f;
      // H is twice the best agreement between face and vertex normals, cut to 0..1, and W the mean
      // weight. Dot products 0.3, 0.1 and -0.2 give H = 0.6; weights 0.9, 0.6 and 0.3 give W =
      // 0.6, so Q = 0.36.
      for (uint32_t corner : corners) {
        const VertexAttributes &a = attributes_.at(corner);
        W += a.weight / 3.0f;
        H = std::max(H, std::min(1.0f, 2.0f * N.dot(a.normal)));
      }
      const float Q = H * W;
      const bool write = Q > parameters_.reconstructionMinConfidence;

      if (texturing) {
        // A face without any view is left out of a textured mesh, whatever its quality. The cursor
        // already points at a later face and stays there.
        if (cursor == faceViews_.size() || faceViews_[cursor].face != i) continue;
        const TextureView V = faceViews_[cursor].view;
        if (write) addTexCoords(mesh, V);
        faceViewList_.clear();
        // The cursor must pass the views of a rejected face as well; otherwise it would stick
        // there and all later faces would be skipped.
        for (; cursor < faceViews_.size() && faceViews_[cursor].face == i; ++cursor) {
          if (write) faceViewList_.push_back(faceViews_[cursor].view);
        }
        // Id 0 marks a view without an image, so there is no tile to blend into.
        if (write && blend && !V.flatColor && V.keyFrameId != 0) {
          renderer_->blendFace(V.keyFrameId, V.uv, faceViewList_);
        }
      }
      if (!write) continue;
      // The three corners share one normal, which gives flat shading.
      const uint32_t m = static_cast<uint32_t>(mesh.normals.size());
      mesh.normals.push_back({N.x(), N.y(), N.z()});
      mesh.faces.push_back(corners);
      mesh.faceColors.push_back(corners);
      mesh.faceNormals.push_back({m, m, m});
      mesh.faceQuality.push_back(Q);
    }
  }

  // Adds three coordinates and one index triple per face. When no cell is free `uv` keeps its
  // zeros, which are still appended so that the arrays stay aligned with the faces.
  void addTexCoords(Mesh &mesh, const TextureView &view) {
    TextureRenderer::FaceUv uv{};
    bool textured = true;
    if (view.flatColor) {
      // Without a free cell the face stays untextured.
      textured = renderer_->addFlatColorFace(uv, view);
    } else {
      for (int k = 0; k < 3; ++k) renderer_->atlasUv(uv[k], view.keyFrameId, view.uv[k]);
    }
    // Coordinates are not shared between faces: the second written face gets 3, 4 and 5.
    const uint32_t first = static_cast<uint32_t>(mesh.texCoords.size());
    for (const auto &coordinate : uv) mesh.texCoords.push_back(coordinate);
    mesh.faceTexCoords.push_back({first, first + 1, first + 2});
    mesh.faceTextured.push_back(textured);
  }

  const odometry::ParametersSlam &parameters_;
  // Seeded with 0 at every call: the random sample offsets are the same for
  // the same key frames.
  std::mt19937 random_{0};
  std::vector<PointSample> samples_;
  std::unique_ptr<TextureRenderer> renderer_;
  std::unique_ptr<UVMapper> mapper_;
  // Stays -1 until the first colour image arrives.
  int32_t imageWidth_ = -1;
  int32_t imageHeight_ = -1;
  KeyFrameCameras cameras_;
  WorldToCameraMatrices worldToCamera_;
  // Must be declared before `octree_`, and both before `probe_`: members are constructed in this
  // order and the later ones receive the earlier.
  PointIndex index_;
  SampleOctree octree_;
  SurfaceProbe probe_;
  MeshSmoother smoother_;
  isoSurfaceOctree::Surface surface_;
  std::vector<VertexAttributes> attributes_;
  ViewSelection selection_;
  FaceViewList faceViews_;
  // Scratch list of one face's views, refilled for each face.
  std::vector<TextureView> faceViewList_;
  std::vector<int32_t> keyFrameIds_;
  std::vector<int32_t> releaseList_;
};

}  // namespace

SyncReconstruction::~SyncReconstruction() = default;

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(
    const odometry::ParametersSlam &parameters) {
  return std::make_unique<SyncReconstructionImpl>(parameters);
}

}  // namespace reconstruction
