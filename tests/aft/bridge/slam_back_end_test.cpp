/*
 * Checks both directions of the exchange between the VIO map and the SLAM side: sendUpdates turns
 * the map into a message, and fetchResponses applies an answer to that map. The scripted side
 * records what it gets in `sent`, then lets `reply` rewrite its answer. Without the SLAM thread a
 * message is processed inside sendUpdates, so record and answer are ready when it returns; the
 * threaded tests use holds and waits instead. Parameters and a replaced script have to be in place
 * before make(), which hands them to the back end.
 */
#include "aft/bridge/slam_back_end.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aft/bridge/bridge_fixtures.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"
#include "tracker/image/frame.hpp"

namespace aft_slam_back_end_test {
namespace {

using aft_bridge_test::addCamera;
using aft_bridge_test::addKeyFrame;
using aft_bridge_test::idsOf;
using aft_bridge_test::keyFrameIds;
using aft_bridge_test::mapPointIds;
using aft_bridge_test::range;
using aft_bridge_test::mustReturn;
using aft_bridge_test::ScriptedSlam;
using aft_bridge_test::SlamScript;
using slam::VariableId;
using namespace std::chrono_literals;

using aft::INITIAL_STATE_MARKER;

// What the SLAM side saw of one message.
struct Sent {
  // Plain ids copied out during processing, so the checks do not depend on the message afterwards.
  std::vector<int32_t> keyFrames;
  std::vector<int32_t> mapPoints;
  std::set<int32_t> variables;
  bool frameSet = false;
  // Key frames that carry the initial-state marker.
  std::vector<int32_t> marked;
  // Key-frame id -> time of its absolute pose sample.
  std::map<int32_t, double> samples;
};

Sent record(const aft::VioToSlamMessage &message) {
  Sent sent;
  sent.keyFrames = keyFrameIds(*message.map);
  sent.mapPoints = mapPointIds(*message.map);
  sent.variables = idsOf(message.variables);
  sent.frameSet = message.frameSet != nullptr;
  for (const int32_t id : sent.keyFrames) {
    if (message.map->findKeyFrameVariable(id, INITIAL_STATE_MARKER)) sent.marked.push_back(id);
    // A key frame without a sample gets no entry, which keeps a missing sample apart from one at
    // time 0.
    if (const slam::KeyFrameVariable *v = message.map->findKeyFrameVariable(id, 1)) {
      sent.samples[id] = v->sample.time;
    }
  }
  return sent;
}


class BackEndTest : public ::testing::Test {
 protected:
  BackEndTest() {
    parameters.slam.slamThreadEnabled = false;
    // With 0 the first update is sent even with a single key frame; the test of withheld updates
    // raises it.
    parameters.slam.headingAlignmentStartKeyframes = 0;
    addCamera(*vio);
  }

  void TearDown() override {
    // The worker may be inside the respond hook, which writes to members of this fixture, so it
    // has to be let go and ended while they still exist.
    script->releaseAll();
    backEnd.reset();
  }

  void make() {
    script->respond = [this](aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
      // Recorded before `reply` runs. With the SLAM thread this happens on the worker without a
      // lock, so `sent` is read in the synchronous tests only.
      sent.push_back(record(message));
      if (reply) reply(response);
    };
    backEnd = aft::createSlamBackEnd(parameters, std::make_unique<ScriptedSlam>(script));
  }

  bool sendUpdates() { return backEnd->sendUpdates(*vio, frameSet, samples); }

  // `failed` is an output: tests preset it to the opposite of the expected value where they want
  // to see that the call wrote it.
  bool fetch(bool wait, bool &failed) { return backEnd->fetchResponses(*vio, wait, failed); }

  std::set<int32_t> shared() const { return idsOf(backEnd->sharedVariables()); }

