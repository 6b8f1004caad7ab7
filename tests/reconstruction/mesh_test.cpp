/*
 * Checks the mesh container and its export to OBJ, MTL and PNG. Meshes are built by filling public
 * lists, where faces index into vertices, normals, colours and texture coordinates separately;
 * getTriangle() resolves those indices and saveObj() writes them out. The export tests compare
 * files byte for byte, read them back, or decode them with lodepng. Much of the rest deals with
 * failure: meshes with inconsistent lists, paths that cannot be written, and a save that breaks
 * off and must leave earlier files untouched. Tests that write files do so in directories from
 * makeTempDir().
 */
#include "reconstruction/mesh/mesh.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <lodepng.h>

#include "reconstruction/mesh/mesh_export.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using reconstruction::Mesh;
using reconstruction::savePng;
using reconstruction::splitPath;

// Binary mode keeps line endings as they are, so the comparisons cover exact bytes. A file that
// cannot be opened reads as an empty string.
std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One triangle per face index pattern; face f uses vertices f, f+1, f+2.
Mesh triangleStrip(int faceCount) {
  // The vertices lie on one straight line, so the faces have no area; a test that needs a real
  // surface has to move a vertex. The z value has more digits than the plain format prints, which
  // shows the precision in use.
  Mesh mesh;
  for (int v = 0; v < faceCount + 2; ++v) {
    mesh.vertices.push_back({static_cast<float>(v), 0.5f * v, 3.14159265f});
  }
  for (int f = 0; f < faceCount; ++f) {
    const uint32_t i = static_cast<uint32_t>(f);
    mesh.faces.push_back({i, i + 1, i + 2});
  }
  return mesh;
}

// Two rows by three columns, in OpenCV's blue, green, red order. Decoded as RGB, a pixel therefore
// reads 30, 20, 10.
cv::Mat smallTexture() { return cv::Mat(2, 3, CV_8UC3, cv::Scalar(10, 20, 30)); }

TEST(MeshTest, NewAndClearedMeshesAreEmpty) {
  Mesh mesh = triangleStrip(2);
  mesh.normals.push_back({0, 0, 1});
  mesh.faceNormals = {{0, 0, 0}, {0, 0, 0}};
  mesh.colors.addRgb(1, 2, 3);
  mesh.faceQuality = {1, 2};
  mesh.faceTextured = {true, false};
  mesh.texture = smallTexture();
  EXPECT_FALSE(mesh.empty());
  // Clearing must keep the allocation, so that a mesh can be refilled without growing its vertex
  // list again.
  const size_t capacity = mesh.vertices.capacity();

  mesh.clear();
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(mesh.faces.empty() && mesh.normals.empty() && mesh.faceNormals.empty() &&
              mesh.faceQuality.empty() && mesh.faceTextured.empty());
  // Zero channels is the unset state; clearing forgets whether the colours were RGB or grey as
  // well as their values.
  EXPECT_EQ(mesh.colors.getChannelCount(), 0);
  EXPECT_TRUE(mesh.texture.empty());
  EXPECT_FALSE(mesh.textured());
  EXPECT_EQ(mesh.vertices.capacity(), capacity);

  // Emptiness looks at the vertices alone.
  Mesh facesOnly;
  facesOnly.faces.push_back({0, 0, 0});
  facesOnly.normals.push_back({1, 0, 0});
  EXPECT_TRUE(facesOnly.empty());
}

