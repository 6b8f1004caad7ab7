// The gate every call into the module passes: once the classes are
// registered, guardModule puts a check in front of every function, method
// and property of the module (the native ones the binding layer made), so a
// method added later is covered without a word. The check refuses, before
// anything is converted or read:
// - an object of a class of the module whose __init__ has not run (made by
//   __new__, by copy's reconstruction, or by a subclass whose __init__ skips
//   super().__init__()), as self or as an argument: TypeError naming the
//   class and the call. Its C++ value was never made, so a method would read
//   memory that holds none; no conversion of such an object makes one up
//   (one nested in an argument is refused by the conversion);
// - a str, bytes or bytearray argument holding a NUL character: ValueError
//   naming the call and the argument. Every text of the module is a path,
//   option, name or key, and the C++ side would cut it at the NUL;
// - a second __init__ (or __setstate__) on an object already made, which
//   the binding layer would skip without a word: TypeError naming the class.
// A str argument holding the surrogates os.fsdecode makes of bytes that are
// no UTF-8 is handed on as those bytes (os.fsencode of it), which the binding
// layer takes as text: a name the module gave back (python_text.hpp) stands
// for the same bytes when it is given again.
// It also settles copying: a class that does not define __copy__ (see
// valueCopies) refuses copy.copy and copy.deepcopy with a TypeError naming
// it, rather than letting copy's reconstruction make an object whose
// __init__ never ran; an enumeration's copy is the member itself. Every class
// refuses pickling, at every protocol, with a TypeError naming it (its
// objects present themselves as of the package "quorvex", which pickle
// cannot import).
#pragma once

#include <string>

#include "bindings.hpp"

namespace quorvex_python {

// Puts the gate in front of every native function of `module`, of its
// submodules and of their classes (nested ones too, and the iterator and
// view classes their containers hand out). Run once, after registration.
void guardModule(py::module_ &module);

// Whether `value` is an object of a bound class whose __init__ has not run.
bool uninitialised(py::handle value);

// The refusals of the gate, for the module's own conversions (dict items,
// attributes of a namespace): `where` is the call and `what` the value in
// it, as argumentTypeError takes them. Raise nothing for a usable value.
void checkArgumentValue(py::handle value, const std::string &where, const std::string &what);

}  // namespace quorvex_python