  std::shared_ptr<SlamScript> script = std::make_shared<SlamScript>();
  odometry::Parameters parameters;
  // Passed by reference at each call, so the looping tests can put in a fresh map for every round.
  std::unique_ptr<slam::Map> vio = slam::createMap();
  std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();
  aft::AbsolutePoseTable samples;
  std::vector<Sent> sent;
  std::function<void(aft::SlamToVioResponse &)> reply;
  std::unique_ptr<aft::SlamBackEnd> backEnd;
};

// A null side is no error: the back end then makes one itself.
TEST_F(BackEndTest, MakesItsOwnSlamSide) {
  EXPECT_EQ(quorvex_test::errorOf([&] { aft::createSlamBackEnd(parameters, nullptr); }), "");
}

TEST_F(BackEndTest, WithheldUpdatesMoveTheStartOfTheFirstMessage) {
  parameters.slam.headingAlignmentStartKeyframes = 2;
  make();
  EXPECT_FALSE(sendUpdates()) << "no key frame yet";
  addKeyFrame(*vio, 1, {1, 2, 3});
  EXPECT_FALSE(sendUpdates());
  addKeyFrame(*vio, 2, {3, 4, 5});
  addKeyFrame(*vio, 3, {5, 6, 7});
  // Still withheld with three key frames, but the call moves the start of the first message to key
  // frame 3.
  EXPECT_FALSE(sendUpdates());
  EXPECT_TRUE(sent.empty());

  addKeyFrame(*vio, 4, {7, 8, 9});
  EXPECT_TRUE(sendUpdates());
  ASSERT_EQ(sent.size(), 1u);
  // Key frames 1 and 2 are never sent; 3 comes along as the start, 4 as the new one.
  EXPECT_EQ(sent[0].keyFrames, (std::vector<int32_t>{3, 4}));
  // The points key frame 4 observes. Points 5 and 6, seen from key frame 3 but not from 4, stay
  // out.
  EXPECT_EQ(sent[0].mapPoints, (std::vector<int32_t>{7, 8, 9}));
  EXPECT_EQ(sent[0].marked, std::vector<int32_t>{3});
  // Just the newest key frame is offered for sharing, not the start.
  EXPECT_EQ(sent[0].variables, std::set<int32_t>{4});
  EXPECT_TRUE(sent[0].frameSet);
  EXPECT_EQ(shared(), std::set<int32_t>{4});

  // Nothing new: the previous newest key frame alone, without the marker.
  EXPECT_TRUE(sendUpdates());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].keyFrames, std::vector<int32_t>{4});
  EXPECT_TRUE(sent[1].mapPoints.empty());
  EXPECT_TRUE(sent[1].marked.empty());
  EXPECT_TRUE(sent[1].frameSet);
}

TEST_F(BackEndTest, FirstMessageMarksTheInitialStateUnlessOdometryFree) {
  for (const bool odometryFree : {false, true}) {
    SCOPED_TRACE(odometryFree);
    sent.clear();
    // Both values run through the same steps; with the setting on, the first message carries no
    // marker at all.
    parameters.slam.simplifiedFactorHandling = odometryFree;
    make();
    addKeyFrame(*vio, 1, {1});
    addKeyFrame(*vio, 2, {1});
    sendUpdates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].marked, odometryFree ? std::vector<int32_t>{} : std::vector<int32_t>{1});
    // Each round needs a new back end, as the marker belongs to the first message only.
    backEnd.reset();
    vio = slam::createMap();
    addCamera(*vio);
  }
}

TEST_F(BackEndTest, AbsoluteSamplesTravelAsKeyFrameVariablesAndAreConsumed) {
  make();
  addKeyFrame(*vio, 1, {1});
  addKeyFrame(*vio, 2, {1});
  samples[2].time = 2.5;
  samples[9].time = 9.5;  // no such key frame
  sendUpdates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].samples, (std::map<int32_t, double>{{2, 2.5}}));
  // The entry for key frame 9 is gone as well: a sample without a key frame is dropped, not kept
  // for a later message.
  EXPECT_TRUE(samples.empty());
  EXPECT_FALSE(vio->findKeyFrameVariable(2, 1)) << "the VIO map is not changed";
}

