/*
 * Each filter pulls a record from its upstream element and then passes it, strips parts, clears it
 * or returns false to end the input. A cleared record is still delivered, so the chain keeps
 * running. Filters that end the input at a limit latch that decision and stop pulling from
 * upstream. Counters and first times advance inside next, so one thread must make those calls in
 * record order; the GNSS pause switch is atomic and may be flipped from another thread. The
 * classes are private to this unit and are built through the factories at the end.
 */
#include "replay/time_filters.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "util/logging.hpp"
#include "util/number_text.hpp"

namespace odometry {
namespace {

class FilterRepeatInput : public InputFilter {
 public:
  FilterRepeatInput(std::shared_ptr<InputFilter> upstream, int32_t repeatCount)
      : upstream_(std::move(upstream)), repeatCount_(repeatCount) {}

  bool next(InputRecord &record) override {
    if (ended_) return false;
    if (!upstream_->next(record)) {
      // The count is at least 1 when it is compared, so it never equals a repeatCount of 0 or less
      // and the input keeps repeating. With a repeatCount of 3, the first two ends restart the
      // upstream and the third one ends the input.
      ++passesCompleted_;
      // Once ended the input stays ended, also when asked again.
      if (passesCompleted_ == static_cast<int64_t>(repeatCount_)) return end();
      upstream_->restart();
      // Without this check, an input that is empty after the restart would have a record shifted
      // and delivered that was never filled.
      if (!upstream_->next(record)) return end();
      // lastTime_ is already shifted while record.time is not yet, so the offset grows with each
      // pass. For a recording from 10 to 12 s it is 2.0001 in the second pass, which ends at
      // 14.0001, and 4.0002 in the third.
      timeOffset_ = lastTime_ - record.time + 0.0001;
      // largestId_ also holds shifted ids: with ids 0 to 99 the offset is 100 and then 200. The
      // sum is taken in 64 bits, as the largest 32-bit id plus 1 would overflow.
      idOffset_ = static_cast<int64_t>(largestId_) + 1;
    }
    record.time += timeOffset_;
    if (record.frames) {
      for (InputRecord::Frame &frame : *record.frames) {
        frame.time += timeOffset_;
        for (quorvex::MonocularFeature &feature : frame.features) {
          // Ids are 32-bit; a recording whose ids reach the limit wraps
          // instead of overflowing.
          feature.id = static_cast<int32_t>(static_cast<uint32_t>(feature.id) +
                                            static_cast<uint32_t>(idOffset_));
          largestId_ = std::max(largestId_, feature.id);
        }
      }
    }
    // Must follow the shift, because the next pass is placed right after this delivered time.
    lastTime_ = record.time;
    record.triggerTag = -1;
    return true;
  }

 private:
  bool end() {
    ended_ = true;
    return false;
  }

