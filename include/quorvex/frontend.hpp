// An external visual front end that an application implements and hands to
// the engine: corner detection and point following on raw 8-bit grey images
// are delegated to it. The engine owns it and deletes it through the virtual
// destructor; every call comes from the one thread that runs the tracker.
#pragma once

#include <string>
#include <vector>

#include "quorvex/types.hpp"

namespace quorvex {

class Frontend {
 public:
  virtual ~Frontend() = default;

  // Receives the engine's YAML configuration text once, before any frame.
  virtual void configure(const std::string &configurationYaml) = 0;

  // New corners of a width x height grey image with packed rows (`pixels`
  // points at width * height bytes).
  virtual void detect(int width, int height, const std::uint8_t *pixels,
                      std::vector<PixelCoordinates> &corners) = 0;

  // Follows `previousPoints` of the previous image into the current one (both
  // width x height, packed rows). `points` holds initial guesses when
  // useInitialFlow is set. Must leave exactly one entry per previous point in
  // both `points` and `tracked` (true = found); any other length is an error.
  virtual void track(int width, int height, const std::uint8_t *previousPixels,
                     const std::uint8_t *pixels,
                     const std::vector<PixelCoordinates> &previousPoints,
                     std::vector<PixelCoordinates> &points, std::vector<bool> &tracked,
                     bool useInitialFlow) = 0;
};

}  // namespace quorvex
