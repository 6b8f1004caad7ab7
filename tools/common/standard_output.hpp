// The check every program makes of its standard output before it exits: a
// report lost on a full disk (`> /dev/full`), a closed descriptor, a pipe
// whose reader is gone (`| head -1`) or a file system that fails the close
// is an error, not a silent exit status 0 nor a death by SIGPIPE.
#pragma once

namespace tools {

// Set up once at a program's start (runProgram): std::cout keeps the
// system's reason for its first failed write, which the check at the end
// says however long before it the write failed; and a write to a pipe whose
// reader is gone fails with EPIPE ("Broken pipe") instead of ending the
// process by SIGPIPE, so that a run goes on to its end and puts its results
// in place as with any other standard output that cannot be written. A
// SIGPIPE the caller ignores or handles stays so; children get its default
// (a handler does not outlive exec).
void watchStandardOutput();

// Flushes std::cout and stdout and closes a copy of the descriptor (which
// reports an error a file system keeps until the close). On a failure says
// "Quorvex error: cannot write standard output (REASON)" on std::cerr and
// returns 1 where `status` was 0; otherwise returns `status`. The results a
// program put in place stay where they are: only the report was lost.
int checkStandardOutput(int status);

}  // namespace tools
