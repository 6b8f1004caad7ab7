/*
 * Sets up what both factor-graph drivers share and applies the one-time move of the map onto the
 * absolute frame. The constructor picks name and id range by side, and alignToAbsolutePoses uses
 * the aligner until it first succeeds.
 */
#include "aft/driver/sync_slam_base.hpp"

#include "parameters/parameters.hpp"
#include "slam/map/map_transforms.hpp"
#include "util/logging.hpp"

namespace aft {

namespace {

const char *driverName(const odometry::Parameters &parameters, bool vioSide) {
  if (parameters.instanceNamingLevel < 2) return nullptr;
  return vioSide ? "VIO" : "SLAM";
}

}  // namespace

SyncSlamBase::SyncSlamBase(const odometry::Parameters &parameters,
                           slam::DebugPublisher *debugPublisher, bool vioSide)
    : slam::SyncSlamBase(driverName(parameters, vioSide), parameters, debugPublisher) {
  // The creator gets the counter's address, so the SLAM side's start value set at the end of the
  // constructor still reaches it.
  keyFrameCreator =
      createKeyFrameCreator(&nextMapPointId, this->parameters, vioSide, debugPublisher);
  if (slamParameters->useAbsolutePosePrior) {
    absolutePoseAligner = createAbsolutePoseAligner(this->parameters);
  }
  QUORVEX_ASSERT(!slamParameters->useLandmarks);
  QUORVEX_ASSERT(slamParameters->mapLoadPath.empty());
  QUORVEX_ASSERT(!slamParameters->icpEnabled);
  if (!vioSide) nextMapPointId = FIRST_SLAM_MAP_POINT_ID;
}

SyncSlamBase::~SyncSlamBase() = default;

bool SyncSlamBase::alignToAbsolutePoses(util::SE3d *applied) {
  if (!absolutePoseAligner || absolutePoseAligner->align(*map) != AbsolutePoseAligner::ALIGNED) {
    return false;
  }
  const util::SE3d alignment = absolutePoseAligner->alignment();
  transformMap(*map, alignment);
  if (applied != nullptr) *applied = alignment;
  map->setGloballyAligned(true);
  // Without an aligner later calls return false at once, so the map is moved only once.
  absolutePoseAligner.reset();
  return true;
}

}  // namespace aft