TEST(MeshTest, TriangleResolvesCornerAttributes) {
  Mesh mesh;
  mesh.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}};
  mesh.normals = {{1, 0, 0}, {0, 1, 0}};
  mesh.texCoords = {{0.25f, 0.5f}, {1, 1}};
  mesh.colors.addRgb(255, 0, 51);
  mesh.colors.addRgb(0, 255, 0);
  mesh.faces = {{0, 1, 2}};
  mesh.faceNormals = {{1, 0, 1}};
  mesh.faceColors = {{0, 1, 0}};
  mesh.faceTexCoords = {{0, 0, 1}};

  Mesh::Triangle t = mesh.getTriangle(0, false);
  EXPECT_EQ(t.positions[1], (std::array<float, 3>{2, 0, 0}));
  // Corner 0 has normal index 1, so it gets the second normal. Choosing indices that differ from
  // the vertex indices shows that the face's own normal list is used.
  EXPECT_EQ(t.normals[0], (std::array<float, 3>{0, 1, 0}));
  EXPECT_EQ(t.normals[1], (std::array<float, 3>{1, 0, 0}));
  // Bytes are scaled by 255, so 51 becomes 0.2.
  EXPECT_FLOAT_EQ(t.colors[0][2], 0.2f);
  EXPECT_EQ(t.colors[1], (std::array<float, 3>{0, 1, 0}));
  EXPECT_EQ(t.texCoords[2], (std::array<float, 2>{1, 1}));
  // Without the per-face lists, quality falls back to 1 and the texture flag to -1, which keeps
  // "no flag given" apart from false and true.
  EXPECT_EQ(t.quality, 1.0f);
  EXPECT_EQ(t.textured, -1);

  t = mesh.getTriangle(0, true);
  // The flat normal comes from the positions: the edges (2, 0, 0) and (0, 3, 0) have the cross
  // product (0, 0, 6), normalised to (0, 0, 1). The stored normals are ignored.
  for (const auto &n : t.normals) EXPECT_EQ(n, (std::array<float, 3>{0, 0, 1}));

  mesh.faceQuality = {0.75f};
  mesh.faceTextured = {true};
  t = mesh.getTriangle(0, false);
  EXPECT_EQ(t.quality, 0.75f);
  EXPECT_EQ(t.textured, 1);

  // A grey colour fills all three channels.
  Mesh grey = triangleStrip(1);
  grey.colors.addGray(102);
  grey.faceColors = {{0, 0, 0}};
  EXPECT_EQ(grey.getTriangle(0, false).colors[2], (std::array<float, 3>{0.4f, 0.4f, 0.4f}));
}

TEST(MeshTest, FlatNormalsOfDegenerateOrNormalFreeFacesAreZero) {
  Mesh collinear;
  collinear.vertices = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
  collinear.normals = {{0, 0, 1}};
  collinear.faces = {{0, 1, 2}};
  collinear.faceNormals = {{0, 0, 0}};
  // Collinear corners have a zero cross product. The result has to be a zero vector rather than
  // the NaN a plain division by its length would give.
  for (const auto &n : collinear.getTriangle(0, true).normals) {
    EXPECT_EQ(n, (std::array<float, 3>{0, 0, 0}));
  }
  Mesh plain = triangleStrip(1);
  // Gives the face a real area, so the zero normals expected below come from the missing face
  // normals and not from the shape.
  plain.vertices[2] = {0, 1, 0};
  for (const auto &n : plain.getTriangle(0, true).normals) {
    EXPECT_EQ(n, (std::array<float, 3>{0, 0, 0}));
  }
}

TEST(MeshTest, TriangleIndicesOutsideTheirListsAreOutOfRange) {
  Mesh mesh = triangleStrip(1);
  // A strip of one face has only face 0.
  EXPECT_THROW(mesh.getTriangle(1, false), std::out_of_range);
  Mesh badVertex = triangleStrip(1);
  badVertex.faces[0][2] = 9;
  EXPECT_THROW(badVertex.getTriangle(0, false), std::out_of_range);
  Mesh badNormal = triangleStrip(1);
  // The face refers to normal 0 while the list of normals is empty.
  badNormal.faceNormals = {{0, 0, 0}};
  EXPECT_THROW(badNormal.getTriangle(0, false), std::out_of_range);
  // An unset colour array has no entries at all.
  Mesh badColor = triangleStrip(1);
  badColor.faceColors = {{0, 0, 0}};
  EXPECT_THROW(badColor.getTriangle(0, false), std::out_of_range);
  Mesh shortQuality = triangleStrip(2);
  // There are two faces but one quality value. A list that is present must reach the requested
  // face; the default is for an empty list.
  shortQuality.faceQuality = {1.0f};
  EXPECT_THROW(shortQuality.getTriangle(1, false), std::out_of_range);
}