// An offered key frame must share more points with the newest than baMinMapPoints: with a minimum
// of 2, three shared points are enough and two are not.
TEST_F(BackEndTest, PriorModeOffersSharedKeyFramesThatSeeEnoughOfTheNewest) {
  struct Case {
    int32_t trailLength;
    uint32_t interval;
    std::set<int32_t> offered;
  };
  // Key frames 1, 2 and 4 share three map points with 5, key frame 3 only
  // the minimum of two.
  const Case cases[] = {
      {12, 8, {5, 4, 2}},     // bound 3: key frame 1 is not visited
      {1, 8, {5, 4, 2, 1}},   // negative bound: no limit
      {10, 8, {5}},           // bound 1: only the newest
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.trailLength);
    sent.clear();
    parameters.slam.fullMarginalization = true;
    parameters.slam.baMinMapPoints = 2;
    parameters.odometry.cameraTrailLength = c.trailLength;
    parameters.slam.keyframeCandidateInterval = c.interval;
    make();
    vio = slam::createMap();
    addCamera(*vio);
    // The last point of each row is seen by that key frame alone and adds nothing to the shared
    // count.
    const std::vector<std::vector<int32_t>> points = {
        {1, 2, 3, 20}, {1, 2, 3, 21}, {1, 2, 22}, {1, 2, 3, 23}, {1, 2, 3, 24}};
    for (int32_t id = 1; id <= 5; ++id) {
      addKeyFrame(*vio, id, points[static_cast<std::size_t>(id - 1)]);
      // Sent after every key frame, so that each of them becomes shared before key frame 5 looks
      // back at them.
      sendUpdates();
    }
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent.back().variables, c.offered);
    // Being shared does not depend on being offered: key frame 3 is in the set in all cases.
    EXPECT_EQ(shared(), (std::set<int32_t>{1, 2, 3, 4, 5}));
  }
}

TEST_F(BackEndTest, FetchingBeforeTheFirstMessageAsksNobody) {
  parameters.slam.useSlamResultsWhenReady = false;
  make();
  // Preset to true, so the check below shows that the call clears it even when it has nothing to
  // fetch.
  bool failed = true;
  // The synchronous channel would refuse a waiting receive with nothing sent.
  EXPECT_FALSE(fetch(true, failed));
  EXPECT_FALSE(failed);
}

// A response correcting key frames 2 and 3 to x = 100 + id, key frame 3
// turned a quarter turn about the vertical, with a velocity-bias state of its
// own for key frame 3.
void correctKeyFrames(aft::SlamToVioResponse &response) {
  response.map = slam::createMap();
  addKeyFrame(*response.map, 2, {}, 102.0);
  addKeyFrame(*response.map, 3, {}, 103.0).pose.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  slam::KeyFrameImuState &state = response.map->addKeyFrameImuState(3);
  // Differs from the VIO's own values, so a state copied over by mistake would show.
  state.velocity = Eigen::Vector3d(1.0, 2.0, 3.0);
  state.accelerometerBias = Eigen::Vector3d(0.5, 0.5, 0.5);
  // Newest first on purpose for the checks: the fixed key frames are expected in ascending order
  // all the same.
  response.sharedVariables = {VariableId(1, 3), VariableId(1, 2)};
}

