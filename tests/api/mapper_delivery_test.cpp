// Mapper outputs through a real output processor: the mapper callback sees
// every output, the API cameras stand behind the mapping frames, and the
// final hand-over waits for the user's callback.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_camera.hpp"
#include "api/output_processor.hpp"
#include "slam/map/map.hpp"
#include "slam/mapper/mapper.hpp"
#include "slam/mapper/mapping_test_rig.hpp"

namespace mapper_delivery_test {
namespace {

using OutputPtr = std::shared_ptr<const quorvex::mapping::MapperOutput>;

TEST(MapperDelivery, WaitForFinalOutputReturnsAfterTheCallbackReturned) {
  mapping_test::Rig rig({Eigen::Matrix4d::Identity()});
  // A full queue makes the pusher wait here (third argument false), and mapper outputs have their
  // own delivery thread, so the callback runs apart from the test thread and the flags it sets are
  // atomic.
  auto processor = api::OutputProcessor::create(30, 4, false, true, true, false);
  std::atomic<bool> finalCallbackDone{false};
  std::atomic<int> delivered{0};
  std::atomic<bool> imageSeen{false};
  processor->setMapperCallback([&](OutputPtr output) {
    if (!output->map->keyFrames.empty()) {
      const auto &frame = output->map->keyFrames.begin()->second->frameSet->primaryFrame;
      // One delivery with an image is enough: a later one without it does not reset the flag.
      imageSeen = imageSeen || frame->image != nullptr;
      EXPECT_NE(dynamic_cast<const api::InternalAPI::CameraImpl *>(frame->cameraPose.camera.get()),
                nullptr);
    }
    ++delivered;
    if (output->finalMap) {
      // The pause separates handing the final output over from finishing its callback: a wait that
      // ended at the hand-over would find finalCallbackDone still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finalCallbackDone = true;
    }
  });

  std::unique_ptr<slam::Map> map = slam::createMap();
  map->addKeyFrame(1).time = 1.0;
  std::unique_ptr<slam::Mapper> mapper = slam::createMapper(processor.get(), nullptr, *rig.frameSet());
  mapper->addKeyFrame(*map, map->keyFrame(1), *rig.frameSet());
  mapper->updateKeyFrames(*map);
  mapper->triggerCallback(false);
  mapper->updateKeyFrames(*map);
  mapper->triggerCallback(true);
  auto waiting = std::async(std::launch::async, [&] { mapper->waitForFinalOutput(); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(finalCallbackDone);
  // One delivery for each triggerCallback call, the ordinary and the final one.
  EXPECT_EQ(delivered, 2);
  EXPECT_TRUE(imageSeen);
  // The mapper was given the processor as a raw pointer, so it goes first.
  mapper.reset();
  processor.reset();
}

}  // namespace
}  // namespace mapper_delivery_test