TEST(MeshExportTest, SplitPathSeparatesDirectoryAndBaseName) {
  struct Case {
    std::string path, directory, baseName;
  };
  // The directory keeps its trailing slash, so that directory plus base name gives a usable path.
  // Just the last dot after the last slash starts an extension: a dot in a directory name does not
  // count, and a backslash is an ordinary character. A leading dot counts too, which leaves
  // ".hidden" without a base name.
  const std::vector<Case> cases = {
      {"out/scan.obj", "out/", "scan"},
      {"scan", "", "scan"},
      {"out/run.2/scan.final.obj", "out/run.2/", "scan.final"},
      {"out/run.2/scan", "out/run.2/", "scan"},
      {"/abs/dir/", "/abs/dir/", ""},
      {"a\\b.obj", "", "a\\b"},
      {".hidden", "", ""},
  };
  for (const Case &c : cases) {
    const auto split = splitPath(c.path);
    EXPECT_EQ(split.directory, c.directory) << c.path;
    EXPECT_EQ(split.baseName, c.baseName) << c.path;
  }
}

// Golden OBJ texts over the face forms, the material order and the precision.
TEST(MeshExportTest, ObjTextsMatchTheFormat) {
  struct Case {
    std::string name;
    std::function<Mesh()> make;
    std::string obj;
  };
  const std::vector<Case> cases = {
      {"empty", [] { return Mesh(); }, ""},
      {"vertices only",
       [] {
         // Numbers have six significant digits here, so 123456.7 is written as 123457 and 1e-7 in
         // exponent form.
         Mesh m;
         m.vertices = {{0.5f, 2.0f, 1e-7f}, {-1.0f, 123456.7f, 0.0f}};
         return m;
       },
       "v 0.5 2 1e-07\nv -1 123457 0\n"},
      {"plain faces", [] { return triangleStrip(2); },
       "v 0 0 3.14159\nv 1 0.5 3.14159\nv 2 1 3.14159\nv 3 1.5 3.14159\nf 1 2 3\nf 2 3 4\n"},
      {"normals",
       [] {
         Mesh m = triangleStrip(1);
         m.normals = {{0, 0, 1}, {0.25f, 0, -1}};
         // OBJ counts from one, so normal indices 1, 0, 1 are written as 2, 1, 2. The double slash
         // marks the absent texture coordinate.
         m.faceNormals = {{1, 0, 1}};
         return m;
       },
       "v 0 0 3.14159\nv 1 0.5 3.14159\nv 2 1 3.14159\nvn 0 0 1\nvn 0.25 0 -1\n"
       "f 1//2 2//1 3//2\n"},
      {"texture coordinates",
       [] {
         Mesh m = triangleStrip(1);
         m.texCoords = {{0.125f, 0.75f}};
         m.faceTexCoords = {{0, 0, 0}};
         return m;
       },
       "v 0 0 3.14159\nv 1 0.5 3.14159\nv 2 1 3.14159\nvt 0.125 0.75\nf 1/1 2/1 3/1\n"},
      {"texture coordinates and normals",
       [] {
         Mesh m = triangleStrip(1);
         m.texCoords = {{0, 1}, {1, 0}};
         m.normals = {{1, 0, 0}};
         // With both lists present a corner reads vertex/texture/normal. The texture indices 1, 0,
         // 1 differ from the normal indices 0, 0, 0, so a swapped order would show.
         m.faceTexCoords = {{1, 0, 1}};
         m.faceNormals = {{0, 0, 0}};
         return m;
       },
       "v 0 0 3.14159\nv 1 0.5 3.14159\nv 2 1 3.14159\nvt 0 1\nvt 1 0\nvn 1 0 0\n"
       "f 1/2/1 2/1/1 3/2/1\n"},
      {"textured",
       [] {
         Mesh m = triangleStrip(3);
         // A strip of three faces has five vertices. They are cut to three, and the faces are
         // replaced to use just those.
         m.vertices.resize(3);
         m.vertices[1] = {0.1f, 2.0f, 0.0f};
         m.faces = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
         m.texCoords = {{0.5f, 0.25f}};
         m.faceTexCoords = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
         // Face 1, the untextured one, comes first in the expected text; faces 0 and 2 follow the
         // usemtl line in their own order. A texture also raises the precision to eight digits, so
         // z becomes 3.1415927.
         m.faceTextured = {true, false, true};
         m.texture = smallTexture();
         return m;
       },
       "mtllib scan.mtl\nv 0 0 3.1415927\nv 0.1 2 0\nv 2 1 3.1415927\nvt 0.5 0.25\n"
       "f 2/1 3/1 1/1\nusemtl texture 1\nf 1/1 2/1 3/1\nf 3/1 1/1 2/1\n"},
  };
  const std::string dir = quorvex_test::makeTempDir();
  for (const Case &c : cases) {
    const std::string path = dir + "/scan.obj";
    // The cases share one path, so each save also has to replace the text of the case before.
    c.make().saveObj(path);
    EXPECT_EQ(readText(path), c.obj) << c.name;
    // Only a textured mesh writes its material and texture.
    EXPECT_EQ(fs::exists(dir + "/scan.mtl"), c.name == "textured") << c.name;
    // Removes what the textured case wrote, so that the existence check of a later case is not
    // misled. Removing a file that is not there is not an error.
    fs::remove(dir + "/scan.mtl");
    fs::remove(dir + "/scan.png");
  }
}

