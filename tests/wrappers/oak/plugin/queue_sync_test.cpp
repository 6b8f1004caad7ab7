#include "plugin/queue_sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "embedded_python.hpp"

namespace queue_sync_test {
namespace {

namespace py = pybind11;
using quorvex::daiPlugin::internal::createQueueSync;
using quorvex::daiPlugin::internal::FrameGroup;
using quorvex::daiPlugin::internal::QueueSync;

// A stand-in device with an output stream per name and messages pushed
// straight into its queues.
class Device {
 public:
  explicit Device(const std::vector<std::string> &streams) {
    // The list reaches the Python code as the global `names`. The dict returned by runPython() is
    // also the global namespace of push(), so it has to be kept for as long as push() is called.
    py::dict names;
    names["names"] = py::cast(streams);
    scope = quorvex_test::runPython(R"(
pipeline = dai.Pipeline()
for name in names:
    pipeline.createXLinkOut().setStreamName("quorvex_" + name)
device = dai.Device(pipeline)

def push(name, seconds, sequenceNum, features):
    if features < 0:
        message = dai.ImgFrame(timestamp=seconds, sequenceNum=sequenceNum)
    else:
        found = [dai.TrackedFeature(i) for i in range(features)]
        message = dai.TrackedFeatures(found, timestamp=seconds, sequenceNum=sequenceNum)
    device.outputQueues["quorvex_" + name].push(message)
    return message
)",
                                    names);
  }

  py::object object() const { return scope["device"]; }

  // A negative feature count makes the Python side build an image message.
  py::object push(const std::string &stream, double seconds, int sequenceNum = 0) const {
    return scope["push"](stream, seconds, sequenceNum, -1);
  }

  // Any count from 0 up gives a feature message, so 0 is an empty feature list and not an image.
  // The sequence number is always 0.
  py::object pushFeatures(const std::string &stream, double seconds, int count) const {
    return scope["push"](stream, seconds, 0, count);
  }

  // Counts the messages that no poll has taken or dropped yet.
  size_t queued(const std::string &stream) const {
    return py::len(object().attr("outputQueues")[py::str("quorvex_" + stream)].attr("messages"));
  }

 private:
  // Must stay ahead of `scope`: members are made in the order of declaration, and an empty dict
  // can't be made without an interpreter.
  quorvex_test::PythonRunning python;
  py::dict scope;
};

using Names = std::vector<std::string>;

// Lists only the plain messages; feature messages are kept in a separate map and don't show up
// here.
Names streamsOf(const FrameGroup &group) {
  std::vector<std::string> names;
  for (const auto &entry : group.messages) names.push_back(entry.first);
  return names;
}


// Required streams "primary" and "depth" matched within 0.01 s.
struct TimeMode {
  Device device{{"primary", "depth", "primaryScript"}};
  // Made from the device, so it has to be declared after it.
  std::unique_ptr<QueueSync> sync = createQueueSync(device.object(), 0.01);

