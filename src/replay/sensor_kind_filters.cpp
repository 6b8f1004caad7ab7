#include "replay/sensor_kind_filters.hpp"

#include <cstddef>
#include <utility>

#include "replay/filter_options.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

struct SensorKindName {
  const char *name;
  SensorKind kind;
};

constexpr SensorKindName SENSOR_KIND_NAMES[] = {
    {"all", SensorKind::ALL},
    {"imu", SensorKind::IMU},
    {"acc", SensorKind::ACCELEROMETER},
    {"accelerometer", SensorKind::ACCELEROMETER},
    {"gyro", SensorKind::GYROSCOPE},
    {"gyroscope", SensorKind::GYROSCOPE},
    {"barometer", SensorKind::BAROMETER},
    {"mag", SensorKind::MAGNETOMETER},
    {"magnetometer", SensorKind::MAGNETOMETER},
    {"frames", SensorKind::FRAMES},
    {"gnss", SensorKind::GNSS},
    {"gps", SensorKind::GNSS},
    {"lidar", SensorKind::LIDAR},
    {"external", SensorKind::EXTERNAL},
    {"externalPose", SensorKind::EXTERNAL},
    {"json", SensorKind::JSON},
    {"features", SensorKind::FEATURES},
    {"occlusion", SensorKind::OCCLUSION},
    {"velocity", SensorKind::VELOCITY},
    {"speed", SensorKind::VELOCITY},
    {"altitude", SensorKind::ALTITUDE},
    {"vps", SensorKind::VPS},
    {"freeze", SensorKind::FREEZE},
    {"heading", SensorKind::HEADING},
};

// False for a name that is not a kind; `shiftable` leaves out the kinds that
// have no time shift.
bool sensorKindByName(const std::string &name, bool shiftable, SensorKind &kind) {
  for (const SensorKindName &entry : SENSOR_KIND_NAMES) {
    if (name != entry.name) continue;
    if (shiftable && static_cast<size_t>(entry.kind) >= SHIFTED_SENSOR_KINDS) return false;
    kind = entry.kind;
    return true;
  }
  return false;
}

constexpr double NEVER_ENDS = -1.0;

class FilterPauseData : public InputFilter {
 public:
  FilterPauseData(std::shared_ptr<InputFilter> upstream, const std::string &text,
                  float occlusionFactor)
      : upstream_(std::move(upstream)),
        pauses_(parsePauseData(text)),
        occlusionFactor_(occlusionFactor) {}

  bool next(InputRecord &record) override {
    if (ended_ || !upstream_->next(record)) return false;
    if (!firstFrameSet_ && record.frames) {
      firstFrameSet_ = true;
      firstFrameTime_ = record.time;
    }
    const double t = firstFrameSet_ ? record.time - firstFrameTime_ : 0.0;
    if (paused(SensorKind::ALL, t)) {
      for (const PauseInterval &interval : pauses_[SensorKind::ALL]) {
        if (interval.active && interval.end == NEVER_ENDS) {
          // An ended input stays ended, also when asked again.
          ended_ = true;
          return false;
        }
      }
      record.clear();
      return true;
    }
    pauseParts(record, t);
    if (record.images) {
      if (paused(SensorKind::OCCLUSION, t)) scaleImageIntensities(*record.images, occlusionFactor_);
      if (paused(SensorKind::FREEZE, t)) freeze(*record.images);
    }
    if (t > lastSweep_ + 1.0) {
      lastSweep_ = t;
      for (auto &entry : pauses_) {
        for (PauseInterval &interval : entry.second) {
          if (interval.active && interval.end >= 0 && interval.end <= t) {
            interval.active = false;
            frozen_.clear();
          }
        }
      }
    }
    return true;
  }

 private:
  // The first matching interval of the kind becomes active.
  bool paused(SensorKind kind, double t) {
    const auto it = pauses_.find(kind);
    if (it == pauses_.end()) return false;
    for (PauseInterval &interval : it->second) {
      if (interval.start <= t && (t < interval.end || interval.end == NEVER_ENDS)) {
        interval.active = true;
        return true;
      }
    }
    return false;
  }