TEST(MeshExportTest, TexturedMeshWritesMaterialAndTextureBesideTheObj) {
  const std::string dir = quorvex_test::makeTempDir();
  Mesh mesh = triangleStrip(1);
  mesh.faceTextured = {true};
  mesh.texture = smallTexture();
  // None of out, a and b exists yet; the export has to create the whole chain.
  mesh.saveObj(dir + "/out/a/b/scan.obj");

  const std::string base = dir + "/out/a/b/scan";
  // Sixteen characters are exactly the mtllib line with its line break. It names the material
  // relative to the OBJ, without the directory.
  EXPECT_EQ(readText(base + ".obj").substr(0, 16), "mtllib scan.mtl\n");
  EXPECT_EQ(readText(base + ".mtl"),
            "newmtl texture 1\nKa 1.000 1.000 1.000\nKd 1.000000 1.000000 1.000000\n"
            "Tr 1.000000\nillum 1\nNs 0.000000\nmap_Kd scan.png\n");
  std::vector<unsigned char> rgb;
  unsigned w = 0, h = 0;
  ASSERT_EQ(lodepng::decode(rgb, w, h, base + ".png", LCT_RGB, 8), 0u);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  // The texture is held as blue, green, red and must come out as red, green, blue.
  EXPECT_EQ((std::vector<int>{rgb[0], rgb[1], rgb[2]}), (std::vector<int>{30, 20, 10}));
}

TEST(MeshExportTest, PathWithoutDirectoryIsWrittenInTheCurrentDirectory) {
  const std::string dir = quorvex_test::makeTempDir();
  // The working directory belongs to the whole process. It is put back before the checks, so a
  // failing one cannot leave later tests in the temporary directory.
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  Mesh mesh = triangleStrip(1);
  // No face is textured, yet the material and PNG are still expected: having a texture image is
  // what counts, not the flags.
  mesh.faceTextured = {false};
  mesh.texture = smallTexture();
  std::string error = quorvex_test::errorOf([&] { mesh.saveObj("scan"); });
  fs::current_path(previous);
  EXPECT_EQ(error, "");
  // The OBJ keeps the given name without an added extension, while the other two files append
  // theirs to the base name.
  EXPECT_TRUE(fs::is_regular_file(dir + "/scan"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/scan.mtl"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/scan.png"));
}

