/*
 * Drives a channel, synchronous or with a worker thread, against a scripted SLAM side that knows
 * messages by tag and can hold, fail or throw on chosen ones. A test prepares the script, creates
 * the channel with make(), sends tags and reads back the tag of the delivered response. The script
 * is shared with the side the channel owns, so its events can still be read once the channel is
 * gone. Holds and failures have to be set before the send they concern, or the worker may have
 * passed the message already.
 */
#include "aft/bridge/channel.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aft/bridge/bridge_fixtures.hpp"
#include "parameters/parameters.hpp"
#include "support/test_support.hpp"

namespace aft_channel_test {
namespace {

using aft_bridge_test::mustReturn;
using aft_bridge_test::ScriptedSlam;
using aft_bridge_test::SlamScript;
using namespace std::chrono_literals;


class ChannelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A held message would keep the worker, and so the destructor, waiting.
    script->releaseAll();
    channel.reset();
  }

  // Writes the settings first, as createChannel takes them at this call. The channel gets its own
  // side but shares the script, so a test can steer the side from outside.
  void make(bool async, uint32_t slots = 1, aft::PublishHook afterPublish = {}) {
    parameters.slam.slamThreadEnabled = async;
    parameters.slam.useSlamResultsWhenReady = true;
    parameters.slam.maxPendingSlamRequests = slots;
    channel = aft::createChannel(std::make_unique<ScriptedSlam>(script), parameters,
                                 std::move(afterPublish));
  }

  // A true result does not prove that the message was taken: a channel stopped by a failure also
  // returns true, without running the filler.
  bool send(int32_t tag) {
    return channel->send([tag](aft::VioToSlamMessage &m) { aft_bridge_test::setTag(m, tag); });
  }

  // The tag of the delivered response, -1 when none was delivered.
  int32_t receive(bool wait) {
    // -1 marks that the reader did not run; a delivered response without variables gives 0, so the
    // two cases stay apart.
    int32_t tag = -1;
    const bool delivered = channel->receive(
        [&](const aft::SlamToVioResponse &r) {
          tag = r.sharedVariables.empty() ? 0 : r.sharedVariables.front().id;
        },
        wait);
    // The return value and the reader must agree: true exactly when the reader ran.
    EXPECT_EQ(delivered, tag != -1);
    return tag;
  }

  // Message 1 is being processed, 2 and 3 wait in the queue.
  void sendThreeWithTheFirstHeld() {
    // Held before the send, or message 1 could be finished before 2 and 3 are queued. The channel
    // needs three slots here, since message 1 keeps its slot while held and a send without a free
    // slot blocks.
    script->hold(1);
    send(1);
    send(2);
    send(3);
    ASSERT_TRUE(script->waitStarted(1));
  }

  // Asynchronous channel: the worker publishes a message's response before it
  // takes the next one, so once a held sentinel is being processed every
  // earlier response is published.
  void flush(bool async) {
    // The synchronous channel processes a message inside send, so nothing is left to wait for.
    if (!async) return;
    // The sentinel stays held until TearDown releases it, so later messages of the same test would
    // not be processed.
    script->hold(99);
    send(99);
    ASSERT_TRUE(script->waitStarted(99));
  }

  std::shared_ptr<SlamScript> script = std::make_shared<SlamScript>();
  odometry::Parameters parameters;
  std::unique_ptr<aft::Channel> channel;
};

class BothChannels : public ChannelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BothChannels, OnlyTheLatestResponseIsDeliveredAndOnlyOnce) {
  const bool async = GetParam();
  make(async);
  EXPECT_TRUE(send(1));
  EXPECT_TRUE(send(2));
  flush(async);
  EXPECT_EQ(receive(false), 2);
  EXPECT_EQ(receive(false), -1);
  // Message 1 was processed too; its response was replaced by the second one, not its request
  // dropped.
  EXPECT_EQ(script->startedTags.count(1), 1u);
}

