"""What inspect, pydoc, dir, dataclasses and typing show of the record classes.

To these tools the extension's classes look exactly like the classes of an
equivalent plain-Python module: the same constructor and member signatures,
the same names in ``dir()``, the same help texts, the same docstrings
(inherited ones included), the same member kinds, field declarations and
resolved type hints.  Pinned values are checked on both implementations
(``impl``); side-by-side comparisons take the extension and the model
together.

The one difference these tools can see is the type of the member functions:
the extension's own function type is not ``types.FunctionType``, so
``inspect.isfunction`` is false and ``inspect.ismethoddescriptor`` true for
its members, and the title line of ``help()`` on such a function names the
type alone ("function in module ...", not "function summary in module ...").
Everything else (``inspect.isroutine``, signatures, docstrings, the rest of
the help text) agrees, and the tests below list that title line as the only
allowed difference.
"""

import dataclasses
import inspect
import pydoc
import sys
import typing

import numpy as np
import plain_model
import pytest
from member_table import MEMBERS, PLOT_PARAMETERS, member_function, member_id
from python_behaviour import DATACLASS_ROUTINES, dataclass_namespace, function_help, help_indent, help_returns
from records import make_record
from texts import ANNOTATIONS, CLASS_BODY, CLASS_NAMES, DOCSTRINGS, docstring


def members_of(cls):
    """The routines and properties a class defines, in namespace order."""
    return [
        name for name, value in vars(cls).items() if inspect.isroutine(value) or isinstance(value, property)
    ]


def function_of(cls, name):
    """The function behind a member: a property's getter, or the routine itself."""
    value = vars(cls)[name]
    return value.fget if isinstance(value, property) else value


def model_text(text):
    """A text about the model as it reads about the extension."""
    return text.replace(plain_model.__name__, "vorlane.kestrin.mesh")


def render(thing):
    return pydoc.render_doc(thing, renderer=pydoc.plaintext)


@pytest.fixture(params=CLASS_NAMES)
def classes(request, mesh):
    """The same record class from the extension and from the model, with a record of each."""
    name = request.param
    return (
        getattr(mesh, name),
        getattr(plain_model, name),
        make_record(mesh, name),
        make_record(plain_model, name),
    )


# --- signatures ----------------------------------------------------------------------


def constructor_signature(class_name):
    """The text of the class's signature: each field with its annotation text (``texts.py``) and
    its default (``<factory>`` for a default factory), in field order (``FIELDS``)."""
    parameters = []
    for name, default, made in FIELDS[class_name]:
        parameter = f"{name}: {ANNOTATIONS[class_name][name]!r}"
        if default is not MISSING:
            parameter += f" = {default!r}"
        elif made is not MISSING:
            parameter += " = <factory>"
        parameters.append(parameter)
    return f"({', '.join(parameters)}) -> None"


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_constructor_signature(impl, class_name):
    cls = getattr(impl, class_name)
    signature = inspect.signature(cls)
    assert str(signature) == constructor_signature(class_name)
    parameters = list(signature.parameters.values())
    assert all(parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for parameter in parameters)
    assert all(type(parameter.annotation) is str for parameter in parameters)
    assert signature.return_annotation is None
    assert str(inspect.signature(cls.__init__)) == "(self, " + constructor_signature(class_name)[1:]


def test_member_signatures_agree(classes):
    extension, model, extension_record, model_record = classes
    assert members_of(extension) == members_of(model)
    for name in members_of(model):
        extension_signature = inspect.signature(function_of(extension, name))
        assert extension_signature == inspect.signature(function_of(model, name)), name
        assert str(extension_signature).startswith("(self"), name
        if inspect.isroutine(vars(model)[name]):
            bound = inspect.signature(getattr(extension_record, name))
            assert bound == inspect.signature(getattr(model_record, name)), name


@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_signature(impl, row):
    class_name, member, kind, annotation, _ = row
    signature = inspect.signature(member_function(impl, class_name, member))
    if kind == "factory":
        assert str(signature) == "()"
        return
    parameters = list(signature.parameters.values())
    assert parameters[0].name == "self"
    assert all(parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for parameter in parameters)
    assert parameters[0].default is inspect.Parameter.empty
    if member == "plot":
        assert [(p.name, p.default) for p in parameters[1:]] == PLOT_PARAMETERS
        assert signature.return_annotation is inspect.Signature.empty
    else:
        assert str(signature) == f"(self) -> '{annotation}'"


