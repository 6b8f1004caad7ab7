/*
 * Supplies a recorder whose record ignores its arguments and writes nothing, so the caller always
 * has an object to call.
 */
#include "recorder/cpu_recorder.hpp"

namespace recorder {
namespace {

class CpuRecorderStub : public CpuRecorder {
 public:
  void record(double, std::ostream &) override {}
};

}  // namespace

CpuRecorder::~CpuRecorder() = default;

std::unique_ptr<CpuRecorder> createCpuRecorder() { return std::make_unique<CpuRecorderStub>(); }

}  // namespace recorder
