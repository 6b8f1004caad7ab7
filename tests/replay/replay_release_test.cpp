// close() ends the run completely: once it returns, the replay (still alive,
// kept for its results) holds no thread, decoder child or descriptor of its
// run, nor the callbacks it was given; however the run went.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorvex/replay.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_folder.hpp"
#include "support/test_support.hpp"
#include "synthetic/sample.hpp"

namespace replay_release_test {
namespace {

constexpr auto PATIENCE = std::chrono::seconds(60);

size_t entriesIn(const std::string &folder) {
  size_t count = 0;
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

std::set<int> ffmpegChildren() { return quorvex_test::childrenNamed("ffmpeg"); }

struct Held {
  size_t threads = 0;
  size_t children = 0;
  size_t descriptors = 0;
  bool operator==(const Held &other) const {
    return threads == other.threads && children == other.children &&
           descriptors == other.descriptors;
  }
};

std::ostream &operator<<(std::ostream &out, const Held &held) {
  return out << held.threads << " threads, " << held.children << " ffmpeg children, "
             << held.descriptors << " descriptors";
}

Held held() {
  // The directory stream of the count holds one descriptor either way.
  return {entriesIn("/proc/self/task"), ffmpegChildren().size(), entriesIn("/proc/self/fd")};
}

// Runs `body` on a thread of its own; no end within the time limit ends the
// program (a deadlock).
void within(const std::function<void()> &body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(PATIENCE) != std::future_status::ready) {
    std::fprintf(stderr, "no end within %lld s (deadlock?)\n",
                 static_cast<long long>(PATIENCE.count()));
    std::abort();
  }
  thread.join();
  done.get();
}

class ReplayRelease : public replay_test::EchoFixture {
 protected:
  void SetUp() override {
    QUORVEX_REQUIRE_DATA(dataDir, "euroc-v1-01-start");
    (void)dataDir;
    QUORVEX_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    EchoFixture::SetUp();
  }
};

TEST_F(ReplayRelease, CloseEndsEveryThreadChildAndDescriptorOfTheRun) {
  // Stereo videos, each decoded ahead by an ffmpeg child on a thread of its own.
  static const std::string folder = [] {
    const std::string path = quorvex_test::makeTempDir("quorvex-replay-release") + "/sample";
    if (!synthetic::ensureSampleRecording(path, synthetic::sampleSequenceConfig(2.0))) {
      throw std::runtime_error("the sample recording was not written");
    }
    return path;
  }();
  enum class Drive {
    RUN_TO_END,
    CLOSE_IN_CALLBACK,
    START_AND_CLOSE,
    ENDED_BY_ITSELF,
    STEPPED,
    NEVER
  };
  const struct {
    const char *name;
    Drive drive;
  } cases[] = {
      {"run to the end of the videos", Drive::RUN_TO_END},
      {"closed from its own callback, then by the owner", Drive::CLOSE_IN_CALLBACK},
      {"started and closed at once", Drive::START_AND_CLOSE},
      {"ended by itself on its own thread", Drive::ENDED_BY_ITSELF},
      {"stepped a few lines", Drive::STEPPED},
      {"never run", Drive::NEVER},
  };
  // Whatever the library starts once per process is started before the count.
  within([&] {
    auto warmUp = quorvex::Replay::builder(folder, quorvex::Vio::builder()).build();
    warmUp->setPlaybackSpeed(-1);
    warmUp->runReplay();
  });
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    within([&] {
      const Held before = held();
      std::unique_ptr<quorvex::Replay> replay =
          quorvex::Replay::builder(folder, quorvex::Vio::builder()).build();
      auto *internal = dynamic_cast<replay::InternalReplay *>(replay.get());
      ASSERT_NE(internal, nullptr);
      // Held by the callbacks only: let go of with them.
      auto token = std::make_shared<int>(0);
      std::atomic<int> outputs{0};
      replay->setOutputCallback([&, token](std::shared_ptr<const quorvex::VioOutput>) {
        if (++outputs == 5 && c.drive == Drive::CLOSE_IN_CALLBACK) replay->close();
      });
      internal->setDataCallback([token](const odometry::InputRecord &) {});
      replay->setPlaybackSpeed(-1);
      switch (c.drive) {
        case Drive::RUN_TO_END:
        case Drive::CLOSE_IN_CALLBACK:
          replay->runReplay();
          break;
        case Drive::START_AND_CLOSE:
          replay->startReplay();
          break;
        case Drive::ENDED_BY_ITSELF:
          replay->startReplay();
          for (int i = 0; i < 30000 && internal->getVio(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          ASSERT_EQ(internal->getVio(), nullptr);
          break;
        case Drive::STEPPED:
          for (int i = 0; i < 100; ++i) ASSERT_TRUE(replay->replayOneLine());
          break;
        case Drive::NEVER:
          break;
      }
      replay->close();
      EXPECT_EQ(held(), before);
      EXPECT_EQ(token.use_count(), 1);
      if (c.drive == Drive::RUN_TO_END) {
        EXPECT_TRUE(replay->unreadFrames().empty());
      }
      // Closing again and destroying change nothing.
      replay->close();
      replay.reset();
      EXPECT_EQ(held(), before);
    });
  }
}

}  // namespace
}  // namespace replay_release_test