def test_signature_of_bound_methods_drops_self(impl):
    segment = make_record(impl, "KsSegment")
    mesh = make_record(impl, "KsMesh")
    assert str(inspect.signature(segment.to_dict)) == "() -> 'Dict[str, Any]'"
    assert str(inspect.signature(mesh.__post_init__)) == "() -> 'None'"
    assert list(inspect.signature(mesh.plot).parameters) == [name for name, _ in PLOT_PARAMETERS]


# --- dir() ---------------------------------------------------------------------------

# Names that dir() may list on one side only, each with its reason.  There are
# none: the extension creates each class from the namespace a class statement
# would build and decorates it the same way, so the classes and their
# instances list exactly the same names.
DIR_ONLY_ON_ONE_SIDE = frozenset()

PUBLIC_CLASS_NAMES = {
    "KsSegment": ["crs", "grp", "is_bnd", "n_edges", "n_vertices", "to_dict"],
    "KsMesh": ["bbox", "crs", "dim", "manifold", "n", "n_edge", "n_triangle", "plot", "summary", "to_dict"],
    "KsEvaluator": ["n_grid", "shape", "summary", "to_dict"],
    "KsFEM": ["g2", "n", "n_triangle", "order", "summary", "to_dict"],
}

PUBLIC_INSTANCE_NAMES = {
    "KsSegment": ["crs", "grp", "idx", "is_bnd", "loc", "n_edges", "n_vertices", "to_dict"],
    "KsMesh": [
        "bbox", "crs", "dim", "loc", "manifold", "meta", "n", "n_edge", "n_triangle", "plot",
        "segm_bnd", "segm_int", "summary", "to_dict", "tt", "tv", "vv",
    ],
    "KsEvaluator": ["dims", "lattice_loc", "n_grid", "proj_A", "shape", "summary", "to_dict", "x", "xlim", "y", "ylim"],
    "KsFEM": ["c0", "c1", "g1", "g2", "n", "n_triangle", "order", "summary", "ta", "to_dict", "va"],
}  # fmt: skip


def test_dir_of_class_and_instance_agree(classes):
    extension, model, extension_record, model_record = classes

    def listed(thing):
        return [name for name in dir(thing) if name not in DIR_ONLY_ON_ONE_SIDE]

    assert listed(extension) == listed(model)
    assert listed(extension_record) == listed(model_record)


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_public_names(impl, class_name):
    def public(thing):
        return [name for name in dir(thing) if not name.startswith("_")]

    assert public(getattr(impl, class_name)) == PUBLIC_CLASS_NAMES[class_name]
    assert public(make_record(impl, class_name)) == PUBLIC_INSTANCE_NAMES[class_name]


# --- help() --------------------------------------------------------------------------


def test_class_help_is_identical(classes):
    extension, model, _, _ = classes
    text = render(extension)
    assert text.startswith(
        f"Python Library Documentation: class {extension.__name__} in module vorlane.kestrin.mesh\n"
    )
    assert text == model_text(render(model))


def unbound_note(member, body):
    """``body``, pydoc's help of a member of the model shown on its own, as it reads for the
    extension's ``member``: from 3.13 on pydoc notes "unbound <class> method" after the
    signature of a method descriptor that names its class in ``__objclass__``, which the
    extension's functions do only where inspect needs it to find an inherited docstring
    (``__repr__``)."""
    if sys.version_info < (3, 13) or not hasattr(member, "__objclass__"):
        return body
    assert member.__name__ == "__repr__" and member.__doc__ is None
    signature, _, rest = body.lstrip("\n").partition("\n")
    note = f" unbound vorlane.kestrin.mesh.{member.__objclass__.__name__} method"
    return body[: len(body) - len(body.lstrip("\n"))] + signature + note + "\n" + rest


def split_title(text):
    title, _, body = text.partition("\n")
    return title, body


def test_member_help_is_identical(classes):
    extension, model, extension_record, model_record = classes
    for name in members_of(model):
        for extension_member, model_member in [
            (vars(extension)[name], vars(model)[name]),
            (getattr(extension, name), getattr(model, name)),
        ]:
            title, body = split_title(render(extension_member))
            model_title, model_body = split_title(model_text(render(model_member)))
            assert body == unbound_note(extension_member, model_body), name
            # pydoc names a function in the title only when inspect.isfunction holds for it;
            # another routine it describes by its type's name ("function"), and from 3.14 on
            # a method descriptor as one, with its name
            described = f"method descriptor {name}" if sys.version_info >= (3, 14) else "function"
            assert title in (
                model_title,
                f"Python Library Documentation: {described} in module vorlane.kestrin.mesh",
            ), name
        if inspect.isroutine(vars(model)[name]):
            bound = render(getattr(extension_record, name))
            assert f"method of vorlane.kestrin.mesh.{extension.__name__} instance" in bound
            assert bound == model_text(render(getattr(model_record, name))), name


