// Magnetometer samples prepared for the back end: the measured field rotated
// into IMU axes, with the magnetic declination to use attached. The
// declination comes from the world magnetic field the application gave, else
// from magneticDeclinationDegrees; a zero declination is warned about once
// per object, since it usually means neither was given.
//
// The control object owns one (built with useMagnetometer) and fills each
// synchronised sample's processedMagnetometer from it. Runs on the thread
// that processes synchronised samples; no locks.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "odometry/sync/synced_sample.hpp"

namespace odometry {

class DebugPublisher;
struct Parameters;

// The content of SyncedSample::processedMagnetometer.
using MagnetometerOutput = ProcessedMagnetometerSample;

class MagnetometerState {
 public:
  virtual ~MagnetometerState();

  virtual MagnetometerOutput process(const MagnetometerSample &sample) = 0;

  // Takes the transpose of imuToMagnetometer at construction; the parameters
  // are borrowed and must outlive the state.
  static std::unique_ptr<MagnetometerState> create(const Parameters &parameters);
};

// Publishes the directions of the measured field (world axes, bias removed,
// rotated by the world-to-IMU orientation (w, x, y, z) transposed) and of the
// expected field (the world field given, else north turned by
// magneticDeclinationDegrees). Does nothing without a publisher.
void publishMagnetometerDebug(const Parameters &parameters, const MagnetometerOutput &output,
                              const Eigen::Vector3d &bias, const Eigen::Vector4d &orientation,
                              DebugPublisher *publisher);

}  // namespace odometry