INSTANTIATE_TEST_SUITE_P(AftChannel, BothChannels, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Async" : "Sync");
                         });

// Without a worker nothing could arrive during the wait, so the call raises instead of blocking
// for good.
TEST_F(ChannelTest, SynchronousWaitingReceiveWithNothingPendingIsAnInternalError) {
  make(false);
  const std::string error = quorvex_test::errorOf([&] { receive(true); });
  EXPECT_THAT(error, testing::StartsWith("Quorvex error: x:")) << error;
}

TEST_F(ChannelTest, OneSlotSendWaitsForProcessingButNotForPublication) {
  make(true, 1);
  script->hold(1);
  script->hold(2);
  send(1);
  ASSERT_TRUE(script->waitStarted(1));
  // Sent from another thread because the call has to block while message 1 holds the only slot.
  std::future<bool> second = std::async(std::launch::async, [&] { return send(2); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "the only slot is busy";
  script->release(1);
  EXPECT_TRUE(mustReturn(std::move(second), "send with a freed slot"));

  // Message 2 is being processed, so response 1 is published. While it is
  // being read the worker cannot publish 2, yet its slot is free again.
  ASSERT_TRUE(script->waitStarted(2));
  const bool delivered = channel->receive(
      [&](const aft::SlamToVioResponse &response) {
        ASSERT_EQ(response.sharedVariables.size(), 1u);
        // Letting message 2 finish while response 1 is still being read brings the worker to a
        // publication it cannot make yet.
        script->release(2);
        ASSERT_TRUE(script->waitFinished(2));
        EXPECT_TRUE(mustReturn(std::async(std::launch::async, [&] { return send(3); }),
                               "send while a publication waits"));
        // Gives the worker time to overwrite the response, if it were able to, before the response
        // is checked again.
        std::this_thread::sleep_for(20ms);
        // Not exchanged under the reader.
        ASSERT_EQ(response.sharedVariables.size(), 1u);
        EXPECT_EQ(response.sharedVariables.front().id, 1);
      },
      true);
  EXPECT_TRUE(delivered);
  // After the sentinel has started, response 3 has replaced response 2, which nobody read.
  flush(true);
  EXPECT_EQ(receive(false), 3);
}

TEST_F(ChannelTest, SeveralSlotsWithoutReceiveKeepOnlyTheNewestResponse) {
  make(true, 3);
  sendThreeWithTheFirstHeld();
  // Has to come before the flush: messages 1 to 3 fill the three slots, and sending the sentinel
  // would otherwise wait for good.
  script->release(1);
  flush(true);
  EXPECT_EQ(receive(false), 3);
  EXPECT_EQ(receive(false), -1);
  // Messages 1, 2, 3 and the sentinel: replaced responses do not mean skipped messages.
  EXPECT_EQ(script->started, 4);
}

// The two ways a side can fail: it returns with the flag set, or process throws. The VIO side must
// see the same failed response for both.
enum class Failure { FAILED_FLAG, EXCEPTION };

class FailingSide : public ChannelTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailingSide, FailureIsDeliveredOnceThenTheChannelStops) {
  if (GetParam() == Failure::FAILED_FLAG) {
    script->failing.insert(1);
  } else {
    script->throwing.insert(1);
  }
  make(true, 2);
  ::testing::internal::CaptureStderr();
  send(1);
  bool failed = false;
  EXPECT_TRUE(channel->receive([&](const aft::SlamToVioResponse &r) { failed = r.failed; }, true));
  // Read right after the delivery, so the exception must have been logged before its response was
  // published.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  if (GetParam() == Failure::EXCEPTION) {
    EXPECT_NE(log.find("Quorvex ERROR: "), std::string::npos) << log;
    EXPECT_NE(log.find("scripted SLAM failure"), std::string::npos) << log;
  }

  bool filled = false;
  // The stopped channel accepts the call but leaves the filler unrun, so the VIO side neither
  // blocks nor gets an error here.
  EXPECT_TRUE(channel->send([&](aft::VioToSlamMessage &) { filled = true; }));
  EXPECT_FALSE(filled);
  // The worker has ended: a waiting receive comes back empty.
  EXPECT_FALSE(mustReturn(std::async(std::launch::async, [&] { return receive(true) != -1; }),
                          "waiting receive after the worker ended"));
  EXPECT_EQ(script->started, 1);
}

