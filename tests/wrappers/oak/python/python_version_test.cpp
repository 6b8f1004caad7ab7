/*
 * Pins down which interpreter version texts count as a match for the version a module was built
 * for, and the wording of the message for a mismatch.
 */
#include "python_version.hpp"

#include <gtest/gtest.h>

namespace python_version_test {
namespace {

using quorvex_python::pythonVersionMatches;
using quorvex_python::pythonVersionMismatchMessage;

TEST(PythonVersion, MinorVersionMustMatchExactly) {
  struct Case {
    const char *built;
    const char *interpreter;
    bool matches;
  };
  // The interpreter text may continue after the minor version, as in "3.11rc1", but not with
  // another digit: "3.11" is a plain prefix of "3.110.0", which still must not match. A shorter
  // text such as "3.1" or an empty one is a mismatch too.
  const Case cases[] = {
      {"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
      {"3.11", "3.11rc1", true},
      {"3.11", "3.11", true},
      {"3.10", "3.10.0", true},
      {"3.10", "3.10.12", true},
      {"3.11", "3.10.12", false},
      {"3.11", "3.12.0", false},
      {"3.11", "3.110.0", false},
      {"3.11", "3.1.5", false},
      {"3.11", "3.1", false},
      {"3.11", "", false},
      {"3.10", "3.9.18", false},
      {"3.10", "3.100.0", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(pythonVersionMatches(c.built, c.interpreter), c.matches)
        << c.built << " / " << c.interpreter;
  }
}

TEST(PythonVersion, MismatchMessageNamesBothVersionsInFull) {
  // The 300 extra characters would expose a message that cuts off a long version text.
  const std::string interpreter =
      "3.12.0 (main, Oct  2 2023, 12:00:00) [GCC 12.2.0]" + std::string(300, 'x');
  EXPECT_EQ(pythonVersionMismatchMessage("3.11", interpreter),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
            "version is incompatible: " +
                interpreter + ".");
}

}  // namespace
}  // namespace python_version_test
