// How the main command judges a replay against the recording's ground
// truth: ATE after each alignment, RPE, and the aligned estimate with its
// transform, printed and put into summary.json. A truth that a pose file
// could not hold, or an estimate that too little of it matches, gives no
// figures, only the reason.
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/common/evaluation.hpp"
#include "tools/common/replay_run.hpp"

namespace tools {

// {count, rms, mean, max}: the form summary.json gives every error summary.
nlohmann::json replaySummaryJson(const ErrorSummary &s);

// Why the run's ground truth cannot be judged against, as quorvex_evaluate
// would refuse it as a file (see `poseFault`), naming its data.jsonl line;
// empty when it can.
std::string truthFault(const ReplayRun &run);

// Why a pose of an estimate (the outputs, the map's key frames) cannot be
// judged, as `poseFault` says without the order of times, naming `what` and
// its number; empty when every pose can.
std::string outputFault(const PoseList &poses, const char *what);

// The run's ground truth with its orientations normalised, for a run whose
// `truthFault` is empty.
PoseList usableTruth(const ReplayRun &run);

// Prints the errors of `run`'s estimate against its truth to `out`, adds them
// to `summary` and writes trajectory_aligned.txt and alignment.json to
// `output`. A repeated run is judged over its first pass, the one its truth
// belongs to.
void judgeReplay(const ReplayRun &run, const std::string &output, nlohmann::json &summary,
                 std::ostream &out);

// Prints the ATE of the final map's key-frame poses against the run's truth
// and adds it to `report` as "keyFrameAte"; says why when there is none.
void judgeKeyFrames(const PoseList &keyFrames, const ReplayRun &run, nlohmann::json &report,
                    std::ostream &out);

}  // namespace tools
