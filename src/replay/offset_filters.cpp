/*
 * Shifts and rotates recorded measurements on their way through a chain of input filters. Each
 * filter pulls a record from its upstream, edits the parts it handles in place and passes it on,
 * so records keep their order and number, and the end of the input comes from upstream. Option
 * text is parsed once, at construction, into absolute and relative parts. A relative part waits
 * for the first matching sample, is added to the absolute offset there, and stays fixed from then
 * on. The filters therefore hold state and must see the samples in replay order.
 */
#include "replay/offset_filters.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "replay/filter_options.hpp"
#include "util/gnss_converter.hpp"
#include "util/logging.hpp"
#include "util/matrix_json.hpp"
#include "util/util.hpp"

namespace odometry {
namespace {

// A number of an option's text; keeps std::stof's exception types with a
// message that names the option and the text.
float number(const std::string &token, const char *option, const std::string &text) {
  try {
    return std::stof(token);
  } catch (const std::invalid_argument &) {
    throw std::invalid_argument(util::formatString("Quorvex error: %s `%s`: `%s` is not a number.",
                                                   option, text.c_str(), token.c_str()));
  } catch (const std::out_of_range &) {
    throw std::out_of_range(util::formatString("Quorvex error: %s `%s`: `%s` is out of range.",
                                               option, text.c_str(), token.c_str()));
  }
}

// One offset value: metres (or metres per second), or with a "%" suffix a
// fraction of a reference fixed later. False for an empty value.
bool parseOffsetValue(const std::string &token, double &absolute, double &relative,
                      const char *option, const std::string &text) {
  // Both outputs are reset first, so one of them stays zero and the two can simply be added later:
  // "2" gives absolute 2 and relative 0, "5%" gives absolute 0 and relative 0.05.
  absolute = 0.0;
  relative = 0.0;
  if (token.empty()) return false;
  if (token.back() == '%') {
    // A lone "%" leaves an empty number here, which raises std::invalid_argument instead of
    // counting as an empty value.
    relative = number(token.substr(0, token.size() - 1), option, text) / 100.0;
  } else {
    absolute = number(token, option, text);
  }
  return true;
}

// The value parts of tokens[first ..], three of them; false when the count
// or a value is wrong.
bool parseOffsetVector(const std::vector<std::string> &tokens, size_t first,
                       Eigen::Vector3d &absolute, Eigen::Vector3d &relative, const char *option,
                       const std::string &text) {
  // `first` must not exceed the token count, because the unsigned subtraction would wrap.
  const size_t count = tokens.size() - first;
  if (count != 1 && count != 3) return false;
  // Emptiness is checked for all parts before anything is written, so a false return leaves both
  // vectors as they were. It also means the result of parseOffsetValue below needs no check.
  for (size_t i = first; i < tokens.size(); ++i) {
    if (tokens[i].empty()) return false;
  }
  for (int k = 0; k < 3; ++k) {
    // A single value is read again for each axis: "0.5" gives (0.5, 0.5, 0.5), while "1,0,0" fills
    // x, y and z in turn.
    const size_t i = count == 1 ? first : first + static_cast<size_t>(k);
    parseOffsetValue(tokens[i], absolute(k), relative(k), option, text);
  }
  return true;
}

// A covariance turns with its vector as R C R^T. At 90 degrees, variances of 4 east and 1 north
// become 1 east and 4 north.
Eigen::Matrix3d rotatedCovariance(const Eigen::Matrix3d &r, const quorvex::Matrix3d &covariance) {
  return r * util::toEigen3(covariance) * r.transpose();
}

// Applies up to three offsets to a pose in a fixed order: heading, position, orientation. The
// order in the option text has no influence. The position offset is added after the turn and so is
// not rotated itself, and the orientation offset multiplies from the left onto the already turned
// orientation.
class FilterPoseOffset : public InputFilter {
 public:
  FilterPoseOffset(std::shared_ptr<InputFilter> upstream, const std::string &text)
      : upstream_(std::move(upstream)) {
    // Groups are applied in text order into the same fields, so a later group of a kind replaces
    // an earlier one.
    for (const OptionGroup &group : splitOptionGroups(text)) parseGroup(group);
  }

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    if (r.globalPoseInput) {
      quorvex::InputGlobalPose &pose = *r.globalPoseInput;
      // The first global pose becomes the origin of the local east-north-up frame. It must be
      // taken before any change below, since the rotation turns about it: the first pose itself
      // stays in place and later ones swing around it.
      if (!originSet_) {
        converter_ = util::GnssConverter(pose.coordinates);
        originSet_ = true;
      }
      quorvex::Quaternion &q = pose.enuOrientation;
      // An all-zero quaternion marks a pose without orientation. It is left alone, as turning it
      // would produce a made-up orientation.
      const bool hasOrientation = q.x != 0 || q.y != 0 || q.z != 0 || q.w != 0;
      if (headingEnabled_ && hasOrientation) {
        const Eigen::Quaterniond turned(heading_ *
                                        Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix());
        // The field order differs on the two sides: Eigen's constructor takes w first, this
        // structure takes x, y, z, w.
        q = {turned.x(), turned.y(), turned.z(), turned.w()};
      }
      if (headingEnabled_) {
        pose.coordinates =
            converter_.enuToWgs(Eigen::Vector3d(heading_ * converter_.wgsToEnu(pose.coordinates)));
        pose.enuPositionCovariance =
            util::toArray3(rotatedCovariance(heading_, pose.enuPositionCovariance));
      }
      if (positionEnabled_) {
        if (relativePending_) {
          // The percentage refers to the altitude for all three axes: with 10% east and a first
          // altitude of 200 m, 20 m are added to the east offset. Clearing the flag keeps later
          // altitudes from adding to it again.
          positionOffset_ += pose.coordinates.altitude * relativePosition_;
          relativePending_ = false;
        }
        // The sum is formed in local metres and converted back, because the offset cannot be added
        // to latitude and longitude in degrees.
        pose.coordinates = converter_.enuToWgs(
            Eigen::Vector3d(converter_.wgsToEnu(pose.coordinates) + positionOffset_));
      }
      if (orientationEnabled_ && hasOrientation) {
        const Eigen::Quaterniond turned = orientation_ * Eigen::Quaterniond(q.w, q.x, q.y, q.z);
        q = {turned.x(), turned.y(), turned.z(), turned.w()};
      }
    }
    // Outside the pose branch, so a record that carries only a velocity is turned too. Position
    // and orientation offsets do not affect velocities.
    if (r.velocity && headingEnabled_) {
      quorvex::Vector3d &v = r.velocity->velocity;
      const Eigen::Vector3d turned = heading_ * Eigen::Vector3d(v.x, v.y, v.z);
      v = {turned.x(), turned.y(), turned.z()};
      r.velocity->velocityCovariance =
          util::toArray3(rotatedCovariance(heading_, r.velocity->velocityCovariance));
    }
    return true;
  }

