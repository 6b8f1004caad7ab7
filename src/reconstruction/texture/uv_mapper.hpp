// Weighs the proposed key-frame views of every face.
//
// The view selection proposes, per face, one view for each key frame that
// sees it. The mapper fades a key frame's views out towards the border of the
// region it sees, so that images blend before their edges, and then keeps a
// key frame's views only on and next to the faces where it is the best view,
// so that each part of the surface is textured from few images. Each face's
// views come back sorted by weight without those that fell to zero. When
// images must be released, it names the key frames that matter least.
//
// Per integration: `clear`, `addView` for every proposal, `updateWeights`
// once, `getViews` per face; `pruneKeyFrames` works on the state the last
// `updateWeights` left. Created by `create`, owned by the caller, used from
// one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "reconstruction/isosurface/iso_surface_octree.hpp"
#include "reconstruction/texture/texture_view.hpp"

namespace reconstruction {

class UVMapper {
 public:
  virtual ~UVMapper();
  // Forgets every view.
  virtual void clear() = 0;
  // Appends a copy of the view to the face's list.
  virtual void addView(uint32_t face, const TextureView &view) = 0;
  // The face's list; empty for a face without views.
  virtual void getViews(uint32_t face, std::vector<TextureView> &out) const = 0;
  // Face and vertex indices are those of `surface` (the low 32 bits of its
  // triangle corners). A face with views but no triangle is an internal error.
  virtual void updateWeights(const isoSurfaceOctree::Surface &surface) = 0;
  // While more than maxKeyFrames key frames have views, removes the views of
  // the one (not id 0) that is best on the fewest faces and lists its id;
  // stops as soon as that is the oldest or the newest key frame.
  virtual void pruneKeyFrames(int maxKeyFrames, std::vector<int32_t> &out) = 0;

  static std::unique_ptr<UVMapper> create();
};

}  // namespace reconstruction