HELP_LINES = {
    "KsSegment": [
        " |  " + docstring("KsSegment").split("\n")[0],
        f" |  __post_init__(self){help_returns('None')}",
        f" |  to_dict(self){help_returns('Dict[str, Any]')}\n |      {docstring('KsSegment.to_dict')}",
        f" |  n_edges\n |      {docstring('KsSegment.n_edges')}",
        f" |  n_vertices\n |      {docstring('KsSegment.n_vertices')}",
    ],
    "KsMesh": [
        " |  " + docstring("KsMesh").split("\n")[0],
        f" |  __repr__(self){help_returns('str')}",
        help_indent(
            function_help("plot", PLOT_PARAMETERS, docstring("KsMesh.plot").split("\n")[0]), " |  "
        ).rstrip(),
        f" |  summary(self){help_returns('str')}\n |      {docstring('KsMesh.summary')}",
        f" |  to_dict(self){help_returns('Dict[str, Any]')}\n |      {docstring('KsMesh.to_dict')}",
        f" |  bbox\n |      {docstring('KsMesh.bbox')}",
        f" |  dim\n |      {docstring('KsMesh.dim')}",
    ],
    "KsEvaluator": [
        " |  " + docstring("KsEvaluator").split("\n")[0],
        f" |  summary(self){help_returns('str')}\n |      {docstring('KsEvaluator.summary')}",
        f" |  n_grid\n |      {docstring('KsEvaluator.n_grid')}",
        f" |  shape\n |      {docstring('KsEvaluator.shape')}",
    ],
    "KsFEM": [
        " |  " + docstring("KsFEM").split("\n")[0],
        f" |  summary(self){help_returns('str')}\n |      {docstring('KsFEM.summary')}",
        f" |  n\n |      {docstring('KsFEM.n')}",
        f" |  n_triangle\n |      {docstring('KsFEM.n_triangle')}",
    ],
}


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_help_of_a_class_renders_docstrings(impl, class_name):
    text = pydoc.render_doc(getattr(impl, class_name), renderer=pydoc.plaintext)
    assert text.startswith(f"Python Library Documentation: class {class_name} in module {impl.__name__}\n")
    assert " |  Readonly properties defined here:\n" in text
    for fragment in HELP_LINES[class_name]:
        assert fragment in text


def test_help_of_a_method_renders_its_docstring(impl):
    summary = pydoc.render_doc(impl.KsMesh.summary, renderer=pydoc.plaintext)
    assert summary.endswith(
        f"\n\nsummary(self){help_returns('str')}\n    Return a summary string of the mesh.\n"
    )
    plot = pydoc.render_doc(impl.KsMesh.plot, renderer=pydoc.plaintext)
    assert "\n" + help_indent("Plot the mesh triangulation.\n\nParameters\n----------\n") in plot
    assert plot.endswith("\n    tuple\n        (fig, ax) matplotlib figure and axes.\n")
    bound = pydoc.render_doc(make_record(impl, "KsSegment").to_dict, renderer=pydoc.plaintext)
    assert bound.endswith(
        f"\n\nto_dict(){help_returns('Dict[str, Any]')} method of {impl.__name__}.KsSegment instance\n"
        "    Convert to dictionary representation.\n"
    )


# --- docstrings as inspect finds them ------------------------------------------------

REPR_DOC = "Return repr(self)."

