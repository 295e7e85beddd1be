// The property shortcut: how the records' own methods read one of their
// properties (self.n, self.bbox, ...) by calling its getter directly when
// the attribute lookup would find that very property, and the type lookups
// that decide it.
#pragma once

#include "function.hpp"

namespace kestrin {

// A property of a record class that its methods read, recorded when the
// class is built.  A process-wide slot (see `keep_for_process`).
struct InstalledProperty {
    PyObject *const *name;         // its interned name: a slot of `names`
    PyObject *property = nullptr;  // strong; the property the class was built with
    Function *getter = nullptr;    // strong; the getter the property was built with
    // The last type whose lookup found this property, known by its version
    // tag, which no other type ever gets (so no reference is held).
    mutable PyTypeObject *found_on = nullptr;
    mutable unsigned int found_version = 0;
};

// Records `property`, built with `getter`, in `slot`.
void install_property(InstalledProperty *slot, PyObject *property, PyObject *getter) noexcept;

// Lets go of the recorded properties, after a failed import, so that nothing
// of the half-built module stays alive.
void forget_installed_properties() noexcept;

// `self.<name>` for the recorded property.  When the attribute lookup of
// self's type would find the very property that the class was built with
// (no override, no custom __getattribute__), its getter is run directly,
// which is what the descriptor protocol would do.
Ref read_property(PyObject *self, const InstalledProperty &installed) noexcept;

// Whether `self.<name>` is the recorded property with its recorded getter
// (1), something else (0), or could not be told (-1, exception set).
int reads_installed_property(PyObject *self, const InstalledProperty &installed) noexcept;

}  // namespace kestrin