TEST(MeshExportTest, ReadBackOfARandomMeshGivesItsLists) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
  // Both ends are included, so 0 to 49 covers the 50 entries. Vertex, normal and texture indices
  // are drawn independently, which exposes a mix-up between the lists.
  std::uniform_int_distribution<uint32_t> pick(0, 49);
  Mesh mesh;
  for (int i = 0; i < 50; ++i) {
    mesh.vertices.push_back({coordinate(random), coordinate(random), coordinate(random)});
    mesh.normals.push_back({coordinate(random), coordinate(random), coordinate(random)});
    // Scaled to between -1 and 1, so that six digits allow the tighter tolerance used for texture
    // coordinates below.
    mesh.texCoords.push_back({coordinate(random) / 100, coordinate(random) / 100});
  }
  for (int f = 0; f < 80; ++f) {
    mesh.faces.push_back({pick(random), pick(random), pick(random)});
    mesh.faceNormals.push_back({pick(random), pick(random), pick(random)});
    mesh.faceTexCoords.push_back({pick(random), pick(random), pick(random)});
  }
  const std::string path = quorvex_test::makeTempDir() + "/random.obj";
  mesh.saveObj(path);

  const std::string text = readText(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::istringstream in(text);
  std::string line;
  std::vector<std::array<float, 3>> vertices, normals;
  std::vector<std::array<float, 2>> texCoords;
  std::vector<std::array<uint32_t, 9>> faces;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "v" || tag == "vn") {
      std::array<float, 3> v;
      fields >> v[0] >> v[1] >> v[2];
      (tag == "v" ? vertices : normals).push_back(v);
    } else if (tag == "vt") {
      std::array<float, 2> t;
      fields >> t[0] >> t[1];
      texCoords.push_back(t);
    } else if (tag == "f") {
      std::array<uint32_t, 9> f;
      char slash;
      // A corner fills three places in the order vertex, texture coordinate, normal, and `slash`
      // swallows the separators. The checks at the end use the same layout.
      for (int k = 0; k < 3; ++k) fields >> f[3 * k] >> slash >> f[3 * k + 1] >> slash >> f[3 * k + 2];
      faces.push_back(f);
    } else {
      ADD_FAILURE() << "unexpected line " << line;
    }
  }
  ASSERT_EQ(vertices.size(), mesh.vertices.size());
  ASSERT_EQ(normals.size(), mesh.normals.size());
  ASSERT_EQ(texCoords.size(), mesh.texCoords.size());
  ASSERT_EQ(faces.size(), mesh.faces.size());
  // Six significant digits.
  for (size_t i = 0; i < vertices.size(); ++i) {
    for (int a = 0; a < 3; ++a) {
      // Six digits of a value below 100 leave an error of at most 0.00005, well within the 0.001
      // allowed.
      EXPECT_NEAR(vertices[i][a], mesh.vertices[i][a], 1e-5 * 100) << i;
      EXPECT_NEAR(normals[i][a], mesh.normals[i][a], 1e-5 * 100) << i;
    }
    EXPECT_NEAR(texCoords[i][0], mesh.texCoords[i][0], 1e-5);
  }
  for (size_t f = 0; f < faces.size(); ++f) {
    for (int k = 0; k < 3; ++k) {
      // The file counts from one, the lists from zero.
      EXPECT_EQ(faces[f][3 * k], mesh.faces[f][k] + 1);
      EXPECT_EQ(faces[f][3 * k + 1], mesh.faceTexCoords[f][k] + 1);
      EXPECT_EQ(faces[f][3 * k + 2], mesh.faceNormals[f][k] + 1);
    }
  }
}