  void pauseParts(InputRecord &r, double t) {
    if (r.accelerometer && (paused(SensorKind::ACCELEROMETER, t) || paused(SensorKind::IMU, t))) {
      r.accelerometer.reset();
    }
    if (r.gyroscope && (paused(SensorKind::GYROSCOPE, t) || paused(SensorKind::IMU, t))) {
      r.gyroscope.reset();
    }
    if (r.barometer && paused(SensorKind::BAROMETER, t)) r.barometer.reset();
    if ((r.magnetometer || r.worldMagneticField) && paused(SensorKind::MAGNETOMETER, t)) {
      r.magnetometer.reset();
      r.worldMagneticField.reset();
    }
    if (r.lidar && paused(SensorKind::LIDAR, t)) r.lidar.reset();
    if (r.absolutePose && paused(SensorKind::EXTERNAL, t)) r.absolutePose.reset();
    if (r.jsonLine && paused(SensorKind::JSON, t)) r.jsonLine.reset();
    if ((r.velocity || r.speed) && paused(SensorKind::VELOCITY, t)) {
      r.velocity.reset();
      r.speed.reset();
    }
    if (r.altitude && paused(SensorKind::ALTITUDE, t)) r.altitude.reset();
    if ((r.vpsPoints || r.vpsCoordinates) && paused(SensorKind::VPS, t)) {
      r.vpsPoints.reset();
      r.vpsCoordinates.reset();
    }
    if (r.heading && paused(SensorKind::HEADING, t)) r.heading.reset();
    if (r.globalPoseInput) {
      // A ground-truth pose is never paused.
      const quorvex::GlobalPoseKind kind = r.globalPoseInput->kind;
      if ((kind == quorvex::GlobalPoseKind::GNSS && paused(SensorKind::GNSS, t)) ||
          (kind == quorvex::GlobalPoseKind::EXTERNAL && paused(SensorKind::EXTERNAL, t))) {
        r.globalPoseInput.reset();
      }
    }
    if (r.frames && paused(SensorKind::FRAMES, t)) r.dropFrame();
  }

  void freeze(std::map<int, std::shared_ptr<util::Bitmap>> &images) {
    if (frozen_.empty()) {
      for (const auto &image : images) {
        if (image.second) frozen_[image.first] = image.second->clone();
      }
    }
    for (auto &image : images) {
      if (!image.second) continue;
      const auto it = frozen_.find(image.first);
      // A copy per record: filters downstream may change images in place.
      image.second =
          it == frozen_.end() ? nullptr : std::shared_ptr<util::Bitmap>(it->second->clone());
    }
  }

  std::shared_ptr<InputFilter> upstream_;
  PauseTable pauses_;
  bool firstFrameSet_ = false;
  double firstFrameTime_ = 0.0;
  double lastSweep_ = 0.0;
  float occlusionFactor_;
  std::map<int, std::shared_ptr<util::Bitmap>> frozen_;
  bool ended_ = false;
};

