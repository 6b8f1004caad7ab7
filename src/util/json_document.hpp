// Reading JSON documents that come from outside (configuration, calibration,
// recordings): every failure of the JSON library becomes a result the caller
// turns into its own "Quorvex error: ...", and nesting is bounded, because
// walking a deeply nested value (dump, comparison, copy) recurses once per
// level and would overflow the stack. An object that gives a key twice is
// refused too: the JSON library keeps the later value without a word.
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace util {

// Deepest nesting of arrays and objects accepted in an outside document.
constexpr int MAX_JSON_DEPTH = 64;

// A key that one object of a document gives twice.
struct RepeatedJsonKey {
  // From the document's top, e.g. "cameras[0].focalLengthX".
  std::string path;
  // 1-based lines of the first and the second time it is given.
  int firstLine = 0;
  int secondLine = 0;
};

// Parses one JSON value from the stream (read to its end) into `document`.
// With `wholeStream` nothing but white space may follow the value; otherwise
// text after it is ignored. Returns false with a one-line description in
// `error` for text the library refuses (syntax, numbers out of range, invalid
// UTF-8, ...), for arrays or objects nested deeper than maxDepth and for an
// object that gives a key twice; in the last case `repeated`, when given,
// says which key and where, for a caller that words it itself.
bool parseJsonDocument(std::istream &stream, nlohmann::json &document, std::string &error,
                       bool wholeStream = true, int maxDepth = MAX_JSON_DEPTH,
                       RepeatedJsonKey *repeated = nullptr);
bool parseJsonDocument(const std::string &text, nlohmann::json &document, std::string &error,
                       bool wholeStream = true, int maxDepth = MAX_JSON_DEPTH,
                       RepeatedJsonKey *repeated = nullptr);

}  // namespace util
