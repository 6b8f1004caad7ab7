/*
 * Collects the candidate views of each face and turns their scores into weights that fade towards
 * the edge of what a key frame sees and favour the best key frame. Views are added first, then
 * `updateWeights` scales, sorts and trims them for a given surface. Afterwards the views can be
 * read back, and key frames that win few faces can be dropped. Dropping relies on the grouping by
 * key frame that `updateWeights` builds.
 */
#include "reconstruction/texture/uv_mapper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "util/logging.hpp"

namespace reconstruction {
namespace {

using VertexSet = absl::flat_hash_set<uint32_t>;

// Rings of the border feathering and of the winner dilation.
constexpr int FEATHER_RINGS = 5;
constexpr int DILATION_RINGS = 2;

// Heaviest first; a weight that is not a number sorts last, so it is trimmed.
float sortKey(float weight) {
  // Comparing NaN directly would break the strict ordering that sorting requires.
  return std::isnan(weight) ? -std::numeric_limits<float>::infinity() : weight;
}

void sortByWeight(std::vector<TextureView> &views) {
  // Stable, so views of equal weight keep the order in which they were added.
  std::stable_sort(views.begin(), views.end(), [](const TextureView &a, const TextureView &b) {
    return sortKey(a.weight) > sortKey(b.weight);
  });
}

class UVMapperImpl final : public UVMapper {
 public:
  void clear() override {
    viewsByFace_.clear();
    facesByKeyFrame_.clear();
  }

  void addView(uint32_t face, const TextureView &view) override {
    viewsByFace_[face].push_back(view);
  }

  // Gives an empty list both for an unknown face and for one whose views were all trimmed. After
  // `updateWeights` the heaviest view comes first.
  void getViews(uint32_t face, std::vector<TextureView> &out) const override {
    out.clear();
    const auto found = viewsByFace_.find(face);
    if (found != viewsByFace_.end()) out = found->second;
  }

  // Changes the stored weights in place, so a second call without `clear` would scale them again.
  void updateWeights(const isoSurfaceOctree::Surface &surface) override {
    surface_ = &surface;
    facesByKeyFrame_.clear();
    neighbours_.clear();
    // Links each vertex to the corners of its triangles, itself included: triangle (4, 7, 9) gives
    // vertex 4 the list 4, 7, 9. The search keeps shared edges from adding duplicates.
    for (const auto &t : surface.triangles) {
      for (int i = 0; i < 3; ++i) {
        auto &set = neighbours_[corner(t[i])];
        for (int j = 0; j < 3; ++j) {
          const uint32_t w = corner(t[j]);
          if (std::find(set.begin(), set.end(), w) == set.end()) set.push_back(w);
        }
      }
    }
    for (const auto &entry : viewsByFace_) {
      // A view for a face outside the surface would index past its triangles below.
      QUORVEX_ASSERT(entry.first < surface.triangles.size());
      for (const TextureView &view : entry.second) {
        // Views with id 0 form a group of their own and are weighted like those of a key frame.
        facesByKeyFrame_[view.keyFrameId].insert(entry.first);
      }
    }

    // Border feathering: 0 on the border of what a key frame sees, 0.2 more
    // per ring inwards, 1 from the fifth ring on.
    for (const auto &entry : facesByKeyFrame_) {
      collectRegion(entry.second);
      frontier_.clear();
      // Only a neighbour outside the region makes a border, not an open edge of the mesh. A region
      // without such neighbours has no frontier and keeps its full weights.
      for (uint32_t v : region_) {
        for (uint32_t w : neighbours_[v]) {
          if (!region_.contains(w)) {
            frontier_.insert(v);
            break;
          }
        }
      }
      // A face with corners in rings 0, 1 and 1 gets the mean 0.4 / 3 = 0.133, so a score of 0.9
      // drops to 0.12. One with all corners on the border drops to 0.
      spreadRings(
          FEATHER_RINGS, [](int r) { return static_cast<float>(r) / 5.0f; }, 1.0f);
      scaleWeights(entry.first, entry.second);
    }
    // All feathering must be finished first, since the front view decides the winner below.
    for (auto &entry : viewsByFace_) sortByWeight(entry.second);

    // Winner dilation: a key frame keeps its views where it is best and one
    // ring around.
    for (const auto &entry : facesByKeyFrame_) {
      collectRegion(entry.second);
      frontier_.clear();
      for (uint32_t face : entry.second) {
        const auto &views = viewsByFace_.at(face);
        // The lists are not sorted again until this loop ends, so every key frame is judged by the
        // same feathered order although weights already change.
        if (views.empty() || views.front().keyFrameId != entry.first) continue;
        for (int i = 0; i < 3; ++i) frontier_.insert(corner(surface.triangles[face][i]));
      }
      // Corners of won faces get 1, the next ring 0.5 and the rest 0. A key frame that wins
      // nothing has no frontier and loses all its weight.
      spreadRings(
          DILATION_RINGS, [](int r) { return 1.0f - 0.5f * static_cast<float>(r); }, 0.0f);
      scaleWeights(entry.first, entry.second);
    }
    // Sorting moves zero, negative and NaN weights to the end, where they are cut off; a face can
    // end up without views.
    for (auto &entry : viewsByFace_) {
      auto &views = entry.second;
      sortByWeight(views);
      while (!views.empty() && !(views.back().weight > 0.0f)) views.pop_back();
    }
  }

