// The record dispatch: which engine operation each part and each kind of
// frames record reaches, with which tags and images.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "replay/fake_vio.hpp"
#include "replay/latency_tracker.hpp"
#include "replay/record_dispatch.hpp"
#include "util/bitmap.hpp"

namespace record_dispatch_test {
namespace {

using odometry::InputRecord;
using replay_test::FakeVio;

// Camera indices from 0 to count - 1; a count of 0 gives an empty list, not a null pointer.
std::shared_ptr<const std::vector<int>> cameras(int count) {
  auto list = std::make_shared<std::vector<int>>();
  for (int i = 0; i < count; ++i) list->push_back(i);
  return list;
}

std::shared_ptr<util::Bitmap> bitmap(int width, int height,
                                     quorvex::ColorFormat format = quorvex::ColorFormat::GRAY) {
  return util::Bitmap::createZeroed(width, height, format);
}

InputRecord::Frame frameEntry(int width, int height, int format = 1) {
  InputRecord::Frame f;
  f.time = 2.5;
  f.width = width;
  f.height = height;
  f.colorFormat = format;
  return f;
}

// A frames record whose camera i has entry i and, when given, image i.
InputRecord framesRecord(std::vector<InputRecord::Frame> frames,
                         std::vector<std::shared_ptr<util::Bitmap>> images, int number = 7) {
  InputRecord r;
  r.time = 2.5;
  r.frameNumber = number;
  r.frames = std::move(frames);
  // emplace makes the image map present even when no images are given, so a missing image shows as
  // an absent camera entry and not as an absent map.
  r.images.emplace();
  // Keyed by camera index: a shorter list leaves the later cameras without an entry, and a null
  // pointer is stored as given.
  for (size_t i = 0; i < images.size(); ++i) (*r.images)[static_cast<int>(i)] = images[i];
  return r;
}

// One row of the table below: the camera count and stereo setting for the dispatch, the record to
// feed it and the engine operation expected.
struct DispatchCase {
  const char *label;
  int cameras;
  bool useStereo;
  // A function and not a record, so each row builds its images only when the loop reaches it.
  std::function<InputRecord()> record;
  const char *operation;
};

// The operation follows from the number of cameras, the stereo setting, which entry carries depth
// and whether features are asked for; the rows below vary these. Each record must lead to exactly
// one engine call.
TEST(RecordDispatch, FramesReachTheOperationOfTheirKind) {
  const auto depth = [](bool unaligned) {
    InputRecord::Frame f = frameEntry(8, 6, 7);
    f.hasDepth = true;
    f.depthScale = 0.001;
    f.unalignedDepth = unaligned;
    return f;
  };
  const std::vector<DispatchCase> cases = {
      {"mono", 1, true, [] { return framesRecord({frameEntry(8, 6)}, {bitmap(8, 6)}); },
       "addFrameMono"},
      {"mono with features", 1, true,
       [] {
         InputRecord::Frame f = frameEntry(8, 6);
         f.useFeatures = true;
         return framesRecord({f}, {bitmap(8, 6)});
       },
       "addFrameMonoWithFeatures"},
      {"no image format", 2, true, [] { return framesRecord({frameEntry(8, 6, 0)}, {}); },
       "addMonoFeatures"},
      {"depth without stereo", 1, false,
       [&] { return framesRecord({depth(false)}, {bitmap(8, 6)}); }, "addMonoFeatures"},
      {"stereo", 2, true,
       [] {
         return framesRecord({frameEntry(8, 6), frameEntry(8, 6)}, {bitmap(8, 6), bitmap(8, 6)});
       },
       "addFrameStereo"},
      {"rgbd aligned", 2, true,
       [&] {
         // Depth on the second entry, after the colour frame, selects the RGB-D path. The depth
         // image is 4x3 although its entry says 8x6, and the record still goes through.
         return framesRecord({frameEntry(8, 6, 2), depth(false)},
                             {bitmap(8, 6, quorvex::ColorFormat::RGB),
                              bitmap(4, 3, quorvex::ColorFormat::GRAY16)});
       },
       "addFrameRGBD"},
      {"rgbd unaligned", 2, true,
       [&] {
         return framesRecord({frameEntry(8, 6, 2), depth(true)},
                             {bitmap(8, 6, quorvex::ColorFormat::RGB),
                              bitmap(4, 3, quorvex::ColorFormat::GRAY16)});
       },
       "addFrameRGBDUnaligned"},
      {"mono depth", 1, true,
       [&] {
         // Here the depth entry comes first and one camera is listed; the second entry brings the
         // other image for the mono-depth path.
         return framesRecord({depth(false), frameEntry(8, 6)},
                             {bitmap(8, 6, quorvex::ColorFormat::GRAY16), bitmap(8, 6)});
       },
       "addFrameMonoDepthWithFeatures"},
      {"unaligned depth", 1, true,
       [&] {
         InputRecord::Frame f = depth(true);
         // The depth size, 4x3, is that of the depth image and differs from the entry's own 8x6.
         f.depthWidth = 4;
         f.depthHeight = 3;
         return framesRecord({f, frameEntry(8, 6, 2)},
                             {bitmap(4, 3, quorvex::ColorFormat::GRAY16),
                              bitmap(8, 6, quorvex::ColorFormat::RGB)});
       },
       "addFrameUnalignedDepthWithFeatures"},
      {"three cameras, depth of camera 0", 3, true,
       [&] {
         // A third camera does not change the choice: depth on camera 0 decides it.
         return framesRecord({depth(false), frameEntry(8, 6), frameEntry(8, 6)},
                             {bitmap(8, 6, quorvex::ColorFormat::GRAY16), bitmap(8, 6),
                              bitmap(8, 6)});
       },
       "addFrameMonoDepthWithFeatures"},
  };
  for (const DispatchCase &c : cases) {
    SCOPED_TRACE(c.label);
    odometry::Parameters parameters;
    parameters.tracker.useStereo = c.useStereo;
    FakeVio vio;
    replay::RecordDispatch dispatch(vio, parameters, cameras(c.cameras), nullptr, nullptr, false);
    const InputRecord record = c.record();
    dispatch.processRecord(record);
    ASSERT_EQ(vio.calls.size(), 1u);
    EXPECT_EQ(vio.calls[0].name, c.operation);
    // Without a latency tracker the tag is the record's frame number.
    EXPECT_EQ(vio.calls[0].tag, 7);
    EXPECT_EQ(vio.calls[0].time, 2.5);
  }
}

TEST(RecordDispatch, DepthOperationsGetTheirImagesAndFormats) {
  odometry::Parameters parameters;
  FakeVio vio;
  replay::RecordDispatch dispatch(vio, parameters, cameras(1), nullptr, nullptr, false);
  InputRecord::Frame d = frameEntry(8, 6, 7);
  d.hasDepth = true;
  d.depthScale = 0.002;
  auto depthImage = bitmap(8, 6, quorvex::ColorFormat::GRAY16);
  auto colour = bitmap(8, 6);
  // Two entries: no second image and no colour format for the mono-depth path.
  dispatch.processRecord(framesRecord({d, frameEntry(8, 6, 1)}, {depthImage, colour}));
  ASSERT_EQ(vio.calls.size(), 1u);
  // Equal pointers show that the bitmaps' own memory is passed on, without a copy: the depth image
  // first, then the image of the second entry.
  EXPECT_EQ(vio.calls[0].first, depthImage->getData());
  EXPECT_EQ(vio.calls[0].second, colour->getData());
  EXPECT_EQ(vio.calls[0].third, nullptr);
  EXPECT_EQ(vio.calls[0].secondFormat, 0);
  EXPECT_EQ(vio.calls[0].value, 0.002);
  EXPECT_TRUE(dispatch.monoDepth());
  EXPECT_TRUE(dispatch.alignedDepth());

  // The unaligned path already passes frame 1's format with two entries.
  d.unalignedDepth = true;
  d.depthWidth = 8;
  d.depthHeight = 6;
  dispatch.processRecord(framesRecord({d, frameEntry(8, 6, 1)}, {depthImage, colour}));
  // The same dispatch can change path from one record to the next; this is the second call in the
  // fake's list.
  EXPECT_EQ(vio.calls[1].name, "addFrameUnalignedDepthWithFeatures");
  EXPECT_EQ(vio.calls[1].secondFormat, 1);
}

TEST(RecordDispatch, RefusedFrameRecords) {
  odometry::Parameters parameters;
  FakeVio vio;
  {
    replay::RecordDispatch none(vio, parameters, cameras(0), nullptr, nullptr, false);
    // try and catch instead of EXPECT_THROW, because the text has to match too; FAIL covers the
    // case where nothing is thrown.
    try {
      none.processRecord(framesRecord({frameEntry(8, 6)}, {bitmap(8, 6)}));
      FAIL();
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Quorvex error: Unknown data/video combination");
    }
  }
  replay::RecordDispatch mono(vio, parameters, cameras(1), nullptr, nullptr, false);
  // A record that lacks an image or any frame is malformed: the library's
  // error, not an index error.
  EXPECT_THROW(mono.processRecord(framesRecord({frameEntry(8, 6)}, {})), std::runtime_error);
  EXPECT_THROW(mono.processRecord(framesRecord({}, {})), std::runtime_error);
  // An image whose size differs from the one the operation is told.
  InputRecord::Frame f = frameEntry(8, 6);
  f.useFeatures = true;
  try {
    // 6x8 and 8x6 hold the same number of pixels, so a check of the buffer size alone would miss
    // this.
    mono.processRecord(framesRecord({f}, {bitmap(6, 8)}));
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex error: The image of camera #0 is 6x8, but its frame gives 8x6.");
  }
  // An RGB-D pair whose depth video is in colour.
  replay::RecordDispatch pair(vio, parameters, cameras(2), nullptr, nullptr, false);
  InputRecord::Frame depth = frameEntry(8, 6, 7);
  // Marks camera 1 as depth while its bitmap has three channels; the 7 in the message is
  // framesRecord's default frame number.
  depth.hasDepth = true;
  try {
    pair.processRecord(framesRecord({frameEntry(8, 6), depth},
                                    {bitmap(8, 6), bitmap(8, 6, quorvex::ColorFormat::RGB)}));
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex error: Frame 7: the depth image of camera 1 has 3 channels, depth needs "
                 "one.");
  }
  // The refusals above come before the engine is called, so a bad record leaves it untouched.
  EXPECT_TRUE(vio.calls.empty());
}

// The engine's inputs know nothing of the recording: an error of a record
// read from data.jsonl starts with its line and keeps its type; a record
// that lacks what its frames need is the library's error.
TEST(RecordDispatch, ErrorsOfARecordNameItsDataLine) {
  odometry::Parameters parameters;
  FakeVio vio;
  replay::RecordDispatch mono(vio, parameters, cameras(1), nullptr, nullptr, false);
  InputRecord missing = framesRecord({frameEntry(8, 6)}, {});
  // The line number goes right after the library's prefix; the records of the test above set none,
  // and their messages lack it.
  missing.line = 12;
  try {
    mono.processRecord(missing);
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex error: data.jsonl line 12: the frame record has no image of camera #0.");
  }
  replay::RecordDispatch pair(vio, parameters, cameras(2), nullptr, nullptr, false);
  InputRecord::Frame depth = frameEntry(8, 6, 7);
  depth.hasDepth = true;
  InputRecord colourDepth = framesRecord({frameEntry(8, 6), depth},
                                         {bitmap(8, 6), bitmap(8, 6, quorvex::ColorFormat::RGB)});
  colourDepth.line = 3;
  try {
    pair.processRecord(colourDepth);
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex error: data.jsonl line 3: Frame 7: the depth image of camera 1 has 3 "
                 "channels, depth needs one.");
  }
  // replayWithoutImages reads no video: a frame that goes as an image is
  // refused naming the setting and what works without images.
  parameters.odometry.replayWithoutImages = true;
  replay::RecordDispatch withoutImages(vio, parameters, cameras(1), nullptr, nullptr, false);
  try {
    withoutImages.processRecord(missing);
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "Quorvex error: data.jsonl line 12: replayWithoutImages is set, so no video is "
                 "read, but frame 7 goes to the engine with the image of camera #0. Without "
                 "images only frames that carry their features go (a recording of features, "
                 "colorFormat none) or frame sets (replayAsFrameSets: true); remove "
                 "replayWithoutImages to replay the video.");
  }
  EXPECT_TRUE(vio.calls.empty());
}

