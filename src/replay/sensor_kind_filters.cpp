/*
 * Turns the option texts for pauses and time shifts into tables and applies them to the records
 * pulled through the chain. One name table maps the words of a setting to kinds and serves both
 * the parsers and their error messages. Each filter parses its text while being constructed, so a
 * bad setting throws before a record is read. After that, next pulls one record from upstream and
 * edits it in place: the pause filter strips parts, clears the record or ends the input, while the
 * shift filter only changes times. The pause filter carries state between records, so they must
 * reach it in replay order.
 */
#include "replay/sensor_kind_filters.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "replay/filter_options.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace odometry {
namespace {

struct SensorKindName {
  const char *name;
  SensorKind kind;
};

// Names are matched exactly, case included, and several may stand for one kind, as `gps` and
// `gnss` do. The order here is also the order in which error messages list them.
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
    // The enum order decides this: kinds numbered 15 and up have no slot in TimeShifts. `json` is
    // number 15, so it is found by name but refused for a shift, and `kind` keeps its old value.
    if (shiftable && static_cast<size_t>(entry.kind) >= SHIFTED_SENSOR_KINDS) return false;
    kind = entry.kind;
    return true;
  }
  return false;
}

// Compared exactly, so a typed end of -1 means the same as `end`.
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
    // The zero of the pause clock is taken before anything is stripped, so pausing the frames
    // themselves does not move it.
    if (!firstFrameSet_ && record.frames) {
      firstFrameSet_ = true;
      firstFrameTime_ = record.time;
    }
    // Records ahead of the first frame count as t = 0, so a pause that starts at 0 already covers
    // them.
    const double t = firstFrameSet_ ? record.time - firstFrameTime_ : 0.0;
    if (paused(SensorKind::ALL, t)) {
      // Only an interval that paused has marked active may end the input. With
      // `all,5,10:all,8,end` the first interval still matches at t = 8, so records are merely
      // cleared until t = 10, when the second one matches and the input ends.
      for (const PauseInterval &interval : pauses_[SensorKind::ALL]) {
        if (interval.active && interval.end == NEVER_ENDS) {
          // An ended input stays ended, also when asked again.
          ended_ = true;
          return false;
        }
      }
      // The emptied record is still delivered, because returning false would tell the caller that
      // the input is over.
      record.clear();
      return true;
    }
    pauseParts(record, t);
    if (record.images) {
      // Scaling runs before freezing, so a snapshot taken while both are active holds scaled
      // images, and its copies are not scaled again.
      if (paused(SensorKind::OCCLUSION, t)) scaleImageIntensities(*record.images, occlusionFactor_);
      if (paused(SensorKind::FREEZE, t)) freeze(*record.images);
    }
    // The table is walked at most once per second of data time. The pauses themselves do not wait
    // for this, since paused compares times and ignores the active flag.
    if (t > lastSweep_ + 1.0) {
      lastSweep_ = t;
      for (auto &entry : pauses_) {
        for (PauseInterval &interval : entry.second) {
          // The test against 0 leaves intervals without an end active, as their end is -1.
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
    // Looked up with find because operator[] would add an empty list for each kind asked about.
    const auto it = pauses_.find(kind);
    if (it == pauses_.end()) return false;
    for (PauseInterval &interval : it->second) {
      // The start belongs to the pause and the end does not: `gnss,10,20` pauses t = 10 but passes
      // t = 20. The first match in list order wins, and a later overlapping interval is not marked
      // by this call.
      if (interval.start <= t && (t < interval.end || interval.end == NEVER_ENDS)) {
        interval.active = true;
        return true;
      }
    }
    return false;
  }

  // Presence is tested before paused, so an interval of these kinds becomes active only once a
  // record brings a matching part. `imu` covers the accelerometer and the gyroscope in addition to
  // their own kinds.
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
    // `external` is tested here and again for globalPoseInput below, since an external pose can
    // arrive in either part.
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
    // An empty map means that no snapshot is held, so the first call that brings an image takes
    // one. The images are cloned because a kept shared pointer would let later in-place changes
    // alter the snapshot.
    if (frozen_.empty()) {
      for (const auto &image : images) {
        if (image.second) frozen_[image.first] = image.second->clone();
      }
    }
    for (auto &image : images) {
      if (!image.second) continue;
      // A key that is absent from the snapshot gets a null image, not its live one.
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
    // Shifts add up over the parts present. With `imu,0.01:acc,0.002` a record holding just
    // accelerometer data moves by 0.012 s; one that also holds gyroscope data gets the `imu` shift
    // again, 0.022 s in all.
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
    // A pose of another kind, such as ground truth, adds no shift.
    if (r.globalPoseInput) {
      if (r.globalPoseInput->kind == quorvex::GlobalPoseKind::GNSS) t += shift(SensorKind::GNSS);
      if (r.globalPoseInput->kind == quorvex::GlobalPoseKind::EXTERNAL) {
        t += shift(SensorKind::EXTERNAL);
      }
    }
    return true;
  }

 private:
  // The kind must be one of the first fifteen, as the index is not checked. Kinds that the text
  // does not name read as 0.
  double shift(SensorKind kind) const { return shifts_[static_cast<size_t>(kind)]; }

  std::shared_ptr<InputFilter> upstream_;
  TimeShifts shifts_;
};

}  // namespace

