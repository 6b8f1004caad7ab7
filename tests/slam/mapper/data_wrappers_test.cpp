// The public point cloud and mesh over the engine's records.
#include <fstream>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "slam/mapper/data_wrappers.hpp"
#include "support/test_support.hpp"

namespace data_wrappers_test {
namespace {

std::shared_ptr<util::PointCloud> cloudOf(int n) {
  auto cloud = std::make_shared<util::PointCloud>();
  // Point i is (i, 2i, 3i), so a value read back tells both which point and which component it
  // came from.
  for (int i = 0; i < n; ++i) cloud->points.emplace_back(i, 2.0f * i, 3.0f * i);
  return cloud;
}

TEST(PointCloudWrapper, ReadsPositionsNormalsAndColours) {
  std::shared_ptr<util::PointCloud> cloud = cloudOf(3);
  const slam::PointCloudWrapper plain(cloud);
  EXPECT_EQ(plain.size(), 3);
  EXPECT_FALSE(plain.empty());
  EXPECT_FALSE(plain.hasNormals());
  EXPECT_FALSE(plain.hasColors());
  EXPECT_EQ(plain.getPosition(2).y, 4.0f);
  // Positions are packed as x, y, z per point, so index 3 * 2 + 2 is the z of point 2.
  EXPECT_EQ(plain.getPositionData()[3 * 2 + 2], 6.0f);
  // Absent data is reported in two ways: the whole-array getters return null, while access to a
  // single element throws, even for index 0.
  EXPECT_EQ(plain.getNormalData(), nullptr);
  EXPECT_EQ(plain.getRGB24Data(), nullptr);
  EXPECT_THROW(plain.getPosition(3), std::out_of_range);
  EXPECT_THROW(plain.getPosition(-1), std::out_of_range);
  EXPECT_THROW(plain.getNormal(0), std::out_of_range);

  cloud = cloudOf(3);
  for (int i = 0; i < 3; ++i) {
    cloud->normals.emplace_back(0.0f, 0.0f, 1.0f);
    // The grey levels are 1, 11 and 21, distinct per point, so an offset error in the expanded RGB
    // data cannot go unnoticed.
    cloud->colors.addGray(10 * i + 1);
  }
  const slam::PointCloudWrapper grey(cloud);
  EXPECT_TRUE(grey.hasNormals());
  EXPECT_TRUE(grey.hasColors());
  EXPECT_EQ(grey.getNormal(1).z, 1.0f);
  EXPECT_EQ(grey.getNormalData()[5], 1.0f);
  const std::uint8_t *rgb = grey.getRGB24Data();
  ASSERT_NE(rgb, nullptr);
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb[3 * i + c], 10 * i + 1);
  }
  // A repeated call must give the same address, so a pointer obtained earlier remains usable.
  EXPECT_EQ(grey.getRGB24Data(), rgb);
  EXPECT_EQ(grey.getRGB24(2)[1], 21);
  EXPECT_THROW(grey.getRGB24(3), std::out_of_range);

  const slam::PointCloudWrapper empty(std::make_shared<util::PointCloud>());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.getPositionData(), nullptr);
}

// Two triangles of a unit square in the z = 0 plane.
std::shared_ptr<reconstruction::Mesh> squareMesh(bool withNormals) {
  auto mesh = std::make_shared<reconstruction::Mesh>();
  mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  mesh->faces = {{0, 1, 2}, {0, 2, 3}};
  if (withNormals) {
    // One shared normal, deliberately of length 2: if it leaked into a triangle it could be told
    // apart from a unit normal. All six face corners refer to it by index 0.
    mesh->normals = {{0, 0, 2}};
    mesh->faceNormals = {{0, 0, 0}, {0, 0, 0}};
  }
  return mesh;
}

TEST(MeshWrapper, ReadsTheMeshAndItsFlatNormals) {
  const slam::MeshWrapper plain(squareMesh(false));
  EXPECT_FALSE(plain.empty());
  EXPECT_FALSE(plain.hasNormals());
  EXPECT_EQ(plain.vertexCount(), 4);
  EXPECT_EQ(plain.normalCount(), 0);
  EXPECT_EQ(plain.faceCount(), 2);
  EXPECT_EQ(plain.getNormalData(), nullptr);
  EXPECT_EQ(plain.getFaceNormals(), nullptr);
  // Three indices per face: entry 5 is the last corner of the second face, vertex 3. In the
  // positions below, entry 7 is the y of vertex 2.
  EXPECT_EQ(plain.getFaceVertices()[5], 3u);
  EXPECT_EQ(plain.getPositionData()[7], 1.0f);
  const quorvex::mapping::Mesh::Triangle t = plain.getTriangle(1);
  // Triangle 1 uses vertices 0, 2 and 3, so its last corner is (0, 1, 0). Without normals in the
  // mesh, the triangle's normals read as zero.
  EXPECT_EQ(t.positions[2].y, 1.0f);
  EXPECT_EQ(t.normals[0].z, 0.0f);
  EXPECT_THROW(plain.getTriangle(2), std::out_of_range);

  const slam::MeshWrapper withNormals(squareMesh(true));
  EXPECT_EQ(withNormals.normalCount(), 1);
  ASSERT_NE(withNormals.getFaceNormals(), nullptr);
  // Flat normals: the face's unit plane normal, not the stored one.
  const quorvex::mapping::Mesh::Triangle n = withNormals.getTriangle(0);
  // Edges (1, 0, 0) and (1, 1, 0) have the cross product (0, 0, 1), so z is 1; the stored normal
  // would have given 2.
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(n.normals[k].z, 1.0f);

  const slam::MeshWrapper empty(std::make_shared<reconstruction::Mesh>());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.getFaceVertices(), nullptr);
  EXPECT_EQ(empty.getPositionData(), nullptr);
}

TEST(MeshWrapper, SavesObjUnlessEmpty) {
  const std::string dir = quorvex_test::makeTempDir();
  slam::MeshWrapper(squareMesh(false)).saveObj(dir + "/square.obj");
  std::ifstream written(dir + "/square.obj");
  EXPECT_TRUE(written.good());
  // Saving an empty mesh does not throw and leaves no file behind, which the failed open below
  // shows.
  slam::MeshWrapper(std::make_shared<reconstruction::Mesh>()).saveObj(dir + "/empty.obj");
  EXPECT_FALSE(std::ifstream(dir + "/empty.obj").good());
}

}  // namespace
}  // namespace data_wrappers_test