TEST_F(BackEndTest, BlockingModeTakesResponsesOnlyWhenWaiting) {
  parameters.slam.useSlamResultsWhenReady = false;
  reply = correctKeyFrames;
  make();
  for (int32_t id = 1; id <= 3; ++id) addKeyFrame(*vio, id, {1}, id);
  vio->addKeyFrameImuState(3).velocity = Eigen::Vector3d(1.0, 0.0, 0.0);
  vio->keyFrameImuState(3).accelerometerBias = Eigen::Vector3d(0.1, 0.2, 0.3);
  sendUpdates();
  bool failed = true;
  // The answer is already there, as the side ran inside sendUpdates, yet a fetch that does not
  // wait leaves it untouched in this mode.
  EXPECT_FALSE(fetch(false, failed));
  EXPECT_FALSE(failed);
  EXPECT_EQ(vio->keyFrame(3).pose.translation.x(), 3.0);

  EXPECT_TRUE(fetch(true, failed));
  EXPECT_FALSE(failed);
  // Not part of the response, so it keeps its pose.
  EXPECT_EQ(vio->keyFrame(1).pose.translation.x(), 1.0);
  EXPECT_EQ(vio->keyFrame(2).pose.translation.x(), 102.0);
  EXPECT_EQ(vio->keyFrame(3).pose.translation.x(), 103.0);
  // The pose is the SLAM side's, the velocity and biases stay the VIO's own:
  // the velocity turned with the key frame.
  EXPECT_LT((vio->keyFrameImuState(3).velocity - Eigen::Vector3d(0.0, 1.0, 0.0)).norm(), 1e-12);
  EXPECT_EQ(vio->keyFrameImuState(3).accelerometerBias, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(idsOf(backEnd->fixedKeyFrames()), (std::vector<int32_t>{2, 3}));
  // The shared set now follows the response; before the fetch it came from what was sent.
  EXPECT_EQ(shared(), (std::set<int32_t>{2, 3}));
}

// The window adjusts the sent key frame before the answer comes, in either
// mode: the answer's change lands on the current pose, not the stale one.
TEST_F(BackEndTest, KeyFrameMovedSinceSentTakesTheSlamSidesChange) {
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking);
    parameters.slam.useSlamResultsWhenReady = nonBlocking;
    reply = correctKeyFrames;
    make();
    vio = slam::createMap();
    for (int32_t id = 1; id <= 3; ++id) addKeyFrame(*vio, id, {1}, id);
    sendUpdates();
    // Moved from 2 to 2.5 after sending. Only the newest key frame, 3, was offered, so this move
    // is overwritten by the SLAM pose.
    vio->keyFrame(2).pose.translation.x() = 2.5;  // not offered: plain pin
    // Moved from 3 to 3.5 after sending; this 0.5 has to survive on top of the SLAM pose.
    vio->keyFrame(3).pose.translation.x() = 3.5;
    bool failed = true;
    EXPECT_TRUE(fetch(true, failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(vio->keyFrame(2).pose.translation, Eigen::Vector3d(102.0, 0.0, 0.0));
    // SLAM pose (103, 0, 0) turned 90 degrees about z, then the VIO's 0.5 m
    // forward in the key frame's own axes.
    EXPECT_LT((vio->keyFrame(3).pose.translation - Eigen::Vector3d(103.0, 0.5, 0.0)).norm(),
              1e-12);
    backEnd.reset();
  }
}

TEST_F(BackEndTest, AsynchronousFetchWaitsOnlyInBlockingMode) {
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking);
    // The old script still lists tag 3 as started, which would let waitStarted return too early.
    // It is replaced before make(), which installs the respond hook in it.
    script = std::make_shared<SlamScript>();
    parameters.slam.slamThreadEnabled = true;
    parameters.slam.useSlamResultsWhenReady = nonBlocking;
    parameters.slam.maxPendingSlamRequests = 1;
    reply = correctKeyFrames;
    make();
    vio = slam::createMap();
    for (int32_t id = 1; id <= 3; ++id) addKeyFrame(*vio, id, {1}, id);
    // The tag is the id of the offered variable, here the newest key frame.
    script->hold(3);
    sendUpdates();
    ASSERT_TRUE(script->waitStarted(3));
    // Fetched on another thread, because in blocking mode the call has to stay waiting while the
    // answer is held. The map is not read here until that thread has returned.
    std::future<bool> fetched = std::async(std::launch::async, [&] {
      bool failed = true;
      const bool applied = fetch(true, failed);
      EXPECT_FALSE(failed);
      return applied;
    });
    if (nonBlocking) {
      // In this mode the wait argument has no effect: the call returns without an answer while the
      // side is still held.
      EXPECT_FALSE(mustReturn(std::move(fetched), "non-blocking fetch"));
      script->release(3);
    } else {
      EXPECT_EQ(fetched.wait_for(50ms), std::future_status::timeout);
      script->release(3);
      EXPECT_TRUE(mustReturn(std::move(fetched), "blocking fetch"));
      EXPECT_EQ(vio->keyFrame(3).pose.translation.x(), 103.0);
    }
    backEnd.reset();
  }
}

// A VIO step that fails after taking its response ends before it sends, so
// the next waiting step has nothing to wait for: it must go on at once rather
// than be refused (synchronous channel) or wait forever (threaded one).
TEST_F(BackEndTest, BlockingFetchWithNothingUnansweredReturnsAtOnce) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded);
    script = std::make_shared<SlamScript>();
    parameters.slam.slamThreadEnabled = threaded;
    parameters.slam.useSlamResultsWhenReady = false;
    reply = correctKeyFrames;
    make();
    vio = slam::createMap();
    for (int32_t id = 1; id <= 3; ++id) addKeyFrame(*vio, id, {1}, id);
    sendUpdates();
    bool failed = true;
    // Takes the one answer there is, so nothing sent is left unanswered.
    EXPECT_TRUE(fetch(true, failed));
    EXPECT_FALSE(failed);
    failed = true;
    // Run through mustReturn, since a wrong wait in the threaded round would otherwise hang the
    // test run.
    EXPECT_FALSE(mustReturn(std::async(std::launch::async, [&] { return fetch(true, failed); }),
                            "waiting fetch with nothing sent since the last response"));
    EXPECT_FALSE(failed);
    // The next message is waited for again.
    addKeyFrame(*vio, 4, {1}, 4.0);
    sendUpdates();
    EXPECT_TRUE(fetch(true, failed));
    EXPECT_FALSE(failed);
    // Two messages, two runs: the fetch in between caused none.
    EXPECT_EQ(script->started, 2);
    backEnd.reset();
  }
}