 private:
  void parseGroup(const OptionGroup &group) {
    const std::vector<std::string> &tokens = group.tokens;
    // A group without tokens gets an empty kind and ends in the unknown-kind warning.
    const std::string kind = tokens.empty() ? std::string() : tokens[0];
    const auto ignored = [&group](const std::string &form) {
      util::logWarn("poseOffset group `%s`: %s; the group is ignored.", group.text.c_str(),
                    form.c_str());
    };
    if (kind == "gnss-pos") {
      // Switched off until the whole group has parsed, so a malformed group also cancels an
      // earlier valid one of this kind.
      positionEnabled_ = false;
      if (tokens.size() != 4 || !parseOffsetVector(tokens, 1, positionOffset_, relativePosition_,
                                                   "poseOffset group", group.text)) {
        ignored(
            "a position offset is gnss-pos,east,north,up in metres (or % of the first "
            "altitude), e.g. gnss-pos,1,2,0");
        return;
      }
      positionEnabled_ = true;
    } else if (kind == "gnss-ori") {
      orientationEnabled_ = false;
      if (tokens.size() != 5) {
        ignored(
            "an orientation offset is gnss-ori,w,x,y,z (a world-to-world rotation), "
            "e.g. gnss-ori,1,0,0,0");
        return;
      }
      const auto value = [&](size_t i) {
        return number(tokens[i], "poseOffset group", group.text);
      };
      // Eigen's constructor takes w first, which matches the order in the option text.
      orientation_ = Eigen::Quaterniond(value(1), value(2), value(3), value(4));
      orientationEnabled_ = true;
    } else if (kind == "gnss-heading") {
      if (tokens.size() != 2) {
        ignored("a heading offset is gnss-heading,degrees, e.g. gnss-heading,90");
        return;
      }
      const double a = number(tokens[1], "poseOffset group", group.text) * M_PI / 180.0;
      const double c = std::cos(a), s = std::sin(a);
      // Counter-clockwise rotation about the up axis. For 90 degrees c is about 0 and s is 1, so
      // east (1, 0, 0) becomes north (0, 1, 0), and up is unchanged.
      heading_ << c, -s, 0, s, c, 0, 0, 0, 1;
      headingEnabled_ = true;
    } else {
      ignored(
          ("`" + kind + "` is not an offset kind (gnss-pos, gnss-ori or gnss-heading)").c_str());
    }
  }

