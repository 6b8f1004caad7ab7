// A Vio used directly whose output or mapper callback threw has a failed
// run: the files its end writes are not put in place when it is destroyed,
// the earlier ones stay, and one warning names them.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.hpp"
#include "api/output_processor.hpp"
#include "quorvex/mapping.hpp"
#include "quorvex/vio.hpp"
#include "support/null_control.hpp"
#include "support/test_support.hpp"
#include "util/checked_file.hpp"
#include "util/util.hpp"

namespace vio_end_files_test {
namespace {

namespace fs = std::filesystem;

// The time of the last output, which the control gives while it stops.
constexpr double LAST_OUTPUT_TIME = 1e6;

// Gives an output and a mapper output for each gyroscope sample; writes the
// map its settings name while it is destroyed, as SLAM does, then gives a
// last output and the final map.
class MapWritingControl : public quorvex_test::NullControl {
 public:
  MapWritingControl(std::string mapPath, api::OutputProcessor *processor)
      : mapPath_(std::move(mapPath)), processor_(processor) {}
  ~MapWritingControl() override {
    // Through the library's writer, as every saver writes.
    util::writeFile(mapPath_, "this run's map");
    give(LAST_OUTPUT_TIME, true);
  }
  void addGyro(double time, const Eigen::Vector3d &) override { give(time, false); }

 private:
  void give(double time, bool last) {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->pose.time = time;
    processor_->pushVioOutput(std::move(output));
    if (!processor_->hasMapperCallback()) return;
    auto mapped = std::make_shared<quorvex::mapping::MapperOutput>();
    mapped->map = std::make_shared<quorvex::mapping::Map>();
    mapped->finalMap = last;
    processor_->pushMapperOutput(std::make_shared<api::MapperOutputTask>(mapped, nullptr));
  }

  std::string mapPath_;
  api::OutputProcessor *processor_;
};

nlohmann::json camera() {
  return {{"imuToCamera", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
          {"model", "pinhole"},
          {"focalLengthX", 300.0},
          {"focalLengthY", 300.0},
          {"principalPointX", 320.0},
          {"principalPointY", 240.0},
          {"imageWidth", 640},
          {"imageHeight", 480}};
}

TEST(VioEndFiles, ACallbackThatThrewKeepsTheEarlierFiles) {
  const auto previous = api::InternalAPIImplementation::setControlFactory(
      [](const odometry::Parameters &p, const std::function<void(const odometry::Output &)> &,
         api::OutputProcessor *processor) {
        return std::make_unique<MapWritingControl>(p.slam.mapSavePath, processor);
      });
  const std::string calibration = nlohmann::json{{"cameras", {camera()}}}.dump();
  enum class Thrower { OUTPUT, MAPPER, NONE };
  struct Case {
    const char *name;
    Thrower thrower;
    // Only on what the control gives while it stops: the first failure comes
    // while the engine ends, after its files were held.
    bool atTheEnd;
    std::string warning;  // "": none
  } cases[] = {
      {"the output callback threw", Thrower::OUTPUT, false, "The output callback failed"},
      {"the mapper callback threw", Thrower::MAPPER, false, "The mapper callback failed"},
      {"the output callback threw at the last output", Thrower::OUTPUT, true,
       "The output callback failed"},
      {"the mapper callback threw at the final map", Thrower::MAPPER, true,
       "The mapper callback failed"},
      {"no callback threw", Thrower::NONE, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = quorvex_test::makeTempDir("quorvex-vio-end-files");
    const std::string mapPath = folder + "/room.map";
    std::ofstream(mapPath) << "the earlier map";
    quorvex::Vio::Builder builder =
        quorvex::Vio::builder()
            .setConfigurationYAML("useSlam: true\nmapSavePath: " + mapPath + "\n")
            .setCalibrationJSON(calibration);
    if (c.thrower == Thrower::MAPPER) {
      builder.setMapperCallback(
          [&c](std::shared_ptr<const quorvex::mapping::MapperOutput> output) {
            if (!c.atTheEnd || output->finalMap) {
              throw std::runtime_error("Quorvex error: the mapper callback refused");
            }
          });
    }
    std::unique_ptr<quorvex::Vio> vio = builder.build();
    std::atomic<int> outputs{0};
    vio->setOutputCallback([&](std::shared_ptr<const quorvex::VioOutput> output) {
      ++outputs;
      if (c.thrower == Thrower::OUTPUT && (!c.atTheEnd || output->pose.time == LAST_OUTPUT_TIME)) {
        throw std::runtime_error("Quorvex error: the output callback refused");
      }
    });
    // The failure is raised by a later call; the callbacks run on delivery
    // threads meanwhile.
    std::string error;
    for (int i = 0; i < 2000 && error.empty(); ++i) {
      error = quorvex_test::errorOf([&] { vio->addGyro(1.0 + 0.01 * i, {0, 0, 0}); });
      if ((c.thrower == Thrower::NONE || c.atTheEnd) && outputs.load() > 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(error.empty(), c.thrower == Thrower::NONE || c.atTheEnd) << error;
    testing::internal::CaptureStderr();
    vio.reset();
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (c.warning.empty()) {
      EXPECT_EQ(util::readFile(mapPath), "this run's map");
      EXPECT_EQ(warnings.find("were not put in place"), std::string::npos) << warnings;
    } else {
      EXPECT_EQ(util::readFile(mapPath), "the earlier map");
      EXPECT_THAT(warnings,
                  testing::HasSubstr("Quorvex WARN: " + c.warning +
                                     ", so the files the run writes at its end were not put in "
                                     "place: mapSavePath " +
                                     mapPath + " keeps its earlier file.\n"));
    }
    size_t entries = 0;
    for (const auto &entry : fs::directory_iterator(folder)) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 1u);
  }
  api::InternalAPIImplementation::setControlFactory(previous);
}

// A relative end-file path goes where the build checked it, whatever the
// working directory is when the run ends.
TEST(VioEndFiles, ARelativePathStaysWhereTheBuildCheckedIt) {
  const auto previous = api::InternalAPIImplementation::setControlFactory(
      [](const odometry::Parameters &p, const std::function<void(const odometry::Output &)> &,
         api::OutputProcessor *processor) {
        return std::make_unique<MapWritingControl>(p.slam.mapSavePath, processor);
      });
  const std::string folder = quorvex_test::makeTempDir("quorvex-vio-end-files");
  fs::create_directories(folder + "/built");
  fs::create_directories(folder + "/ended");
  struct WorkingDirectory {
    const fs::path before = fs::current_path();
    ~WorkingDirectory() { fs::current_path(before); }
  } restored;
  fs::current_path(folder + "/built");
  std::unique_ptr<quorvex::Vio> vio =
      quorvex::Vio::builder()
          .setConfigurationYAML("useSlam: true\nmapSavePath: room.map\n")
          .setCalibrationJSON(nlohmann::json{{"cameras", {camera()}}}.dump())
          .build();
  fs::current_path(folder + "/ended");
  vio.reset();
  EXPECT_EQ(util::readFile(folder + "/built/room.map"), "this run's map");
  EXPECT_FALSE(fs::exists(folder + "/ended/room.map"));
  api::InternalAPIImplementation::setControlFactory(previous);
}

}  // namespace
}  // namespace vio_end_files_test