TEST_F(BackEndTest, ResponseNamingAMissingKeyFrameChangesOnlyTheAlignment) {
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking);
    parameters.slam.useSlamResultsWhenReady = nonBlocking;
    // One unknown key frame spoils the whole correction: the poses for 2 and 3 in the same
    // response are not applied either.
    reply = [](aft::SlamToVioResponse &response) {
      correctKeyFrames(response);
      response.sharedVariables.emplace_back(1, 7);  // culled by the VIO meanwhile
      response.aligned = true;
      response.alignment.translation = Eigen::Vector3d(0.0, 5.0, 0.0);
    };
    make();
    vio = slam::createMap();
    for (int32_t id = 1; id <= 3; ++id) addKeyFrame(*vio, id, {1}, id);
    sendUpdates();
    ::testing::internal::CaptureStderr();
    bool failed = true;
    fetch(true, failed);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(vio->isGloballyAligned());
    // The x of 3 is the VIO's own, not the 103 of the response; the y of 5 comes from the
    // alignment, which is applied nevertheless.
    EXPECT_EQ(vio->keyFrame(3).pose.translation, Eigen::Vector3d(3.0, 5.0, 0.0));
    EXPECT_TRUE(backEnd->fixedKeyFrames().empty());
    // Still the set from sending, not the ids named by the response.
    EXPECT_EQ(shared(), std::set<int32_t>{3});
    // The warning is expected in blocking mode only; the other mode drops the correction silently.
    EXPECT_EQ(log.find("Quorvex WARN: unexpected missing variable\n") != std::string::npos,
              !nonBlocking)
        << log;
    backEnd.reset();
  }
}

TEST_F(BackEndTest, FailedResponseIsReportedAndNotApplied) {
  reply = [](aft::SlamToVioResponse &response) {
    correctKeyFrames(response);
    response.failed = true;
  };
  make();
  for (int32_t id = 1; id <= 3; ++id) addKeyFrame(*vio, id, {1}, id);
  sendUpdates();
  bool failed = false;
  EXPECT_FALSE(fetch(false, failed));
  EXPECT_TRUE(failed);
  EXPECT_EQ(vio->keyFrame(3).pose.translation.x(), 3.0);
  // The ids of the failed response are not taken over; the set stays as it was after sending.
  EXPECT_EQ(shared(), std::set<int32_t>{3});
}

TEST_F(BackEndTest, AfterAFailureTheAsynchronousSideNeverLeavesTheVioWaiting) {
  parameters.slam.slamThreadEnabled = true;
  parameters.slam.useSlamResultsWhenReady = false;
  // Tag 2 is the first message's newest key frame, so the very first message fails.
  script->failing.insert(2);
  make();
  addKeyFrame(*vio, 1, {1});
  addKeyFrame(*vio, 2, {1});
  sendUpdates();
  bool failed = false;
  EXPECT_FALSE(fetch(true, failed));
  EXPECT_TRUE(failed);
  addKeyFrame(*vio, 3, {1});
  // Reports success although the message goes nowhere: the worker has ended, and the start count
  // below stays at 1.
  EXPECT_TRUE(sendUpdates());
  failed = false;
  EXPECT_FALSE(mustReturn(std::async(std::launch::async, [&] { return fetch(true, failed); }),
                          "fetch after the worker ended"));
  // A later fetch reports the failure again, so a caller that missed it once still learns of it.
  EXPECT_TRUE(failed);
  EXPECT_EQ(script->started, 1);
}

