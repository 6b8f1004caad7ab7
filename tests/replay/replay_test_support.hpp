// A scripted chain source, a probe element and data.jsonl folders for the
// replay's tests.
#pragma once

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/command_line.hpp"
#include "replay/input_filter.hpp"
#include "replay/jsonl_reader.hpp"
#include "support/test_support.hpp"

namespace replay_test {

// Hands out its records in order, then ends; restart starts over.
class ScriptedSource : public odometry::InputI {
 public:
  explicit ScriptedSource(std::vector<odometry::InputRecord> records)
      : records_(std::move(records)) {}

  bool next(odometry::InputRecord &record) override {
    ++pulls;
    if (position_ >= records_.size()) return false;
    record = records_[position_++];
    return true;
  }
  void restart() override {
    ++restarts;
    position_ = 0;
  }
  std::string videoInputPath(int, bool &isFrameFolder) const override {
    isFrameFolder = false;
    return "";
  }
  std::string getPath() const override { return "scripted"; }
  int videoInputCount() const override { return 0; }
  bool scanFrames(double &fps) const override {
    fps = -1;
    return false;
  }

  int pulls = 0;
  int restarts = 0;

 private:
  std::vector<odometry::InputRecord> records_;
  size_t position_ = 0;
};

// Passes records on and counts those it received from upstream.
class Probe : public odometry::InputFilter {
 public:
  explicit Probe(std::shared_ptr<odometry::InputFilter> upstream)
      : upstream_(std::move(upstream)) {}
  bool next(odometry::InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    ++received;
    return true;
  }
  int received = 0;

 private:
  std::shared_ptr<odometry::InputFilter> upstream_;
};

inline odometry::InputRecord frameRecord(double time, int number,
                                         std::vector<int> featureIds = {}) {
  odometry::InputRecord record;
  record.time = time;
  record.frameNumber = number;
  odometry::InputRecord::Frame frame;
  frame.time = time;
  for (int id : featureIds) frame.features.push_back({id, {1.0f, 2.0f}});
  record.frames = std::vector<odometry::InputRecord::Frame>{frame};
  return record;
}

inline odometry::InputRecord imuRecord(double time) {
  odometry::InputRecord record;
  record.time = time;
  record.accelerometer = quorvex::Vector3d{0, 0, 9.81};
  record.gyroscope = quorvex::Vector3d{0.1, 0, 0};
  return record;
}

// Frames every 0.5 s from `start` (numbered from 0), each preceded by an IMU
// record 0.25 s earlier.
inline std::vector<odometry::InputRecord> framesEveryHalfSecond(double start, int count) {
  std::vector<odometry::InputRecord> records;
  for (int i = 0; i < count; ++i) {
    const double t = start + 0.5 * i;
    if (i > 0) records.push_back(imuRecord(t - 0.25));
    records.push_back(frameRecord(t, i));
  }
  return records;
}

// Pulls until the input ends (at most `limit` records).
inline std::vector<odometry::InputRecord> drain(odometry::InputFilter &filter,
                                                size_t limit = 100000) {
  std::vector<odometry::InputRecord> records;
  odometry::InputRecord record;
  while (records.size() < limit && filter.next(record)) records.push_back(record);
  return records;
}

inline bool isEmpty(const odometry::InputRecord &r) {
  return r.time == 0 && r.frameNumber == -1 && !r.accelerometer && !r.gyroscope && !r.barometer &&
         !r.magnetometer && !r.worldMagneticField && !r.altitude && !r.heading && !r.speed &&
         !r.vpsPoints && !r.vpsCoordinates && r.vpsCameraIndex == -1 && !r.frames && !r.images &&
         !r.globalPoseInput && !r.lidar && !r.velocity && !r.absolutePose && !r.jsonLine &&
         !r.gnss && r.triggerTag == -1 && !r.shouldSkip;
}

// A recording folder holding only data.jsonl with the given text.
inline std::string writeDataLog(const std::string &text) {
  const std::string folder = quorvex_test::makeTempDir("quorvex-replay");
  std::ofstream out(folder + "/data.jsonl", std::ios::binary);
  out << text;
  return folder;
}

inline void writeBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A reader over a folder with the parameters; the parameters must outlive it.
inline std::unique_ptr<odometry::InputI> reader(const std::string &folder,
                                                const CommandLineParameters &parameters,
                                                bool readGlobalPose = false) {
  return odometry::createInputJSONL(folder, parameters, readGlobalPose);
}

}  // namespace replay_test
