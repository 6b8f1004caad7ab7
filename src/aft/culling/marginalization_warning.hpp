// The one warning line both marginalisers print when the optimiser cannot
// marginalise a key frame.
#pragma once

#include <cstdio>

namespace aft {
namespace mapCullingHelpers {

inline void warnMarginalizationFailure() {
  std::fputs("Quorvex WARN: unexpected permanent marginalization failure\n", stderr);
}

}  // namespace mapCullingHelpers
}  // namespace aft
