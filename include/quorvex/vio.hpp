// A VIO run as an application sees it: built once by Vio::Builder from
// configuration text, calibration text and callbacks, it delivers pose
// outputs by callback or by polling. Destroying it stops the run; outputs
// produced while it stops are still delivered.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quorvex/auto_exposure.hpp"
#include "quorvex/frontend.hpp"
#include "quorvex/output.hpp"

namespace quorvex {

namespace mapping {
// The mapping output; delivered to the mapper callback as it was produced.
class MapperOutput;
}  // namespace mapping

// A visualization made by Vio::createVisualization.
class Visualization {
 public:
  virtual ~Visualization() = default;
};

class Vio {
 public:
  using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
  using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
  using AutoExposureCallback = std::function<void(const AutoExposureOutput &)>;

  class Builder;

  virtual ~Vio();

  // Must be called before the first output; refused when outputs are polled.
  virtual void setOutputCallback(const OutputCallback &callback) = 0;

  // No visualization type is available: always refused.
  virtual std::unique_ptr<Visualization> createVisualization(const std::string &type) = 0;

  // An empty builder; setters accumulate on data shared by all its copies.
  static Builder builder();
};

// A small value type: copies share one data object, and every setter returns
// a copy, so a chain of setters configures one build.
class Vio::Builder {
 public:
  // Opaque to applications.
  class Data {
   public:
    virtual ~Data();
  };

  // A builder without data: every operation fails. Use Vio::builder().
  Builder() = default;
  explicit Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

  Builder setConfigurationYAML(const std::string &yaml);
  Builder setConfigurationJSON(const std::string &json);
  Builder setCalibrationJSON(const std::string &json);
  // Scales every camera from the first camera's calibrated width to
  // imageWidth; the height is not used.
  Builder setCalibrationJSONScaled(const std::string &json, int imageWidth, int imageHeight);
  Builder setRecordingFolder(const std::string &folder);
  // Inputs are recorded and not processed.
  Builder setRecordingOnly(bool recordingOnly);
  // Also switches mapping on for the run.
  Builder setMapperCallback(const MapperCallback &callback);
  Builder setAutoExposureCallback(const AutoExposureCallback &callback);
  // The first build() takes it; later builds run without a front end.
  Builder setFrontend(std::unique_ptr<Frontend> frontend);

  // The builder keeps its settings (except the front end) and may build again.
  std::unique_ptr<Vio> build();

  const std::shared_ptr<Data> &data() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

}  // namespace quorvex
