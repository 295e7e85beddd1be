"""The records' methods read their own properties, against the descriptor protocol.

A method reads a property of its record's class without the descriptor
protocol only while that gives what the protocol would: an override in a
subclass, a property replaced on the class, a custom ``__getattribute__`` and
a property given another getter in place are all used.
"""

import numpy as np

# --- the records' own property reads ----------------------------------------


def test_overridden_properties_are_used_by_the_methods(mesh):
    class Labelled(mesh.KsMesh):
        @property
        def n(self):
            return "many"

        @property
        def bbox(self):
            return {"x": (1.0, 2.0), "y": (3.0, 4.0)}

    record = Labelled(np.zeros((2, 2)), np.zeros((1, 3), dtype=np.int64))
    assert repr(record) == "KsMesh(n=many, n_triangle=1, manifold='R2')"
    assert record.summary().splitlines()[2:7] == [
        "  Vertices: many",
        "  Triangles: 1",
        "  Edges: 0",
        "  x range: [1.0000, 2.0000]",
        "  y range: [3.0000, 4.0000]",
    ]
    assert record.to_dict()["n"] == "many"


def test_a_replaced_class_property_is_used(mesh, monkeypatch):
    monkeypatch.setattr(mesh.KsFEM, "n", property(lambda self: 99))
    fem = mesh.KsFEM(np.ones(3), None, None, None, np.ones(1))
    assert repr(fem) == "KsFEM(n=99, n_triangle=1, order=2)"


def test_a_custom_getattribute_is_honoured(mesh):
    class Logged(mesh.KsEvaluator):
        def __getattribute__(self, name):
            if name == "shape":
                return ("logged",)
            return object.__getattribute__(self, name)

    ev = Logged([1, 2], [3], None, (0, 1), (0, 1), None, None)
    assert repr(ev) == "KsEvaluator(dims=('logged',), xlim=(0, 1), ylim=(0, 1))"


def test_a_property_given_another_getter_in_place_is_used(mesh):
    prop = mesh.KsMesh.n
    original = prop.fget
    record = mesh.KsMesh(np.zeros((2, 2)), np.zeros((1, 3), dtype=np.int64))
    try:
        prop.__init__(lambda self: "reinitialised")
        assert repr(record) == "KsMesh(n=reinitialised, n_triangle=1, manifold='R2')"
    finally:
        prop.__init__(original)
    assert repr(record) == "KsMesh(n=2, n_triangle=1, manifold='R2')"
    assert mesh.KsMesh.n.__doc__ == "Number of vertices in the mesh."