  std::shared_ptr<InputFilter> upstream_;
  bool positionEnabled_ = false;
  Eigen::Vector3d positionOffset_ = Eigen::Vector3d::Zero();
  // True until the first global pose with a position offset has fixed the relative part. Without
  // percentages that step just adds zero.
  bool relativePending_ = true;
  Eigen::Vector3d relativePosition_ = Eigen::Vector3d::Zero();
  bool orientationEnabled_ = false;
  Eigen::Quaterniond orientation_ = Eigen::Quaterniond::Identity();
  bool headingEnabled_ = false;
  Eigen::Matrix3d heading_ = Eigen::Matrix3d::Identity();
  bool originSet_ = false;
  util::GnssConverter converter_;
};

class FilterHeadingOffset : public InputFilter {
 public:
  FilterHeadingOffset(std::shared_ptr<InputFilter> upstream, float degrees)
      : upstream_(std::move(upstream)), degrees_(degrees) {}

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    // A heading of 350 with an offset of 20 goes on as 370.
    if (r.heading) *r.heading += degrees_;
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  float degrees_;
};

// Adds a constant vector to each velocity. The vector is complete only once the first velocity has
// arrived, and that first sample already receives the full offset.
class FilterVelocityOffset : public InputFilter {
 public:
  FilterVelocityOffset(std::shared_ptr<InputFilter> upstream, const std::string &text)
      : upstream_(std::move(upstream)) {
    std::vector<std::string> tokens;
    util::splitLines(text, tokens, ',');
    if (parseOffsetVector(tokens, 0, offset_, relative_, "velocityOffset", text)) {
      relativePending_ = true;
    } else {
      offset_.setZero();
      relative_.setZero();
      util::logWarn(
          "velocityOffset `%s`: write one offset for x, y and z alike or three, in metres per "
          "second or %% of the first velocity, e.g. 0.5, 1,0,0 or 10%%; it is ignored.",
          text.c_str());
    }
  }

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    if (!r.velocity) return true;
    quorvex::Vector3d &v = r.velocity->velocity;
    const Eigen::Vector3d value(v.x, v.y, v.z);
    if (relativePending_) {
      // Taken per component: 10% on a first velocity of (2, 0, -1) adds (0.2, 0, -0.1) to the
      // offset. Components given in metres per second have a relative part of zero and keep their
      // value.
      offset_ += relative_.cwiseProduct(value);
      relativePending_ = false;
    }
    v = {v.x + offset_.x(), v.y + offset_.y(), v.z + offset_.z()};
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  Eigen::Vector3d offset_ = Eigen::Vector3d::Zero();
  bool relativePending_ = false;
  Eigen::Vector3d relative_ = Eigen::Vector3d::Zero();
};

}  // namespace

std::unique_ptr<InputFilter> createFilterPoseOffset(std::shared_ptr<InputFilter> upstream,
                                                    const std::string &text) {
  // Parsing happens in the constructor, so a value that is not a number throws from here, before
  // any record is read.
  return std::make_unique<FilterPoseOffset>(std::move(upstream), text);
}

std::unique_ptr<InputFilter> createFilterHeadingOffset(std::shared_ptr<InputFilter> upstream,
                                                       float degrees) {
  return std::make_unique<FilterHeadingOffset>(std::move(upstream), degrees);
}

std::unique_ptr<InputFilter> createFilterVelocityOffset(std::shared_ptr<InputFilter> upstream,
                                                        const std::string &text) {
  return std::make_unique<FilterVelocityOffset>(std::move(upstream), text);
}

}  // namespace odometry
