/*
 * Checks which definitions Camera::create accepts for each camera model, what it says when it
 * refuses one, and what the created camera reports back. The tables are built with
 * withCoefficients, which fixes the intrinsics so that the model and its coefficients are what
 * varies, and creationError turns a refusal into text that can be compared. The remaining tests
 * cover the default Definition and the step from a pixel to normalised coordinates, including the
 * pixels for which there is none. All cameras here are 640 by 480.
 */
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "tracker/camera/camera.hpp"
#include "tracker/camera_test_cameras.hpp"

namespace {

using camera_test::makeDefinition;
using tracker::Camera;
using tracker::CameraModel;

// Returns the message of a refused creation, or an empty string when the camera was created. It
// catches std::runtime_error and what derives from it; another kind of exception escapes and fails
// the calling test.
std::string creationError(const Camera::Definition &definition,
                          const Eigen::Matrix3d *rotation = nullptr) {
  try {
    Camera::create(definition, 640, 480, rotation);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

// The two focal lengths differ, so mixing up the axes would show. The tests below rely on these
// very numbers, 400, 410, 320 and 240.
Camera::Definition withCoefficients(CameraModel model, std::vector<double> coefficients) {
  return makeDefinition(model, 400, 410, 320, 240, std::move(coefficients));
}

// Fills with 0.01 despite the name. The value has to be non-zero, because a pinhole camera accepts
// a wrong count when all the coefficients are zero.
std::vector<double> ones(size_t count) { return std::vector<double>(count, 0.01); }

// Compares whole messages, so a change of wording in the camera code has to be made here too. For
// a pinhole the values matter as well as the count: five zeros pass, five with a single 0.1 fail,
// and NaN counts as non-zero. For omnidir the count is checked before xi, so five coefficients
// with xi at -0.1 give the count message.
TEST(CameraFactory, CoefficientCountsAndMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string pinholeMessage =
      "Quorvex error: Number of distortion coefficients in the pinhole camera model must be 0 or "
      "3.";
  const std::string kbMessage =
      "Quorvex error: Number of distortion coefficients in the Kannala-Brandt camera model must "
      "be 0, 4, or 18";
  // This message contains the offending count, so it is built for each case.
  auto bcMessage = [](int count) {
    return "Quorvex error: Number of distortion coefficients (" + std::to_string(count) +
           ") in the Brown-Conrady camera model must be 8 or 14.";
  };
  const std::string omniCountMessage =
      "Quorvex error: Number of distortion coefficients in the omnidir camera model must be 6.";
  const std::string xiMessage =
      "Quorvex error: The xi coeffient of omnidir camera model must be greater than or equal to "
      "0.";
  std::vector<double> oneNonZeroOfFive = {0, 0, 0.1, 0, 0};
  // Index 3 holds xi. The count of six is right, so the check of xi is what refuses this one.
  std::vector<double> omniNegativeXi = {0, 0, 0, -0.1, 0, 0};

  struct Case {
    std::string name;
    Camera::Definition definition;
    std::string error;  // empty: creation succeeds
  };
  const std::vector<Case> cases = {
      {"pinhole none", withCoefficients(CameraModel::PINHOLE, {}), ""},
      {"pinhole three", withCoefficients(CameraModel::PINHOLE, ones(3)), ""},
      {"pinhole five zeros", withCoefficients(CameraModel::PINHOLE, std::vector<double>(5, 0.0)),
       ""},
      {"pinhole five, one non-zero", withCoefficients(CameraModel::PINHOLE, oneNonZeroOfFive),
       pinholeMessage},
      {"pinhole one", withCoefficients(CameraModel::PINHOLE, ones(1)), pinholeMessage},
      {"pinhole two", withCoefficients(CameraModel::PINHOLE, ones(2)), pinholeMessage},
      {"pinhole four", withCoefficients(CameraModel::PINHOLE, ones(4)), pinholeMessage},
      {"pinhole NaN among zeros", withCoefficients(CameraModel::PINHOLE, {0, nan, 0, 0}),
       pinholeMessage},
      {"kannala-brandt none", withCoefficients(CameraModel::KANNALA_BRANDT, {}), ""},
      {"kannala-brandt four", withCoefficients(CameraModel::KANNALA_BRANDT, ones(4)), ""},
      {"kannala-brandt eighteen", withCoefficients(CameraModel::KANNALA_BRANDT, ones(18)), ""},
      {"kannala-brandt three", withCoefficients(CameraModel::KANNALA_BRANDT, ones(3)), kbMessage},
      {"kannala-brandt five", withCoefficients(CameraModel::KANNALA_BRANDT, ones(5)), kbMessage},
      {"kannala-brandt seventeen", withCoefficients(CameraModel::KANNALA_BRANDT, ones(17)),
       kbMessage},
      {"brown-conrady eight", withCoefficients(CameraModel::BROWN_CONRADY, ones(8)), ""},
      {"brown-conrady fourteen", withCoefficients(CameraModel::BROWN_CONRADY, ones(14)), ""},
      {"brown-conrady none", withCoefficients(CameraModel::BROWN_CONRADY, {}), bcMessage(0)},
      {"brown-conrady seven", withCoefficients(CameraModel::BROWN_CONRADY, ones(7)), bcMessage(7)},
      {"brown-conrady nine", withCoefficients(CameraModel::BROWN_CONRADY, ones(9)), bcMessage(9)},
      {"brown-conrady thirteen", withCoefficients(CameraModel::BROWN_CONRADY, ones(13)),
       bcMessage(13)},
      {"cylindrical ignores coefficients", withCoefficients(CameraModel::CYLINDRICAL, ones(5)), ""},
      {"omnidir six", withCoefficients(CameraModel::OMNIDIR, {0.1, 0.01, 0.2, 0.7, 0, 0}), ""},
      {"omnidir xi zero", withCoefficients(CameraModel::OMNIDIR, std::vector<double>(6, 0.0)), ""},
      {"omnidir negative xi", withCoefficients(CameraModel::OMNIDIR, omniNegativeXi), xiMessage},
      {"omnidir five, negative xi", withCoefficients(CameraModel::OMNIDIR, {0, 0, 0, -0.1, 0}),
       omniCountMessage},
      {"omnidir seven, negative xi",
       withCoefficients(CameraModel::OMNIDIR, {0, 0, 0, -0.1, 0, 0, 0}), omniCountMessage},
      {"model 5", withCoefficients(static_cast<CameraModel>(5), {}),
       "Quorvex error: unrecognized camera model 5"},
      {"model -1", withCoefficients(static_cast<CameraModel>(-1), {}),
       "Quorvex error: unrecognized camera model -1"},
  };
  for (const Case &c : cases) EXPECT_EQ(creationError(c.definition), c.error) << c.name;
}

// Passes a rotation to every model. The refusal is matched by the start of its message only, so
// the rest of the text is free to change.
TEST(CameraFactory, OnlyPinholeAndCylindricalTakeARotation) {
  const Eigen::Matrix3d r = camera_test::rotationAboutY(5);
  const std::vector<Camera::Definition> refused = {
      withCoefficients(CameraModel::KANNALA_BRANDT, {}),
      withCoefficients(CameraModel::KANNALA_BRANDT, ones(18)),
      withCoefficients(CameraModel::BROWN_CONRADY, ones(8)),
      withCoefficients(CameraModel::OMNIDIR, std::vector<double>(6, 0.0)),
  };
  for (const auto &definition : refused) {
    EXPECT_THAT(creationError(definition, &r), testing::StartsWith("Quorvex error: x:"))
        << static_cast<int>(definition.model);
  }
  // The rotation is refused before the coefficients are looked at.
  EXPECT_THAT(creationError(withCoefficients(CameraModel::BROWN_CONRADY, ones(3)), &r),
              testing::StartsWith("Quorvex error: x:"));
  // The same rotation is accepted here, which shows that the refusals above depend on the model
  // and not on the matrix.
  EXPECT_EQ(creationError(withCoefficients(CameraModel::PINHOLE, ones(3)), &r), "");
  EXPECT_EQ(creationError(withCoefficients(CameraModel::CYLINDRICAL, {}), &r), "");
}

// The reported coefficients can differ in number from those given: Kannala-Brandt without any
// reports 4, Brown-Conrady with 8 reports 14, and cylindrical with 2 reports 0.
TEST(CameraFactory, DefinitionReportsModelIntrinsicsAndDefaultFieldOfView) {
  struct Case {
    Camera::Definition definition;
    size_t reportedCoefficients;
  };
  const std::vector<Case> cases = {
      {withCoefficients(CameraModel::PINHOLE, ones(3)), 3},
      {withCoefficients(CameraModel::KANNALA_BRANDT, {}), 4},
      {withCoefficients(CameraModel::KANNALA_BRANDT, ones(4)), 4},
      {withCoefficients(CameraModel::KANNALA_BRANDT, ones(18)), 18},
      {withCoefficients(CameraModel::BROWN_CONRADY, ones(8)), 14},
      {withCoefficients(CameraModel::CYLINDRICAL, ones(2)), 0},
      {withCoefficients(CameraModel::OMNIDIR, {0, 0, 0.3, 1.0, 0, 0}), 6},
  };
  // Taken by value because the table is const and the field of view is changed on the copy.
  for (Case c : cases) {
    c.definition.fieldOfView = 120.0f;
    const auto camera = Camera::create(c.definition, 640, 480);
    const Camera::Definition d = camera->definition();
    EXPECT_EQ(d.model, c.definition.model);
    EXPECT_EQ(d.focalLengthX, 400);
    EXPECT_EQ(d.focalLengthY, 410);
    EXPECT_EQ(d.principalPointX, 320);
    EXPECT_EQ(d.principalPointY, 240);
    // The camera was created with 120 degrees but reports 180. Code that builds a second camera
    // from definition() has to set a narrower field of view again.
    EXPECT_EQ(d.fieldOfView, 180.0f);
    EXPECT_EQ(d.distortionCoefficients.size(), c.reportedCoefficients);
    // The mean of the two focal lengths, (400 + 410) / 2.
    EXPECT_EQ(camera->meanFocalLength(), 405);
    int width = 0, height = 0;
    camera->imageSize(width, height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_EQ(camera->rotation(), Eigen::Matrix3d::Identity());
  }
}

TEST(CameraFactory, DefaultDefinitionIsADistortionFreePinhole) {
  const Camera::Definition d;
  EXPECT_EQ(d.focalLengthX, -1.0);
  EXPECT_EQ(d.principalPointY, -1.0);
  EXPECT_EQ(d.model, CameraModel::PINHOLE);
  EXPECT_TRUE(d.distortionCoefficients.empty());
  EXPECT_EQ(d.fieldOfView, 180.0f);
}

// Normalised coordinates are the ray divided by its z. With the first coefficient at -0.2 they
// differ from the plain (500 - 320) / 400 = 0.45, so skipping the undistortion would show.
TEST(CameraFactory, PixelToNormalized) {
  const auto definition = makeDefinition(CameraModel::PINHOLE, 400, 410, 320, 240, {-0.2, 0, 0});
  const auto camera = Camera::create(definition, 640, 480);
  Eigen::Vector2d normalized;
  Eigen::Vector3d ray;
  const Eigen::Vector2d pixel(500, 100);
  ASSERT_TRUE(camera->pixelToNormalized(pixel, normalized));
  ASSERT_TRUE(camera->pixelToRay(pixel, ray));
  EXPECT_NEAR(normalized.x(), ray.x() / ray.z(), 1e-15);
  EXPECT_NEAR(normalized.y(), ray.y() / ray.z(), 1e-15);

  // A rectifying rotation that turns the view backwards.
  const Eigen::Matrix3d back = camera_test::rotationAboutY(100);
  // Turned by 100 degrees, the central ray has z = cos(100 degrees), about -0.17. Dividing by a
  // negative z would give a point that belongs to the opposite direction, so the call has to
  // return false.
  const auto rotated = Camera::create(definition, 640, 480, &back);
  EXPECT_FALSE(rotated->pixelToNormalized(Eigen::Vector2d(320, 240), normalized));
  // A pixel that cannot be unprojected.
  EXPECT_FALSE(camera->pixelToNormalized(
      Eigen::Vector2d(std::numeric_limits<double>::quiet_NaN(), 10), normalized));
}

}  // namespace
