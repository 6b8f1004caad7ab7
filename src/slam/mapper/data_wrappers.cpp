/*
 * Adapts the engine's point cloud and mesh to the public interface by reading the shared record on
 * each call. Element getters take an index and return copies, while the raw-data getters return
 * pointers into the record, or null where there is nothing to point at. The wrapper's shared
 * pointer keeps the record alive, so a caller must hold the wrapper while using such a pointer.
 * RGB bytes are the exception: they are unpacked into a cache owned by the wrapper.
 */
#include "slam/mapper/data_wrappers.hpp"

#include <stdexcept>
#include <utility>

#include "util/logging.hpp"

namespace slam {
namespace {

// Index i of a list of n entries, or std::out_of_range.
std::size_t checkedIndex(int i, std::size_t n) {
  // With n = 0 every index throws, so getNormal on a cloud without normals raises out_of_range
  // instead of reading past the list.
  if (i < 0 || static_cast<std::size_t>(i) >= n) throw std::out_of_range("mapping data index");
  return static_cast<std::size_t>(i);
}

quorvex::Vector3f toVector3f(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

quorvex::Vector3f toVector3f(const std::array<float, 3> &v) { return {v[0], v[1], v[2]}; }

}  // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud)
    : cloud_(std::move(cloud)) {
  QUORVEX_ASSERT(cloud_ != nullptr);
}

int PointCloudWrapper::size() const { return static_cast<int>(cloud_->points.size()); }

bool PointCloudWrapper::empty() const { return cloud_->points.empty(); }

bool PointCloudWrapper::hasNormals() const { return !cloud_->normals.empty(); }

bool PointCloudWrapper::hasColors() const { return !cloud_->colors.empty(); }

quorvex::Vector3f PointCloudWrapper::getPosition(int index) const {
  return toVector3f(cloud_->points[checkedIndex(index, cloud_->points.size())]);
}

quorvex::Vector3f PointCloudWrapper::getNormal(int index) const {
  return toVector3f(cloud_->normals[checkedIndex(index, cloud_->normals.size())]);
}

std::array<std::uint8_t, 3> PointCloudWrapper::getRGB24(int index) const {
  // Rejected before the cast, which would turn -1 into a huge unsigned index.
  if (index < 0) throw std::out_of_range("mapping data index");
  return cloud_->colors.getRgb(static_cast<std::size_t>(index));
}

// front() on an empty vector is undefined, hence the test for emptiness first.
const float *PointCloudWrapper::getPositionData() const {
  return empty() ? nullptr : cloud_->points.front().data();
}

const float *PointCloudWrapper::getNormalData() const {
  return hasNormals() ? cloud_->normals.front().data() : nullptr;
}

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
  if (!hasColors()) return nullptr;
  // The lock covers both the test and the fill, so two first callers cannot build the cache at
  // once. A filled cache is not changed again, which keeps the returned pointer valid after the
  // lock is released.
  std::lock_guard<std::mutex> lock(colorMutex_);
  if (colorCache_.empty()) {
    const std::size_t n = cloud_->points.size();
    // Filled locally and moved in when complete, so an exception midway leaves the cache empty for
    // the next call. Two points give 6 bytes, in point order.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::array<std::uint8_t, 3> rgb = cloud_->colors.getRgb(i);
      bytes.insert(bytes.end(), rgb.begin(), rgb.end());
    }
    colorCache_ = std::move(bytes);
  }
  return colorCache_.data();
}

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh)
    : mesh_(std::move(mesh)) {
  QUORVEX_ASSERT(mesh_ != nullptr);
}

bool MeshWrapper::empty() const { return mesh_->empty(); }

bool MeshWrapper::hasNormals() const { return !mesh_->normals.empty(); }

int MeshWrapper::vertexCount() const { return static_cast<int>(mesh_->vertices.size()); }

int MeshWrapper::normalCount() const {
  return hasNormals() ? static_cast<int>(mesh_->normals.size()) : 0;
}

int MeshWrapper::faceCount() const { return static_cast<int>(mesh_->faces.size()); }

quorvex::mapping::Mesh::Triangle MeshWrapper::getTriangle(int index) const {
  const reconstruction::Mesh::Triangle t =
      mesh_->getTriangle(checkedIndex(index, mesh_->faces.size()), true);
  Triangle out;
  for (std::size_t k = 0; k < 3; ++k) {
    out.positions[k] = toVector3f(t.positions[k]);
    out.normals[k] = toVector3f(t.normals[k]);
  }
  return out;
}

const float *MeshWrapper::getPositionData() const {
  return empty() ? nullptr : mesh_->vertices.front().data();
}

const float *MeshWrapper::getNormalData() const {
  return hasNormals() ? mesh_->normals.front().data() : nullptr;
}

// The face list needs its own test, since front() must not be called on it when it has no entries.
const std::uint32_t *MeshWrapper::getFaceVertices() const {
  return empty() || mesh_->faces.empty() ? nullptr : mesh_->faces.front().data();
}

// Normals and the per-face indices into them are separate lists; both must be present.
const std::uint32_t *MeshWrapper::getFaceNormals() const {
  return hasNormals() && !mesh_->faceNormals.empty() ? mesh_->faceNormals.front().data() : nullptr;
}

// An empty mesh is skipped silently: no file is written and no error raised.
void MeshWrapper::saveObj(const std::string &path) const {
  if (!empty()) mesh_->saveObj(path);
}

}  // namespace slam
