// The values the tables describe (see table_values.hpp).
#include "table_values.hpp"

namespace kestrin {

Ref make_constant(const ConstantDef &def) noexcept
{
    using Kind = ConstantDef::Kind;
    switch (def.kind) {
    case Kind::none:
        return Ref::borrow(Py_None);
    case Kind::true_value:
        return Ref::borrow(Py_True);
    case Kind::text:
        return Ref::steal(PyUnicode_FromString(def.text));
    case Kind::interned:
        return Ref::steal(PyUnicode_InternFromString(def.text));
    case Kind::real:
        return Ref::steal(PyFloat_FromDouble(def.real));
    case Kind::integer:
        return Ref::steal(PyLong_FromLong(def.integer));
    case Kind::integer_pair:
        return Ref::steal(Py_BuildValue("(ll)", def.integer, def.second));
    case Kind::interned_list: {
        Ref words = Ref::steal(PyUnicode_FromString(def.text));
        Ref parts =
            words.then([](PyObject *w) { return Ref::steal(PyUnicode_Split(w, nullptr, -1)); });
        if (!parts) {
            return {};
        }
        const Py_ssize_t count = PyList_GET_SIZE(parts.get());
        Ref tuple = Ref::steal(PyTuple_New(count));
        for (Py_ssize_t i = 0; tuple && i < count; ++i) {
            PyObject *word = Py_NewRef(PyList_GET_ITEM(parts.get(), i));
            PyUnicode_InternInPlace(&word);
            PyTuple_SET_ITEM(tuple.get(), i, word);
        }
        return tuple;
    }
    case Kind::column_key: {
        Ref all_rows = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
        return all_rows ? Ref::steal(Py_BuildValue("(Ol)", all_rows.get(), def.integer)) : Ref{};
    }
    case Kind::absent:
        break;
    }
    PyErr_SetString(PyExc_SystemError, "a table entry without a value");
    return {};
}

}  // namespace kestrin
