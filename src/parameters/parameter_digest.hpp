// Parameter names and enumerated values are known to the readers only by a
// salted SHA-256 digest of their text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using ParameterDigest = std::array<uint8_t, 32>;

// Hashes a digest to its first eight bytes read as a little-endian integer.
struct ParameterDigestHash {
  size_t operator()(const ParameterDigest &digest) const;
};

// SHA-256 of the fixed salt followed by the name.
ParameterDigest parameterDigest(const std::string &name);

// True when the digest of the text equals the given digest.
bool parameterDigestMatches(const ParameterDigest &digest, const std::string &text);
