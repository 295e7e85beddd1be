// The property shortcut: how the records' own methods read one of their
// properties (self.n, self.bbox, ...) by calling its getter directly when
// the attribute lookup would find that very property, and the type lookups
// that decide it.
#pragma once

#include "fields.hpp"
#include "function.hpp"

namespace kestrin {

// Records `property`, built with `getter`, in `slot`.
void install_property(InstalledProperty *slot, PyObject *property, PyObject *getter) noexcept;

// Lets go of the recorded properties, after a failed import, so that nothing
// of the half-built module stays alive.
void forget_installed_properties() noexcept;

// `self.<name>` for the recorded property, from a body whose site names it.
// When the site's type owns the property (the attribute lookup would find
// the very property that the class was built with: no override, no custom
// __getattribute__), its getter is run directly, which is what the
// descriptor protocol would do.
Ref read_property(PyObject *self, const InstalledProperty &installed, CallSite &site) noexcept;

// Whether `self.<name>` is the recorded property with its recorded getter
// (1), something else (0), or could not be told (-1, exception set), for a
// site that names the property.
int reads_installed_property(PyObject *self, const InstalledProperty &installed,
                             CallSite &site) noexcept;

}  // namespace kestrin
