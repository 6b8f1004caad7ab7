// Process, file, path and text helpers, and per-thread settings.
//
// Helpers that probe the file system report failure by their result (false
// or an empty string), never by an error. Paths are byte strings joined with
// "/".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace util {

// Creates the directory and any missing parents; true when it is a directory
// afterwards. Failure is reported only by the result: callers that need the
// folder (the recorder, output writers) must check it and raise their own
// error when it is false.
bool createDirectories(const std::string &path);

// Runs the program named by arguments[0] with the given argument vector,
// without a shell (no quoting, expansion or redirection takes place), and
// returns everything it wrote to standard output; its standard error and
// input are inherited and its exit status is not examined. Fails with
// "popen() failed" when the output pipe cannot be made, and with an error
// naming the program when it cannot be started.
std::string runCommand(const std::vector<std::string> &arguments);

// True when the executable, started without a shell as {executable,
// "-version"} with both output streams sent to /dev/null, exits with status 0.
bool commandExists(const std::string &executable);

// The path when that file can be opened; else the same file name in up to
// `levels` parent folders of its folder and finally as a bare name relative to
// the current directory; an empty string when none is found.
std::string findFileUpwards(const std::string &path, unsigned levels);

bool isDirectory(const std::string &path);
// True when the path is a file that can be opened for reading.
bool fileExists(const std::string &path);
// The text after the last "." of the whole string (folders included); empty
// when there is none.
std::string splitExtension(const std::string &path);
// stripTrailingSlash(folder) + "/" + name.
std::string joinPath(const std::string &folder, const std::string &name);
// Removes one trailing "/".
std::string stripTrailingSlash(const std::string &path);
// The whole file; an empty string when it cannot be opened.
std::string readFile(const std::string &path);

// Appends the pieces of text between delimiters to output (not cleared):
// consecutive delimiters give empty pieces, a delimiter at the very end gives
// no empty last piece, an empty text gives nothing.
void splitLines(const std::string &text, std::vector<std::string> &output, char delimiter = '\n');
// Cuts the text as splitLines does and converts every piece in order; an
// error of the converter propagates unchanged.
std::vector<int32_t> splitAndConvert(const std::string &text, char delimiter,
                                     const std::function<int32_t(const std::string &)> &convert);

std::string toUpper(const std::string &text);
// a mod b in 0 .. b - 1; b must be positive.
int32_t positiveModulo(int32_t a, int32_t b);

// Parses a comma-separated CPU list ("invalid stoi argument" and the standard
// out-of-range error for bad entries). CPU pinning is not supported: an empty
// list does nothing and a list with any entry raises an internal error.
void setCpuAffinity(const std::string &cpuList);
// Names the calling thread (cut to the platform's 15 characters).
void setThreadName(const std::string &name);

}  // namespace util
