/*
 * Cuts text with std::getline and converts each piece as it is read. The public overloads for
 * integers, doubles and strings share one template and differ only in element type.
 */
#include "util/value_helpers.hpp"

#include <sstream>

namespace util {
namespace {

// T is deduced from both the vector and the converter, so the two must agree exactly. The
// overloads take a std::function, which lets callers pass a plain lambda.
template <class T>
void split(const std::string &text, std::vector<T> &output, char delimiter,
           const std::function<T(const std::string &)> &convert) {
  std::istringstream stream(text);
  std::string token;
  while (std::getline(stream, token, delimiter)) output.push_back(convert(token));
}

}  // namespace

void splitAndConvert(const std::string &text, std::vector<int32_t> &output, char delimiter,
                     const std::function<int32_t(const std::string &)> &convert) {
  split(text, output, delimiter, convert);
}

void splitAndConvert(const std::string &text, std::vector<double> &output, char delimiter,
                     const std::function<double(const std::string &)> &convert) {
  split(text, output, delimiter, convert);
}

void splitAndConvert(const std::string &text, std::vector<std::string> &output, char delimiter,
                     const std::function<std::string(const std::string &)> &convert) {
  split(text, output, delimiter, convert);
}

}  // namespace util
