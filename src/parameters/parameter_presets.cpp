// Named bundles of parameter values. A configuration lists them in
// "parameterSets" and "extendParameterSets"; they are applied before every
// explicitly given parameter, so explicit values win.
#include <string>
#include <vector>

#include "parameters/parameter_digest_constants.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_reader.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace {

using parameters::digestOf;

// One row of the table. A lambda without captures converts to the plain function pointer, which
// lets the whole row be a constant expression.
struct Preset {
  // Digests of the preset's names (more than one for the bundles with other
  // names); the names themselves never reach the library.
  ParameterDigest names[3];
  // Has to equal the number of digests written in the row: findPreset compares just that many, so
  // a second name under a count of 1 would not be found.
  size_t nameCount;
  // Assignments in their order; none reads a field.
  void (*apply)(odometry::Parameters &);
};

// The position of a row gives it no precedence; the order of the names in the configured list
// does. A bundle assigns its own fields and leaves the others as they are, so values from a bundle
// listed earlier stay unless a later one assigns the same field. A name must occur once in the
// table, because the search ends at the first match.
constexpr Preset kPresets[] = {
    {{digestOf("multi-camera-partial")},
     1,
     [](odometry::Parameters &p) {
       // "multi-camera-partial-b" shares five of these assignments. It leaves out the two trail
       // values 7 and 9 and sets trailPoseReplacementB to 0 instead, so listing both bundles gives
       // 7, 0 and 9 in either order.
       p.tracker.allowPartialFrameSets = true;
       p.odometry.trailPoseReplacementA = 7;
       p.odometry.trailPoseReplacementStride = 9;
       p.tracker.maxMonoTrackFraction = 1.0f;
       p.tracker.cameraOverlapLayout = 1;
       p.odometry.considerEkfInit = false;
       p.odometry.replayWithoutImages = true;
     }},
    {{digestOf("distant-scene-gnss")},
     1,
     [](odometry::Parameters &p) {
       // Shares many fields with "distant-scene-vps", but not all values. With that bundle listed
       // after this one, trailPoseReplacementB goes from 7 to 8, the stride from 12 to 8 and
       // frontEndMotionLimit from 3.0 to -1.0, while the two uncertainty limits of 100.0 stay
       // because it does not assign them.
       p.odometry.trailPoseReplacementA = 10;
       p.odometry.trailPoseReplacementB = 7;
       p.odometry.trailPoseReplacementStride = 12;
       p.odometry.twoRayTrackMode = true;
       p.odometry.frontEndMotionLimit = 3.0;
       p.odometry.maxExternalPoseUncertainty = 100.0;
       p.odometry.maxGnssUncertainty = 100.0;
       p.tracker.maxMonoTrackFraction = 1.0f;
       p.odometry.factorGraphPositionNoise = 0.0001;
       p.tracker.defaultFeatureDepth = 500.0;
       p.odometry.trackingQualityFeatureMargin = 0.6f;
       p.odometry.considerEkfInit = false;
       p.odometry.accelerometerSmoothingMinSpan = 0.2;
       p.odometry.visualUpdateNoise = 0.025;
       p.tracker.visualStationarityAngle = 0.05;
     }},
    {{digestOf("graph-slam"), digestOf("graph-slam-alias")},
     2,
     [](odometry::Parameters &p) {
       // The base for the light, medium and loops variants further down. Those change numbers and
       // switches but set neither useSlam nor useFactorGraphBackEnd, so they rely on this bundle,
       // or on an explicit setting, for both. They have to be listed after it, or the values here
       // overwrite theirs.
       p.slam.loopClosureEnabled = false;
       p.odometry.trailPoseReplacementA = 1;
       p.odometry.cameraTrailLength = 8;
       p.slam.delayFrames = 4u;
       p.odometry.useFrontEnd = true;
       p.odometry.frontEndIntervalScale = 0.3f;
       p.odometry.frontEndUseFrameInterval = true;
       p.odometry.frontEndMotionLimit = 0.02;
       p.slam.keyframeCandidateInterval = 4u;
       p.slam.keyframeRedundancyDistance = 0.05f;
       p.slam.bundleAdjustEachKeyframe = true;
       p.slam.localBaFixedKeyframes = 20u;
       p.slam.localBaWindow = 8u;
       p.slam.maxMapKeyframes = 100u;
       p.slam.maxPendingSlamRequests = 15u;
       p.odometry.maxUpdateTracksPerFrame = 40;
       p.odometry.maxTriangulatedTracksPerFrame = 500;
       p.slam.reRecognitionMinInliers = 40u;
       // In powers of ten, the three bias values of this bundle are 1e-7 here, then 1e-6 for the
       // accelerometer walk and 1e-7 for the gyroscope walk. Count the zeros when changing one: a
       // slip of one digit is a factor of ten.
       p.odometry.initialAccelerometerBiasStd = 0.0000001;
       p.odometry.factorGraphPositionNoise = 0.1;
       p.odometry.accelerometerBiasRandomWalk = 0.000001;
       p.odometry.gyroscopeBiasRandomWalk = 0.0000001;
       p.slam.solverTimeLimit = 0.0001f;
       p.slam.solverMaxIterations = 5u;
       p.slam.residualScale = 0.0025f;
       p.slam.headingAlignmentStartKeyframes = 1u;
       p.slam.useSecondaryCameras = true;
       p.odometry.minTriangulationDistance = 1.0;
       p.slam.useFactorGraphBackEnd = true;
       p.slam.useSlam = true;
       p.odometry.visualUpdateNoise = 0.002;
     }},
    {{digestOf("graph-slam-light"), digestOf("graph-slam-light-alias")},
     2,
     [](odometry::Parameters &p) {
       // Listed after "graph-slam", this lowers delayFrames from 4 to 0, localBaWindow from 8 to
       // 4, maxMapKeyframes from 100 to 50, maxTriangulatedTracksPerFrame from 500 to 250 and
       // solverMaxIterations from 5 to 3.
       p.slam.delayFrames = 0u;
       p.slam.vioBaMaxMapPoints = 600u;
       p.slam.localBaWindow = 4u;
       p.slam.maxMapKeyframes = 50u;
       p.odometry.maxTriangulatedTracksPerFrame = 250;
       p.slam.orbMergeDistance = 1.0f;
       p.slam.slamFlag609 = true;
       p.slam.recoveryOptimizeFirst = false;
       p.slam.solverMaxIterations = 3u;
       p.slam.factorGraphBaInterval = 2u;
       p.slam.useFactorGraphSolver = true;
     }},
    {{digestOf("graph-slam-medium"), digestOf("graph-slam-medium-alias")},
     2,
     [](odometry::Parameters &p) {
       // Lies between "graph-slam" and its light variant: a window of 7 and 300 tracks. It does
       // not assign delayFrames or maxMapKeyframes, so after "graph-slam" alone these stay at 4
       // and 100, but after the light variant they stay at 0 and 50.
       p.slam.vioBaMaxMapPoints = 800u;
       p.slam.localBaWindow = 7u;
       p.odometry.maxTriangulatedTracksPerFrame = 300;
       p.slam.orbMergeDistance = 1.0f;
       p.slam.recoveryOptimizeFirst = false;
       p.slam.solverMaxIterations = 3u;
       p.slam.factorGraphBaInterval = 2u;
       p.slam.useFactorGraphSolver = true;
     }},
    {{digestOf("graph-slam-loops"), digestOf("graph-slam-loops-alias")},
     2,
     [](odometry::Parameters &p) {
       // Undoes the false that "graph-slam" assigns, which works only when this bundle comes later
       // in the list.
       p.slam.loopClosureEnabled = true;
       // The zero has to be written out: without this line the 600 of the light variant or the 800
       // of the medium one would stay in force. The same holds for maxTriangulatedTracksPerFrame
       // below.
       p.slam.vioBaMaxMapPoints = 0u;
       p.slam.localBaWindow = 10u;
       p.slam.maxMapKeyframes = 300u;
       p.odometry.maxTriangulatedTracksPerFrame = 0;
       p.slam.factorRecoveryMaxIterations = 3u;
     }},
    {{digestOf("slam-off"), digestOf("slam-off-alias")},
     2,
     [](odometry::Parameters &p) {
       // Clears the one switch and does not restore anything else. After "graph-slam", fields such
       // as useFactorGraphBackEnd and localBaWindow keep that bundle's values. A bundle listed
       // later that sets useSlam, such as "icp-slam", turns it on again.
       p.slam.slamValue610 = 0.0001f;
       p.slam.useSlam = false;
     }},
    {{digestOf("ahrs-heading")}, 1, [](odometry::Parameters &p) { p.odometry.useAhrs = true; }},
    {{digestOf("callback-outputs")},
     1,
     [](odometry::Parameters &p) {
       // Two of these values are the same in "map-without-gnss", so the two bundles can be listed
       // in either order.
       p.odometry.cpuUsageRecordInterval = -1.0;
       p.odometry.acceptGnssPoses = false;
       p.odometry.outputPolling = false;
     }},
    {{digestOf("map-without-gnss")},
     1,
     [](odometry::Parameters &p) {
       // These two scales of 0.1 recur in the heading-aligned map bundles, while "short-range"
       // sets them to 1.0 and 2.0. Of two such bundles, the later one decides both.
       p.odometry.triangulationNoiseScale = 0.1f;
       p.slam.cameraBaselineScale = 0.1f;
       p.slam.removeNewestKeyframesAtEnd = 1u;
       p.slam.useSecondaryCameras = false;
       p.odometry.cpuUsageRecordInterval = -1.0;
       p.odometry.acceptGnssPoses = false;
     }},
    {{digestOf("landmark-localization")},
     1,
     [](odometry::Parameters &p) {
       // Sets useSlam itself and so needs no other SLAM bundle, but a "slam-off" later in the list
       // would clear that switch and leave the landmark switches on.
       p.slam.vioTrackMapPoints = false;
       p.slam.visualMarkers = true;
       p.slam.useLandmarks = true;
       p.slam.useSlam = true;
       p.slam.useVioAbsolutePrior = false;
     }},
    {{digestOf("multi-camera-partial-b")},
     1,
     [](odometry::Parameters &p) {
       // Assigns trailPoseReplacementB alone of the three trail replacement fields; the other two
       // keep what an earlier bundle or the defaults gave them.
       p.tracker.allowPartialFrameSets = true;
       p.odometry.trailPoseReplacementB = 0;
       p.tracker.maxMonoTrackFraction = 1.0f;
       p.tracker.cameraOverlapLayout = 1;
       p.odometry.considerEkfInit = false;
       p.odometry.replayWithoutImages = true;
     }},
    {{digestOf("mono-slam")},
     1,
     [](odometry::Parameters &p) {
       // Conflicts with "stereo-input" and "stereo-dense-tracks" over useStereo: whichever is
       // listed last decides it, and the remaining fields of both bundles apply regardless.
       p.slam.cameraIntrinsicsPrior = true;
       p.slam.keyframeCameraModel = 2;
       p.tracker.useStereo = false;
       p.slam.simplifiedFactorHandling = true;
     }},
    {{digestOf("freak-tracking")},
     1,
     [](odometry::Parameters &p) { p.tracker.useFreakDescriptors = true; }},
    {{digestOf("small-descriptor-budget")},
     1,
     [](odometry::Parameters &p) {
       // Besides the two descriptor counts, this limits map points and triangulated tracks, to the
       // same 600 and 250 as "graph-slam-light".
       p.slam.vioBaMaxMapPoints = 600u;
       p.tracker.descriptorFeaturesVio = 250;
       p.tracker.descriptorFeaturesSlam = 200;
       p.odometry.maxTriangulatedTracksPerFrame = 250;
     }},
    {{digestOf("large-descriptor-budget")},
     1,
     [](odometry::Parameters &p) {
       // Replaces just the two descriptor counts. After "small-descriptor-budget" they become 800,
       // while that bundle's 600 map points and 250 triangulated tracks remain.
       p.tracker.descriptorFeaturesVio = 800;
       p.tracker.descriptorFeaturesSlam = 800;
     }},
    {{digestOf("distant-scene-vps")},
     1,
     [](odometry::Parameters &p) {
       // Every assignment here except cameraFieldOfView is repeated with the same value in
       // "distant-scene-vps-b". The two rows share no code, so a change meant for both has to be
       // made twice.
       p.odometry.calibrateBarometerFromVio = false;
       p.odometry.trailPoseReplacementA = 10;
       p.odometry.trailPoseReplacementB = 8;
       p.odometry.trailPoseReplacementStride = 8;
       p.odometry.twoRayTrackMode = true;
       p.odometry.frontEndIntervalScale = 0.03f;
       p.odometry.frontEndMotionLimit = -1.0;
       p.odometry.factorGraphPositionNoise = 0.0001;
       p.tracker.defaultFeatureDepth = 500.0;
       p.odometry.trackingQualityFeatureMargin = 0.6f;
       p.odometry.trackingQualityUsePoseTrail = false;
       p.odometry.useBarometerBiasFilter = false;
       p.odometry.considerEkfInit = false;
       p.odometry.useSpeed = false;
       p.odometry.externalPoseFixReported = true;
       p.odometry.useVps = true;
       p.tracker.cameraFieldOfView = 130.0f;
       p.odometry.maxSideSampleDelay = 2.0;
       p.odometry.visualUpdateNoise = 0.025;
       p.tracker.visualStationarityAngle = 0.05;
       p.odometry.vpsOutlierThresholdGrowth = 1.03;
       p.odometry.vpsPointNoise = 0.05;
     }},
    {{digestOf("distant-scene-vps-b")},
     1,
     [](odometry::Parameters &p) {
       // Has the values of "distant-scene-vps" without its camera field of view, plus seven more
       // fields: the two for duplicate frames, fastThreshold, maxMonoTrackFraction,
       // accelerometerBiasRandomWalk, cameraOverlapLayout and flowMinEigenThreshold. Listed after
       // that bundle, it leaves the 130.0 field of view in place.
       p.odometry.calibrateBarometerFromVio = false;
       p.odometry.trailPoseReplacementA = 10;
       p.odometry.trailPoseReplacementB = 8;
       p.odometry.trailPoseReplacementStride = 8;
       p.tracker.duplicateFrameDifference = 1.0;
       p.tracker.duplicateFrameMaxSkip = -1.0;
       p.tracker.fastThreshold = 14;
       p.odometry.twoRayTrackMode = true;
       p.odometry.frontEndIntervalScale = 0.03f;
       p.odometry.frontEndMotionLimit = -1.0;
       p.tracker.maxMonoTrackFraction = 1.0f;
       p.odometry.factorGraphPositionNoise = 0.0001;
       p.odometry.accelerometerBiasRandomWalk = 0.00001;
       p.tracker.cameraOverlapLayout = 1;
       p.tracker.defaultFeatureDepth = 500.0;
       p.tracker.flowMinEigenThreshold = 0.005;
       p.odometry.trackingQualityFeatureMargin = 0.6f;
       p.odometry.trackingQualityUsePoseTrail = false;
       p.odometry.useBarometerBiasFilter = false;
       p.odometry.considerEkfInit = false;
       p.odometry.useSpeed = false;
       p.odometry.externalPoseFixReported = true;
       p.odometry.useVps = true;
       p.odometry.maxSideSampleDelay = 2.0;
       p.odometry.visualUpdateNoise = 0.025;
       p.tracker.visualStationarityAngle = 0.05;
       p.odometry.vpsOutlierThresholdGrowth = 1.03;
       p.odometry.vpsPointNoise = 0.05;
     }},
    {{digestOf("stereo-intensity-matching")},
     1,
     [](odometry::Parameters &p) {
       // Does not assign useStereo; the stereo bundles do that, and they share no field with this
       // one, so the order between them is free.
       p.tracker.matchStereoIntensities = true;
       p.odometry.initialGyroscopeBiasStd = 0.001;
       p.odometry.visualizationLayout = 0;
     }},
    {{digestOf("external-velocity")},
     1,
     [](odometry::Parameters &p) {
       // The "distant-scene-vps" bundles clear useSpeed, which is a different field from
       // useVelocity, so they do not switch off what is set here.
       p.odometry.initialVelocityStd = 0.001;
       p.odometry.useStartupVelocityPrior = false;
       p.odometry.useVelocity = true;
       p.odometry.forceVioInitMode2 = true;
     }},
    // "fast-vio": the OAK plug-in's lighter VIO settings.
    {{digestOf("light-tracking"), digestOf("fast-vio")},
     2,
     [](odometry::Parameters &p) {
       // The limits of 5 tracks here are the lowest of all the bundles that set
       // maxUpdateTracksPerFrame. "relaxed-tracking-quality" later in the list raises the two
       // limits to 10 and 20, and "tolerant-tracking" to 50 and 60.
       p.odometry.trailPoseReplacementA = 4;
       p.odometry.cameraTrailLength = 8;
       p.tracker.openCvThreads = 2;
       p.odometry.maxUpdateTracksPerFrame = 5;
       p.tracker.maxTracks = 90;
       p.odometry.maxTriangulatedTracksPerFrame = 5;
       p.tracker.flowIterations = 8;
       p.tracker.subPixelIterations = 0;
     }},
    {{digestOf("stereo-input")},
     1,
     [](odometry::Parameters &p) {
       // "stereo-dense-tracks" also sets useStereo and the mono fraction, but leaves
       // considerEkfInit alone; with both listed, the false from here stays.
       p.tracker.maxMonoTrackFraction = 1.0f;
       p.odometry.considerEkfInit = false;
       p.tracker.useStereo = true;
     }},
    {{digestOf("icp-slam")},
     1,
     [](odometry::Parameters &p) {
       // Turns on point cloud normals but not depthPointClouds, which "icp-loop-closure" and
       // "key-frame-point-clouds" set.
       p.slam.icpEnabled = true;
       p.tracker.pointCloudNormals = true;
       p.slam.useSlam = true;
     }},
    {{digestOf("short-range")},
     1,
     [](odometry::Parameters &p) {
       // List this after "graph-slam". The other way round, minTriangulationDistance goes back
       // from 0.1 to 1.0, residualScale from 0.001 to 0.0025 and useSecondaryCameras to true,
       // while the maximum distance of 6.0 stays.
       p.odometry.triangulationNoiseScale = 1.0f;
       p.slam.cullingRecentKeyframes = 5;
       p.slam.cameraBaselineScale = 2.0f;
       p.slam.residualScale = 0.001f;
       p.odometry.firstFrameToProcess = 3u;
       p.slam.removeNewestKeyframesAtEnd = 1u;
       p.slam.useSecondaryCameras = false;
       p.tracker.minPointDepth = 0.1f;
       p.odometry.maxTriangulationDistance = 6.0;
       p.odometry.minTriangulationDistance = 0.1;
       p.odometry.useMagnetometer = false;
     }},
    {{digestOf("heading-aligned-map")},
     1,
     [](odometry::Parameters &p) {
       // These four assignments are the common core of the heading-aligned bundles. The variant
       // ending in "-b" is the exception and leaves out useSecondaryCameras. After "graph-slam",
       // the start count goes from 1 to 10.
       p.odometry.triangulationNoiseScale = 0.1f;
       p.slam.cameraBaselineScale = 0.1f;
       p.slam.headingAlignmentStartKeyframes = 10u;
       p.slam.useSecondaryCameras = false;
     }},
    {{digestOf("slam-results-when-ready")},
     1,
     [](odometry::Parameters &p) { p.slam.useSlamResultsWhenReady = true; }},
    {{digestOf("short-pose-trail")},
     1,
     [](odometry::Parameters &p) {
       // Sets all three trail replacement fields, so nothing of an earlier bundle's trail is left
       // over. "graph-slam" assigns only the first, so listing it after this one gives the mix 1,
       // 4, 4.
       p.odometry.trailPoseReplacementA = 8;
       p.odometry.trailPoseReplacementB = 4;
       p.odometry.trailPoseReplacementStride = 4;
       p.odometry.considerEkfInit = false;
       p.odometry.visualUpdateNoise = 0.025;
     }},
    {{digestOf("relaxed-tracking-quality")},
     1,
     [](odometry::Parameters &p) {
       // "tolerant-tracking" assigns every field set here, so when it comes second nothing of this
       // bundle remains. In the other order the result is a mix: these values win, but its
       // trackingQualityGapTime of 30.0 and its flow and pyramid settings stay.
       p.odometry.maxUpdateTracksPerFrame = 10;
       p.odometry.maxTriangulatedTracksPerFrame = 20;
       p.odometry.restartTimeout = 10.0;
       p.odometry.visualUpdateRetryInflation = 1.04;
       p.odometry.trackingQualityGapScale = 3.0;
       p.odometry.trackingQualityFeatureMargin = 0.4f;
       p.odometry.trackingQualityPenaltyCap = 10.0;
       p.odometry.trackingQualityTrailWindow = 7.0;
       p.odometry.visualUpdateNoise = 0.025;
       p.odometry.odometryValue283 = 2.0;
     }},
    {{digestOf("short-camera-trail")},
     1,
     [](odometry::Parameters &p) {
       // Works as a change on top of "graph-slam": the camera trail goes from 8 to 6, delayFrames
       // from 4 to 0, the front-end interval scale from 0.3 to 0.15 and its motion limit from 0.02
       // to 0.01. It does not set useFrontEnd or useSlam itself.
       p.odometry.cameraTrailLength = 6;
       p.odometry.trailPoseReplacementA = 0;
       p.odometry.trailPoseReplacementB = 3;
       p.slam.delayFrames = 0u;
       p.odometry.frontEndIntervalScale = 0.15f;
       p.odometry.frontEndMotionLimit = 0.01;
       p.slam.cullRedundantKeyframes = true;
       p.slam.vioKeyframeRedundancyDistance = 0.0f;
       p.slam.localBaRepeat = 3u;
       p.slam.localBaWindow = 6u;
       p.slam.factorGraphBaInterval = 1u;
       p.odometry.visualUpdateNoise = 0.003;
     }},
    // "low-latency": the OAK plug-in's output on every IMU sample.
    {{digestOf("front-end-imu"), digestOf("low-latency")},
     2,
     [](odometry::Parameters &p) {
       // "dense-mapping" later in the list clears useFrontEnd but leaves frontEndImu true and
       // frontEndFrames false, so these switches can disagree after a combination.
       p.odometry.useFrontEnd = true;
       p.odometry.frontEndFrames = false;
       p.odometry.frontEndImu = true;
       p.odometry.outputQueueSize = 1u;
     }},
    {{digestOf("mesh-reconstruction")},
     1,
     [](odometry::Parameters &p) {
       // Enables the reconstruction without choosing its cell size; reconstructionCellUnit is
       // assigned by "dense-mapping", which in turn does not set reconstructionEnabled.
       p.tracker.slamKeyFrameStereoDepth = true;
       p.tracker.pointCloudNormals = true;
       p.slam.reconstructionEnabled = true;
     }},
    {{digestOf("stereo-dense-tracks")},
     1,
     [](odometry::Parameters &p) {
       // Of the bundles that set maxTracks this has the largest value. "light-tracking" or
       // "low-texture" later in the list would cut the 400 to 90 or 100 and keep the stereo
       // settings.
       p.tracker.maxTracks = 400;
       p.tracker.maxMonoTrackFraction = 1.0f;
       p.tracker.cameraOverlapLayout = 1;
       p.odometry.replayWithoutImages = true;
       p.tracker.useStereo = true;
     }},
    {{digestOf("always-output")},
     1,
     [](odometry::Parameters &p) {
       // The tracking quality bundles set restartTimeout but neither restart switch, so they can
       // be combined with this one in either order.
       p.odometry.outputWhileInitializing = true;
       p.odometry.outputWhileLost = true;
       p.odometry.restartIfNotInitialized = false;
       p.odometry.restartOnLostTracking = false;
       p.odometry.trackingLostThreshold = -1.0f;
     }},
    {{digestOf("single-threaded")},
     1,
     [](odometry::Parameters &p) {
       // Each thread or queue setting is listed on its own, so a new one in the parameters needs
       // its own line here. List this after "light-tracking", which would otherwise set
       // openCvThreads back to 2.
       p.tracker.openCvThreads = 0;
       p.odometry.useFfmpegWriteBuffer = false;
       p.odometry.odometryCount301 = 1u;
       p.odometry.odometryFlag302 = false;
       p.odometry.replayQueueLength = 0;
       p.slam.slamThreadEnabled = false;
       p.odometry.outputThreads = false;
       p.tracker.videoReadAhead = false;
       p.odometry.vioThread = false;
       p.odometry.odometryFlag296 = false;
       p.odometry.odometryFlag297 = false;
     }},
    {{digestOf("auto-exposure")},
     1,
     [](odometry::Parameters &p) {
       // The limits form pairs that have to stay in order when edited: exposure time from 100 to
       // 30000 and gain from 100 to 1600.
       p.odometry.aeMaxExposureTime = 30000u;
       p.odometry.aeMaxGain = 1600u;
       p.odometry.aeMinExposureTime = 100u;
       p.odometry.aeMinGain = 100u;
       p.odometry.useGyroscopeAnomalyFilter = true;
       p.odometry.useImuStationarityDetector = true;
       p.odometry.initialTimeShiftStd = 0.000001;
       p.odometry.firstFrameToProcess = 10u;
       p.tracker.pooledFrameInput = true;
       p.odometry.visualUpdateNoise = 0.01;
     }},
    {{digestOf("dense-mapping")},
     1,
     [](odometry::Parameters &p) {
       // Shares many fields with "graph-slam" but with larger numbers: a camera trail of 20
       // against 8, a delay of 8 frames against 4, and 50 solver iterations against 5.
       // maxMapKeyframes is not assigned, so an earlier 100 from that bundle still applies.
       p.odometry.trailPoseReplacementA = 4;
       p.odometry.cameraTrailLength = 20;
       p.tracker.depthPointClouds = true;
       p.slam.delayFrames = 8u;
       p.odometry.dropOutputsWhenFull = false;
       // loopClosureEnabled is not assigned here. After "graph-slam" it is false, and it takes
       // "graph-slam-loops" or an explicit setting to make it true.
       p.slam.globalBaAfterLoopClosure = true;
       p.slam.finalBundleAdjustment = true;
       p.slam.globalBaInterval = 10u;
       p.odometry.landmarkSlots = 0;
       // Written out because "graph-slam" and the front-end bundles set it to true; the interval
       // scale and motion limit they may have set are left as they are.
       p.odometry.useFrontEnd = false;
       p.slam.keyframeCandidateSpread = 3u;
       p.slam.keyframeCandidateInterval = 4u;
       p.slam.bundleAdjustEachKeyframe = true;
       p.slam.localBaFixedKeyframes = 20u;
       p.slam.vioBaMaxMapPoints = 0u;
       p.slam.localBaWindow = 8u;
       p.slam.descriptorFeatureCount = 2000u;
       p.slam.orbMergeDistance = 1.0f;
       p.slam.reRecognitionMinInliers = 30u;
       p.slam.reRecognitionMinMatches = 30u;
       p.slam.useSlamResultsWhenReady = false;
       p.slam.constraintInlierThreshold = 40.0f;
       p.slam.solverMaxIterations = 50u;
       p.slam.orbMinFeatureDistance = 0.0001f;
       p.slam.produceMapperOutputs = true;
       p.slam.residualScale = 0.005f;
       p.slam.reconstructionCellUnit = 0.01f;
       p.slam.reconstructionPlaneDistance = false;
       p.slam.reprojectionSearchAngle = 0.5f;
       p.slam.headingAlignmentUpdates = 50u;
       p.slam.headingAlignmentMinAngle = 0.3f;
       p.odometry.slamDistanceThreshold = 0.0;
       p.slam.useSlam = true;
     }},
    {{digestOf("icp-loop-closure")},
     1,
     [](odometry::Parameters &p) {
       // Sets neither useSlam nor icpEnabled. "icp-slam" sets both and shares no field with this
       // bundle, so the two can be listed in either order.
       p.tracker.depthPointClouds = true;
       p.slam.icpLoopClosure = true;
       p.slam.icpRefineVioKeyframes = 20;
       p.slam.finalMultiwayRegistration = true;
       p.slam.multiwayRegistrationAfterLoopClosure = true;
       p.slam.removeNewestKeyframesAtEnd = 1u;
       p.slam.poseConstraintIsotropicScale = 1.0f;
       p.slam.linkUncertaintyScale = 5.0f;
     }},
    {{digestOf("validate-at-end")},
     1,
     [](odometry::Parameters &p) { p.slam.validateAtEndAlways = true; }},
    {{digestOf("heading-aligned-icp-map")},
     1,
     [](odometry::Parameters &p) {
       // The common core of the heading-aligned bundles with ICP refinement, previous keyframe
       // matching and map point triangulation added.
       p.odometry.triangulationNoiseScale = 0.1f;
       p.slam.icpRefineVioKeyframes = 20;
       p.slam.icpOctreeMaxSize = 0.05f;
       p.slam.matchPreviousKeyframeFeatures = true;
       p.slam.triangulateMapPoints = true;
       p.slam.cameraBaselineScale = 0.1f;
       p.slam.headingAlignmentStartKeyframes = 10u;
       p.slam.useSecondaryCameras = false;
       p.odometry.replayWithoutImages = true;
     }},
    {{digestOf("heading-aligned-map-b")},
     1,
     [](odometry::Parameters &p) {
       // Without useSecondaryCameras, unlike the variant ending in "-c": after "graph-slam" the
       // secondary cameras stay on here and are switched off there.
       p.odometry.triangulationNoiseScale = 0.1f;
       p.slam.cameraBaselineScale = 0.1f;
       p.slam.headingAlignmentStartKeyframes = 10u;
       p.odometry.replayWithoutImages = true;
     }},
    {{digestOf("heading-aligned-map-c")},
     1,
     [](odometry::Parameters &p) {
       p.odometry.triangulationNoiseScale = 0.1f;
       p.slam.cameraBaselineScale = 0.1f;
       p.slam.headingAlignmentStartKeyframes = 10u;
       p.slam.useSecondaryCameras = false;
       p.odometry.replayWithoutImages = true;
     }},
    {{digestOf("key-frame-point-clouds")},
     1,
     [](odometry::Parameters &p) {
       p.tracker.slamKeyFrameStereoDepth = true;
       p.tracker.depthPointClouds = true;
       p.slam.produceMapperOutputs = true;
       p.tracker.pointCloudNormals = true;
     }},
    {{digestOf("heading-aligned-map-sparse")},
     1,
     [](odometry::Parameters &p) {
       // Widens the keyframe candidate interval to 6, where "graph-slam" and "dense-mapping" use
       // 4; it has to come after them to have that effect.
       p.odometry.triangulationNoiseScale = 0.1f;
       p.slam.keyframeCandidateInterval = 6u;
       p.slam.cameraBaselineScale = 0.1f;
       p.slam.headingAlignmentStartKeyframes = 10u;
       p.slam.removeNewestKeyframesAtEnd = 1u;
       p.slam.useSecondaryCameras = false;
       p.odometry.trackingStartDelay = 2.0f;
       p.odometry.visualUpdateNoise = 0.01;
     }},
    {{digestOf("icp-refined-near")},
     1,
     [](odometry::Parameters &p) {
       // Together with "short-range" the point depths run from 0.1 to 4.0, as that bundle sets the
       // minimum and this one the maximum.
       p.slam.icpRefineVioKeyframes = 20;
       p.slam.icpOctreeMaxSize = 0.05f;
       p.slam.headingAlignmentStartKeyframes = 10u;
       p.tracker.maxPointDepth = 4.0f;
     }},
    {{digestOf("low-texture")},
     1,
     [](odometry::Parameters &p) {
       // Both thresholds are far below those of "distant-scene-vps-b": 1 against 14 and 0.0001
       // against 0.005. That bundle listed later would raise them again but keep the 100 tracks.
       p.tracker.fastThreshold = 1;
       p.tracker.maxTracks = 100;
       p.tracker.flowMinEigenThreshold = 0.0001;
     }},
    // "relocalization": the OAK plug-in's loaded map (mapLoadPath).
    {{digestOf("fixed-map"), digestOf("relocalization")},
     2,
     [](odometry::Parameters &p) {
       // No map path is assigned here, so the map to load has to come from its own setting.
       p.slam.fixedMap = true;
       p.slam.reRecognitionMinTimeGap = 0u;
       p.slam.useSlam = true;
     }},
    {{digestOf("front-end")},
     1,
     [](odometry::Parameters &p) {
       p.odometry.useFrontEnd = true;
       p.odometry.frontEndUseFrameInterval = true;
     }},
    {{digestOf("strict-duplicates")},
     1,
     [](odometry::Parameters &p) {
       p.tracker.duplicateFrameMaxSkip = -1.0;
       p.slam.descriptorMatchRatio = 0.3f;
       p.odometry.odometryValue289 = 50.0;
     }},
    {{digestOf("tolerant-tracking")},
     1,
     [](odometry::Parameters &p) {
       // Assigns two of the three trail replacement fields; the stride keeps its earlier value,
       // for example the 4 of "short-pose-trail".
       p.odometry.trailPoseReplacementA = 4;
       p.odometry.trailPoseReplacementB = 0;
       p.tracker.frameGapReset = 2.0;
       p.odometry.maxUpdateTracksPerFrame = 50;
       p.odometry.maxTriangulatedTracksPerFrame = 60;
       p.tracker.pyramidLevels = 4;
       p.odometry.restartTimeout = 100.0;
       p.tracker.fivePointErrorThreshold = 0.0001;
       p.odometry.minTrackObservations = 2;
       p.odometry.visualUpdateRetryInflation = 1.01;
       p.odometry.trackingQualityGapTime = 30.0;
       p.odometry.trackingQualityGapScale = 10.0;
       p.odometry.trackingQualityFeatureMargin = 0.25f;
       p.odometry.trackingQualityPenaltyCap = 15.0;
       p.odometry.trackingQualityTrailWindow = 10.0;
       p.odometry.trackingQualityUsePoseTrail = false;
       p.odometry.visualUpdateNoise = 0.05;
       p.odometry.odometryValue283 = 8.0;
     }},
    {{digestOf("vps-backend")},
     1,
     [](odometry::Parameters &p) {
       p.odometry.useVps = true;
       p.odometry.backendFeatureEnabled = true;
     }},
    {{digestOf("polled-camera-frame-output")},
     1,
     [](odometry::Parameters &p) {
       // Reverses two settings of "callback-outputs": outputPolling becomes true and
       // cpuUsageRecordInterval goes from -1.0 to 1.0. If both are listed, the later one decides
       // these, while acceptGnssPoses stays false either way.
       p.odometry.trailPoseReplacementA = 8;
       p.odometry.cameraTrailLength = 12;
       p.slam.delayFrames = 2u;
       p.odometry.landmarkSlots = 2;
       p.slam.maxPendingSlamRequests = 2u;
       p.odometry.outputInFirstCameraFrame = true;
       p.odometry.imuPairingQueueLength = 1u;
       p.odometry.cpuUsageRecordInterval = 1.0;
       p.odometry.visualUpdateThresholdStart = 3.0;
       p.odometry.visualUpdateRetryInflation = 1.3;
       p.odometry.trackingStartDelay = 0.5f;
       p.odometry.outputPolling = true;
     }},
    // The OAK plug-in's default list: the engine defaults.
    {{digestOf("wrapper-base"), digestOf("oak-d"), digestOf("live")},
     3,
     [](odometry::Parameters &) {}},
    // The OAK plug-in's AprilTag detection (aprilTagPath).
    {{digestOf("april-tags")}, 1, [](odometry::Parameters &p) { p.slam.visualMarkers = true; }},
};