// One record with many parts gives its calls in a fixed order, not in the order of assignment: the
// gyroscope goes before the accelerometer, and the GNSS part's velocity and pose go before the
// record's own velocity.
TEST(RecordDispatch, SensorPartsInOrder) {
  odometry::Parameters parameters;
  FakeVio vio;
  replay::RecordDispatch dispatch(vio, parameters, cameras(1), nullptr, nullptr, false);
  InputRecord r;
  r.time = 1.0;
  r.accelerometer = quorvex::Vector3d{0, 0, 9.8};
  r.gyroscope = quorvex::Vector3d{0, 0, 0};
  // The second value is left empty; the engine receives -1.0 in its place, as checked below.
  r.barometer = InputRecord::Barometer{1000.0, {}};
  r.altitude = 3.0f;
  r.speed = InputRecord::Speed{2.5f, 0.25f};
  InputRecord::GlobalPose g;
  g.time = 0.9;
  // Velocity and orientation turn the GNSS part into addVelocity plus addGlobalPose(fields);
  // without them, as in gnssOnly further down, it becomes addGnss.
  g.velocity = quorvex::Vector3d{1, 0, 0};
  g.orientation = quorvex::Quaternion{0, 0, 0, 1};
  r.gnss = g;
  r.velocity = InputRecord::Velocity();
  // Tag 0 counts as no trigger: addTrigger is missing from the calls below, while tag 17 produces
  // one.
  r.triggerTag = 0;
  dispatch.processRecord(r);
  EXPECT_EQ(vio.names(), (std::vector<std::string>{"addGyro", "addAcc", "addBarometer",
                                                   "addAltitude", "addSpeed", "addVelocity",
                                                   "addGlobalPose(fields)", "addVelocity"}));
  EXPECT_EQ(vio.calls[2].value, -1.0);
  // Speed, then its variance.
  EXPECT_EQ(vio.calls[4].value, 2.5);
  EXPECT_EQ(vio.calls[4].secondValue, 0.25);
  // The GNSS velocity carries the GNSS part's time 0.9, not the record's 1.0.
  EXPECT_EQ(vio.calls[5].time, 0.9);
  EXPECT_EQ(vio.calls[6].value, -1.0);

  vio.calls.clear();
  InputRecord gnssOnly;
  gnssOnly.gnss = InputRecord::GlobalPose();
  gnssOnly.triggerTag = 17;
  dispatch.processRecord(gnssOnly);
  EXPECT_EQ(vio.names(), (std::vector<std::string>{"addGnss", "addTrigger"}));
  EXPECT_EQ(vio.calls[1].tag, 17);
}