  TimeMode() {
    sync->addQueue("primary", 8, false);
    sync->addQueue("depth", 20, false);
  }
};

TEST(DaiQueueSync, TimeModeGroupsWithinTheTolerance) {
  TimeMode t;
  EXPECT_FALSE(t.sync->poll());
  const py::object primary = t.device.push("primary", 1.000, 41);
  const py::object depth = t.device.push("depth", 1.004, 42);
  // One poll takes both messages. Depth is read first and sets the time to 1.004; primary is 0.004
  // s older, within 0.01, and joins.
  EXPECT_TRUE(t.sync->poll());
  ASSERT_TRUE(t.sync->ready());
  const FrameGroup group = t.sync->pop();
  EXPECT_EQ(streamsOf(group), (Names{"depth", "primary"}));
  EXPECT_TRUE(group.messages.at("primary")->is(primary));
  EXPECT_TRUE(group.messages.at("depth")->is(depth));
  // The first message set the time; the group keeps its own number.
  EXPECT_TRUE(group.hasTime);
  EXPECT_DOUBLE_EQ(group.time, 1.004);  // depth is read first: names in order
  EXPECT_EQ(group.sequenceNumber, 0);
  EXPECT_FALSE(t.sync->ready());

  // The next group has no time and the next number.
  t.device.push("primary", 2.000, 43);
  EXPECT_TRUE(t.sync->poll());
  // Too old for the group at 2.0: dropped.
  t.device.push("depth", 1.985, 44);
  // The message is 0.015 s older than the group. It is taken off its queue but joins nothing, so
  // poll() reports no progress.
  EXPECT_FALSE(t.sync->poll());
  EXPECT_EQ(t.device.queued("depth"), 0u);
  EXPECT_FALSE(t.sync->ready());
  // Within the tolerance: joins.
  t.device.push("depth", 1.995, 45);
  EXPECT_TRUE(t.sync->poll());
  ASSERT_TRUE(t.sync->ready());
  const FrameGroup second = t.sync->pop();
  EXPECT_EQ(second.sequenceNumber, 1);
  EXPECT_DOUBLE_EQ(second.time, 2.0);
}

TEST(DaiQueueSync, NewerMessageReplacesTheGroup) {
  TimeMode t;
  t.device.push("primary", 1.000, 7);
  EXPECT_TRUE(t.sync->poll());
  // At 0.020 s past the group's time this is too new to join, so the group restarts with the depth
  // message and takes over its time and number.
  t.device.push("depth", 1.020, 8);
  EXPECT_TRUE(t.sync->poll());
  EXPECT_FALSE(t.sync->ready());
  // A group can be popped before it is complete and then holds only what has arrived.
  const FrameGroup group = t.sync->pop();
  EXPECT_EQ(streamsOf(group), Names{"depth"});  // the primary message was dropped
  EXPECT_DOUBLE_EQ(group.time, 1.020);
  EXPECT_EQ(group.sequenceNumber, 8);
}

TEST(DaiQueueSync, ExactlyTheToleranceJoins) {
  // Times exact in binary, so that the difference is exactly the tolerance.
  for (const double other : {1.75, 2.25}) {
    Device device({"primary", "depth"});
    const auto sync = createQueueSync(device.object(), 0.25);
    sync->addQueue("primary", 8, false);
    sync->addQueue("depth", 8, false);
    device.push("primary", 2.0);
    EXPECT_TRUE(sync->poll());
    device.push("depth", other);
    EXPECT_TRUE(sync->poll());
    // The limit is inclusive on both sides, as 1.75 and 2.25 are each exactly 0.25 away from 2.0.
    EXPECT_TRUE(sync->ready()) << other;
  }
}

TEST(DaiQueueSync, StreamInTheGroupStaysQueued) {
  TimeMode t;
  t.device.push("primary", 1.000);
  t.device.push("primary", 1.001);
  EXPECT_TRUE(t.sync->poll());
  // The second message is close enough in time, but its stream already has a place in the group.
  // It waits in the queue for the next group and is not dropped.
  EXPECT_EQ(t.device.queued("primary"), 1u);
  EXPECT_FALSE(t.sync->poll());
  EXPECT_EQ(t.device.queued("primary"), 1u);
  t.sync->pop();
  EXPECT_TRUE(t.sync->poll());
  EXPECT_EQ(t.device.queued("primary"), 0u);
}

TEST(DaiQueueSync, SecondaryStreamsOnlyJoin) {
  TimeMode t;
  t.sync->addQueue("primaryScript", 8, true);
  t.device.push("primaryScript", 1.000);
  // The secondary message is taken into the group, yet poll() returns false because no required
  // stream moved forward.
  EXPECT_FALSE(t.sync->poll());
  t.device.push("primary", 1.002);
  t.device.push("depth", 1.003);
  EXPECT_TRUE(t.sync->poll());
  ASSERT_TRUE(t.sync->ready());
  EXPECT_EQ(streamsOf(t.sync->pop()), (Names{"depth", "primary", "primaryScript"}));

  // Complete without it.
  t.device.push("primary", 2.000);
  t.device.push("depth", 2.001);
  EXPECT_TRUE(t.sync->poll());
  EXPECT_TRUE(t.sync->ready());
  EXPECT_EQ(streamsOf(t.sync->pop()), (Names{"depth", "primary"}));

  // A key-frame message after the pop starts the next group at its own time
  // and is dropped when the next frame replaces that group.
  t.device.push("primaryScript", 2.500);
  EXPECT_FALSE(t.sync->poll());
  // This is 0.05 s after the key-frame message, beyond the tolerance of 0.01, so the group is
  // replaced.
  t.device.push("primary", 2.550);
  EXPECT_TRUE(t.sync->poll());
  const FrameGroup group = t.sync->pop();
  EXPECT_EQ(streamsOf(group), Names{"primary"});
  EXPECT_DOUBLE_EQ(group.time, 2.55);
}

TEST(DaiQueueSync, FeatureStreamsAreRequired) {
  Device device({"primary", "trackedFeatures"});
  const auto sync = createQueueSync(device.object(), 0.01);
  sync->addQueue("primary", 8, false);
  // Despite the method's name the group isn't ready until a message of this stream has joined.
  sync->addOptionalQueue("trackedFeatures", 8);
  sync->addOptionalQueue("trackedFeatures", 3);  // the first queue stays
  device.push("primary", 1.0);
  EXPECT_TRUE(sync->poll());
  EXPECT_FALSE(sync->ready());
  const py::object features = device.pushFeatures("trackedFeatures", 1.001, 3);
  EXPECT_TRUE(sync->poll());
  ASSERT_TRUE(sync->ready());
  const FrameGroup group = sync->pop();
  // The entry pairs the message with its list of tracked features.
  const auto &entry = group.featureMessages.at("trackedFeatures");
  EXPECT_TRUE(entry.first->is(features));
  EXPECT_EQ(py::len(entry.second), 3u);
  EXPECT_EQ(device.object().attr("outputQueues")["quorvex_trackedFeatures"].attr("maxSize").cast<int>(),
            8);
}

TEST(DaiQueueSync, SequenceMode) {
  Device device({"primary", "depth"});
  // A negative tolerance switches to matching by sequence number; the times below run against the
  // numbers to show that they are ignored.
  const auto sync = createQueueSync(device.object(), -1.0);
  sync->addQueue("primary", 8, false);
  sync->addQueue("depth", 8, false);
  device.push("primary", 5.0, 7);
  EXPECT_TRUE(sync->poll());
  // Number 8 is newer than 7 and restarts the group, although its time is earlier.
  device.push("depth", 1.0, 8);
  EXPECT_TRUE(sync->poll());
  // Number 7 is now older than the group's 8 and is dropped in spite of its later time.
  device.push("primary", 9.0, 7);
  EXPECT_FALSE(sync->poll());
  EXPECT_FALSE(sync->ready());
  device.push("primary", 0.0, 8);
  EXPECT_TRUE(sync->poll());
  ASSERT_TRUE(sync->ready());
  const FrameGroup group = sync->pop();
  EXPECT_EQ(group.sequenceNumber, 8);
  EXPECT_EQ(streamsOf(group), (Names{"depth", "primary"}));
}

TEST(DaiQueueSync, NoQueues) {
  Device device({});
  const auto sync = createQueueSync(device.object(), 0.01);
  EXPECT_FALSE(sync->poll());
  // With no required stream nothing is waited for, so even an empty group counts as complete.
  EXPECT_TRUE(sync->ready());
}

TEST(DaiQueueSync, DeviceErrorsPassThrough) {
  Device device({"primary"});
  const auto sync = createQueueSync(device.object(), 0.01);
  // An unknown stream fails when it is registered, not at the first poll, and the object can still
  // be used afterwards.
  EXPECT_THROW(sync->addQueue("unknown", 8, false), py::error_already_set);
  sync->addQueue("primary", 8, false);
  // None has no time to read, so the Python error comes up only when poll() takes the message.
  device.object().attr("outputQueues")["quorvex_primary"].attr("push")(py::none());
  EXPECT_THROW(sync->poll(), py::error_already_set);
}

}  // namespace
}  // namespace queue_sync_test
