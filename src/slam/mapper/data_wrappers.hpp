// The public point cloud and mesh of the mapping output over the engine's
// own records, which they share and never change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvex/mapping.hpp"
#include "reconstruction/mesh/mesh.hpp"
#include "util/point_cloud.hpp"

namespace slam {

class PointCloudWrapper : public quorvex::mapping::PointCloud {
 public:
  explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

  int size() const override;
  bool empty() const override;
  bool hasNormals() const override;
  bool hasColors() const override;
  quorvex::Vector3f getPosition(int index) const override;
  quorvex::Vector3f getNormal(int index) const override;
  std::array<std::uint8_t, 3> getRGB24(int index) const override;
  const float *getPositionData() const override;
  const float *getNormalData() const override;
  // Built once, under a lock, on the first call.
  const std::uint8_t *getRGB24Data() const override;

 private:
  std::shared_ptr<const util::PointCloud> cloud_;
  mutable std::mutex colorMutex_;
  mutable std::vector<std::uint8_t> colorCache_;
};

class MeshWrapper : public quorvex::mapping::Mesh {
 public:
  explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

  bool empty() const override;
  bool hasNormals() const override;
  int vertexCount() const override;
  int normalCount() const override;
  int faceCount() const override;
  Triangle getTriangle(int index) const override;
  const float *getPositionData() const override;
  const float *getNormalData() const override;
  const std::uint32_t *getFaceVertices() const override;
  const std::uint32_t *getFaceNormals() const override;
  void saveObj(const std::string &path) const override;

  // The wrapped mesh (the mapper compares it with the newest one).
  const std::shared_ptr<const reconstruction::Mesh> &mesh() const { return mesh_; }

 private:
  std::shared_ptr<const reconstruction::Mesh> mesh_;
};

}  // namespace slam
