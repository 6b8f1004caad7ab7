// quorvex_accuracy: the project's accuracy table (see
// tools/common/accuracy_tool.hpp). The program holds the fixed set of
// synthetic recordings, made once and cached beside the sample, and serves
// as its own worker process.
#include <iostream>
#include <string>
#include <vector>

#include "synthetic/sample.hpp"
#include "tools/common/accuracy_tool.hpp"
#include "tools/common/interruption.hpp"

namespace {

// Pairs what the accuracy tool is told about a sequence with the configuration its recording is
// made from; only the first part is copied into the tool's setup.
struct Sequence {
  tools::AccuracySequence names;
  synthetic::SequenceConfig config;
};

// Built on the first call and shared afterwards, so the names given to the tool and the lookup in
// makeRecording come from the same list.
const std::vector<Sequence> &sequences() {
  static const std::vector<Sequence> list = {
      {{"v1-rest", "V1 0-60 s, from rest (`--start 0 --duration 60 --seed 5`)"},
       synthetic::eurocSlice(0, 60, 5)},
      {{"v1-moving", "V1 30-80 s, starts at 1.8 m/s (`--start 30 --duration 50 --seed 3`)"},
       synthetic::eurocSlice(30, 50, 3)},
      {{"figure-eight", "figure-eight 60 s (`--trajectory figure-eight --duration 60`)"},
       synthetic::parametricSequence(synthetic::TrajectoryKind::FIGURE_EIGHT, 60)},
      {{"loop", "loop 60 s (`--trajectory loop --duration 60`)"},
       synthetic::parametricSequence(synthetic::TrajectoryKind::LOOP, 60)},
      {{"sample", "the bundled 12 s sample"}, synthetic::sampleSequenceConfig(12.0)},
  };
  return list;
}

}  // namespace

int main(int argc, char **argv) {
  return tools::runProgram([&] {
    tools::AccuracyToolSetup setup;
    // On Linux this path leads to the running executable itself, so it works wherever the program
    // is installed and whatever the current directory is.
    setup.workerProgram = "/proc/self/exe";
    for (const Sequence &sequence : sequences()) setup.sequences.push_back(sequence.names);
    // Finds the configuration by the sequence's exact name and leaves the making, or reuse, of the
    // recording to ensureSampleRecording.
    setup.makeRecording = [](const std::string &name, const std::string &folder) {
      for (const Sequence &sequence : sequences()) {
        if (sequence.names.name == name)
          return synthetic::ensureSampleRecording(folder, sequence.config);
      }
      // A name that is not in the list makes no recording.
      return false;
    };
    return tools::runAccuracyTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                  std::cerr, setup);
  });
}
