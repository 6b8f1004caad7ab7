// How the main command judges a replay against the recording's ground
// truth: ATE after each alignment, RPE, and the aligned estimate with its
// transform, printed and put into summary.json.
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/common/evaluation.hpp"
#include "tools/common/replay_run.hpp"

namespace tools {

// {count, rms, mean, max}: the form summary.json gives every error summary.
nlohmann::json replaySummaryJson(const ErrorSummary &s);

// Prints the errors of `run`'s estimate against its truth to `out`, adds them
// to `summary` and writes trajectory_aligned.txt and alignment.json to
// `output`.
void judgeReplay(const ReplayRun &run, const std::string &output, nlohmann::json &summary,
                 std::ostream &out);

}  // namespace tools
