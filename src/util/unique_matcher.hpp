// Reduces candidate descriptor matches to a consistent set, best first: the
// matches are sorted by distance (stable) and a match survives only when the
// indices it uses were not claimed by a better one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace util {

class UniqueMatcher {
 public:
  static std::unique_ptr<UniqueMatcher> create();

  virtual void clear() = 0;
  virtual void add(const cv::DMatch &match) = 0;
  // Each filter sorts and filters the matcher's own list in place and returns
  // it; the reference stays valid until the next call, and filters compose.
  // At most one match per train index and per query index.
  virtual const std::vector<cv::DMatch> &uniqueMatches() = 0;
  virtual const std::vector<cv::DMatch> &uniqueTrainMatches() = 0;
  virtual const std::vector<cv::DMatch> &uniqueQueryMatches() = 0;
  // At most k matches per train index.
  virtual const std::vector<cv::DMatch> &limitMatchesPerTrain(uint64_t k) = 0;
  // Every match, sorted by ascending distance.
  virtual const std::vector<cv::DMatch> &sortedMatches() = 0;
  virtual ~UniqueMatcher();
};

}  // namespace util
