"""The texts the records show, in one table: docstrings, field annotations and names.

The plain model takes its texts from here and every test that expects a text
reads it here, so that a text is written once.  Docstrings are kept as their
source text; ``docstring`` gives them as the compiler of the running version
stores a docstring written that way.
"""

MODULE = "vorlane.kestrin.mesh"
MODULE_DOC = "Mesh data classes for kestrin results."
CLASS_NAMES = ["KsSegment", "KsMesh", "KsEvaluator", "KsFEM"]

# The keys of a mesh's dictionary form (``KsMesh.to_dict``), in their order.
MESH_DICT_KEYS = [
    "loc",
    "tv",
    "vv",
    "tt",
    "n",
    "n_triangle",
    "n_edge",
    "manifold",
    "crs",
    "segm_bnd",
    "segm_int",
    "meta",
]

# The names the module binds besides its classes, in the order it binds them.
IMPORTED_NAMES = ["dataclass", "field", "Any", "Dict", "List", "Optional", "Tuple", "Union", "np", "sparse"]


def compiled_docstring(source_text):
    """The docstring written as ``source_text`` in a function body, as the compiler stores it
    (verbatim up to 3.12; from 3.13 on without the common indentation of its later lines)."""
    assert '"""' not in source_text and "\\" not in source_text
    namespace = {}
    exec(f'def probe():\n    """{source_text}"""\n', namespace)  # noqa: S102 - the compiler is what is asked
    return namespace["probe"].__doc__


def docstring(name):
    """The stored docstring of ``name`` ("KsMesh" or "KsMesh.summary") on the running version."""
    return compiled_docstring(DOCSTRINGS[name])


# Source texts of the docstrings, by class and by class.member.
DOCSTRINGS = {
    "KsSegment": (
        "A mesh segment (boundary or interior constraint).\n"
        "\n"
        "    Attributes\n"
        "    ----------\n"
        "    loc : np.ndarray\n"
        "        Vertex locations, shape (n_vertices, 2) or (n_vertices, 3).\n"
        "    idx : np.ndarray\n"
        "        Segment edge indices (0-based), shape (n_edges, 2).\n"
        "    is_bnd : bool\n"
        "        True if this is a boundary segment, False for interior constraint.\n"
        "    grp : np.ndarray, optional\n"
        "        Group labels for each edge.\n"
        "    crs : str, optional\n"
        "        Coordinate reference system.\n"
        "    "
    ),
    "KsSegment.n_vertices": "Number of vertices in the segment.",
    "KsSegment.n_edges": "Number of edges in the segment.",
    "KsSegment.to_dict": "Convert to dictionary representation.",
    "KsMesh": (
        "A 2D triangular mesh from kestrin.\n"
        "\n"
        "    Attributes\n"
        "    ----------\n"
        "    loc : np.ndarray\n"
        "        Vertex locations, shape (n, 2) or (n, 3).\n"
        "    tv : np.ndarray\n"
        "        Triangle vertex indices (0-based), shape (n_triangles, 3).\n"
        "    vv : np.ndarray\n"
        "        Vertex-to-vertex adjacency edges, shape (n_edges, 2).\n"
        "    tt : np.ndarray\n"
        "        Triangle-to-triangle adjacency, shape (n_triangles, 3).\n"
        "        Each row contains indices of adjacent triangles (-1 if no neighbor).\n"
        "    segm_bnd : list of KsSegment\n"
        "        Boundary segments.\n"
        "    segm_int : list of KsSegment\n"
        "        Interior constraint segments.\n"
        "    manifold : str\n"
        '        Manifold type (e.g., "R2" for plane, "S2" for sphere).\n'
        "    crs : str, optional\n"
        "        Coordinate reference system.\n"
        "    meta : dict\n"
        "        Additional metadata from the mesh creation.\n"
        "    "
    ),
    "KsMesh.n": "Number of vertices in the mesh.",
    "KsMesh.n_triangle": "Number of triangles in the mesh.",
    "KsMesh.n_edge": "Number of edges in the mesh.",
    "KsMesh.dim": "Coordinate dimension (2 or 3).",
    "KsMesh.bbox": "Bounding box of the mesh.",
    "KsMesh.to_dict": "Convert mesh to dictionary representation.",
    "KsMesh.summary": "Return a summary string of the mesh.",
    "KsMesh.plot": (
        "Plot the mesh triangulation.\n"
        "\n"
        "        Parameters\n"
        "        ----------\n"
        "        locs : np.ndarray, optional\n"
        "            Data point locations (n, 2) to overlay as colored dots.\n"
        "        ax : matplotlib Axes, optional\n"
        "            Axes to plot on. If None, creates a new figure.\n"
        "        title : str, optional\n"
        "            Plot title. Mesh stats are appended automatically.\n"
        "        show : bool, default True\n"
        "            Call plt.show() after plotting.\n"
        "        mesh_color : str\n"
        "            Color for triangle edges.\n"
        "        vertex_color : str\n"
        "            Color for mesh vertices.\n"
        "        data_color : str\n"
        "            Color for data points.\n"
        "        mesh_linewidth : float\n"
        "            Line width for triangle edges.\n"
        "        mesh_alpha : float\n"
        "            Opacity for triangle edges.\n"
        "        vertex_size : float\n"
        "            Marker size for mesh vertices.\n"
        "        vertex_alpha : float\n"
        "            Opacity for mesh vertices.\n"
        "        data_size : float\n"
        "            Marker size for data points.\n"
        "        figsize : tuple of (float, float)\n"
        "            Figure size when creating a new figure.\n"
        "\n"
        "        Returns\n"
        "        -------\n"
        "        tuple\n"
        "            (fig, ax) matplotlib figure and axes.\n"
        "        "
    ),
    "KsEvaluator": (
        "Evaluator/projector for mapping mesh values to a regular grid.\n"
        "\n"
        "    This class holds the projection matrix and grid information needed\n"
        "    to interpolate values from mesh vertices onto a regular grid for\n"
        "    visualization purposes.\n"
        "\n"
        "    Attributes\n"
        "    ----------\n"
        "    x : np.ndarray\n"
        "        X coordinates of the grid (1D array).\n"
        "    y : np.ndarray\n"
        "        Y coordinates of the grid (1D array).\n"
        "    proj_A : sparse.csr_matrix\n"
        "        Projection matrix of shape (n_grid_points, n_mesh_vertices).\n"
        "        Multiplying this by mesh vertex values gives grid values.\n"
        "    xlim : tuple of (float, float)\n"
        "        X-axis limits (min, max).\n"
        "    ylim : tuple of (float, float)\n"
        "        Y-axis limits (min, max).\n"
        "    dims : tuple of (int, int)\n"
        "        Grid dimensions (nx, ny).\n"
        "    lattice_loc : np.ndarray\n"
        "        Grid point locations, shape (n_grid_points, 2).\n"
        "    "
    ),
    "KsEvaluator.n_grid": "Total number of grid points.",
    "KsEvaluator.shape": "Grid shape (nx, ny).",
    "KsEvaluator.to_dict": "Convert to dictionary representation.",
    "KsEvaluator.summary": "Return a summary string of the evaluator.",
    "KsFEM": (
        "Finite Element Method matrices computed from a mesh.\n"
        "\n"
        "    These matrices are used for SPDE-based spatial modeling.\n"
        "\n"
        "    Attributes\n"
        "    ----------\n"
        "    c0 : np.ndarray\n"
        "        Lumped mass matrix diagonal (Voronoi dual area per vertex), shape (n,).\n"
        "    c1 : sparse.csr_matrix\n"
        "        Full mass matrix, sparse (n, n).\n"
        "    g1 : sparse.csr_matrix\n"
        "        First-order stiffness matrix, sparse (n, n).\n"
        "    g2 : sparse.csr_matrix, optional\n"
        "        Second-order stiffness matrix, sparse (n, n). Only computed if order >= 2.\n"
        "    va : np.ndarray\n"
        "        Voronoi areas for each vertex, shape (n,).\n"
        "    ta : np.ndarray\n"
        "        Triangle areas, shape (n_triangles,).\n"
        "    order : int\n"
        "        FEM order used for computation.\n"
        "    "
    ),
    "KsFEM.n": "Number of mesh vertices.",
    "KsFEM.n_triangle": "Number of triangles.",
    "KsFEM.to_dict": "Convert to dictionary representation.",
    "KsFEM.summary": "Return a summary string of the FEM matrices.",
}

