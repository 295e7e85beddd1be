"""Uses of the mesh records that a type checker must reject.

Each rejected line carries, after ``# E:``, the error that ``mypy --strict``
reports for it (``...`` stands for any text, where the message spells out
NumPy's own types); ``test_typing.py`` checks that these are exactly the
errors reported.  This file is only type-checked, never run or imported.
"""

import numpy as np
from scipy import sparse
from vorlane.kestrin.mesh import KsEvaluator, KsFEM, KsMesh, KsSegment

# The markers stand on the line of the statement they mark: no reformatting.
# fmt: off
segment = KsSegment(np.zeros((2, 2)), np.array([[0, 1]]))
mesh = KsMesh(np.zeros((3, 2)), np.array([[0, 1, 2]]))
matrix = sparse.csr_matrix(np.eye(3))
areas = np.ones(3)
evaluator = KsEvaluator(areas, areas, matrix, (0.0, 1.0), (0.0, 1.0), (3, 3), areas)

# Derived values are read-only properties.
segment.n_vertices = 3  # E: Property "n_vertices" defined in "KsSegment" is read-only  [misc]
mesh.bbox = {}  # E: Property "bbox" defined in "KsMesh" is read-only  [misc]
evaluator.shape = (1, 1)  # E: Property "shape" defined in "KsEvaluator" is read-only  [misc]

# Field types of the constructors.
KsFEM(areas, matrix, matrix, areas, areas, order="2")  # E: Argument "order" to "KsFEM" has incompatible type "str"; expected "int"  [arg-type]
KsMesh(np.zeros((3, 2)), [[0, 1, 2]], manifold=None)  # E: Argument "manifold" to "KsMesh" has incompatible type "None"; expected "str"  [arg-type]
KsSegment([[0.0, 0.0]], [[0, 0]], crs=4326)  # E: Argument "crs" to "KsSegment" has incompatible type "int"; expected "str | None"  [arg-type]
KsEvaluator(areas, areas)  # E: Missing positional arguments "proj_A", "xlim", "ylim", "dims", "lattice_loc" in call to "KsEvaluator"  [call-arg]

# Methods take no argument besides the record.
mesh.summary(1)  # E: Too many arguments for "summary" of "KsMesh"  [call-arg]
segment.to_dict(deep=True)  # E: Unexpected keyword argument "deep" for "to_dict" of "KsSegment"  [call-arg]

# Results have the types of the annotations.
vertex_count: str = mesh.n  # E: Incompatible types in assignment (expression has type "int", variable has type "str")  [assignment]
nz = evaluator.shape[2]  # E: Tuple index out of range  [misc]

# The plot's parameters: data points must be an array (they are indexed by column).
mesh.plot(locs=[[0.0, 0.0]], show=False)  # E: Argument "locs" to "plot" of "KsMesh" has incompatible type "list[list[float]]"; expected "ndarray[...] | None"  [arg-type]
mesh.plot(figsize=10, show=False)  # E: Argument "figsize" to "plot" of "KsMesh" has incompatible type "int"; expected "tuple[float, float]"  [arg-type]
mesh.plot(shw=False)  # E: Unexpected keyword argument "shw" for "plot" of "KsMesh"; did you mean "show"?  [call-arg]
# fmt: on