  // Removes the key frame that wins the fewest faces, again and again, and reports the ids in that
  // order. More than `maxKeyFrames` can remain, because the loop may stop early.
  void pruneKeyFrames(int maxKeyFrames, std::vector<int32_t> &out) override {
    out.clear();
    while (static_cast<int64_t>(facesByKeyFrame_.size()) > static_cast<int64_t>(maxKeyFrames)) {
      int32_t selected = 0;
      uint64_t fewest = std::numeric_limits<uint64_t>::max();
      bool any = false;
      // Wins are counted afresh each round, since removing a key frame promotes the next view on
      // its faces. On a tie the lower id goes, as the map ascends and the comparison is strict.
      for (const auto &entry : facesByKeyFrame_) {
        if (entry.first == 0) continue;
        uint64_t wins = 0;
        for (uint32_t face : entry.second) {
          const auto &views = viewsByFace_.at(face);
          if (!views.empty() && views.front().keyFrameId == entry.first) ++wins;
        }
        if (!any || wins < fewest) {
          any = true;
          fewest = wins;
          selected = entry.first;
        }
      }
      if (!any) break;
      // The map's first and last entries are kept; pruning ends as soon as one of them would be
      // next.
      if (selected == facesByKeyFrame_.begin()->first ||
          selected == facesByKeyFrame_.rbegin()->first) {
        break;
      }
      const auto found = facesByKeyFrame_.find(selected);
      for (uint32_t face : found->second) {
        auto &views = viewsByFace_.at(face);
        // Keeps the order of the remaining views, so the front one is still the heaviest.
        views.erase(std::remove_if(views.begin(), views.end(),
                                   [&](const TextureView &v) { return v.keyFrameId == selected; }),
                    views.end());
      }
      facesByKeyFrame_.erase(found);
      out.push_back(selected);
    }
  }

 private:
  static uint32_t corner(int64_t index) { return static_cast<uint32_t>(index); }

  // region_ = the corners of the faces.
  void collectRegion(const absl::flat_hash_set<uint32_t> &faces) {
    region_.clear();
    for (uint32_t face : faces) {
      for (int i = 0; i < 3; ++i) region_.insert(corner(surface_->triangles[face][i]));
    }
  }

  // Gives the frontier the value of ring 0, its unvalued neighbours inside
  // the region that of ring 1, and so on for `rings` rings; the rest of the
  // region gets `rest`.
  template <typename RingValue>
  void spreadRings(int rings, RingValue ringValue, float rest) {
    // Expects the frontier to lie inside the region and uses it up; afterwards every region vertex
    // has a value.
    values_.clear();
    for (int r = 0; r < rings && !frontier_.empty(); ++r) {
      const float value = ringValue(r);
      for (uint32_t v : frontier_) values_[v] = value;
      next_.clear();
      for (uint32_t v : frontier_) {
        for (uint32_t w : neighbours_[v]) {
          if (!values_.contains(w) && !frontier_.contains(w) && region_.contains(w)) {
            next_.insert(w);
          }
        }
      }
      std::swap(frontier_, next_);
    }
    // Leaves the values set by the rings untouched.
    for (uint32_t v : region_) values_.try_emplace(v, rest);
  }

  // Multiplies the key frame's views of the faces by their corners' mean value.
  void scaleWeights(int32_t keyFrameId, const absl::flat_hash_set<uint32_t> &faces) {
    // Must directly follow `spreadRings` for the same faces, because `values_` is overwritten for
    // each key frame.
    for (uint32_t face : faces) {
      const auto &t = surface_->triangles[face];
      float mean = 0.0f;
      for (int i = 0; i < 3; ++i) mean += values_.at(corner(t[i])) / 3.0f;
      for (TextureView &view : viewsByFace_.at(face)) {
        if (view.keyFrameId == keyFrameId) view.weight *= mean;
      }
    }
  }

  absl::flat_hash_map<uint32_t, std::vector<TextureView>> viewsByFace_;
  // Ordered by id, which gives `pruneKeyFrames` its first and last entry and its rule for ties.
  std::map<int32_t, absl::flat_hash_set<uint32_t>> facesByKeyFrame_;
  absl::flat_hash_map<uint32_t, absl::InlinedVector<uint32_t, 8>> neighbours_;
  VertexSet region_, frontier_, next_;
  absl::flat_hash_map<uint32_t, float> values_;
  // Borrowed from the caller and read only during `updateWeights`.
  const isoSurfaceOctree::Surface *surface_ = nullptr;
};

}  // namespace

UVMapper::~UVMapper() = default;

std::unique_ptr<UVMapper> UVMapper::create() { return std::make_unique<UVMapperImpl>(); }

}  // namespace reconstruction
