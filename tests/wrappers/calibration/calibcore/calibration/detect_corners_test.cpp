#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "calibcore/calibration/detect_corners.hpp"
#include "calibcore/utils/stop_check.hpp"

namespace detect_corners_test {

namespace {

using namespace calibcore;

// Frames 1000 * (i + 1) ns, recorded as recordedStart + i; `unreadable` frames return no
// images, `missing` (frame, camera) pairs an empty record.
class FakeDataset : public VioDataset {
 public:
  FakeDataset(size_t frames, size_t cameras, int64_t recordedStart = 7) : cameras_(cameras) {
    for (size_t i = 0; i < frames; ++i) {
      times_.push_back(static_cast<int64_t>(1000 * (i + 1)));
      recorded_.push_back(recordedStart + static_cast<int64_t>(i));
    }
  }
  std::set<size_t> unreadable;
  std::set<std::pair<size_t, size_t>> missing;
  int64_t failAt = -1;

  size_t cameraCount() const override { return cameras_; }
  bool hasImu() const override { return false; }
  const std::vector<int64_t> &cameraTimestamps(size_t) const override { return times_; }
  const std::vector<int64_t> &imageTimestamps() const override { return times_; }
  const std::vector<int64_t> &recordedTimestamps() const override { return recorded_; }
  const AlignedVector<AccelData> &accelData() const override { return accel_; }
  const AlignedVector<GyroData> &gyroData() const override { return gyro_; }
  const std::vector<int64_t> &poseTimestamps() const override { return poseTimes_; }
  const AlignedVector<SE3d> &poses() const override { return poses_; }
  int64_t mocapTimeOffsetNs() const override { return 0; }
  std::vector<CameraImage> imageData(int64_t t) override {
    if (t == failAt) throw std::runtime_error("Quorvex broken frame");
    const size_t i = static_cast<size_t>(t / 1000 - 1);
    if (unreadable.count(i)) return {};
    std::vector<CameraImage> images(cameras_);
    for (size_t j = 0; j < cameras_; ++j)
      if (!missing.count({i, j})) images[j].image = std::make_shared<ManagedImage<uint16_t>>(2, 2);
    return images;
  }
  void resolution(int32_t &w, int32_t &h) const override { w = h = 2; }
  const Calibration<double> *baseCalibration() const override { return nullptr; }

 private:
  size_t cameras_;
  std::vector<int64_t> times_, recorded_, poseTimes_;
  AlignedVector<AccelData> accel_;
  AlignedVector<GyroData> gyro_;
  AlignedVector<SE3d> poses_;
};

// Finds one corner (id = recorded time) on camera 0 of even recorded times,
// one rejected candidate everywhere; throws on the recorded time `failOn`.
class CountingDetector : public AbstractCalibrationPattern {
 public:
  CountingDetector(std::atomic<int> &calls, int64_t failOn) : calls_(calls), failOn_(failOn) {}
  void detect(const ManagedImage<uint16_t>::Ptr &image, CornerDetections &good,
              CornerDetections &rejected, int64_t t, int32_t camera) override {
    ++calls_;
    good.clear();
    rejected.clear();
    if (!image) throw std::runtime_error("no image");
    if (t == failOn_) throw std::runtime_error("Quorvex detector failed");
    if (camera == 0 && t % 2 == 0) good.add({1, 2}, static_cast<int32_t>(t), 2.0);
    rejected.add({3, 4}, camera, 2.0);
  }
  std::vector<std::vector<int32_t>> cornerLines() const override { return {}; }

