// The hook for CPU-usage records of a recording. The recorder owns one and
// calls it from its writer thread with the data log's stream; the only kind
// built records nothing.
#pragma once

#include <memory>
#include <ostream>

namespace recorder {

class CpuRecorder {
 public:
  virtual ~CpuRecorder();
  // May append lines for `time` (seconds) to the data log.
  virtual void record(double time, std::ostream &dataLog) = 0;
};

// A recorder that writes nothing.
std::unique_ptr<CpuRecorder> createCpuRecorder();

}  // namespace recorder
