/*
 * Swaps the accessors that pybind11 gave two bound string containers for ones that pass each
 * string through nameText, and each repr through shownText, on its way to Python. Both overloads
 * of textItemAccess work on a class that is already registered: replace() drops the old method,
 * then defines the new one. Iteration fills a Python list first and returns an iterator over that.
 * The map overload also patches the classes of the map's views.
 */
#include "text_containers.hpp"

#include <cstddef>
#include <utility>

#include <pybind11/stl_bind.h>

#include "python_text.hpp"

namespace quorvex_python {

namespace {

using StringVector = std::vector<std::string>;
using StringStringMap = std::map<std::string, std::string>;

// The layer's index rule: negative from the end, IndexError outside.
std::size_t indexIn(const StringVector &vector, std::ptrdiff_t index) {
  // A signed size keeps the arithmetic right for negative indexes: with 3 items, -1 becomes 2,
  // while -4 becomes -1 and is refused.
  const auto size = static_cast<std::ptrdiff_t>(vector.size());
  if (index < 0) index += size;
  if (index < 0 || index >= size) throw py::index_error();
  return static_cast<std::size_t>(index);
}

// The Python iterator holds a reference to the list, so the list outlives the lambda that built
// it.
py::iterator iterationOf(const py::list &items) { return py::iter(items); }

// The map's views, as the binding layer makes them for this map (the only
// one of the module with str keys and values).
using KeysView = py::detail::keys_view<std::string>;
using ValuesView = py::detail::values_view<std::string>;
using ItemsView = py::detail::items_view<std::string, std::string>;

// A view is bound as its abstract base, while the map reference sits in the derived Impl. The cast
// is unchecked, so Impl must be the class the view was created as.
template <typename View, template <typename, typename> class Impl>
const StringStringMap &mapOf(View &view) {
  return static_cast<Impl<StringStringMap, View> &>(view).map;
}

py::list keysOf(const StringStringMap &map) {
  py::list keys;
  for (const auto &entry : map) keys.append(nameText(entry.first));
  return keys;
}

// Registers `name` again as `method`, the layer's one going away.
template <typename Class, typename Method, typename... Extra>
void replace(Class &cls, const char *name, Method &&method, const Extra &...extra) {
  // A plain def would add an overload behind the existing one, which pybind11 would still try
  // first. Deleting drops all overloads of the name at once, so a further form has to be added
  // after this call.
  if (py::hasattr(cls, name)) py::delattr(cls, name);
  cls.def(name, std::forward<Method>(method), extra...);
}

}  // namespace

void textItemAccess(StringVectorClass &cls) {
  // The slice, as the layer makes it: a new list.
  replace(
      cls, "__getitem__",
      [](const StringVector &vector, const py::slice &slice) {
        std::size_t start = 0, stop = 0, step = 0, length = 0;
        if (!slice.compute(vector.size(), &start, &stop, &step, &length)) {
          throw py::error_already_set();
        }
        StringVector items;
        items.reserve(length);
        // step is unsigned, so a negative step works by wrapping: for [::-1] on 5 items, start is
        // 4 and each addition takes 1 away, reading 4, 3, 2, 1, 0.
        for (std::size_t i = 0; i < length; ++i, start += step) items.push_back(vector[start]);
        return items;
      },
      py::arg("s"), "Retrieve list elements using a slice object");
  // Added with def, as replace would delete the slice form just registered.
  cls.def("__getitem__", [](const StringVector &vector, std::ptrdiff_t index) {
    return nameText(vector[indexIn(vector, index)]);
  });
  replace(cls, "__iter__", [](const StringVector &vector) {
    py::list items;
    for (const std::string &item : vector) items.append(nameText(item));
    return iterationOf(items);
  });
  replace(
      cls, "pop",
      [](StringVector &vector) {
        if (vector.empty()) throw py::index_error();
        // Converted before the removal, so an exception from nameText leaves the vector unchanged.
        py::str item = nameText(vector.back());
        vector.pop_back();
        return item;
      },
      "Remove and return the last item");
  cls.def(
      "pop",
      [](StringVector &vector, std::ptrdiff_t index) {
        const std::size_t at = indexIn(vector, index);
        py::str item = nameText(vector[at]);
        vector.erase(vector.begin() + static_cast<std::ptrdiff_t>(at));
        return item;
      },
      py::arg("i"), "Remove and return the item at index ``i``");
  replace(
      cls, "__repr__",
      [](const StringVector &vector) {
        std::string text = "StringVector[";
        for (std::size_t i = 0; i < vector.size(); ++i) text += (i ? ", " : "") + vector[i];
        return shownText(text + "]");
      },
      "Return the canonical string representation of this list.");
}

void textItemAccess(StringStringMapClass &cls) {
  replace(cls, "__getitem__", [](const StringStringMap &map, const std::string &key) {
    const auto entry = map.find(key);
    if (entry == map.end()) throw py::key_error();
    return nameText(entry->second);
  });
  replace(cls, "__iter__", [](const StringStringMap &map) { return iterationOf(keysOf(map)); });
  replace(cls, "__repr__", [](const StringStringMap &map) {
    std::string text = "StringStringMap{";
    for (const auto &[key, value] : map) {
      if (text.back() != '{') text += ", ";
      text += key + ": " + value;
    }
    return shownText(text + "}");
  });

  // The view classes are not passed in, so they are fetched by C++ type. type::of throws for a
  // type that pybind11 does not know, so the map must be bound before this runs.
  auto keys = py::reinterpret_borrow<py::class_<KeysView>>(py::type::of<KeysView>());
  replace(keys, "__iter__", [](KeysView &view) {
    return iterationOf(keysOf(mapOf<KeysView, py::detail::KeysViewImpl>(view)));
  });
  auto values = py::reinterpret_borrow<py::class_<ValuesView>>(py::type::of<ValuesView>());
  replace(values, "__iter__", [](ValuesView &view) {
    py::list items;
    for (const auto &entry : mapOf<ValuesView, py::detail::ValuesViewImpl>(view)) {
      items.append(nameText(entry.second));
    }
    return iterationOf(items);
  });
  auto items = py::reinterpret_borrow<py::class_<ItemsView>>(py::type::of<ItemsView>());
  replace(items, "__iter__", [](ItemsView &view) {
    py::list pairs;
    for (const auto &entry : mapOf<ItemsView, py::detail::ItemsViewImpl>(view)) {
      pairs.append(py::make_tuple(nameText(entry.first), nameText(entry.second)));
    }
    return iterationOf(pairs);
  });
}

}  // namespace quorvex_python
