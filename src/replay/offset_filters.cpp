#include "replay/offset_filters.hpp"

#include <cmath>
#include <cstddef>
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

// One offset value: metres (or metres per second), or with a "%" suffix a
// fraction of a reference fixed later. False for an empty value.
bool parseOffsetValue(const std::string &token, double &absolute, double &relative) {
  absolute = 0.0;
  relative = 0.0;
  if (token.empty()) return false;
  if (token.back() == '%') {
    relative = std::stof(token.substr(0, token.size() - 1)) / 100.0;
  } else {
    absolute = std::stof(token);
  }
  return true;
}

// The value parts of tokens[first ..], three of them; false when the count
// or a value is wrong.
bool parseOffsetVector(const std::vector<std::string> &tokens, size_t first,
                       Eigen::Vector3d &absolute, Eigen::Vector3d &relative) {
  const size_t count = tokens.size() - first;
  if (count != 1 && count != 3) return false;
  for (size_t i = first; i < tokens.size(); ++i) {
    if (tokens[i].empty()) return false;
  }
  for (int k = 0; k < 3; ++k) {
    const size_t i = count == 1 ? first : first + static_cast<size_t>(k);
    parseOffsetValue(tokens[i], absolute(k), relative(k));
  }
  return true;
}

Eigen::Matrix3d rotatedCovariance(const Eigen::Matrix3d &r, const quorvex::Matrix3d &covariance) {
  return r * util::toEigen3(covariance) * r.transpose();
}

class FilterPoseOffset : public InputFilter {
 public:
  FilterPoseOffset(std::shared_ptr<InputFilter> upstream, const std::string &text)
      : upstream_(std::move(upstream)) {
    for (const OptionGroup &group : splitOptionGroups(text)) parseGroup(group.tokens);
  }

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    if (r.globalPoseInput) {
      quorvex::InputGlobalPose &pose = *r.globalPoseInput;
      if (!originSet_) {
        converter_ = util::GnssConverter(pose.coordinates);
        originSet_ = true;
      }
      quorvex::Quaternion &q = pose.enuOrientation;
      const bool hasOrientation = q.x != 0 || q.y != 0 || q.z != 0 || q.w != 0;
      if (headingEnabled_ && hasOrientation) {
        const Eigen::Quaterniond turned(heading_ *
                                        Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix());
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
          positionOffset_ += pose.coordinates.altitude * relativePosition_;
          relativePending_ = false;
        }
        pose.coordinates = converter_.enuToWgs(
            Eigen::Vector3d(converter_.wgsToEnu(pose.coordinates) + positionOffset_));
      }
      if (orientationEnabled_ && hasOrientation) {
        const Eigen::Quaterniond turned = orientation_ * Eigen::Quaterniond(q.w, q.x, q.y, q.z);
        q = {turned.x(), turned.y(), turned.z(), turned.w()};
      }
    }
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
  void parseGroup(const std::vector<std::string> &tokens) {
    const std::string kind = tokens.empty() ? std::string() : tokens[0];
    if (kind == "gnss-pos") {
      positionEnabled_ = false;
      if (tokens.size() != 4 || !parseOffsetVector(tokens, 1, positionOffset_, relativePosition_)) {
        util::logWarn("Failed parsing position for sensor kind `%s` in -poseOffset (skipping).",
                      kind.c_str());
        return;
      }
      positionEnabled_ = true;
    } else if (kind == "gnss-ori") {
      orientationEnabled_ = false;
      if (tokens.size() != 5) {
        util::logWarn("Failed parsing orientation for sensor kind `%s` in -poseOffset (skipping).",
                      kind.c_str());
        return;
      }
      orientation_ = Eigen::Quaterniond(std::stof(tokens[1]), std::stof(tokens[2]),
                                        std::stof(tokens[3]), std::stof(tokens[4]));
      orientationEnabled_ = true;
    } else if (kind == "gnss-heading") {
      if (tokens.size() != 2) {
        util::logWarn("Failed parsing heading for sensor kind `%s` in -poseOffset (skipping).",
                      kind.c_str());
        return;
      }
      const double a = std::stof(tokens[1]) * M_PI / 180.0;
      const double c = std::cos(a), s = std::sin(a);
      heading_ << c, -s, 0, s, c, 0, 0, 0, 1;
      headingEnabled_ = true;
    } else {
      util::logWarn("Failed to parse -poseOffset sensor kind `%s`.", kind.c_str());
    }
  }

  std::shared_ptr<InputFilter> upstream_;
  bool positionEnabled_ = false;
  Eigen::Vector3d positionOffset_ = Eigen::Vector3d::Zero();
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
    if (r.heading) *r.heading += degrees_;
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  float degrees_;
};

class FilterVelocityOffset : public InputFilter {
 public:
  FilterVelocityOffset(std::shared_ptr<InputFilter> upstream, const std::string &text)
      : upstream_(std::move(upstream)) {
    std::vector<std::string> tokens;
    util::splitLines(text, tokens, ',');
    if (parseOffsetVector(tokens, 0, offset_, relative_)) {
      relativePending_ = true;
    } else {
      offset_.setZero();
      relative_.setZero();
      util::logWarn("Failed parsing -velocityOffset (skipping).");
    }
  }

  bool next(InputRecord &r) override {
    if (!upstream_->next(r)) return false;
    if (!r.velocity) return true;
    quorvex::Vector3d &v = r.velocity->velocity;
    const Eigen::Vector3d value(v.x, v.y, v.z);
    if (relativePending_) {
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
