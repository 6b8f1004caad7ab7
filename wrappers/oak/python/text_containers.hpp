// What the text containers StringVector and StringStringMap hand back to
// Python: every item, key and value as a name (python_text.hpp), read as
// os.fsdecode gives it, and their reprs with the bytes that are no UTF-8
// escaped. The binding layer's own accessors would raise a bare
// UnicodeDecodeError for such text, which the containers take as exactly its
// bytes (bytes, or a str os.fsdecode made). The accessors (item access,
// iteration, pop, the map's views) are registered again in their place, with
// the layer's behaviour otherwise: its errors, its docstrings, its formats
// ("StringVector[a, b]", "StringStringMap{a: 1}"). Iteration goes over a
// copy of the items taken when it starts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"

namespace quorvex_python {

// The classes as py::bind_vector and py::bind_map make them.
using StringVectorClass =
    py::class_<std::vector<std::string>, std::unique_ptr<std::vector<std::string>>>;
using StringStringMapClass = py::class_<std::map<std::string, std::string>,
                                        std::unique_ptr<std::map<std::string, std::string>>>;

void textItemAccess(StringVectorClass &cls);
void textItemAccess(StringStringMapClass &cls);

}  // namespace quorvex_python