TEST(RecordDispatch, TimingTagsFramesAndTriggersInDispatchOrder) {
  odometry::Parameters parameters;
  FakeVio vio;
  replay::LatencyTracker latency(false);
  replay::RecordDispatch dispatch(vio, parameters, cameras(1), &latency, nullptr, false);
  // With a latency tracker, frames are tagged 1, 2, 3 in order of dispatch, whatever their frame
  // numbers; the jump from 18 to 20 leaves no gap in the tags.
  for (int number : {17, 18, 20}) {
    dispatch.processRecord(framesRecord({frameEntry(8, 6)}, {bitmap(8, 6)}, number));
  }
  InputRecord trigger;
  trigger.triggerTag = 5;
  // The same trigger goes in twice, so the rising tags come from a counter and not from
  // triggerTag. Triggers count from 1073741823, far above the frame tags here, which keeps the two
  // kinds apart.
  dispatch.processRecord(trigger);
  dispatch.processRecord(trigger);
  ASSERT_EQ(vio.calls.size(), 5u);
  EXPECT_EQ(vio.calls[0].tag, 1);
  EXPECT_EQ(vio.calls[1].tag, 2);
  EXPECT_EQ(vio.calls[2].tag, 3);
  EXPECT_EQ(vio.calls[3].tag, 1073741823);
  EXPECT_EQ(vio.calls[4].tag, 1073741824);

  // The output of frame 2 finds its stamp; the older stamp of frame 1 goes.
  latency.recordOutput(2, 0, 1e9);
  EXPECT_TRUE(latency.statistics().measurement("frame->output latency"));
  // Frame 1's stamp was discarded when the later frame 2 was matched, so this call adds no
  // measurement and the count stays 1. An output reported after that of a later frame is therefore
  // not measured.
  latency.recordOutput(1, 0, 1e9);
  EXPECT_EQ(latency.statistics().measurement("frame->output latency")->count, 1);

  // With an auxiliary video every frame is tagged 0.
  FakeVio auxiliary;
  replay::RecordDispatch withVideo(auxiliary, parameters, cameras(1), &latency, nullptr, true);
  // Tag 0 takes the place of both the frame number 17 and the tracker's counter.
  withVideo.processRecord(framesRecord({frameEntry(8, 6)}, {bitmap(8, 6)}, 17));
  EXPECT_EQ(auxiliary.calls[0].tag, 0);
}