class FilterShiftTime : public InputFilter {
 public:
  FilterShiftTime(std::shared_ptr<InputFilter> upstream, const std::string &text)
      : upstream_(std::move(upstream)), shifts_(parseShiftTime(text)) {}

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    if (r.frames && shift(SensorKind::FRAMES) != 0) {
      for (InputRecord::Frame &frame : *r.frames) frame.time += shift(SensorKind::FRAMES);
    }
    const double all = shift(SensorKind::ALL);
    if (all != 0) {
      if (r.frames) {
        for (InputRecord::Frame &frame : *r.frames) frame.time += all;
      }
      r.time += all;
      return true;
    }
    double &t = r.time;
    if (r.accelerometer) t += shift(SensorKind::ACCELEROMETER) + shift(SensorKind::IMU);
    if (r.gyroscope) t += shift(SensorKind::GYROSCOPE) + shift(SensorKind::IMU);
    if (r.barometer) t += shift(SensorKind::BAROMETER);
    if (r.magnetometer) t += shift(SensorKind::MAGNETOMETER);
    if (r.worldMagneticField) t += shift(SensorKind::MAGNETOMETER);
    if (r.lidar) t += shift(SensorKind::LIDAR);
    if (r.absolutePose) t += shift(SensorKind::EXTERNAL);
    if (r.velocity) t += shift(SensorKind::VELOCITY);
    if (r.speed) t += shift(SensorKind::VELOCITY);
    if (r.altitude) t += shift(SensorKind::ALTITUDE);
    if (r.vpsPoints) t += shift(SensorKind::VPS);
    if (r.vpsCoordinates) t += shift(SensorKind::VPS);
    if (r.heading) t += shift(SensorKind::HEADING);
    if (r.frames) t += shift(SensorKind::FRAMES);
    if (r.globalPoseInput) {
      if (r.globalPoseInput->kind == quorvex::GlobalPoseKind::GNSS) t += shift(SensorKind::GNSS);
      if (r.globalPoseInput->kind == quorvex::GlobalPoseKind::EXTERNAL) {
        t += shift(SensorKind::EXTERNAL);
      }
    }
    return true;
  }

 private:
  double shift(SensorKind kind) const { return shifts_[static_cast<size_t>(kind)]; }

  std::shared_ptr<InputFilter> upstream_;
  TimeShifts shifts_;
};

}  // namespace

PauseTable parsePauseData(const std::string &text) {
  PauseTable table;
  for (const OptionGroup &group : splitOptionGroups(text)) {
    const std::vector<std::string> &tokens = group.tokens;
    if (tokens.size() % 2 == 0) {
      util::throwError("Failed parsing -pauseData type `%s`. Expected odd number of tokens.",
                       group.text.c_str());
    }
    if (tokens[0] == "null") break;
    SensorKind kind = SensorKind::ALL;
    if (!sensorKindByName(tokens[0], false, kind)) {
      util::throwError("Failed to parse -pauseData sensor kind `%s`.", tokens[0].c_str());
    }
    std::vector<PauseInterval> &intervals = table[kind];
    for (size_t i = 1; i + 1 < tokens.size(); i += 2) {
      PauseInterval interval;
      interval.start = std::stod(tokens[i]);
      interval.end = tokens[i + 1] == "end" ? NEVER_ENDS : std::stod(tokens[i + 1]);
      if (interval.start > interval.end && interval.end != NEVER_ENDS) {
        util::logWarn("-pauseData end time %f before start time %f for `%s`.", interval.end,
                      interval.start, tokens[0].c_str());
        continue;
      }
      intervals.push_back(interval);
    }
  }
  return table;
}

TimeShifts parseShiftTime(const std::string &text) {
  TimeShifts shifts{};
  for (const OptionGroup &group : splitOptionGroups(text)) {
    const std::vector<std::string> &tokens = group.tokens;
    if (tokens.size() != 2) {
      util::throwError("Failed parsing -shiftTime type `%s`. Expected two tokens.",
                       group.text.c_str());
    }
    if (tokens[0] == "null") break;
    SensorKind kind = SensorKind::ALL;
    if (!sensorKindByName(tokens[0], true, kind)) {
      util::throwError("Failed to parse -shiftTime sensor kind `%s`.", tokens[0].c_str());
    }
    shifts[static_cast<size_t>(kind)] = std::stod(tokens[1]);
  }
  return shifts;
}

std::unique_ptr<InputFilter> createFilterPauseData(std::shared_ptr<InputFilter> upstream,
                                                   const std::string &text, float occlusionFactor) {
  return std::make_unique<FilterPauseData>(std::move(upstream), text, occlusionFactor);
}

std::unique_ptr<InputFilter> createFilterShiftTime(std::shared_ptr<InputFilter> upstream,
                                                   const std::string &text) {
  return std::make_unique<FilterShiftTime>(std::move(upstream), text);
}

}  // namespace odometry
