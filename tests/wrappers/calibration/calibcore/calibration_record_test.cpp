/*
 * Checks the records that hold a calibration: their default values, how the flat bias parameters
 * unfold into a bias and a scale matrix, how a raw measurement is corrected with them, and that a
 * copy shares no state with its source. The tests build the records directly and need no data
 * files. Most comparisons are exact, because the values are stored or copied without rounding;
 * only the correction with a full scale matrix gets a tolerance.
 */
#include "calibcore/calibration.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "calibcore/camera/camera_model_name.hpp"

namespace calibration_record_test {

namespace {

using calibcore::CalibAccelBias;
using calibcore::Calibration;
using calibcore::GyroBiasCalibration;
using Eigen::Matrix3d;
using Eigen::Vector3d;

TEST(CalibrationRecord, Defaults) {
  const Calibration<double> calib;
  EXPECT_TRUE(calib.T_i_c.empty());
  EXPECT_TRUE(calib.intrinsics.empty());
  EXPECT_TRUE(calib.resolution.empty());
  EXPECT_TRUE(calib.vignette.empty());
  // The tolerance 0 asks for an exact identity, not one up to rounding.
  EXPECT_TRUE(calib.T_i_output.matrix().isIdentity(0));
  EXPECT_EQ(calib.camera_time_offset_ns, 0);
  EXPECT_EQ(calib.accel_calibration.getParam(), CalibAccelBias<double>::VecN::Zero());
  EXPECT_EQ(calib.gyro_calibration.getParam(), GyroBiasCalibration<double>::VecN::Zero());
  EXPECT_EQ(calib.imu_rate_hz, 200.0);
  EXPECT_EQ(calib.gyroscope_noise_std, Vector3d::Constant(2.82e-4));
  EXPECT_EQ(calib.accelerometer_noise_std, Vector3d::Constant(0.016));
  EXPECT_EQ(calib.gyroscope_bias_std, Vector3d::Constant(1e-4));
  EXPECT_EQ(calib.accelerometer_bias_std, Vector3d::Constant(0.001));

  const calibcore::MocapCalibration<double> mocap;
  EXPECT_TRUE(mocap.T_moc_w.matrix().isIdentity(0));
  EXPECT_TRUE(mocap.T_i_mark.matrix().isIdentity(0));
  EXPECT_EQ(mocap.mocap_time_offset_ns, 0);
  EXPECT_EQ(mocap.mocap_extra_offset_ns, 0);
}

TEST(CalibrationRecord, BiasAndScale) {
  CalibAccelBias<double> accel;
  accel.getParam() << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  const auto [accelBias, accelScale] = accel.biasAndScale();
  Matrix3d expected;
  // After the three bias values, the other six fill the lower triangle column by column: 4, 5, 6,
  // then 7, 8, then 9. The entries above the diagonal stay zero.
  expected << 4, 0, 0, 5, 7, 0, 6, 8, 9;
  EXPECT_EQ(accelBias, Vector3d(1, 2, 3));
  EXPECT_EQ(accelScale, expected);

  GyroBiasCalibration<double> gyro;
  gyro.getParam() << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
  const auto [gyroBias, gyroScale] = gyro.biasAndScale();
  // The gyroscope has all nine scale entries, again by columns, so 4, 5, 6 is the first column and
  // not the first row.
  expected << 4, 7, 10, 5, 8, 11, 6, 9, 12;
  EXPECT_EQ(gyroBias, Vector3d(1, 2, 3));
  EXPECT_EQ(gyroScale, expected);

  // (I + S) m - b.
  const Vector3d m(0.5, -1.0, 9.81);
  // The scale is added to the identity, so zero parameters leave a measurement unchanged; the bias
  // is subtracted after scaling.
  EXPECT_LT((accel.getCalibrated(m) - ((Matrix3d::Identity() + accelScale) * m - accelBias)).norm(),
            1e-12);
  EXPECT_LT((gyro.getCalibrated(m) - ((Matrix3d::Identity() + gyroScale) * m - gyroBias)).norm(),
            1e-12);
}

TEST(CalibrationRecord, GetCalibratedOfSimpleRecords) {
  const Vector3d m(0.5, -1.0, 9.81);
  CalibAccelBias<double> accel;
  GyroBiasCalibration<double> gyro;
  EXPECT_EQ(accel.getCalibrated(m), m);
  EXPECT_EQ(gyro.getCalibrated(m), m);
  // Increments add to the parameters unchanged.
  CalibAccelBias<double>::VecN accelInc = CalibAccelBias<double>::VecN::Zero();
  // Only the bias part is set. The scale stays zero, so the correction is a plain subtraction and
  // can be compared exactly.
  accelInc.head<3>() << 0.1, 0.2, -0.3;
  accel.applyIncrement(accelInc);
  GyroBiasCalibration<double>::VecN gyroInc = GyroBiasCalibration<double>::VecN::Zero();
  gyroInc.head<3>() << -0.01, 0.02, 0.03;
  gyro.applyIncrement(gyroInc);
  EXPECT_EQ(accel.getCalibrated(m), m - Vector3d(0.1, 0.2, -0.3));
  EXPECT_EQ(gyro.getCalibrated(m), m - Vector3d(-0.01, 0.02, 0.03));
}

TEST(CalibrationRecord, CopiesAreDeep) {
  auto original = std::make_shared<Calibration<double>>();
  // This name gives a kb4 camera with eight parameters of which seven are optimised, so the copy
  // must carry that count too.
  calibcore::CameraVariant camera = calibcore::cameraModelFromName("kb3");
  camera.initFromPinhole(500, 500, 320, 240);
  original->intrinsics.push_back(camera);
  original->T_i_c.emplace_back();
  original->resolution.emplace_back(640, 480);
  original->vignette.emplace_back(50000000000, 0);
  original->vignette[0].knotsPushBack(1.0);
  original->vignette[0].knotsPushBack(0.9);
  original->gyro_calibration.getParam()[0] = 0.5;

  // Each kind of member is changed in the copy below, and the original must keep its old values.
  Calibration<double> copy = *original;
  Eigen::VectorXd inc = Eigen::VectorXd::Zero(8);
  // Only the first focal length moves, from 500 to 510.
  inc[0] = 10;
  copy.intrinsics[0].applyIncrement(inc);
  copy.vignette[0].knots_[1] = 0.5;
  copy.T_i_c[0].translation().x() = 3;
  copy.gyro_calibration.getParam()[0] = -1;

  EXPECT_EQ(original->intrinsics[0].parameterVector()[0], 500);
  EXPECT_EQ(copy.intrinsics[0].parameterVector()[0], 510);
  EXPECT_EQ(copy.intrinsics[0].optimized_param_count, 7);
  EXPECT_EQ(original->vignette[0].getKnots()[1], 0.9);
  EXPECT_EQ(original->T_i_c[0].translation().x(), 0);
  EXPECT_EQ(original->gyro_calibration.getParam()[0], 0.5);
  EXPECT_EQ(copy.resolution[0], Eigen::Vector2i(640, 480));

  // The vignette spline's time scale.
  EXPECT_EQ(original->vignette[0].interval_ns_, 50000000000);
  EXPECT_EQ(original->vignette[0].inv_dt_powers_[0], 1.0);
  // The knot interval of 50000000000 ns is 50 s, so the inverse is 1 / 50 = 0.02 per second, and
  // entry n holds its n-th power.
  EXPECT_DOUBLE_EQ(original->vignette[0].inv_dt_powers_[1], 0.02);
  EXPECT_DOUBLE_EQ(original->vignette[0].inv_dt_powers_[3], 0.02 * 0.02 * 0.02);
}

}  // namespace

}  // namespace calibration_record_test