# every routine and property the class body defines, in namespace order,
# with inspect.getdoc of it; members without a docstring of their own show
# the one inherited from object
OWN_GETDOC = {
    "KsSegment": {
        "__post_init__": None,
        "n_vertices": docstring("KsSegment.n_vertices"),
        "n_edges": docstring("KsSegment.n_edges"),
        "to_dict": docstring("KsSegment.to_dict"),
    },
    "KsMesh": {
        "__post_init__": None,
        "n": docstring("KsMesh.n"),
        "n_triangle": docstring("KsMesh.n_triangle"),
        "n_edge": docstring("KsMesh.n_edge"),
        "dim": docstring("KsMesh.dim"),
        "bbox": docstring("KsMesh.bbox"),
        "to_dict": docstring("KsMesh.to_dict"),
        "summary": docstring("KsMesh.summary"),
        "plot": inspect.cleandoc(DOCSTRINGS["KsMesh.plot"]),
        "__repr__": REPR_DOC,
    },
    "KsEvaluator": {
        "n_grid": docstring("KsEvaluator.n_grid"),
        "shape": docstring("KsEvaluator.shape"),
        "to_dict": docstring("KsEvaluator.to_dict"),
        "summary": docstring("KsEvaluator.summary"),
        "__repr__": REPR_DOC,
    },
    "KsFEM": {
        "n": docstring("KsFEM.n"),
        "n_triangle": docstring("KsFEM.n_triangle"),
        "to_dict": docstring("KsFEM.to_dict"),
        "summary": docstring("KsFEM.summary"),
        "__repr__": REPR_DOC,
    },
}


def getdoc_of_members(class_name):
    """The class body's members and the methods the decorator adds (on the running version),
    in namespace order, with inspect.getdoc of each."""
    docs = {**DATACLASS_ROUTINES, **OWN_GETDOC[class_name]}
    return {name: docs[name] for name in dataclass_namespace(CLASS_BODY[class_name]) if name in docs}


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_getdoc_of_every_member(impl, class_name):
    cls = getattr(impl, class_name)
    record = make_record(impl, class_name)
    expected = getdoc_of_members(class_name)
    assert members_of(cls) == list(expected)
    for name, doc in expected.items():
        assert inspect.getdoc(vars(cls)[name]) == doc, name
        assert inspect.getdoc(getattr(cls, name)) == doc, name
        if inspect.isroutine(vars(cls)[name]):
            assert inspect.getdoc(getattr(record, name)) == doc, name


def test_plot_docstring_is_cleaned_of_its_indentation(impl):
    doc = inspect.getdoc(impl.KsMesh.plot)
    assert doc.startswith(
        "Plot the mesh triangulation.\n\nParameters\n----------\nlocs : np.ndarray, optional\n"
        "    Data point locations (n, 2) to overlay as colored dots.\n"
    )
    assert doc.endswith("\n\nReturns\n-------\ntuple\n    (fig, ax) matplotlib figure and axes.")


# --- member kinds --------------------------------------------------------------------

# the routines of the class body, and with them (sorted, as getmembers
# lists them) those the decorator adds on the running version
OWN_ROUTINES = {
    "KsSegment": ["__post_init__", "to_dict"],
    "KsMesh": ["__post_init__", "__repr__", "plot", "summary", "to_dict"],
    "KsEvaluator": ["__repr__", "summary", "to_dict"],
    "KsFEM": ["__repr__", "summary", "to_dict"],
}
ROUTINES = {name: sorted({*own, *DATACLASS_ROUTINES}) for name, own in OWN_ROUTINES.items()}

PROPERTIES = {
    "KsSegment": ["n_edges", "n_vertices"],
    "KsMesh": ["bbox", "dim", "n", "n_edge", "n_triangle"],
    "KsEvaluator": ["n_grid", "shape"],
    "KsFEM": ["n", "n_triangle"],
}


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_getmembers_classification(impl, class_name):
    cls = getattr(impl, class_name)
    members = inspect.getmembers(cls)
    own = [(name, value) for name, value in members if name in vars(cls)]
    assert [name for name, value in own if inspect.isroutine(value)] == ROUTINES[class_name]
    assert [name for name, value in members if isinstance(value, property)] == PROPERTIES[class_name]
    assert not any(isinstance(value, property) and inspect.isroutine(value) for _, value in members)
    kinds = {attribute.name: attribute.kind for attribute in inspect.classify_class_attrs(cls)}
    assert [name for name in ROUTINES[class_name] if kinds[name] == "method"] == ROUTINES[class_name]
    assert [name for name in PROPERTIES[class_name] if kinds[name] == "property"] == PROPERTIES[class_name]
    # through an instance the routines are bound methods and the properties are read
    record = make_record(impl, class_name)
    instance_members = dict(inspect.getmembers(record))
    assert [name for name, value in instance_members.items() if inspect.ismethod(value)] == ROUTINES[
        class_name
    ]
    for name in PROPERTIES[class_name]:
        assert not inspect.isroutine(instance_members[name])
        assert instance_members[name] == getattr(record, name)