TEST_P(FailingSide, ASendRightAfterTheFailureIsRefusedNotFilledAndLost) {
  if (GetParam() == Failure::FAILED_FLAG) {
    script->failing.insert(1);
  } else {
    script->throwing.insert(1);
  }
  // The worker stays right after its publication until the VIO side has read
  // the failure and sent again.
  std::promise<void> sentAgain;
  std::shared_future<void> sent = sentAgain.get_future().share();
  // The hook keeps the worker between publishing the failure and whatever it does next, the moment
  // in which a send could still be queued. The five-second limit keeps a broken channel from
  // hanging the test.
  make(true, 2, [sent] { sent.wait_for(5s); });
  ::testing::internal::CaptureStderr();
  send(1);
  bool failed = false;
  EXPECT_TRUE(channel->receive([&](const aft::SlamToVioResponse &r) { failed = r.failed; }, true));
  bool filled = false;
  EXPECT_TRUE(channel->send([&](aft::VioToSlamMessage &) { filled = true; }));
  sentAgain.set_value();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(filled);
  // The second message never reached the side.
  EXPECT_EQ(script->started, 1);
}

INSTANTIATE_TEST_SUITE_P(AftChannel, FailingSide,
                         ::testing::Values(Failure::FAILED_FLAG, Failure::EXCEPTION),
                         [](const ::testing::TestParamInfo<Failure> &info) {
                           return std::string(info.param == Failure::FAILED_FLAG ? "FailedFlag"
                                                                                 : "Exception");
                         });

TEST_F(ChannelTest, RefusedSettingsRaiseOnTheCallersThread) {
  struct Case {
    bool resultsWhenReady;
    uint32_t slots;
    const char *cpuList;
    bool refused;
  };
  const Case cases[] = {
      {true, 0, "", true},    // no slot
      {false, 0, "", false},  // one slot, whatever the count
      {true, 2, "3", true},   // pinning is not available
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + " slots, CPUs \"" + c.cpuList + "\"");
    // A script of its own for each case, so the event list below covers one channel.
    auto own = std::make_shared<SlamScript>();
    odometry::Parameters p;
    p.slam.slamThreadEnabled = true;
    p.slam.useSlamResultsWhenReady = c.resultsWhenReady;
    p.slam.maxPendingSlamRequests = c.slots;
    p.slam.slamThreadCpuAffinity = c.cpuList;
    // The returned channel is dropped at once, so an accepted case also ends with its side
    // destroyed.
    const std::string error = quorvex_test::errorOf(
        [&] { aft::createChannel(std::make_unique<ScriptedSlam>(own), p); });
    if (c.refused) {
      EXPECT_THAT(error, testing::StartsWith("Quorvex error: x:")) << error;
    } else {
      EXPECT_EQ(error, "");
    }
    // Refused or not, the side is destroyed and has processed nothing.
    EXPECT_EQ(own->eventList(), std::vector<std::string>{"destroy"});
  }
}

TEST_F(ChannelTest, DestructionFinishesTheMessageInProgressAndDropsTheQueued) {
  make(true, 3);
  sendThreeWithTheFirstHeld();
  // Run on a second thread, as the reset waits for the held message 1.
  std::thread destroy([&] { channel.reset(); });
  // Lets the destructor begin before message 1 is released; otherwise the worker could go on to
  // message 2.
  std::this_thread::sleep_for(20ms);
  script->release(1);
  destroy.join();
  EXPECT_EQ(script->eventList(),
            (std::vector<std::string>{"process 1", "finish 1", "destroy"}));
}

}  // namespace
}  // namespace aft_channel_test