// Compares digests, so the name must match exactly, including case and spaces. The result points
// into the constant table and stays valid for the whole run; null means that no row has the name.
const Preset *findPreset(const std::string &name) {
  // Hashed once, before the loops, so a lookup costs one SHA-256 however many rows there are.
  const ParameterDigest digest = parameterDigest(name);
  for (const Preset &preset : kPresets) {
    for (size_t i = 0; i < preset.nameCount; ++i) {
      if (preset.names[i] == digest) return &preset;
    }
  }
  return nullptr;
}

}  // namespace

// Accepts the same names as applyParameterSets, including "none", which has no row. A new special
// name has to be added in both functions.
bool isParameterSetName(const std::string &name) {
  return name == "none" || findPreset(name) != nullptr;
}

// Applies the bundles in the order of the list, so the later one wins where two assign the same
// field: "stereo-input,mono-slam" ends with useStereo false, and the reverse with true. An unknown
// name throws when its turn comes, after the bundles before it have been applied.
void applyParameterSets(odometry::Parameters &parameters, ParameterParser &parser,
                        const std::string &listName) {
  // Without this test get would throw for a configuration that does not give the list; returning
  // leaves the parameters unchanged.
  if (!parser.has(listName)) return;
  // This read also marks the list name as read, which checkAllRead relies on.
  for (const std::string &name : parser.get<std::vector<std::string>>(listName)) {
    // The table is searched first, and "none" is tested only when no row matches; it does nothing
    // and does not cancel the bundles listed before it.
    if (const Preset *preset = findPreset(name)) {
      preset->apply(parameters);
    } else if (name != "none") {
      throw util::makeValueError("Unknown parameter set: " + name);
    }
  }
}