TEST(MeshExportTest, FailuresAreReportedWithTheirPath) {
  const std::string dir = quorvex_test::makeTempDir();
  // A regular file stands where the first save needs a directory.
  std::ofstream(dir + "/file") << "x";
  const Mesh plain = triangleStrip(1);

  // A directory below a regular file cannot be made; nothing is written.
  EXPECT_EQ(quorvex_test::errorOf([&] { plain.saveObj(dir + "/file/sub/scan.obj"); }),
            "Quorvex error: Could not create directory: " + dir + "/file/sub/");

  // The OBJ path is a directory.
  fs::create_directory(dir + "/taken.obj");
  EXPECT_EQ(quorvex_test::errorOf([&] { plain.saveObj(dir + "/taken.obj"); }),
            "Quorvex error: Cannot write " + dir + "/taken.obj (it is a folder).");

  // The material path is a directory.
  Mesh textured = triangleStrip(1);
  textured.faceTextured = {true};
  textured.texture = smallTexture();
  // The directory blocks the material's path while the OBJ path stays free, so the message must
  // name the file that failed and not the one asked for.
  fs::create_directory(dir + "/scan.mtl");
  EXPECT_EQ(quorvex_test::errorOf([&] { textured.saveObj(dir + "/scan.obj"); }),
            "Quorvex error: Cannot write " + dir + "/scan.mtl (it is a folder).");

  // A texture that cannot be written stops the export: no file of it is made.
  fs::create_directory(dir + "/t2.png");
  EXPECT_EQ(quorvex_test::errorOf([&] { textured.saveObj(dir + "/t2.obj"); }),
            "Quorvex error: Cannot write " + dir + "/t2.png (it is a folder).");
  // Neither the OBJ nor the material may appear when the texture fails, otherwise they would refer
  // to an image that does not exist.
  EXPECT_FALSE(fs::exists(dir + "/t2.obj"));
  EXPECT_FALSE(fs::exists(dir + "/t2.mtl"));

  // Writing fails although opening succeeded.
  if (fs::exists("/dev/full")) {
    // This Linux device can be opened but refuses writes with "no space left", so the failure has
    // to be noticed while writing or flushing.
    EXPECT_EQ(quorvex_test::errorOf([&] { triangleStrip(200).saveObj("/dev/full"); }),
              "Quorvex error: Cannot write /dev/full (No space left on device).");
  }
}

// A textured mesh whose OBJ cannot be written in full (a file size limit,
// a full device): the earlier OBJ, material and texture stay byte for byte,
// and nothing is left beside them.
TEST(MeshExportTest, AFailedSaveLeavesTheEarlierFiles) {
  const std::string dir = quorvex_test::makeTempDir("mesh-save-fails");
  // The 402 vertex lines have at least 14 characters each, over 5600 bytes, so the OBJ is sure to
  // exceed the limit of 4000 set below.
  Mesh mesh = triangleStrip(400);
  // A textured mesh needs one flag per face, or the save would be refused before the limit is
  // reached.
  mesh.faceTextured.assign(mesh.faces.size(), true);
  mesh.texture = smallTexture();
  const std::vector<std::string> files = {dir + "/room.obj", dir + "/room.mtl", dir + "/room.png"};
  // Each file holds its own path, so a mix-up among the three would be noticed as well as an
  // overwrite.
  for (const std::string &file : files) std::ofstream(file) << "earlier " << file;
  const std::string error =
      quorvex_test::errorUnderFileSizeLimit([&] { mesh.saveObj(dir + "/room.obj"); }, 4000);
  EXPECT_EQ(error, "Quorvex error: Cannot write " + dir + "/room.obj (File too large).");
  for (const std::string &file : files) EXPECT_EQ(readText(file), "earlier " + file);
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  // Comparing the full set of names also catches a temporary file left behind by the failed save.
  EXPECT_EQ(names, (std::set<std::string>{"room.obj", "room.mtl", "room.png"}));
  // Unlimited, the same save replaces all three.
  mesh.saveObj(dir + "/room.obj");
  EXPECT_NE(readText(dir + "/room.mtl").find("map_Kd room.png"), std::string::npos);
}

TEST(MeshExportTest, MeshesBreakingTheirListInvariantsAreRefusedBeforeWriting) {
  const std::string dir = quorvex_test::makeTempDir();
  // Each change breaks one rule of an otherwise valid strip with two faces and four vertices.
  // Vertex index 4 is the first one out of range, and a face normal or flag list that is in use
  // must have an entry for each face.
  const std::vector<std::pair<std::string, std::function<void(Mesh &)>>> cases = {
      {"vertex index", [](Mesh &m) { m.faces[1][2] = 4; }},
      {"short face normals", [](Mesh &m) { m.normals = {{0, 0, 1}}; m.faceNormals = {{0, 0, 0}}; }},
      {"normal index",
       [](Mesh &m) {
         m.normals = {{0, 0, 1}};
         m.faceNormals = {{0, 0, 0}, {0, 1, 0}};
       }},
      {"texture coordinate index",
       [](Mesh &m) {
         m.texCoords = {{0, 0}};
         m.faceTexCoords = {{0, 0, 0}, {0, 0, 3}};
       }},
      {"texture flags", [](Mesh &m) { m.texture = smallTexture(); m.faceTextured = {true}; }},
  };
  for (const auto &c : cases) {
    Mesh mesh = triangleStrip(2);
    c.second(mesh);
    const std::string path = dir + "/bad.obj";
    const std::string error = quorvex_test::errorOf([&] { mesh.saveObj(path); });
    EXPECT_THAT(error, testing::StartsWith("Quorvex error: Cannot save mesh: "))
        << c.first << ": " << error;
    // The check comes before the file is opened. The cases share this path, so one that did create
    // the file would also fail those after it.
    EXPECT_FALSE(fs::exists(path)) << c.first;
  }
}

