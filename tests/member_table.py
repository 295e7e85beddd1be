"""The member table of the record classes: every function behind a member.

One row a function: the class, the member (a default factory named after the
field it fills), its kind, its return annotation and its docstring.  The tests
of the function type, of introspection and of pickling walk this table.
"""

from texts import docstring

# The parameters of KsMesh.plot after self, with their defaults.
PLOT_PARAMETERS = [
    ("locs", None),
    ("ax", None),
    ("title", ""),
    ("show", True),
    ("mesh_color", "#94a3b8"),
    ("vertex_color", "#64748b"),
    ("data_color", "#e11d48"),
    ("mesh_linewidth", 0.3),
    ("mesh_alpha", 0.6),
    ("vertex_size", 1.5),
    ("vertex_alpha", 0.5),
    ("data_size", 50),
    ("figsize", (10, 10)),
]

# (class, member, kind, return annotation or None, docstring or None); the
# two default factories of KsMesh are named after the field they fill.
MEMBERS = [
    ("KsSegment", "__post_init__", "method", "None", None),
    ("KsSegment", "n_vertices", "property", "int", docstring("KsSegment.n_vertices")),
    ("KsSegment", "n_edges", "property", "int", docstring("KsSegment.n_edges")),
    ("KsSegment", "to_dict", "method", "Dict[str, Any]", docstring("KsSegment.to_dict")),
    ("KsMesh", "<lambda>:vv", "factory", None, None),
    ("KsMesh", "<lambda>:tt", "factory", None, None),
    ("KsMesh", "__post_init__", "method", "None", None),
    ("KsMesh", "n", "property", "int", docstring("KsMesh.n")),
    ("KsMesh", "n_triangle", "property", "int", docstring("KsMesh.n_triangle")),
    ("KsMesh", "n_edge", "property", "int", docstring("KsMesh.n_edge")),
    ("KsMesh", "dim", "property", "int", docstring("KsMesh.dim")),
    ("KsMesh", "bbox", "property", "Dict[str, Tuple[float, float]]", docstring("KsMesh.bbox")),
    ("KsMesh", "to_dict", "method", "Dict[str, Any]", docstring("KsMesh.to_dict")),
    ("KsMesh", "summary", "method", "str", docstring("KsMesh.summary")),
    ("KsMesh", "plot", "method", None, docstring("KsMesh.plot")),
    ("KsMesh", "__repr__", "method", "str", None),
    ("KsEvaluator", "n_grid", "property", "int", docstring("KsEvaluator.n_grid")),
    ("KsEvaluator", "shape", "property", "Tuple[int, int]", docstring("KsEvaluator.shape")),
    ("KsEvaluator", "to_dict", "method", "Dict[str, Any]", docstring("KsEvaluator.to_dict")),
    ("KsEvaluator", "summary", "method", "str", docstring("KsEvaluator.summary")),
    ("KsEvaluator", "__repr__", "method", "str", None),
    ("KsFEM", "n", "property", "int", docstring("KsFEM.n")),
    ("KsFEM", "n_triangle", "property", "int", docstring("KsFEM.n_triangle")),
    ("KsFEM", "to_dict", "method", "Dict[str, Any]", docstring("KsFEM.to_dict")),
    ("KsFEM", "summary", "method", "str", docstring("KsFEM.summary")),
    ("KsFEM", "__repr__", "method", "str", None),
]


def member_id(row):
    return f"{row[0]}.{row[1]}"


def member_function(module, class_name, member):
    """The function object behind a member: the getter of a property, the factory of a field."""
    cls = getattr(module, class_name)
    if member.startswith("<lambda>:"):
        return cls.__dataclass_fields__[member.split(":")[1]].default_factory
    value = vars(cls)[member]
    return value.fget if isinstance(value, property) else value


def bare_name(member):
    return member.split(":")[0]
