/*
 * Gives names known only at run time the same digests that digestOf gives the tables.
 */
#include "parameters/parameter_digest.hpp"

#include "parameters/parameter_digest_constants.hpp"

size_t ParameterDigestHash::operator()(const ParameterDigest &digest) const {
  uint64_t value = 0;
  // Byte 0 ends lowest: bytes 1, 2, then zeros give 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
  return static_cast<size_t>(value);
}

ParameterDigest parameterDigest(const std::string &name) { return parameters::digestOf(name); }

bool parameterDigestMatches(const ParameterDigest &digest, const std::string &text) {
  return parameterDigest(text) == digest;
}