TEST(MeshExportTest, PngKeepsSamplesAndTurnsChannelOrder) {
  const std::string dir = quorvex_test::makeTempDir();
  std::vector<unsigned char> decoded;
  unsigned w = 0, h = 0;

  cv::Mat grey16(1, 2, CV_16UC1);
  grey16.at<uint16_t>(0, 0) = 0x1234;
  grey16.at<uint16_t>(0, 1) = 0xABCD;
  // PNG stores 16-bit samples with the high byte first, so 0x1234 must decode to 0x12, 0x34
  // whatever the byte order of the machine.
  savePng(grey16, dir + "/g16.png");
  // lodepng appends to the vector it is given, so it is emptied before each decode.
  decoded.clear();
  ASSERT_EQ(lodepng::decode(decoded, w, h, dir + "/g16.png", LCT_GREY, 16), 0u);
  EXPECT_EQ(decoded, (std::vector<unsigned char>{0x12, 0x34, 0xAB, 0xCD}));

  cv::Mat grey8 = (cv::Mat_<uint8_t>(2, 2) << 1, 2, 3, 4);
  savePng(grey8, dir + "/g8.png");
  decoded.clear();
  ASSERT_EQ(lodepng::decode(decoded, w, h, dir + "/g8.png", LCT_GREY, 8), 0u);
  EXPECT_EQ(decoded, (std::vector<unsigned char>{1, 2, 3, 4}));

  // A view into a larger image is packed row by row.
  cv::Mat wide(2, 4, CV_8UC3, cv::Scalar(0, 0, 0));
  wide.at<cv::Vec3b>(1, 2) = cv::Vec3b(1, 2, 3);
  // The view starts at column 1, so the marked pixel at row 1, column 2 becomes its last one,
  // bytes 9 to 11. Rows of the view lie 12 bytes apart in memory but hold 6, so copying the block
  // in one piece would take in foreign pixels.
  savePng(wide(cv::Rect(1, 0, 2, 2)), dir + "/bgr.png");
  decoded.clear();
  ASSERT_EQ(lodepng::decode(decoded, w, h, dir + "/bgr.png", LCT_RGB, 8), 0u);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ((std::vector<int>(decoded.begin() + 9, decoded.end())), (std::vector<int>{3, 2, 1}));

  // Blue and red change places while alpha stays last: 1, 2, 3, 4 becomes 3, 2, 1, 4.
  cv::Mat bgra(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  savePng(bgra, dir + "/bgra.png");
  decoded.clear();
  ASSERT_EQ(lodepng::decode(decoded, w, h, dir + "/bgra.png", LCT_RGBA, 8), 0u);
  EXPECT_EQ(decoded, (std::vector<unsigned char>{3, 2, 1, 4}));

  // Floating point, two channels and 16-bit colour are refused, and the check after the loop shows
  // that no file is created for them.
  for (int type : {CV_32FC1, CV_8UC2, CV_16UC3}) {
    EXPECT_EQ(quorvex_test::errorOf([&] { savePng(cv::Mat(2, 2, type), dir + "/x.png"); }),
              "Quorvex error: unsupported image type");
  }
  EXPECT_FALSE(fs::exists(dir + "/x.png"));
  // savePng() does not create missing directories, whereas saveObj() does.
  EXPECT_EQ(quorvex_test::errorOf([&] { savePng(grey8, dir + "/missing/x.png"); }),
            "Quorvex error: Cannot write " + dir + "/missing/x.png (No such file or directory).");
}

}  // namespace
