/*
 * Keeps one list of matches and narrows it in place. Each public filter resets the bookkeeping it
 * needs, then hands a keep-or-drop predicate to filter(), which sorts by distance and compacts the
 * list. The predicate sees the closest match first, so the first claim on an index belongs to the
 * best candidate. What one filter drops stays gone for the next, until clear() and add() build a
 * new list.
 */
#include "util/unique_matcher.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace util {
namespace {

class UniqueMatcherImpl final : public UniqueMatcher {
 public:
  void clear() final { matches.clear(); }
  void add(const cv::DMatch &match) final { matches.push_back(match); }

  const std::vector<cv::DMatch> &uniqueMatches() final {
    claimed.clear();
    claimedQueries.clear();
    return filter([&](const cv::DMatch &m) {
      // Both indices are tested before either is claimed, so a refused match blocks nothing. With
      // (query 1, train 1), (query 1, train 2), (query 2, train 2) in ascending distance, the
      // second is refused and the third still gets train 2.
      if (claimed.contains(m.trainIdx) || claimedQueries.contains(m.queryIdx)) return false;
      claimed.insert(m.trainIdx);
      claimedQueries.insert(m.queryIdx);
      return true;
    });
  }

  const std::vector<cv::DMatch> &uniqueTrainMatches() final {
    claimed.clear();
    return filter([&](const cv::DMatch &m) { return claimed.insert(m.trainIdx).second; });
  }

  const std::vector<cv::DMatch> &uniqueQueryMatches() final {
    claimed.clear();
    return filter([&](const cv::DMatch &m) { return claimed.insert(m.queryIdx).second; });
  }

  const std::vector<cv::DMatch> &limitMatchesPerTrain(uint64_t k) final {
    countPerTrain.clear();
    return filter([&](const cv::DMatch &m) {
      uint64_t &count = countPerTrain[static_cast<int64_t>(m.trainIdx)];
      if (count >= k) return false;
      ++count;
      return true;
    });
  }

  const std::vector<cv::DMatch> &sortedMatches() final {
    return filter([](const cv::DMatch &) { return true; });
  }

 private:
  template <typename Keep>
  const std::vector<cv::DMatch> &filter(Keep keep) {
    std::stable_sort(matches.begin(), matches.end(), [](const cv::DMatch &a, const cv::DMatch &b) {
      return a.distance < b.distance;
    });
    size_t kept = 0;
    for (size_t i = 0; i < matches.size(); ++i) {
      // kept never exceeds i, so the write cannot overwrite a match not yet read.
      if (keep(matches[i])) matches[kept++] = matches[i];
    }
    matches.resize(kept);
    return matches;
  }

  absl::flat_hash_set<int32_t> claimed;
  absl::flat_hash_set<int32_t> claimedQueries;
  absl::flat_hash_map<int64_t, uint64_t> countPerTrain;
  std::vector<cv::DMatch> matches;
};

}  // namespace

UniqueMatcher::~UniqueMatcher() = default;

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() {
  return std::make_unique<UniqueMatcherImpl>();
}

}  // namespace util