  std::shared_ptr<InputFilter> upstream_;
  int32_t repeatCount_;
  bool ended_ = false;
  int64_t passesCompleted_ = 0;
  double lastTime_ = 0.0;
  double timeOffset_ = 0.0;
  int32_t largestId_ = 0;
  int64_t idOffset_ = 0;
};

// Says for each frame number out of line what is wrong: a gap (numbers
// skipped), a number that comes late (out of order: it was skipped before) or
// one seen already (repeated), with the data.jsonl line of the frame.
class FilterConsecutiveCheck : public InputFilter {
 public:
  explicit FilterConsecutiveCheck(std::shared_ptr<InputFilter> upstream)
      : upstream_(std::move(upstream)) {}

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    const int64_t number = record.frameNumber;
    // A negative number leaves the record unchecked and the state untouched.
    if (number < 0) return true;
    const std::string where =
        record.line > 0 ? util::formatMessage("data.jsonl line %zu: ", record.line) : "";
    // Later numbers are compared with the highest one so far, not with the last one, so a late
    // frame does not upset the check. For 1, 2, 5, 3, 6 the 5 opens the gap 3 to 4, the 3 is out
    // of order and the 6 raises no warning.
    if (first_) {
      if (number > 1) {
        util::logWarn("%sthe first frame is number %lld, not 0 or 1.", where.c_str(),
                      static_cast<long long>(number));
      }
      first_ = false;
      firstNumber_ = highest_ = number;
    } else if (number == highest_ + 1) {
      highest_ = number;
    } else if (number > highest_) {
      const long long from = highest_ + 1, to = number - 1;
      const std::string skipped =
          from == to ? util::formatMessage("frame %lld is missing", from)
                     : util::formatMessage("frames %lld to %lld are missing", from, to);
      util::logWarn("%sframe %lld follows frame %lld: %s (a gap).", where.c_str(),
                    static_cast<long long>(number), static_cast<long long>(last_), skipped.c_str());
      missing_[from] = to;
      highest_ = number;
    } else if (number < firstNumber_ || takeMissing(number)) {
      // A number found in a gap has been removed from it by the test above, so its second arrival
      // is reported as repeated.
      util::logWarn("%sframe %lld comes after frame %lld: out of order.", where.c_str(),
                    static_cast<long long>(number), static_cast<long long>(last_));
    } else {
      util::logWarn("%sframe %lld is repeated (it follows frame %lld).", where.c_str(),
                    static_cast<long long>(number), static_cast<long long>(last_));
    }
    last_ = number;
    return true;
  }

 private:
  // True when the number lay in a gap, which it no longer does.
  bool takeMissing(int64_t number) {
    // Gaps do not overlap, so only the last one that starts at or before the number can hold it.
    // upper_bound finds the gap after that one, hence the step back.
    auto it = missing_.upper_bound(number);
    if (it == missing_.begin()) return false;
    --it;
    // Copied out because erasing invalidates the iterator. Taking 5 from the gap 3 to 7 leaves 3
    // to 4 and 6 to 7; a gap of one number just disappears.
    const int64_t from = it->first, to = it->second;
    if (number > to) return false;
    missing_.erase(it);
    if (from < number) missing_[from] = number - 1;
    if (number < to) missing_[number + 1] = to;
    return true;
  }

  std::shared_ptr<InputFilter> upstream_;
  bool first_ = true;
  int64_t firstNumber_ = 0;
  int64_t highest_ = 0;
  int64_t last_ = 0;
  // The gaps not filled yet: first number -> last number.
  std::map<int64_t, int64_t> missing_;
};

class FilterFrameSub : public InputFilter {
 public:
  FilterFrameSub(std::shared_ptr<InputFilter> upstream, int32_t stride)
      : upstream_(std::move(upstream)), stride_(stride) {
    // A stride of 0 would make the modulo in next undefined.
    QUORVEX_ASSERT(stride_ >= 1);
  }

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    // Selection goes by the recorded number, not by a count of frames: a stride of 3 keeps 0, 3
    // and 6, and if 3 is missing no other frame takes its place. The record itself is delivered
    // either way.
    if (record.frames && record.frameNumber % stride_ != 0) record.dropFrame();
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  int32_t stride_;
};

class FilterImuSub : public InputFilter {
 public:
  FilterImuSub(std::shared_ptr<InputFilter> upstream, int32_t factor)
      : upstream_(std::move(upstream)), factor_(factor) {
    QUORVEX_ASSERT(factor_ >= 1);
  }

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    // The short-circuit advances the count only when the part is present, and the old value is
    // tested: a factor of 3 keeps the samples counted 0, 3 and 6. The others are discarded, not
    // averaged.
    if (record.accelerometer && accelerometerCount_++ % static_cast<uint64_t>(factor_) != 0) {
      record.accelerometer.reset();
    }
    if (record.gyroscope && gyroscopeCount_++ % static_cast<uint64_t>(factor_) != 0) {
      record.gyroscope.reset();
    }
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  int32_t factor_;
  uint64_t accelerometerCount_ = 0;
  uint64_t gyroscopeCount_ = 0;
};

// The first frame's time is kept with a flag of its own: a recording whose
// clock starts at 0.0 is measured from its first frame as well.
class FilterRunUntil : public InputFilter {
 public:
  FilterRunUntil(std::shared_ptr<InputFilter> upstream, double seconds)
      : upstream_(std::move(upstream)), seconds_(seconds) {}

