// Splitting delimited parameter text into typed lists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace util {

// Cuts the text at every delimiter and appends the converted pieces to the
// output. Pieces are not trimmed; a trailing delimiter adds no piece, while a
// leading or doubled delimiter hands an empty piece to the converter. An
// exception of the converter passes unchanged, after the pieces before it
// were appended.
void splitAndConvert(const std::string &text, std::vector<int32_t> &output, char delimiter,
                     const std::function<int32_t(const std::string &)> &convert);
void splitAndConvert(const std::string &text, std::vector<double> &output, char delimiter,
                     const std::function<double(const std::string &)> &convert);
void splitAndConvert(const std::string &text, std::vector<std::string> &output, char delimiter,
                     const std::function<std::string(const std::string &)> &convert);

}  // namespace util