def test_member_kinds_agree(classes):
    extension, model, extension_record, model_record = classes

    def class_kinds(cls):
        return [
            (name, inspect.isroutine(value), isinstance(value, property))
            for name, value in inspect.getmembers(cls)
        ]

    def instance_kinds(record):
        return [
            (name, inspect.isroutine(value), inspect.ismethod(value))
            for name, value in inspect.getmembers(record)
        ]

    def classified(cls):
        return [(a.name, a.kind, a.defining_class.__name__) for a in inspect.classify_class_attrs(cls)]

    assert class_kinds(extension) == class_kinds(model)
    assert instance_kinds(extension_record) == instance_kinds(model_record)
    assert classified(extension) == classified(model)


# --- data-class fields ---------------------------------------------------------------

MISSING = dataclasses.MISSING

# (name, default, what the default factory makes, or MISSING for none), in field order;
# the annotation texts are those of ``texts.ANNOTATIONS``
FIELDS = {
    "KsSegment": [
        ("loc", MISSING, MISSING),
        ("idx", MISSING, MISSING),
        ("is_bnd", True, MISSING),
        ("grp", None, MISSING),
        ("crs", None, MISSING),
    ],
    "KsMesh": [
        ("loc", MISSING, MISSING),
        ("tv", MISSING, MISSING),
        ("vv", MISSING, np.empty((0, 2), dtype=np.int64)),
        ("tt", MISSING, np.empty((0, 3), dtype=np.int64)),
        ("segm_bnd", MISSING, []),
        ("segm_int", MISSING, []),
        ("manifold", "R2", MISSING),
        ("crs", None, MISSING),
        ("meta", MISSING, {}),
        ("_r_mesh", None, MISSING),
    ],
    "KsEvaluator": [
        ("x", MISSING, MISSING),
        ("y", MISSING, MISSING),
        ("proj_A", MISSING, MISSING),
        ("xlim", MISSING, MISSING),
        ("ylim", MISSING, MISSING),
        ("dims", MISSING, MISSING),
        ("lattice_loc", MISSING, MISSING),
    ],
    "KsFEM": [
        ("c0", MISSING, MISSING),
        ("c1", MISSING, MISSING),
        ("g1", MISSING, MISSING),
        ("va", MISSING, MISSING),
        ("ta", MISSING, MISSING),
        ("order", 2, MISSING),
        ("g2", None, MISSING),
    ],
}


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_dataclass_fields(impl, class_name):
    cls = getattr(impl, class_name)
    fields = dataclasses.fields(cls)
    assert fields == dataclasses.fields(make_record(impl, class_name))
    assert [(field.name, field.type) for field in fields] == [
        (name, ANNOTATIONS[class_name][name]) for name, _, _ in FIELDS[class_name]
    ]
    for field, (name, default, made) in zip(fields, FIELDS[class_name]):
        assert type(field.type) is str
        assert field.default == default and type(field.default) is type(default), name
        if made is MISSING:
            assert field.default_factory is MISSING, name
        else:
            first, second = field.default_factory(), field.default_factory()
            assert type(first) is type(made) and first is not second, name
            if isinstance(made, np.ndarray):
                assert (first.shape, first.dtype) == (made.shape, made.dtype), name
            else:
                assert first == made, name
        # only _r_mesh is left out of the generated repr
        assert (field.init, field.repr, field.hash, field.compare, field.kw_only) == (
            True, name != "_r_mesh", None, True, False,
        ), name  # fmt: skip
        assert dict(field.metadata) == {}, name


# --- resolved type hints -------------------------------------------------------------


def test_type_hints_agree(classes, mesh):
    extension, model, _, _ = classes

    def as_extension(hints):
        # the mesh's segment lists name each module's own KsSegment
        return {
            name: typing.List[mesh.KsSegment] if hint == typing.List[plain_model.KsSegment] else hint
            for name, hint in hints.items()
        }

    class_hints = typing.get_type_hints(extension)
    assert list(class_hints) == list(extension.__annotations__)
    assert class_hints == as_extension(typing.get_type_hints(model))
    init_hints = typing.get_type_hints(extension.__init__)
    assert init_hints == {**class_hints, "return": type(None)}
    assert init_hints == as_extension(typing.get_type_hints(model.__init__))
    for name in members_of(model):
        hints = typing.get_type_hints(function_of(extension, name))
        assert hints == as_extension(typing.get_type_hints(function_of(model, name))), name
        assert list(hints) == list(function_of(extension, name).__annotations__), name
