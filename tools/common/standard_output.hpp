// The check every program makes of its standard output before it exits: a
// report lost on a full disk (`> /dev/full`), a closed descriptor or a file
// system that fails the close is an error, not a silent exit status 0.
#pragma once

namespace tools {

// Flushes std::cout and stdout and closes a copy of the descriptor (which
// reports an error a file system keeps until the close). On a failure says
// "Quorvex error: cannot write standard output (REASON)" on std::cerr and
// returns 1 where `status` was 0; otherwise returns `status`. The results a
// program put in place stay where they are: only the report was lost.
int checkStandardOutput(int status);

}  // namespace tools
