// One dense reconstruction: the SLAM key frames in, one triangle mesh out.
//
// Every `integrate` rebuilds the whole surface from all key frames given:
// their point clouds become samples, the samples a signed-distance octree, its
// zero level a smoothed mesh with vertex colours; with texturing the faces are
// painted from the key frames' colour images. Only the texturing state (the
// images held by the renderer, the colour cameras) carries over from one call
// to the next; the random generator of the sample offsets starts afresh.
//
// Created by `create` from the SLAM parameter group, which it borrows and
// which must outlive it. The output mesh belongs to the caller. One thread at
// a time; no locks.
#pragma once

#include <memory>
#include <vector>

#include "quorvex/mapping.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace reconstruction {

struct Mesh;

class SyncReconstruction {
 public:
  virtual ~SyncReconstruction();

  // Clears `mesh` and fills it from the key frames, processed in list order.
  // A key frame's id is taken by its low 32 bits. The colour of a point and
  // the texture come from the key frame's `rgbFrame` seen from its own camera
  // pose. Errors ("Quorvex error: ...", also the texture renderer's) leave the
  // mesh empty or partly filled; images registered before them stay.
  virtual void integrate(const std::vector<quorvex::mapping::KeyFrame> &keyFrames, Mesh &mesh) = 0;

  static std::unique_ptr<SyncReconstruction> create(const odometry::ParametersSlam &parameters);
};

}  // namespace reconstruction
