// The shared state of the two factor-graph drivers (the VIO driver and its
// SLAM side): everything of slam::SyncSlamBase plus the key-frame creator, the
// absolute-pose aligner (only with useAbsolutePosePrior) and the map-point id
// counter the creator draws from. The counter starts at 1 on the VIO side and
// at 1000000000 on the SLAM side, so ids made on the two sides never meet.
//
// The drivers refuse SLAM features they do not support, as internal
// consistency errors in this order: landmark localisation (useLandmarks), a
// map load path, ICP. The driver's name ("VIO" or "SLAM") is kept only from
// instanceNamingLevel 2 on, else null.
//
// Not polymorphic, like its base; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "aft/alignment/absolute_pose_aligner.hpp"
#include "aft/key_frames/key_frame_creator.hpp"
#include "slam/driver/sync_slam_base.hpp"

namespace aft {

class SyncSlamBase : public slam::SyncSlamBase {
 public:
  static constexpr std::uint32_t FIRST_VIO_MAP_POINT_ID = 1;
  static constexpr std::uint32_t FIRST_SLAM_MAP_POINT_ID = 1000000000;

 protected:
  SyncSlamBase(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
               bool vioSide);
  ~SyncSlamBase();

  // Once per step: when the aligner aligns the map, moves the map onto the
  // absolute frame (aft::transformMap), marks it globally aligned and drops
  // the aligner. True when that happened in this call; the applied transform
  // then goes to `applied` when given.
  bool alignToAbsolutePoses(util::SE3d *applied = nullptr);

  // The next map-point id; the key-frame creator reads it through a pointer.
  std::uint32_t nextMapPointId = FIRST_VIO_MAP_POINT_ID;
  std::unique_ptr<KeyFrameCreator> keyFrameCreator;
  // Null unless useAbsolutePosePrior; dropped by the driver once it aligned.
  std::unique_ptr<AbsolutePoseAligner> absolutePoseAligner;
};

}  // namespace aft
