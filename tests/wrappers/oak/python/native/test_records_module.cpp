// quorvex_test_records: a test-only extension module that makes the native
// records Python never constructs itself (outputs, GNSS outputs, bitmaps of
// every format and stride, frames, mapping records) and runs a short real VIO
// or replay, handing the results out as the classes of quorvex_native.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/gnss_vio_output.hpp"
#include "api/vio_output.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "quorvex/bitmap.hpp"
#include "quorvex/camera.hpp"
#include "quorvex/frame.hpp"
#include "quorvex/output.hpp"
#include "quorvex/vio.hpp"
#include "synthetic/rig.hpp"
#include "synthetic/sequence.hpp"

namespace py = pybind11;

namespace test_records {
namespace {

// The pixel value every test bitmap holds at (x, y, channel).
int pixelValue(int x, int y, int channel, bool wide) {
  const int value = y * 31 + x * 7 + channel * 3;
  return wide ? (value * 257) & 0xffff : value & 0xff;
}

std::shared_ptr<const quorvex::Camera> pinhole(double cx) {
  const quorvex::Matrix3d k{{{400, 0, cx}, {0, 410, 200}, {0, 0, 1}}};
  return quorvex::Camera::buildPinhole(k, 640, 400);
}

quorvex::Matrix3d numberedMatrix(double first) {
  quorvex::Matrix3d m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[r][c] = first + 3 * r + c;
  }
  return m;
}

// Position (1, 2, 3), identity orientation, velocity (0.5, 0, 0); covariances
// numbered 1..9 and 11..19 row by row; trail poses at times time - 1, time - 2,
// ... with x = index; camera i at x offset 0.1 i with principal point 300 + i.
std::shared_ptr<quorvex::VioOutput> makeOutput(int status, double time, int cameras, int trail,
                                               int tag, bool gnss, const std::string &extended) {
  auto output = std::make_shared<api::InternalAPI::Output>();
  output->status = static_cast<quorvex::TrackingStatus>(status);
  output->pose.time = time;
  output->pose.position = {1, 2, 3};
  output->pose.orientation = {0, 0, 0, 1};
  output->velocity = {0.5, 0, 0};
  output->positionCovariance = numberedMatrix(1);
  output->velocityCovariance = numberedMatrix(11);
  for (int i = 0; i < trail; ++i) {
    quorvex::Pose pose;
    pose.time = time - 1 - i;
    pose.position = {static_cast<double>(i), 0, 0};
    pose.orientation = {0, 0, 0, 1};
    output->poseTrail.push_back(pose);
  }
  for (int i = 0; i < cameras; ++i) {
    quorvex::Matrix4d cameraToBody{};
    for (int d = 0; d < 4; ++d) cameraToBody[d][d] = 1;
    cameraToBody[0][3] = 0.1 * i;
    output->cameraToBodyMatrices.push_back(cameraToBody);
    output->cameras.push_back(pinhole(300 + i));
  }
  output->tag = tag;
  output->extendedJson = extended;
  if (gnss) {
    std::shared_ptr<api::GnssVioOutputImpl> global = api::makeGnssVioOutput();
    global->coordinates = {60.17, 24.94, 12.5};
    global->orientation = {0, 0, 0, 1};
    global->velocity = {1, 2, 0};
    global->enuPositionCovariance = numberedMatrix(21);
    global->velocityCovariance = numberedMatrix(31);
    global->status = quorvex::GnssVioOutputStatus::GNSS;
    global->output = output;
    global->time = time;
    output->globalPose = global;
  }
  return output;
}

// A GNSS output whose source output is gone.
std::shared_ptr<quorvex::GnssVioOutput> makeOrphanGnssOutput() {
  std::shared_ptr<quorvex::VioOutput> output = makeOutput(1, 5, 2, 0, 0, true, "");
  return std::const_pointer_cast<quorvex::GnssVioOutput>(output->globalPose);
}

// A bitmap that is not the engine's own, for formats the engine refuses.
class ForeignBitmap : public quorvex::Bitmap {
 public:
  ForeignBitmap(int width, int height, quorvex::ColorFormat format)
      : width_(width), height_(height), format_(format), pixels_(16) {}
  int getWidth() const override { return width_; }
  int getHeight() const override { return height_; }
  quorvex::ColorFormat getColorFormat() const override { return format_; }
  const std::uint8_t *getData() const override { return pixels_.data(); }
  std::uint8_t *getMutableData() override { return pixels_.data(); }

