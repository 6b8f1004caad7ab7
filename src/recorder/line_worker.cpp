/*
 * Runs jobs in order on one thread, fed through a fixed ring that mutex_ guards. post writes at
 * the tail and loop takes from the head, while three condition variables announce work, free room
 * and finished jobs. run wraps the loop so that an error sets ended_ and wakes callers that would
 * otherwise keep waiting.
 */
#include "recorder/line_worker.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/logging.hpp"
#include "util/util.hpp"

namespace recorder {

LineWorker::LineWorker(size_t capacity, const std::string &threadName)
    : ring_(std::max<size_t>(capacity, 1)), failure_(threadName) {
  // Started in the body, when the members that run uses are built.
  thread_ = std::thread(&LineWorker::run, this, threadName);
}

LineWorker::~LineWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  hasJob_.notify_one();
  thread_.join();
  failure_.reportUnraised();
}

void LineWorker::post(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  hasRoom_.wait(lock, [this] { return ended_ || count_ < ring_.size(); });
  // Nothing would ever run the job.
  if (ended_) failure_.raise();
  // With 4 slots, head_ 3 and count_ 2, the job goes to slot (3 + 2) % 4 = 1.
  ring_[(head_ + count_) % ring_.size()] = std::move(job);
  ++count_;
  ++posted_;
  lock.unlock();
  hasJob_.notify_one();
}

void LineWorker::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed at the start, so jobs posted later by other threads do not prolong the wait.
  const uint64_t target = posted_;
  jobDone_.wait(lock, [this, target] { return ended_ || finished_ >= target; });
  if (ended_) failure_.raise();
}

void LineWorker::run(const std::string &threadName) {
  failure_.guard([&] { loop(threadName); },
                 [this] {
                   {
                     std::lock_guard<std::mutex> lock(mutex_);
                     ended_ = true;
                   }
                   hasRoom_.notify_all();
                   jobDone_.notify_all();
                 });
}

void LineWorker::loop(const std::string &threadName) {
  util::setThreadName(threadName);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    hasJob_.wait(lock, [this] { return stopping_ || count_ > 0; });
    // The queue is emptied before the worker stops: no posted line is lost.
    if (count_ == 0) break;
    Job job = std::move(ring_[head_]);
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % ring_.size();
    --count_;
    lock.unlock();
    hasRoom_.notify_one();
    try {
      job();
    } catch (const abi::__forced_unwind &) {
      // Thread cancellation in glibc unwinds with this exception, and swallowing it would abort
      // the process.
      throw;
    } catch (const std::exception &e) {
      util::logError("Recording line not written: %s", e.what());
    } catch (...) {
      util::logError("Recording line not written: unknown error");
    }
    // Captured data is released outside the lock.
    job = nullptr;
    lock.lock();
    ++finished_;
    jobDone_.notify_all();
  }
}

}  // namespace recorder
