// Looks at the top level of a JSON object line without parsing its values:
// which keys it has, and renaming one of them in place. Used where the text
// of a line must stay as recorded, and to sort lines by kind cheaply.
#pragma once

#include <string>

namespace odometry {

// True when the text is a JSON object with the top-level key, written
// without escapes. Text that is not an object, or that breaks off, gives
// false. Nested values are skipped without recursion.
bool hasTopLevelKey(const std::string &text, const std::string &key);

// Renames every top-level key `from`, written without escapes, to `to`;
// the rest of the text stays byte for byte. Returns the number of keys
// renamed (0 when the text is not an object).
int renameTopLevelKey(std::string &text, const std::string &from, const std::string &to);

}  // namespace odometry