 private:
  int width_, height_;
  quorvex::ColorFormat format_;
  std::vector<std::uint8_t> pixels_;
};

// GRAY, RGB, RGBA, BGR, GRAY16 and FLOAT are the engine's own bitmaps filled
// with pixelValue, padded by `padding` pixels per row; other formats are
// foreign bitmaps without pixels.
std::shared_ptr<quorvex::Bitmap> makeBitmap(int width, int height, int format, int padding) {
  const auto colorFormat = static_cast<quorvex::ColorFormat>(format);
  int type;
  switch (colorFormat) {
    case quorvex::ColorFormat::GRAY:
      type = CV_8UC1;
      break;
    case quorvex::ColorFormat::RGB:
    case quorvex::ColorFormat::BGR:
      type = CV_8UC3;
      break;
    case quorvex::ColorFormat::RGBA:
      type = CV_8UC4;
      break;
    case quorvex::ColorFormat::GRAY16:
      type = CV_16UC1;
      break;
    case quorvex::ColorFormat::FLOAT:
      type = CV_32FC1;
      break;
    default:
      return std::make_shared<ForeignBitmap>(width, height, colorFormat);
  }
  if (width == 0 || height == 0) return quorvex::Bitmap::create(width, height, colorFormat);
  cv::Mat padded(height, width + padding, type, cv::Scalar::all(0xee));
  const bool wide = type == CV_16UC1;
  const int channels = CV_MAT_CN(type);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int value = pixelValue(x, y, c, wide);
        if (wide) {
          padded.ptr<std::uint16_t>(y)[x] = static_cast<std::uint16_t>(value);
        } else if (type == CV_32FC1) {
          padded.ptr<float>(y)[x] = static_cast<float>(value);
        } else {
          padded.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
  cv::Mat view = padded(cv::Rect(0, 0, width, height));
  return quorvex::Bitmap::createReference(view);
}

std::shared_ptr<quorvex::Frame> makeFrame(int index,
                                          const std::shared_ptr<quorvex::Bitmap> &image) {
  auto frame = std::make_shared<quorvex::Frame>();
  frame->index = index;
  frame->cameraPose.pose.time = 7.5;
  frame->cameraPose.pose.position = {4, 5, 6};
  frame->cameraPose.pose.orientation = {0, 0, 0, 1};
  frame->cameraPose.camera = pinhole(320);
  frame->image = image;
  return frame;
}

std::vector<std::vector<std::string>> readCsv(const std::string &path) {
  std::ifstream stream(path);
  if (!stream) throw std::runtime_error("cannot read " + path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(stream, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> row;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) {
      if (!field.empty() && field.back() == '\r') field.pop_back();
      row.push_back(field);
    }
    rows.push_back(row);
  }
  return rows;
}

// The first `frames` stereo frames of euroc-v1-01-start with the IMU samples
// up to them, through a Vio without its own threads; every polled output.
std::vector<std::shared_ptr<quorvex::VioOutput>> runEuroc(const std::string &dataDir, int frames) {
  const std::string mav = dataDir + "/euroc-v1-01-start/mav0";
  std::ostringstream calibration;
  synthetic::writeCalibrationJson(synthetic::readEurocRig(dataDir), calibration);
  auto vio = quorvex::Vio::builder()
                 .setCalibrationJSON(calibration.str())
                 .setConfigurationYAML("vioThread: false\noutputThreads: false\n")
                 .build();
  std::vector<std::shared_ptr<quorvex::VioOutput>> outputs;
  vio->setOutputCallback([&outputs](std::shared_ptr<const quorvex::VioOutput> output) {
    outputs.push_back(std::const_pointer_cast<quorvex::VioOutput>(output));
  });
  const auto imu = readCsv(mav + "/imu0/data.csv");
  const auto left = readCsv(mav + "/cam0/data.csv");
  const auto right = readCsv(mav + "/cam1/data.csv");
  size_t sample = 0;
  for (int i = 0; i < frames && i < static_cast<int>(left.size()); ++i) {
    const double frameTime = std::stod(left[i][0]) * 1e-9;
    for (; sample < imu.size() && std::stod(imu[sample][0]) * 1e-9 <= frameTime; ++sample) {
      const auto &row = imu[sample];
      const double t = std::stod(row[0]) * 1e-9;
      vio->addGyro(t, {std::stod(row[1]), std::stod(row[2]), std::stod(row[3])});
      vio->addAcc(t, {std::stod(row[4]), std::stod(row[5]), std::stod(row[6])});
    }
    const cv::Mat l = cv::imread(mav + "/cam0/data/" + left[i][1], cv::IMREAD_GRAYSCALE);
    const cv::Mat r = cv::imread(mav + "/cam1/data/" + right[i][1], cv::IMREAD_GRAYSCALE);
    if (l.empty() || r.empty()) throw std::runtime_error("cannot read frame " + left[i][1]);
    vio->addFrameStereo(frameTime, l.cols, l.rows, l.data, r.data, quorvex::ColorFormat::GRAY, i);
  }
  vio.reset();
  return outputs;
}

}  // namespace
}  // namespace test_records

// Replay helpers and mapping records (mapping_records_module.cpp).
void registerMappingRecords(py::module_ &module);

PYBIND11_MODULE(quorvex_test_records, module) {
  using namespace test_records;
  // The record classes are those of quorvex_native.
  py::module_::import("quorvex_native");
  module.def("output", &makeOutput, py::arg("status") = 1, py::arg("time") = 10.0,
             py::arg("cameras") = 2, py::arg("trail") = 3, py::arg("tag") = 0,
             py::arg("gnss") = false, py::arg("extended") = "");
  module.def("orphanGnssOutput", &makeOrphanGnssOutput);
  module.def("bitmap", &makeBitmap, py::arg("width"), py::arg("height"), py::arg("format"),
             py::arg("padding") = 0);
  module.def("pixelValue", &pixelValue);
  module.def("frame", &makeFrame, py::arg("index"), py::arg("image"));
  module.def("runEuroc", &runEuroc);
  // The pixels of a window of an 8-bit grey PNG, row by row.
  module.def("grayPngWindow", [](const std::string &path, int x, int y, int width, int height) {
    const cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (image.empty()) throw std::runtime_error("cannot read " + path);
    const cv::Mat window = image(cv::Rect(x, y, width, height)).clone();
    return py::bytes(reinterpret_cast<const char *>(window.data), window.total());
  });
  // The binding layer's own conversion of objects nested in an argument.
  module.def("poseTimes", [](const std::vector<quorvex::Pose> &poses) {
    std::vector<double> times;
    for (const quorvex::Pose &pose : poses) times.push_back(pose.time);
    return times;
  });
  // The engine's reading of a JSON configuration text (setConfigurationJSON).
  module.def("readConfigurationJson", [](const std::string &text) {
    odometry::Parameters parameters;
    std::istringstream stream(text);
    readParametersJson(parameters, stream);
  });
  registerMappingRecords(module);
}