 private:
  std::atomic<int> &calls_;
  int64_t failOn_;
};

struct Outcome {
  CornerDetectionMap corners, rejected;
  std::string out;
  int calls = 0;
};

Outcome run(const std::shared_ptr<FakeDataset> &dataset, int64_t failOn = -1) {
  Outcome r;
  std::atomic<int> calls{0};
  r.corners[{1, 1}] = {};  // cleared by the call
  testing::internal::CaptureStdout();
  try {
    detectCornersParallel(
        dataset, [&] { return std::make_unique<CountingDetector>(calls, failOn); }, r.corners,
        r.rejected);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  r.out = testing::internal::GetCapturedStdout();
  r.calls = calls;
  return r;
}

TEST(DetectCornersParallel, EmptyDatasetPrintsLineEndOnly) {
  const Outcome r = run(std::make_shared<FakeDataset>(0, 1));
  EXPECT_EQ(r.out, "\n");
  EXPECT_TRUE(r.corners.empty() && r.rejected.empty());
}

TEST(DetectCornersParallel, ProgressEveryHundredFrames) {
  const auto dataset = std::make_shared<FakeDataset>(250, 1);
  const Outcome r = run(dataset);
  // Lines may come out of order: compare the set of lines.
  std::multiset<std::string> lines;
  size_t pos = 0;
  while ((pos = r.out.find('\r', pos)) != std::string::npos) {
    const size_t end = r.out.find_first_of("\r\n", pos + 1);
    lines.insert(r.out.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  EXPECT_EQ(lines, (std::multiset<std::string>{"Corner detection progress 0%",
                                               "Corner detection progress 40%",
                                               "Corner detection progress 80%"}));
  // Odd recorded times (frames 0, 2, ...) find a corner: 125 failures.
  EXPECT_NE(r.out.find("\nFailed detections 125/250.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.calls, 250);
  EXPECT_EQ(r.corners.size(), 250u);
  // Single frame: no progress at all.
  EXPECT_EQ(run(std::make_shared<FakeDataset>(1, 1)).out, "\nFailed detections 1/1.\n");
  // Frame 1 unreadable: no progress line either.
  auto noFirst = std::make_shared<FakeDataset>(3, 1);
  noFirst->unreadable = {1};
  EXPECT_EQ(run(noFirst).out.find('\r'), std::string::npos);
}

TEST(DetectCornersParallel, MapsFilledPerKeyAndFailuresCounted) {
  // Two cameras over three frames; frame 1 cannot be read. Camera 0 of
  // frames 0 and 2 (recorded times 7 and 9, odd) finds nothing either.
  auto dataset = std::make_shared<FakeDataset>(3, 2);
  dataset->unreadable = {1};
  const Outcome r = run(dataset);
  EXPECT_EQ(r.out, "\nFailed detections 4/6.\n");
  EXPECT_EQ(r.calls, 4);
  ASSERT_EQ(r.corners.size(), 4u);
  ASSERT_EQ(r.rejected.size(), 4u);
  for (int64_t t : {1000, 3000}) {
    for (uint64_t cam : {0u, 1u}) {
      const CornerKey key{t, cam};
      ASSERT_TRUE(r.corners.count(key));
      EXPECT_TRUE(r.corners.at(key).empty());
      ASSERT_EQ(r.rejected.at(key).size(), 1u);
      EXPECT_EQ(r.rejected.at(key).corner_ids[0], static_cast<int32_t>(cam));
    }
  }

  // A record without an image is skipped but counted in the total; the
  // detector receives the recorded time.
  auto gaps = std::make_shared<FakeDataset>(2, 2);
  gaps->missing = {{1, 1}};
  const Outcome g = run(gaps);
  EXPECT_EQ(g.out, "\rCorner detection progress 50%\nFailed detections 2/4.\n");
  EXPECT_EQ(g.corners.size(), 3u);
  EXPECT_EQ(g.corners.at(CornerKey{2000, 0}).corner_ids, (std::vector<int32_t>{8}));
}

TEST(DetectCornersParallel, ErrorsRaisedAfterWorkersJoined) {
  const auto dataset = std::make_shared<FakeDataset>(60, 2);
  try {
    run(dataset, 20);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex detector failed");
  }
  // The producer's error (a frame that throws) leaves no thread behind.
  const auto broken = std::make_shared<FakeDataset>(60, 2);
  broken->failAt = 30000;
  EXPECT_THROW(run(broken), std::runtime_error);
  // The pool is reusable afterwards: a normal run still works.
  EXPECT_EQ(run(std::make_shared<FakeDataset>(4, 1)).corners.size(), 4u);
}

// A detector that holds its image until released (or for 10 s).
class HeldDetector : public AbstractCalibrationPattern {
 public:
  explicit HeldDetector(std::atomic<bool> &released) : released_(released) {}
  void detect(const ManagedImage<uint16_t>::Ptr &, CornerDetections &good,
              CornerDetections &rejected, int64_t, int32_t) override {
    good.clear();
    rejected.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<std::vector<int32_t>> cornerLines() const override { return {}; }

 private:
  std::atomic<bool> &released_;
};

// While the workers are busy the producer waits on them: the stop check is
// called during that wait too, so that a stop does not wait for the queue
// to drain (a large target held Ctrl-C off for a minute). Checked in both
// waits: for room in the queue, and for the queue to drain at the end.
TEST(DetectCornersParallel, AStopIsTakenWhileWaitingOnTheWorkers) {
  struct Stop {};
  for (const size_t frames : {size_t{3}, size_t{2}}) {
    SCOPED_TRACE(frames);
    std::atomic<bool> released{false};
    size_t calls = 0;
    // Frames are checked before they are read; a check beyond those is one
    // made while waiting.
    calibcore::StopCheckScope scope([&](bool) {
      if (++calls > frames) {
        released = true;
        throw Stop();
      }
    });
    CornerDetectionMap corners, rejected;
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_THROW(
        detectCornersParallel(
            std::make_shared<FakeDataset>(frames, 1),
            [&] { return std::make_unique<HeldDetector>(released); }, corners, rejected, 1),
        Stop);
    testing::internal::GetCapturedStdout();
    // The held detection ended by the release, not by its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(DetectCornersParallel, PatternInstancesDetect) {
  // The target version instantiates the pattern per worker; a custom target
  // finds its listed corners by recorded time.
  CalibrationPattern pattern(R"({"kind": "custom", "features3d": [[0, 0, 0]],
    "images": [{"id": 0, "time": 0.25, "cameraId": 0, "points2d": [{"pixel": [4, 5], "id": 0}]}]})");
  CornerDetectionMap corners, rejected;
  testing::internal::CaptureStdout();
  detectCornersParallel(std::make_shared<FakeDataset>(3, 1, 249999999), pattern, corners, rejected);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\rCorner detection progress 33%\nFailed detections 2/3.\n");
  ASSERT_EQ(corners.at(CornerKey{2000, 0}).size(), 1u);
  EXPECT_EQ(corners.at(CornerKey{2000, 0}).corners[0], Eigen::Vector2d(4, 5));
}

}  // namespace

}  // namespace detect_corners_test
