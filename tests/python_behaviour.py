"""What CPython itself does on the running version, found out on the spot.

Part of what the record classes show comes from Python rather than from the
module: how a class statement fills a class namespace, what the data-class
decorator adds and how its ``__eq__`` compares, how pydoc lays out help.
These differ between versions.  The tests take such expectations from a
function, class or data class made here on the running interpreter; what the
module itself decides stays pinned in the tests.  (How the compiler stores a
docstring is ``texts.compiled_docstring``.)
"""

import dataclasses
import inspect
import pydoc


def _class_statement_names():
    class Probe:
        def method(self):
            self.attribute = None

    names = list(vars(Probe))
    at = names.index("method")
    return names[1:at], names[at + 1 : names.index("__dict__")], Probe


# What a class statement puts into the namespace after ``__module__`` and
# before the body (``__firstlineno__`` from 3.13 on), and after the body
# (``__static_attributes__`` from 3.13 on).
CLASS_STATEMENT_HEAD, CLASS_STATEMENT_TAIL, _PROBE = _class_statement_names()


def dataclass_namespace(body):
    """``list(vars(cls))`` for a data class whose class statement holds ``body`` (the names of its
    namespace after ``__module__``, in order): the body with what the class statement adds around
    it, then what ``type`` and the decorator add."""
    namespace = {"__module__": __name__}
    namespace.update({name: vars(_PROBE)[name] for name in CLASS_STATEMENT_HEAD})
    namespace.update(dict.fromkeys(body))
    namespace.update({name: vars(_PROBE)[name] for name in CLASS_STATEMENT_TAIL})
    if "__annotations__" in namespace:
        namespace["__annotations__"] = {}
    return list(vars(dataclasses.dataclass(type("Probe", (), namespace))))


@dataclasses.dataclass
class DataclassProbe:
    """A data class without fields or methods of its own (found by name, as inspect looks
    for the class of a method)."""


# The methods the decorator adds to a class that defines none, with what
# inspect.getdoc finds for each (``__replace__`` from 3.13 on).
DATACLASS_ROUTINES = {
    name: inspect.getdoc(value) for name, value in vars(DataclassProbe).items() if inspect.isroutine(value)
}


def equality(first, second):
    """``first == second``, or the type and text of the exception it raises."""
    try:
        return first == second
    except Exception as error:  # noqa: BLE001 - the outcome is compared, whatever it is
        return type(error), str(error)


def dataclass_equality(first, second):
    """What ``==`` gives for two instances of a data class made on the spot with the fields
    and field values of the records ``first`` and ``second`` (up to 3.12 the tuples of the
    fields are compared, identity first; from 3.13 on field by field with ``==``)."""
    fields = dataclasses.fields(first)
    probe = dataclasses.make_dataclass(
        "Probe", [(field.name, object, dataclasses.field(compare=field.compare)) for field in fields]
    )

    def copy(record):
        return probe(*(getattr(record, field.name) for field in fields))

    return equality(copy(first), copy(second))


def help_indent(text, prefix="    "):
    """``text`` indented as pydoc's plain-text help indents a docstring (from 3.12 on blank
    lines stay empty)."""
    return pydoc.plaintext.indent(text, prefix)


def function_help(name, parameters, doc):
    """pydoc's plain-text entry for a function ``name(self, <parameters>)`` with the docstring
    ``doc``, where ``parameters`` are (name, default) pairs (from 3.13 on a long signature is
    written one parameter a line)."""
    namespace = {}
    exec(f"def {name}(self, {', '.join(f'{p}={d!r}' for p, d in parameters)}): pass", namespace)  # noqa: S102
    function = namespace[name]
    function.__doc__ = doc
    return pydoc.plaintext.docroutine(function)


def help_returns(annotation):
    """What pydoc's plain-text help writes after a signature for the return annotation string
    ``annotation``: quoted up to 3.13, as it stands from 3.14 on."""
    namespace = {}
    exec(f"def probe() -> {annotation!r}: pass", namespace)  # noqa: S102
    return pydoc.plaintext.docroutine(namespace["probe"]).split("\n")[0].removeprefix("probe()")
