// Linked into every test program of the ThreadSanitizer build only (see
// tests/CMakeLists.txt). OpenCV's parallel loops run on oneTBB's worker
// threads, and the hand-over back to the calling thread goes through TBB's
// own atomics, which ThreadSanitizer cannot see: each image an OpenCV call
// fills on a worker and this project then reads was reported as a race. With
// OpenCV on one thread those calls run on the thread that made them, so the
// hand-overs between this project's threads stay checked. The engine only
// ever lowers the count (it takes the smaller of its setting and OpenCV's).
// OpenMP (CHOLMOD under Ceres) is held to one thread by OMP_THREAD_LIMIT in
// the tests' environment instead: it reads that before any code of ours runs.

#include <opencv2/core.hpp>

namespace thread_sanitizer_setup {
namespace {

[[maybe_unused]] const bool openCvOnOneThread = [] {
  cv::setNumThreads(1);
  return true;
}();

}  // namespace
}  // namespace thread_sanitizer_setup
