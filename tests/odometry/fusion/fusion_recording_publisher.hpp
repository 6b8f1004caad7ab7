// A debug publisher that keeps what the fusion modules hand it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "odometry/debug_publisher.hpp"
#include "util/gnss_converter.hpp"
#include "util/point_cloud.hpp"

namespace fusion_test {

// Keeps a copy of whatever is published, in call order, so a test can run a conversion and then
// check how often something was published and with what values. Nothing is cleared between calls,
// so the vectors grow over the lifetime of the object.
class RecordingPublisher : public odometry::DebugPublisher {
 public:
  struct Cloud {
    int32_t index = 0;
    util::PointCloud cloud;
    bool hasColors = false;
    util::ColorArray colors;
    int32_t kind = 0;
  };
  struct Magnetometer {
    double time = 0;
    Eigen::Vector3f measured, expected;
  };

  std::vector<Output> records;
  std::vector<Cloud> clouds;
  std::vector<Magnetometer> magnetometer;
  std::vector<util::GnssConverter> converters;

  // The empty record is appended first and filled in place. The callback must not publish again,
  // since growing the vector would invalidate the reference it is writing to.
  void publish(std::function<void(Output &)> record) override {
    records.emplace_back();
    record(records.back());
  }
  void publishPointCloud(int32_t index, const util::PointCloud &cloud,
                         const util::ColorArray *colors, int32_t kind) override {
    Cloud c;
    c.index = index;
    c.cloud = cloud;
    // Tells a null colour pointer apart from an empty colour array.
    c.hasColors = colors != nullptr;
    if (colors) c.colors = *colors;
    c.kind = kind;
    clouds.push_back(c);
  }
  void publishMagnetometer(double time, const Eigen::Vector3f &measured,
                           const Eigen::Vector3f &expected) override {
    magnetometer.push_back({time, measured, expected});
  }
  void setGnssConverter(const util::GnssConverter &converter) override {
    converters.push_back(converter);
  }
};

}  // namespace fusion_test
