// The property shortcut (see property_shortcut.hpp).
#include "property_shortcut.hpp"

#include "build_config.hpp"
#include "names.hpp"
#include "python.hpp"

#include <iterator>

#if !KS_PY312
#include <structmember.h>  // PyMember_GetOne, in Python.h from 3.12 on
#endif

namespace kestrin {

namespace {

// The recorded properties, so that a failed import can let go of them (each
// getter holds the namespace of the module that was being built).
InstalledProperty *installed_slots[32];
size_t installed_count = 0;

}  // namespace

namespace {

// The getter a property holds now (property.__init__ can give an existing
// property another one), read through the member that `property.fget` is
// (`PyMember_GetOne`, what reading that attribute of an exact property ends
// in), once `install_property` has seen it agree with the property's
// `fget`; otherwise `fget` is asked each time.
bool property_head_agrees = false;
PyMemberDef *fget_member = nullptr;  // the member `property.fget` reads
constexpr int object_member = 6;     // Py_T_OBJECT (T_OBJECT before 3.12)
constexpr int audited_read = 2;      // Py_AUDIT_READ (READ_RESTRICTED before 3.12)

// The getter of `property`, an exact property, as its own field holds it:
// borrowed (the property holds it), NULL for none.
PyObject *property_field(PyObject *property) noexcept
{
    // A member of object type gives a new reference, None for NULL.
    PyObject *getter = PyMember_GetOne(reinterpret_cast<const char *>(property), fget_member);
    Py_XDECREF(getter);
    return getter;
}

// Whether the field can be read as `property_field` reads it:
// `property.fget` is the member descriptor of an object member whose read
// raises no audit event.
bool property_field_readable() noexcept
{
    if (fget_member == nullptr) {
        Ref descriptor = get_attr(reinterpret_cast<PyObject *>(&PyProperty_Type), names.fget);
        if (!descriptor || !Py_IS_TYPE(descriptor.get(), &PyMemberDescr_Type)) {
            PyErr_Clear();
            return false;
        }
        PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descriptor.get())->d_member;
        if (member == nullptr || member->type != object_member || (member->flags & audited_read)) {
            return false;
        }
        fget_member = member;  // static, as the type is
    }
    return true;
}

// 1 when `property`'s getter is `getter`, 0 when not, -1 with an exception.
int holds_getter(PyObject *property, const Function *getter) noexcept
{
    if (property_head_agrees && Py_IS_TYPE(property, &PyProperty_Type)) {
        return property_field(property) == as_object(getter);
    }
    Ref fget = get_attr(property, names.fget);
    if (!fget) {
        return -1;
    }
    return fget.get() == as_object(getter);
}

}  // namespace

void install_property(InstalledProperty *slot, PyObject *property, PyObject *getter) noexcept
{
    if (!property_head_agrees && Py_IS_TYPE(property, &PyProperty_Type) &&
        property_field_readable()) {
        Ref fget = get_attr(property, names.fget);
        property_head_agrees = fget && fget.get() == getter && property_field(property) == getter;
        PyErr_Clear();
    }
    // The strong references keep the recorded addresses from being reused by
    // other objects.
    if (slot->property == nullptr) {
        if (installed_count == std::size(installed_slots)) {
            return;  // not recorded: `read_property` takes the attribute lookup
        }
        installed_slots[installed_count++] = slot;
    }
    keep_for_process(&slot->property, Ref::borrow(property));
    keep_for_process(&slot->getter, Ref::borrow(getter));
}

void forget_installed_properties() noexcept
{
    for (size_t i = 0; i < installed_count; ++i) {
        InstalledProperty *slot = installed_slots[i];
        keep_for_process(&slot->property, Ref{});
        keep_for_process(&slot->getter, Ref{});
    }
    installed_count = 0;
}

namespace {

// Whether the attribute lookup of self's type finds the very property that
// the class was built with, as the site found for the type.  A property is
// a data descriptor: neither the instance dictionary nor __getattr__ can
// come before it.
bool finds_installed_property(PyObject *self, const InstalledProperty &installed,
                              CallSite &site) noexcept
{
    return installed.property != nullptr && site.ready(Py_TYPE(self)) && site.owns(installed);
}

}  // namespace

int reads_installed_property(PyObject *self, const InstalledProperty &installed,
                             CallSite &site) noexcept
{
    if (!finds_installed_property(self, installed, site)) {
        return 0;
    }
    return holds_getter(installed.property, installed.getter);
}

Ref read_property(PyObject *self, const InstalledProperty &installed, CallSite &site) noexcept
{
    if (!finds_installed_property(self, installed, site)) {
        return get_attr(self, *installed.name);
    }
    // The property's own getter field, read without a call, when it is still
    // the recorded getter: what the property's __get__ would do, call it
    // with `self`.
    if (property_head_agrees && Py_IS_TYPE(installed.property, &PyProperty_Type) &&
        holds_getter(installed.property, installed.getter) > 0) {
        return call_getter(installed.getter, self);
    }
    // The property's __get__, as the attribute lookup calls it once it has
    // found the property: it calls the getter the property holds now.
    // Held for the call, as the attribute lookup holds what it found.
    Ref property = Ref::borrow(installed.property);
    return Ref::steal(
        Py_TYPE(property.get())
            ->tp_descr_get(property.get(), self, reinterpret_cast<PyObject *>(Py_TYPE(self))));
}

}  // namespace kestrin