# The field annotations of each class, as source texts of the types.
ANNOTATIONS = {
    "KsSegment": {
        "loc": "np.ndarray",
        "idx": "np.ndarray",
        "is_bnd": "bool",
        "grp": "Optional[np.ndarray]",
        "crs": "Optional[str]",
    },
    "KsMesh": {
        "loc": "np.ndarray",
        "tv": "np.ndarray",
        "vv": "np.ndarray",
        "tt": "np.ndarray",
        "segm_bnd": "List[KsSegment]",
        "segm_int": "List[KsSegment]",
        "manifold": "str",
        "crs": "Optional[str]",
        "meta": "Dict[str, Any]",
        "_r_mesh": "Any",
    },
    "KsEvaluator": {
        "x": "np.ndarray",
        "y": "np.ndarray",
        "proj_A": "sparse.csr_matrix",
        "xlim": "Tuple[float, float]",
        "ylim": "Tuple[float, float]",
        "dims": "Tuple[int, int]",
        "lattice_loc": "np.ndarray",
    },
    "KsFEM": {
        "c0": "np.ndarray",
        "c1": "sparse.csr_matrix",
        "g1": "sparse.csr_matrix",
        "va": "np.ndarray",
        "ta": "np.ndarray",
        "order": "int",
        "g2": "Optional[sparse.csr_matrix]",
    },
}

# The namespace each class statement would fill, after __module__: the
# docstring, the annotations, the defaults, the members in source order.
# What the class statement, type() and the decorator add around it is the
# running version's (python_behaviour.dataclass_namespace).
CLASS_BODY = {
    "KsSegment": [
        "__doc__", "__annotations__",
        "is_bnd", "grp", "crs",
        "__post_init__", "n_vertices", "n_edges", "to_dict",
    ],
    "KsMesh": [
        "__doc__", "__annotations__",
        "manifold", "crs", "_r_mesh",
        "__post_init__", "n", "n_triangle", "n_edge", "dim", "bbox", "to_dict", "summary", "plot", "__repr__",
    ],
    "KsEvaluator": [
        "__doc__", "__annotations__",
        "n_grid", "shape", "to_dict", "summary", "__repr__",
    ],
    "KsFEM": [
        "__doc__", "__annotations__",
        "order", "g2",
        "n", "n_triangle", "to_dict", "summary", "__repr__",
    ],
}  # fmt: skip