TEST_F(BackEndTest, PriorResponseInstallsThePriorOverTheSharedKeyFrames) {
  reply = [](aft::SlamToVioResponse &response) {
    response.hasPrior = true;
    response.prior.form = slam::MapPrior::SQUARE_ROOT_FORM;
    // Twelve columns for two shared key frames, six for each pose.
    response.prior.matrix = Eigen::MatrixXd::Identity(12, 12);
    response.prior.vector = Eigen::VectorXd::Ones(12);
    response.map = slam::createMap();
    // The map holds key frame 3 but not 2, so 2 is covered by the prior without being corrected or
    // fixed.
    addKeyFrame(*response.map, 3, {}, 30.0);
    response.sharedVariables = {VariableId(1, 3), VariableId(1, 2)};
  };
  make();
  for (int32_t id = 1; id <= 3; ++id) addKeyFrame(*vio, id, {1}, id);
  // An earlier prior over key frame 1, which the new one has to replace.
  vio->setPrior(slam::MapPrior(), {VariableId(1, 1)});
  sendUpdates();
  bool failed = true;
  EXPECT_TRUE(fetch(false, failed));
  ASSERT_TRUE(vio->hasPrior());
  // The response's order is kept, unlike that of the fixed key frames, because the prior's columns
  // are laid out in the order of its variables.
  EXPECT_EQ(idsOf(vio->priorVariables()), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(vio->prior().matrix, Eigen::MatrixXd::Identity(12, 12));
  EXPECT_EQ(vio->prior().form, slam::MapPrior::SQUARE_ROOT_FORM);
  EXPECT_EQ(vio->keyFrame(3).pose.translation.x(), 30.0);
  EXPECT_EQ(idsOf(backEnd->fixedKeyFrames()), std::vector<int32_t>{3});
}

TEST_F(BackEndTest, ResponseWithNeitherPriorNorMapIsRefused) {
  // Leaves an answer that has not failed but brings nothing to apply.
  reply = [](aft::SlamToVioResponse &response) { response.map.reset(); };
  make();
  addKeyFrame(*vio, 1, {1});
  sendUpdates();
  bool failed = false;
  EXPECT_EQ(quorvex_test::errorOf([&] { fetch(false, failed); }), "Quorvex error: unexpected");
}

TEST_F(BackEndTest, FixedKeyFrameModeInsertsMissingSlamKeyFrames) {
  parameters.slam.vioCullingCustomCount = true;
  reply = [](aft::SlamToVioResponse &response) {
    response.map = slam::createMap();
    slam::Map &map = *response.map;
    // Sees nothing but the unknown map point 50, and is still inserted.
    addKeyFrame(map, 1, {50});
    addKeyFrame(map, 2, {1, 50}, 20.0);  // map point 50 is unknown to the VIO
    addKeyFrame(map, 6, {1}, 60.0);
    slam::AbsolutePoseSample sample;
    sample.time = 6.5;
    map.addKeyFrameVariable(6) = slam::KeyFrameVariable(sample);
    response.sharedVariables = {VariableId(1, 6)};
  };
  make();
  addKeyFrame(*vio, 5, {1, 2});
  addKeyFrame(*vio, 6, {1, 2}, 6.0);
  // A variable already on the key frame, to show that the response's variables replace it rather
  // than join it.
  vio->addKeyFrameVariable(6).type = INITIAL_STATE_MARKER;
  sendUpdates();
  bool failed = true;
  EXPECT_TRUE(fetch(false, failed));

  // Key frames 1 and 2 come from the SLAM map, 5 stays although the response lacks it, and 6 is in
  // both.
  EXPECT_EQ(keyFrameIds(*vio), (std::vector<int32_t>{1, 2, 5, 6}));
  const slam::KeyFrame &inserted = vio->keyFrame(2);
  // In the SLAM map key frame 2 follows 1; the link is not carried over.
  EXPECT_EQ(inserted.previous, nullptr);
  EXPECT_EQ(inserted.pose.translation.x(), 20.0);
  // The observation of point 1 is kept, as the VIO has that point, while the one of 50 is dropped
  // and creates no point.
  EXPECT_EQ(vio->keyFrameMapPoints(2), std::vector<int32_t>{1});
  EXPECT_FALSE(vio->hasMapPoint(50));
  EXPECT_EQ(vio->keyFrame(6).pose.translation.x(), 60.0);
  ASSERT_EQ(vio->keyFrameVariables(6).size(), 1u);
  EXPECT_EQ(vio->keyFrameVariables(6)[0].sample.time, 6.5);
  EXPECT_EQ(idsOf(backEnd->fixedKeyFrames()), (std::vector<int32_t>{1, 2, 6}));
  // The response names only key frame 6 as shared, but in this mode each key frame of its map
  // becomes fixed and shared.
  EXPECT_EQ(shared(), (std::set<int32_t>{1, 2, 6}));
}

}  // namespace
}  // namespace aft_slam_back_end_test
