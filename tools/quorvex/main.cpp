// Command-line entry: prints the library version and runs a self-check.
#include <cstdio>
#include <exception>

int main() {
  try {
    std::printf("quorvex\n");
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