namespace {

constexpr const char *PAUSE_FORM =
    "write a sensor kind, then start and end pairs in seconds from the first frame (`end` for no "
    "end), groups separated by `:`, e.g. replayPauseData: \"gnss,10,20:frames,30,end\"";
constexpr const char *SHIFT_FORM =
    "write a sensor kind and a shift in seconds, groups separated by `:`, e.g. replayShiftTime: "
    "\"gyro,0.005:frames,-0.01\"";

// The kind names a setting accepts, for its messages.
std::string kindNames(bool shiftable) {
  // Applies the same rule as sensorKindByName, so a message lists just the names that the lookup
  // would have accepted.
  std::string names;
  for (const SensorKindName &entry : SENSOR_KIND_NAMES) {
    if (shiftable && static_cast<size_t>(entry.kind) >= SHIFTED_SENSOR_KINDS) continue;
    names += names.empty() ? "" : ", ";
    names += entry.name;
  }
  return names;
}

// A number of seconds; keeps std::stod's exception types with a message that
// names the setting and the group.
double seconds(const std::string &token, const char *setting, const OptionGroup &group) {
  // The exception is thrown anew with the same type because its own text would not tell which
  // setting or group was wrong. A token such as `1e999` takes the out-of-range path.
  try {
    return std::stod(token);
  } catch (const std::invalid_argument &) {
    throw std::invalid_argument(
        util::formatString("Quorvex error: %s group `%s`: `%s` is not a number of seconds.",
                           setting, group.text.c_str(), token.c_str()));
  } catch (const std::out_of_range &) {
    throw std::out_of_range(
        util::formatString("Quorvex error: %s group `%s`: `%s` is out of range.", setting,
                           group.text.c_str(), token.c_str()));
  }
}

}  // namespace

PauseTable parsePauseData(const std::string &text) {
  PauseTable table;
  for (const OptionGroup &group : splitOptionGroups(text)) {
    const std::vector<std::string> &tokens = group.tokens;
    // A kind plus pairs makes an odd count: `gnss,10,20` has 3 tokens, while `gnss,10` has 2 and
    // is refused. Zero is even too, so tokens[0] exists past this check. A kind alone passes and
    // adds no interval.
    if (tokens.size() % 2 == 0) {
      util::throwUnboundedError(
          "replayPauseData group `%s` does not have a kind and start-end pairs: %s.",
          group.text.c_str(), PAUSE_FORM);
    }
    // Groups read before this one stay in the table; those after it are not even checked.
    if (tokens[0] == "null") break;
    SensorKind kind = SensorKind::ALL;
    if (!sensorKindByName(tokens[0], false, kind)) {
      util::throwUnboundedError("replayPauseData group `%s`: `%s` is not a sensor kind (%s).",
                                group.text.c_str(), tokens[0].c_str(), kindNames(false).c_str());
    }
    // Aliases share one list, so intervals given under `gps` join those given under `gnss`. They
    // keep the order of the text, which decides the first match in paused.
    std::vector<PauseInterval> &intervals = table[kind];
    // The odd token count makes each pair complete: 5 tokens give i = 1 and i = 3.
    for (size_t i = 1; i + 1 < tokens.size(); i += 2) {
      PauseInterval interval;
      interval.start = seconds(tokens[i], "replayPauseData", group);
      interval.end =
          tokens[i + 1] == "end" ? NEVER_ENDS : seconds(tokens[i + 1], "replayPauseData", group);
      // The second test is needed because -1 lies below any start of 0 or more. An interval with
      // equal start and end is kept, though it matches no time.
      if (interval.start > interval.end && interval.end != NEVER_ENDS) {
        util::logWarn(
            "replayPauseData group `%s`: the pause from %s s to %s s ends before it "
            "starts; it is skipped.",
            group.text.c_str(), util::numberText(interval.start).c_str(),
            util::numberText(interval.end).c_str());
        continue;
      }
      intervals.push_back(interval);
    }
  }
  return table;
}

TimeShifts parseShiftTime(const std::string &text) {
  // The braces set each slot to 0, which means no shift; without them the array would hold
  // indeterminate values.
  TimeShifts shifts{};
  for (const OptionGroup &group : splitOptionGroups(text)) {
    const std::vector<std::string> &tokens = group.tokens;
    if (tokens.size() != 2) {
      util::throwUnboundedError("replayShiftTime group `%s` is not a kind and a shift: %s.",
                                group.text.c_str(), SHIFT_FORM);
    }
    if (tokens[0] == "null") break;
    SensorKind kind = SensorKind::ALL;
    if (!sensorKindByName(tokens[0], true, kind)) {
      util::throwUnboundedError(
          "replayShiftTime group `%s`: `%s` is not a sensor kind with a time shift (%s).",
          group.text.c_str(), tokens[0].c_str(), kindNames(true).c_str());
    }
    // The lookup above ran with `shiftable` set, which keeps this index inside the array.
    shifts[static_cast<size_t>(kind)] = seconds(tokens[1], "replayShiftTime", group);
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