  bool next(InputRecord &record) override {
    // An ended input stays ended, also when asked again.
    if (ended_ || !upstream_->next(record)) return false;
    // Records without a frame pass even when their time lies beyond the limit; only a frame can
    // end the input.
    if (!record.frames) return true;
    if (!firstFrameSeen_) {
      firstFrameSeen_ = true;
      firstFrameTime_ = record.time;
    }
    // With a first frame at 5 s and a limit of 10, a frame at 14.9 passes and one at 15 ends the
    // input. A limit of 0 ends it at the first frame. The negated less-than also ends it when a
    // NaN is involved.
    ended_ = !(record.time - firstFrameTime_ < seconds_);
    return !ended_;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  double seconds_;
  bool ended_ = false;
  bool firstFrameSeen_ = false;
  double firstFrameTime_ = 0.0;
};

class FilterSkipUntil : public InputFilter {
 public:
  FilterSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds)
      : upstream_(std::move(upstream)), seconds_(seconds) {}

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) {
      // Only the end of the upstream shows that no frame can reach the start time any more.
      warnIfNothingPassed();
      return false;
    }
    if (record.frames && skipping_) {
      if (!firstFrameSeen_) {
        firstFrameSeen_ = true;
        firstFrameTime_ = record.time;
      }
      lastFrameOffset_ = record.time - firstFrameTime_;
      // Lowered before the test below, so the frame that reaches the start time is delivered
      // whole. The flag is never raised again, and later times are not examined.
      if (lastFrameOffset_ >= seconds_) skipping_ = false;
    }
    if (skipping_) record.clear();
    return true;
  }

 private:
  // A start beyond the last frame replays nothing; said once, with the span
  // the recording has.
  void warnIfNothingPassed() {
    // An input without a frame has no span to name, so nothing is said about it.
    if (!skipping_ || !firstFrameSeen_ || warned_) return;
    warned_ = true;
    util::logWarn(
        "The start time %s s is past the last frame (the frames span 0 to %s s after the "
        "first): nothing was replayed.",
        util::numberText(seconds_).c_str(), util::numberText(lastFrameOffset_).c_str());
  }

  std::shared_ptr<InputFilter> upstream_;
  double seconds_;
  bool firstFrameSeen_ = false;
  double firstFrameTime_ = 0.0;
  double lastFrameOffset_ = 0.0;
  bool skipping_ = true;
  bool warned_ = false;
};

class FilterMaxFrames : public InputFilter {
 public:
  FilterMaxFrames(std::shared_ptr<InputFilter> upstream, uint64_t maxFrames)
      : upstream_(std::move(upstream)), maxFrames_(maxFrames) {}

  bool next(InputRecord &record) override {
    if (ended_ || !upstream_->next(record)) return false;
    // Counted before comparing: with a maximum of 2 the third frame record ends the input, and
    // records without frames still pass between the second and the third. A maximum of 0 ends it
    // at the first frame record.
    if (record.frames) ++framesSeen_;
    ended_ = framesSeen_ > maxFrames_;
    return !ended_;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  uint64_t maxFrames_;
  bool ended_ = false;
  uint64_t framesSeen_ = 0;
};

class FilterRecordingInitTiming : public InputFilter {
 public:
  FilterRecordingInitTiming(std::shared_ptr<InputFilter> upstream, double seconds, bool useVelocity,
                            bool useOrientation)
      : upstream_(std::move(upstream)),
        seconds_(seconds),
        useVelocity_(useVelocity),
        useOrientation_(useOrientation) {}

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    if (!started_ && record.gnss) {
      started_ = true;
      startTime_ = record.time;
    }
    // With 5 s and a first `gnss` at 2 s, records timed before 7 s are cleared, that first one
    // included. With 0 s the record that starts the clock is itself used.
    if (!started_ || seconds_ > record.time - startTime_) {
      record.clear();
      return true;
    }
    // Taken once. Records without `gnss` that come before it fall through to the reset below,
    // which changes nothing for them.
    if (!done_ && record.gnss) {
      if (!useVelocity_) record.gnss->velocity.reset();
      if (!useOrientation_) record.gnss->orientation.reset();
      done_ = true;
      return true;
    }
    record.gnss.reset();
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  double seconds_;
  bool useVelocity_;
  bool useOrientation_;
  bool started_ = false;
  double startTime_ = 0.0;
  bool done_ = false;
};

class InputFilterGnssPauseImpl : public InputFilterGnssPause {
 public:
  explicit InputFilterGnssPauseImpl(std::shared_ptr<InputFilter> upstream)
      : upstream_(std::move(upstream)) {}

