// Compile-time parameter digests, for the tables of the readers. Only the
// digests end up in the library, never the names they were made from.
#pragma once

#include <string_view>

#include "parameters/parameter_digest.hpp"
#include "parameters/sha256.hpp"

namespace parameters {

// 17 ASCII letters and digits; every digest of the system uses this salt.
inline constexpr std::string_view kParameterDigestSalt = "Qx7vR2pLm9KdT4wZc";
static_assert(kParameterDigestSalt.size() == 17);

constexpr ParameterDigest digestOf(std::string_view name) {
  Sha256 hash;
  hash.update(kParameterDigestSalt);
  hash.update(name);
  return hash.finish();
}

}  // namespace parameters