TEST(RecordDispatch, FrameSetPaths) {
  odometry::Parameters parameters;
  // This parameter leads to addFrameSetUnrecorded; the inputFrameSets switch further down leads to
  // addFrameSet.
  parameters.odometry.replayAsFrameSets = true;
  FakeVio vio;
  {
    replay::RecordDispatch direct(vio, parameters, cameras(2), nullptr, nullptr, false);
    auto image = bitmap(8, 6);
    // Camera 1 has no image: it keeps the size of its entry.
    direct.processRecord(framesRecord({frameEntry(8, 6), frameEntry(5, 4)}, {image}));
    ASSERT_EQ(vio.calls.size(), 1u);
    EXPECT_EQ(vio.calls[0].name, "addFrameSetUnrecorded");
    EXPECT_EQ(vio.calls[0].count, 2);
    EXPECT_EQ(vio.calls[0].first, image->getData());
  }
  // Turned off again so that only the switch selects the frame set path.
  parameters.odometry.replayAsFrameSets = false;
  replay::DispatchSwitches switches;
  switches.inputFrameSets = true;
  replay::RecordDispatch input(vio, parameters, cameras(2), nullptr, nullptr, false, switches);
  InputRecord::Frame withFreak = frameEntry(8, 6);
  odometry::FreakDescriptorFeature freak;
  freak.size = 3.7f;
  withFreak.freakFeatures.push_back(freak);
  auto image = bitmap(8, 6);
  // Camera 1 has a null image here, where the record above had no entry for it; both still count
  // as members of the set.
  input.processRecord(framesRecord({withFreak, frameEntry(5, 4)}, {image, nullptr}, 9));
  ASSERT_EQ(vio.calls.size(), 2u);
  EXPECT_EQ(vio.calls[1].name, "addFrameSet");
  EXPECT_EQ(vio.calls[1].tag, 9);
  EXPECT_EQ(vio.calls[1].count, 2);
  EXPECT_EQ(vio.calls[1].first, image->getData());
}

}  // namespace
}  // namespace record_dispatch_test
