/*
 * Queries the current SIGXFSZ action and replaces it with ignore only if it is the default.
 */
#include "tools/common/file_size_limit.hpp"

#include <signal.h>

namespace tools {

void failWritesPastTheFileSizeLimit() {
  struct sigaction current {};
  if (sigaction(SIGXFSZ, nullptr, &current) != 0) return;
  // sa_handler is meaningful only without SA_SIGINFO, so the flag is tested first.
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
  }
}

}  // namespace tools
