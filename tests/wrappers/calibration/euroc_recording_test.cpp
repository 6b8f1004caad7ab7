// The EuRoC sample turned into a recording folder at test time (each
// camera's PNGs into a lossless video, the IMU into data.jsonl) and loaded as
// a calibration dataset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "quorvex/calibration/dataset_io_jsonl.hpp"
#include "support/test_support.hpp"
#include "util/util.hpp"
#include "video_fixture.hpp"

namespace euroc_recording_test {

namespace {

using nlohmann::json;

// The rows of a EuRoC data.csv without its header, cut at commas.
std::vector<std::vector<std::string>> csvRows(const std::string &path) {
  std::vector<std::string> lines;
  util::splitLines(util::readFile(path), lines);
  std::vector<std::vector<std::string>> rows;
  for (const std::string &line : lines) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    util::splitLines(line, cells, ',');
    for (std::string &cell : cells) {
      while (!cell.empty() && (cell.back() == '\r' || cell.back() == ' ')) cell.pop_back();
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(CalibrationEurocRecording, LoadsFramesAndImu) {
  QUORVEX_REQUIRE_DATA(dataSet, "euroc-v1-01-start");
  QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const std::string mav = dataSet + "/mav0";
  const std::string folder = quorvex_test::makeTempDir();

  // Frames: both cameras share their timestamps.
  std::vector<int64_t> frameNs;
  std::vector<std::vector<cv::Mat>> pngs(2);
  for (size_t c = 0; c < 2; ++c) {
    const std::string cam = mav + "/cam" + std::to_string(c);
    for (const auto &row : csvRows(cam + "/data.csv")) {
      if (c == 0) frameNs.push_back(static_cast<int64_t>(std::stoll(row[0])));
      pngs[c].push_back(quorvex_test::readGrayPng(cam + "/data/" + row[1]));
    }
    calibration_test::writeFramesVideo(folder + (c == 0 ? "/data.mkv" : "/data2.mkv"), pngs[c]);
  }
  ASSERT_EQ(frameNs.size(), 10u);
  ASSERT_EQ(pngs[1].size(), 10u);

  const auto imu = csvRows(mav + "/imu0/data.csv");
  ASSERT_GT(imu.size(), 100u);
  const int64_t first = std::min(frameNs[0], static_cast<int64_t>(std::stoll(imu[0][0])));
  auto seconds = [&](int64_t ns) { return static_cast<double>(ns - first) / 1e9; };

  // data.jsonl in time order, each IMU time as a gyroscope and an
  // accelerometer line, frames after the IMU lines of the same time.
  {
    std::ofstream out(folder + "/data.jsonl");
    size_t f = 0;
    int number = 0;
    auto writeFrames = [&](int64_t upTo) {
      while (f < frameNs.size() && frameNs[f] <= upTo) {
        out << json({{"time", seconds(frameNs[f])},
                     {"number", number++},
                     {"frames", {{{"cameraInd", 0}}, {{"cameraInd", 1}}}}})
                   .dump()
            << "\n";
        ++f;
      }
    };
    for (const auto &row : imu) {
      const int64_t ns = static_cast<int64_t>(std::stoll(row[0]));
      writeFrames(ns - 1);
      const double t = seconds(ns);
      out << json({{"time", t},
                   {"sensor",
                    {{"type", "gyroscope"},
                     {"values", {std::stod(row[1]), std::stod(row[2]), std::stod(row[3])}}}}})
                 .dump()
          << "\n";
      out << json({{"time", t},
                   {"sensor",
                    {{"type", "accelerometer"},
                     {"values", {std::stod(row[4]), std::stod(row[5]), std::stod(row[6])}}}}})
                 .dump()
          << "\n";
      writeFrames(ns);
    }
    writeFrames(INT64_MAX);
  }

  calibcore::LoadDatasetArgs args;
  args.dataset_path = folder;
  const auto dataset = quorvex::calibration::load_jsonl(args);
  ASSERT_EQ(dataset->cameraCount(), 2u);
  int32_t width = 0, height = 0;
  dataset->resolution(width, height);
  EXPECT_EQ(width, 752);
  EXPECT_EQ(height, 480);

  // Times from the first sample; seconds back to nanoseconds may lose 1 ns.
  ASSERT_EQ(dataset->imageTimestamps().size(), frameNs.size());
  for (size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(dataset->cameraTimestamps(c), dataset->imageTimestamps());
  }
  for (size_t k = 0; k < frameNs.size(); ++k) {
    EXPECT_NEAR(static_cast<double>(dataset->imageTimestamps()[k]),
                static_cast<double>(frameNs[k] - first), 1.0)
        << k;
    EXPECT_NEAR(static_cast<double>(dataset->recordedTimestamps()[k]),
                static_cast<double>(frameNs[k] - first), 1.0);
  }

  // Every gyroscope sample, on its own times, with the accelerometer of the
  // same time (exactly: the interpolation weight is 0 or 1).
  ASSERT_EQ(dataset->gyroData().size(), imu.size());
  ASSERT_EQ(dataset->accelData().size(), imu.size());
  EXPECT_EQ(dataset->gyroData()[0].timestamp_ns, 0);
  for (size_t i = 0; i < imu.size(); ++i) {
    const auto &g = dataset->gyroData()[i];
    const auto &a = dataset->accelData()[i];
    EXPECT_NEAR(static_cast<double>(g.timestamp_ns),
                static_cast<double>(static_cast<int64_t>(std::stoll(imu[i][0])) - first), 1.0)
        << i;
    EXPECT_EQ(a.timestamp_ns, g.timestamp_ns);
    EXPECT_EQ(g.data,
              Eigen::Vector3d(std::stod(imu[i][1]), std::stod(imu[i][2]), std::stod(imu[i][3])))
        << i;
    EXPECT_EQ(a.data,
              Eigen::Vector3d(std::stod(imu[i][4]), std::stod(imu[i][5]), std::stod(imu[i][6])))
        << i;
  }

  // The frames are the PNGs, grey x 256.
  for (size_t k = 0; k < frameNs.size(); ++k) {
    const std::vector<calibcore::CameraImage> images =
        dataset->imageData(dataset->imageTimestamps()[k]);
    ASSERT_EQ(images.size(), 2u) << k;
    for (size_t c = 0; c < 2; ++c) {
      const auto &image = *images[c].image;
      ASSERT_EQ(image.width(), 752u);
      ASSERT_EQ(image.height(), 480u);
      const cv::Mat &png = pngs[c][k];
      bool equal = true;
      for (int y = 0; y < png.rows && equal; ++y) {
        for (int x = 0; x < png.cols && equal; ++x) {
          equal =
              image(static_cast<size_t>(x), static_cast<size_t>(y)) == png.at<uint8_t>(y, x) * 256;
        }
      }
      EXPECT_TRUE(equal) << "frame " << k << " camera " << c;
    }
  }
}

}  // namespace

}  // namespace euroc_recording_test