  bool next(InputRecord &record) override {
    if (!upstream_->next(record)) return false;
    // The upstream is still read while the pause is on, so what is removed here is lost, not held
    // back until the pause ends. Ground-truth poses stay.
    if (on_.load()) {
      record.absolutePose.reset();
      record.velocity.reset();
      if (record.globalPoseInput &&
          record.globalPoseInput->kind != quorvex::GlobalPoseKind::GROUND_TRUTH) {
        record.globalPoseInput.reset();
      }
    }
    return true;
  }

  bool toggle() override {
    // Flipped by the caller's thread, read by the replay thread.
    bool state = on_.load();
    // A failed exchange stores the current value in `state`, so a simultaneous flip is built upon,
    // not overwritten.
    while (!on_.compare_exchange_weak(state, !state)) {
    }
    // `state` still holds the value from before the flip, so its negation is the new state.
    return !state;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  std::atomic<bool> on_{false};
};

}  // namespace

std::unique_ptr<InputFilter> createFilterRepeatInput(std::shared_ptr<InputFilter> upstream,
                                                     int32_t repeatCount) {
  return std::make_unique<FilterRepeatInput>(std::move(upstream), repeatCount);
}

std::unique_ptr<InputFilter> createFilterConsecutiveCheck(std::shared_ptr<InputFilter> upstream) {
  return std::make_unique<FilterConsecutiveCheck>(std::move(upstream));
}

std::unique_ptr<InputFilter> createFilterFrameSub(std::shared_ptr<InputFilter> upstream,
                                                  int32_t stride) {
  return std::make_unique<FilterFrameSub>(std::move(upstream), stride);
}

std::unique_ptr<InputFilter> createFilterImuSub(std::shared_ptr<InputFilter> upstream,
                                                int32_t factor) {
  return std::make_unique<FilterImuSub>(std::move(upstream), factor);
}

std::unique_ptr<InputFilter> createFilterRunUntil(std::shared_ptr<InputFilter> upstream,
                                                  double seconds) {
  return std::make_unique<FilterRunUntil>(std::move(upstream), seconds);
}

std::unique_ptr<InputFilter> createFilterSkipUntil(std::shared_ptr<InputFilter> upstream,
                                                   double seconds) {
  return std::make_unique<FilterSkipUntil>(std::move(upstream), seconds);
}

std::unique_ptr<InputFilter> createFilterMaxFrames(std::shared_ptr<InputFilter> upstream,
                                                   uint64_t maxFrames) {
  return std::make_unique<FilterMaxFrames>(std::move(upstream), maxFrames);
}

std::unique_ptr<InputFilter> createFilterRecordingInitTiming(std::shared_ptr<InputFilter> upstream,
                                                             double seconds, bool useVelocity,
                                                             bool useOrientation) {
  return std::make_unique<FilterRecordingInitTiming>(std::move(upstream), seconds, useVelocity,
                                                     useOrientation);
}

std::unique_ptr<InputFilterGnssPause> createInputFilterGnssPause(
    std::shared_ptr<InputFilter> upstream) {
  return std::make_unique<InputFilterGnssPauseImpl>(std::move(upstream));
}

}  // namespace odometry
