/*
 * Runs a feedback loop that steers the mean image brightness towards a target by asking for new
 * exposure times and gains. Each image passed to process() is measured; if a correction is due, a
 * list of candidate exposure times is built, each is paired with the gains that would give the
 * wanted brightness change, and the best-scoring pair goes to the callback. Images are then
 * ignored until the adjustment interval has passed, after which the requested pair is taken as
 * being in effect. The parameters are copied and checked once, at construction.
 */
#include "api/auto_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "quorvex/bitmap.hpp"
#include "util/logging.hpp"
#include "util/static_tables.hpp"
#include "util/statistics.hpp"

namespace util {

namespace {

// Frame-time seconds without initialisation before the warning.
constexpr double INIT_WARNING_SECONDS = 10.0;
// The controller is initialised once the error is below this (or the tolerance).
constexpr int32_t INIT_ERROR_LIMIT = 10;
// Exposure steps tried up and down from the current exposure.
constexpr float EXPOSURE_FACTORS[] = {1.1f, 1.5f, 2.0f, 5.0f, 10.0f, 30.0f, 60.0f};

// A private copy, so replacing the exposure limits by those of the allowed list does not touch the
// caller's parameters.
struct AutoExposureParameters {
  bool waitUntilInitialized;
  uint32_t targetBrightness;
  uint32_t brightnessTolerance;
  uint32_t stride;
  uint32_t borderMargin;
  float dampingFactor;
  uint32_t initialExposureTime;
  uint32_t initialGain;
  uint32_t minExposureTime;
  uint32_t maxExposureTime;
  uint32_t minGain;
  uint32_t maxGain;
  uint32_t maxGoodGain;
  uint32_t maxGoodExposureTime;
  std::vector<int32_t> allowedExposureValues;
  float minAdjustmentInterval;
  float minEffectiveExposureTime;
  uint32_t darkThreshold;
  uint32_t brightThreshold;
  float darkStepFactor;
  float brightStepFactor;
};

// The initialiser is positional: its order must match the fields of AutoExposureParameters, since
// two swapped entries of the same type would still compile.
AutoExposureParameters copyParameters(const odometry::ParametersOdometry &p) {
  return {p.aeWaitUntilInitialized,
          p.aeTargetBrightness,
          p.aeBrightnessTolerance,
          p.aeStride,
          p.aeBorderMargin,
          p.aeDampingFactor,
          p.aeInitialExposureTime,
          p.aeInitialGain,
          p.aeMinExposureTime,
          p.aeMaxExposureTime,
          p.aeMinGain,
          p.aeMaxGain,
          p.aeMaxGoodGain,
          p.aeMaxGoodExposureTime,
          p.aeAllowedExposureValues,
          p.aeMinAdjustmentInterval,
          p.aeMinEffectiveExposureTime,
          p.aeDarkThreshold,
          p.aeBrightThreshold,
          p.aeDarkStepFactor,
          p.aeBrightStepFactor};
}

// Equality is exact; score() uses it to recognise the pair already in effect.
struct Settings {
  uint32_t exposure;  // microseconds
  uint32_t gain;
  bool operator==(const Settings &o) const { return exposure == o.exposure && gain == o.gain; }
};

// Truncates a non-negative value to uint32, saturating instead of overflowing.
uint32_t truncateToUint32(double value) {
  constexpr double MAX = std::numeric_limits<uint32_t>::max();
  // Written as a negation so that NaN also gives 0.
  if (!(value > 0)) return 0;
  if (value >= MAX) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// Index of the allowed value nearest to a time (compared in single
// precision); the lower one on a tie.
std::size_t nearestAllowed(const std::vector<uint32_t> &allowed, uint32_t time) {
  // The list must be sorted and not empty. For {100, 200}, a time of 150 is 50 away from both and
  // gives index 0, while 151 gives index 1.
  const float t = static_cast<float>(time);
  const auto it = std::lower_bound(allowed.begin(), allowed.end(), t,
                                   [](uint32_t v, float x) { return static_cast<float>(v) < x; });
  // A time above the whole list maps to its last entry.
  if (it == allowed.end()) return allowed.size() - 1;
  const std::size_t i = static_cast<std::size_t>(it - allowed.begin());
  if (i == 0) return 0;
  const float below = t - static_cast<float>(allowed[i - 1]);
  const float above = static_cast<float>(allowed[i]) - t;
  return below <= above ? i - 1 : i;
}

// The half is added in double precision, where a large float does not lose it: 2.5 gives 3 and
// 9090.9 gives 9091.
uint32_t roundHalfUp(float value) {
  return truncateToUint32(std::floor(static_cast<double>(value) + 0.5));
}

class AutoExposureImpl : public AutoExposure {
 public:
  AutoExposureImpl(const odometry::Parameters &parameters, Callback callback)
      : p_(copyParameters(parameters.odometry)), callback_(std::move(callback)) {
    // Must come before validate(): it replaces the exposure limits by the ends of the allowed
    // list, and those are the limits to check.
    buildAllowedList();
    current_ = {p_.initialExposureTime, p_.initialGain};
    requested_ = current_;
    validate();
    if (callback_) {
      quorvex::AutoExposureOutput output;
      output.brightnessError = 0;
      output.brightness = 0;
      output.exposureTimes[0] = output.exposureTimes[1] = current_.exposure;
      output.gains[0] = output.gains[1] = current_.gain;
      // Time and frame number of -1 mark the request that belongs to no image.
      output.time = -1.0;
      output.frameNumber = -1;
      callback_(output);
    }
  }

  void process(double time, int32_t width, int32_t height, const uint8_t *data, int32_t colorFormat,
               int32_t rowStride, int32_t frameNumber, float exposureTime, float gain) override {
    // Advanced before the early return below, so images skipped while waiting are counted too.
    if (const std::unique_ptr<Statistics> &stats = statisticsSlot(StatisticsSlot::AUTO_EXPOSURE)) {
      stats->nextFrame();
    }
    // After a request, images earlier than nextAdjustmentTime_ are not measured, as they may still
    // show the old settings. The first one at or after it is assumed to have the requested
    // settings, unless the values passed with it say otherwise.
    if (pending_) {
      if (time < nextAdjustmentTime_) return;
      current_ = requested_;
      pending_ = false;
    }
    if (exposureTime > 0) {
      // Seconds to whole microseconds, so 0.01 becomes 10000; clamping to the limits, which are
      // above zero, also keeps the exposure usable as a divisor.
      const double microseconds = std::trunc(exposureTime * 1000000.0f);
      current_.exposure = truncateToUint32(
          std::clamp<double>(microseconds, p_.minExposureTime, p_.maxExposureTime));
    }
    if (gain > 0) {
      // A gain below the minimum would make the brightness predictions divide by zero.
      current_.gain = std::max(truncateToUint32(std::trunc(gain)), p_.minGain);
    }

    const int32_t brightness = measureBrightness(width, height, data, colorFormat, rowStride);
    // Positive when the image is too dark: target 100 and brightness 60 give 40.
    const int32_t error = static_cast<int32_t>(p_.targetBrightness) - brightness;
    const uint32_t absError = static_cast<uint32_t>(std::abs(error));

    // Until initialisation, a request is made for every measured image, even one within tolerance;
    // afterwards only when the error reaches the tolerance. The callback is also called when the
    // choice equals the current settings, and the waiting interval starts then too.
    if ((!initialized_ || absError >= p_.brightnessTolerance) && callback_) {
      // Fills candidates_, which chooseSettings() reads, so it has to run first.
      autoExposureCandidates(current_.exposure, allowed_, p_.minExposureTime, p_.maxExposureTime,
                             candidates_);
      const Settings choice = chooseSettings(brightness);
      pending_ = true;
      requested_ = choice;
      nextAdjustmentTime_ = time + p_.minAdjustmentInterval;
      quorvex::AutoExposureOutput output;
      output.brightnessError = error;
      // Fits in 8 bits, being a mean of 8-bit values.
      output.brightness = static_cast<uint8_t>(brightness);
      output.exposureTimes[0] = output.exposureTimes[1] = choice.exposure;
      output.gains[0] = output.gains[1] = choice.gain;
      output.time = time;
      output.frameNumber = frameNumber;
      callback_(output);
    }

    if (!initialized_) {
      // The larger of the two limits applies: a tolerance of 5 still initialises at an error of 9,
      // and a tolerance of 20 at 19.
      const uint32_t limit = std::max<uint32_t>(p_.brightnessTolerance, INIT_ERROR_LIMIT);
      if (absError < limit) initialized_ = true;
      if (p_.waitUntilInitialized) {
        if (!warningArmed_) {
          warningArmed_ = true;
          warningDeadline_ = time + INIT_WARNING_SECONDS;
        }
        // Disarming lets the next measured image set a new deadline, so the warning repeats for as
        // long as initialisation is not reached.
        if (time > warningDeadline_) {
          logWarn("Auto-exposure has not finished initializing in %.0fs.", INIT_WARNING_SECONDS);
          warningArmed_ = false;
        }
      }
    }
  }

  bool isInitialized() const override { return initialized_; }

  void connectDebugAPI(odometry::DebugAPI *debugApi) override { debugApi_ = debugApi; }

 private:
  void buildAllowedList() {
    const std::vector<int32_t> &values = p_.allowedExposureValues;
    // [0] (the default) and an empty list both mean: no list.
    if (values.empty() || (values.size() == 1 && values[0] == 0)) return;
    for (int32_t value : values) {
      if (value <= 0) throwError("All values in 'aeAllowedExposureValues' must be positive.");
      allowed_.push_back(static_cast<uint32_t>(value));
    }
    // The binary searches and the walk through neighbours in autoExposureCandidates() rely on
    // ascending order.
    std::sort(allowed_.begin(), allowed_.end());
    p_.minExposureTime = allowed_.front();
    p_.maxExposureTime = allowed_.back();
  }

  // Runs before the first callback, so settings outside the limits are never announced.
  void validate() const {
    if (p_.targetBrightness > 255) {
      throwError("Auto-exposure: invalid target brightness value %d (0-255)",
                 static_cast<int>(p_.targetBrightness));
    }
    if (!(p_.dampingFactor >= 0.05f && p_.dampingFactor <= 1.0f)) {  // NaN fails too
      throwError("Auto-exposure: aeDampingFactor (%f) must be in interval (0.05, 1.0)",
                 static_cast<double>(p_.dampingFactor));
    }
    if (p_.stride == 0) throwError("Auto-exposure: aeStride must be > 0");
    // Brightness predictions divide by the exposure time and the gain.
    if (p_.minExposureTime == 0) throwError("Auto-exposure: aeMinExposureTime must be > 0");
    if (p_.minExposureTime > p_.maxExposureTime) {
      throwError("Auto-exposure: aeMinExposureTime (%d) must be less than aeMaxExposureTime (%d)",
                 static_cast<int>(p_.minExposureTime), static_cast<int>(p_.maxExposureTime));
    }
    if (p_.minGain == 0) throwError("Auto-exposure: aeMinGain must be > 0");
    if (p_.minGain > p_.maxGain) {
      throwError("Auto-exposure: aeMinGain (%d) must be less than aeMaxGain (%d)",
                 static_cast<int>(p_.minGain), static_cast<int>(p_.maxGain));
    }
    if (p_.maxGoodGain < p_.minGain || p_.maxGoodGain > p_.maxGain) {
      throwError(
          "Auto-exposure: aeMaxGoodGain (%d) must be within range [aeMinGain (%d), "
          "aeMaxGain (%d)]",
          static_cast<int>(p_.maxGoodGain), static_cast<int>(p_.minGain),
          static_cast<int>(p_.maxGain));
    }
    // With a list, the initial exposure must be one of its entries; lying between two of them is
    // not enough.
    if (!allowed_.empty()) {
      if (!std::binary_search(allowed_.begin(), allowed_.end(), p_.initialExposureTime)) {
        throwError(
            "Auto-exposure: aeInitialExposureTime (%d) must be included in "
            "aeAllowedExposureValues",
            static_cast<int>(p_.initialExposureTime));
      }
    } else if (p_.initialExposureTime < p_.minExposureTime ||
               p_.initialExposureTime > p_.maxExposureTime) {
      throwError(
          "Auto-exposure: aeInitialExposureTime (%d) must be within range "
          "[aeMinExposureTime (%d), aeMaxExposureTime (%d)]",
          static_cast<int>(p_.initialExposureTime), static_cast<int>(p_.minExposureTime),
          static_cast<int>(p_.maxExposureTime));
    }
    if (p_.initialGain < p_.minGain || p_.initialGain > p_.maxGain) {
      throwError(
          "Auto-exposure: aeInitialGain (%d) must be within range [aeMinGain (%d), "
          "aeMaxGain (%d)]",
          static_cast<int>(p_.initialGain), static_cast<int>(p_.minGain),
          static_cast<int>(p_.maxGain));
    }
  }

  // Mean of every stride-th pixel in both directions inside the border margin.
  int32_t measureBrightness(int32_t width, int32_t height, const uint8_t *data, int32_t colorFormat,
                            int32_t rowStride) const {
    // 64-bit, so the pixel offsets computed below do not overflow 32 bits on large images.
    int64_t channels = 0;
    switch (static_cast<quorvex::ColorFormat>(colorFormat)) {
      case quorvex::ColorFormat::GRAY:
        channels = 1;
        break;
      case quorvex::ColorFormat::RGB:
      case quorvex::ColorFormat::BGR:
        channels = 3;
        break;
      case quorvex::ColorFormat::RGBA:
      case quorvex::ColorFormat::BGRA:
        channels = 4;
        break;
      default:
        throwError("Auto-exposure: Unsupported color format: %d", colorFormat);
    }
    const int64_t margin = p_.borderMargin, step = p_.stride;
    // Counted in pixels, not bytes; it is multiplied by the channel count when a row is addressed.
    const int64_t stride = rowStride > 0 ? rowStride : width;
    const int64_t endY = static_cast<int64_t>(height) - margin;
    const int64_t endX = static_cast<int64_t>(width) - margin;
    // Margins that leave no pixel give brightness 0, which is then handled as a dark image. Past
    // this point at least one pixel is sampled, so the count is never zero.
    if (margin >= endY || margin >= endX) return 0;
    if (data == nullptr) throwError("Auto-exposure: image without pixel data");

    uint64_t sum = 0, count = 0;
    for (int64_t y = margin; y < endY; y += step) {
      const uint8_t *row = data + y * stride * channels;
      // With width 100, margin 10 and step 20 the columns read are 10, 30, 50 and 70; 90 is
      // already in the margin.
      for (int64_t x = margin; x < endX; x += step) {
        const uint8_t *pixel = row + x * channels;
        // The plain mean of three channels makes RGB and BGR order irrelevant, and a fourth
        // channel is ignored.
        sum += channels == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
        ++count;
      }
    }
    return static_cast<int32_t>(static_cast<float>(sum) / static_cast<float>(count));
  }

  // Rates a candidate by its predicted brightness change; a and b are the two wanted factors, of
  // which b is the preferred one. The current settings score 0 and a candidate that improves on
  // neither factor scores -1, so neither can replace the starting choice.
  double score(const Settings &candidate, float a, float b) const {
    if (candidate == current_) return 0;
    const float minEffective = p_.minEffectiveExposureTime;
    const float t = static_cast<float>(candidate.exposure);
    const float e0 = static_cast<float>(current_.exposure);
    // Brightness is taken as proportional to exposure times gain, with exposures below
    // minEffectiveExposureTime counted as that value. Going from 10000 at gain 1 to 15000 at gain
    // 1 gives 1.5.
    const float ratio = (std::max(minEffective, t) / std::max(minEffective, e0)) *
                        static_cast<float>(candidate.gain) / static_cast<float>(current_.gain);
    const float missB = std::abs(b / ratio - 1);
    const float missA = std::abs(a / ratio - 1);
    if (!(missB < std::abs(b - 1)) && !(missA < std::abs(a - 1))) return -1;
    double s = 0;
    // Each bonus outweighs all the later ones together (2000 against at most 1000 + 500 + 2), so
    // the criteria apply in strict order; keep that in mind when changing a number.
    if (missB < 0.05f) s += 10000;
    if (candidate.exposure <= p_.maxGoodExposureTime) s += 2000;
    if (candidate.gain <= p_.maxGoodGain) s += 1000;
    if (candidate.exposure == current_.exposure) s += 500;
    // These two terms stay below 1 each and only separate otherwise equal candidates, in favour of
    // lower gain and shorter exposure.
    s += 1.0 - static_cast<double>(candidate.gain) / p_.maxGain;
    s += 1.0 - static_cast<double>(candidate.exposure) / p_.maxExposureTime;
    return s;
  }

  // Derives two brightness factors, one full and one damped, and tries both with every exposure in
  // candidates_. The result is the current pair when nothing scores above 0.
  Settings chooseSettings(int32_t brightness) const {
    const float d = p_.dampingFactor;
    // Shrinks the distance from 1: a factor of 3 with damping 0.5 becomes 2, and damping 1 changes
    // nothing.
    const auto damp = [d](float raw) { return (raw - 1) * d + 1; };
    float f1, f2;
    // At the extremes the fixed full step goes into f2, the factor that earns the large bonus,
    // whereas in between f2 is the damped one. Brightness 0 always ends up here, so the division
    // by brightness below is never by zero.
    if (brightness <= static_cast<int64_t>(p_.darkThreshold)) {
      f2 = p_.darkStepFactor;
      f1 = damp(f2);
    } else if (brightness >= static_cast<int64_t>(p_.brightThreshold)) {
      f2 = 1 / p_.brightStepFactor;
      f1 = damp(f2);
    } else {
      f1 = static_cast<float>(p_.targetBrightness) / static_cast<float>(brightness);
      f2 = damp(f1);
    }

    Settings best = current_;
    double bestScore = 0;
    const float e0 = std::max(p_.minEffectiveExposureTime, static_cast<float>(current_.exposure));
    const float g0 = static_cast<float>(current_.gain);
    const float minGain = static_cast<float>(p_.minGain), maxGain = static_cast<float>(p_.maxGain);
    for (uint32_t t : candidates_) {
      for (float factor : {f1, f2}) {
        // The gain that yields the wanted change at exposure t: from 10000 at gain 2 with factor
        // 1.5, t = 15000 needs gain 2 and t = 5000 needs gain 6.
        const float wanted = e0 * factor * g0 / static_cast<float>(t);
        // Clamped before rounding so that no value overflows the conversion.
        const float clamped = std::clamp(std::round(wanted), minGain, maxGain);
        const Settings candidate{t, truncateToUint32(clamped)};
        const double s = score(candidate, f1, f2);
        // Strictly greater, so on equal scores the earlier candidate stays.
        if (s > bestScore) {
          best = candidate;
          bestScore = s;
        }
      }
    }
    return best;
  }

  AutoExposureParameters p_;
  Callback callback_;
  std::vector<uint32_t> allowed_;
  // The settings believed to be in effect, the base of every prediction; both members must stay
  // above zero because score() and chooseSettings() divide by them.
  Settings current_{0, 0};
  bool pending_ = false;
  Settings requested_{0, 0};
  double nextAdjustmentTime_ = 0;
  bool warningArmed_ = false;
  double warningDeadline_ = 0;
  bool initialized_ = false;
  // Kept as a member only to reuse its memory between images.
  std::vector<uint32_t> candidates_;
  odometry::DebugAPI *debugApi_ = nullptr;
};

}  // namespace

// Without a list, c = 10000 within [100, 20000] gives 10000, 11000, 9091, 15000, 6667, 20000,
// 5000, 2000, 1000, 333, 167: the up side stops at the limit because further steps repeat it.
void autoExposureCandidates(uint32_t c, const std::vector<uint32_t> &allowed, uint32_t minT,
                            uint32_t maxT, std::vector<uint32_t> &candidates) {
  candidates.clear();
  candidates.push_back(c);
  // With an allowed list each side walks outward through it, one value per
  // step at least.
  std::size_t lower = 0, upper = 0;
  // The empty case is separate because size() - 1 would wrap around.
  const std::size_t last = allowed.empty() ? 0 : allowed.size() - 1;
  if (!allowed.empty()) {
    const std::size_t i = nearestAllowed(allowed, c);
    if (i > 0) candidates.push_back(allowed[i - 1]);
    if (i < last) candidates.push_back(allowed[i + 1]);
    // From here on, lower and upper are the outermost list positions already used on each side.
    lower = i > 0 ? i - 1 : i;
    upper = i < last ? i + 1 : i;
  }
  uint32_t previousUp = c, previousDown = c;
  for (float f : EXPOSURE_FACTORS) {
    uint32_t up = std::min(roundHalfUp(static_cast<float>(c) * f), maxT);
    uint32_t down = std::max(roundHalfUp(static_cast<float>(c) / f), minT);
    bool hasUp = true, hasDown = true;
    if (!allowed.empty()) {
      // Jumps to the entry nearest the step if that lies further out, else moves on by one entry
      // until the end. For {1000, 2000, 4000, 8000} and c = 2000, the neighbours are 1000 and
      // 4000; the step to 2200 is nearest to 2000, so 8000 is added instead.
      const std::size_t upIndex = nearestAllowed(allowed, up);
      if (upIndex > upper) {
        upper = upIndex;
        up = allowed[upper];
      } else if (upper == last) {
        hasUp = false;
      } else {
        up = allowed[++upper];
      }
      const std::size_t downIndex = nearestAllowed(allowed, down);
      if (downIndex < lower) {
        lower = downIndex;
        down = allowed[lower];
      } else if (lower == 0) {
        hasDown = false;
      } else {
        down = allowed[--lower];
      }
    }
    // Comparing with the side's last value drops steps that were clamped to the same limit or
    // rounded to the same number.
    if (hasUp && up >= minT && up <= maxT && up != previousUp) {
      candidates.push_back(up);
      previousUp = up;
    }
    if (hasDown && down >= minT && down <= maxT && down != previousDown) {
      candidates.push_back(down);
      previousDown = down;
    }
  }
}

// Parameter errors and the initial callback both come from the constructor, so they happen before
// the caller holds the object.
std::unique_ptr<AutoExposure> AutoExposure::create(const odometry::Parameters &parameters,
                                                   Callback callback) {
  return std::make_unique<AutoExposureImpl>(parameters, std::move(callback));
}

}  // namespace util
