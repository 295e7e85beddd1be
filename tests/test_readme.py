"""The README's tour runs as written and prints what it shows, and the
maintainers' guide's (`docs/maintainers.md`) account of the source tree
matches the tree: the `module/` file list, and the section "How it fits
together": every path and name it cites exists, the layers it draws are the
ones the `#include` lines follow, and the interpreter's internals are sealed
as it says."""

import doctest
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE_DIR = ROOT / "module"
GUIDE = (ROOT / "docs" / "maintainers.md").read_text(encoding="utf-8")
SOURCES = {path.name: path.read_text(encoding="utf-8") for path in MODULE_DIR.iterdir() if path.is_file()}


def section(title):
    start = GUIDE.index(f"\n## {title}\n")
    end = GUIDE.find("\n## ", start + 1)
    return GUIDE[start : end if end >= 0 else len(GUIDE)]


FITS_TOGETHER = section("How it fits together")


# --- the README's tour -----------------------------------------------------------------


def tour_blocks():
    """The tour's code blocks, in order, up to the Dask section (whose cluster
    tests/test_dask.py runs): ("python", code) to run, ("text", outputs) as a
    doctest of what the code before it made."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    tour = readme[readme.index("\n## A short tour\n") : readme.index("\n## Records on a Dask cluster\n")]
    return re.findall(r"^```(python|text)\n(.*?)^```$", tour, re.MULTILINE | re.DOTALL)


def test_the_tour_runs_and_prints_what_the_readme_shows():
    blocks = tour_blocks()
    assert [kind for kind, _ in blocks] == ["python", "text", "python", "text"]
    namespace = {}
    report = []
    for number, (kind, body) in enumerate(blocks):
        if kind == "python":
            exec(compile(body, f"README.md, tour block {number}", "exec"), namespace)
            continue
        example = doctest.DocTestParser().get_doctest(body, namespace, f"tour block {number}", "README.md", 0)
        runner = doctest.DocTestRunner(optionflags=doctest.DONT_ACCEPT_TRUE_FOR_1)
        runner.run(example, out=report.append, clear_globs=False)
    assert "".join(report) == ""


def test_module_file_list_matches_the_tree():
    listing = GUIDE[GUIDE.index("- `module/` holds the C++ sources") :]
    listing = listing[: listing.index("\n- ", 1)]
    entries = re.findall(r"^  - ((?:`[^`]+`(?:, )?)+):", listing, re.MULTILINE)
    listed = [name for entry in entries for name in re.findall(r"`([^`]+)`", entry)]
    assert listed == sorted(SOURCES)


# --- "How it fits together": what it cites ---------------------------------------

CITED = sorted(set(re.findall(r"`([^`\n]+)`", FITS_TOGETHER)))
PATHS = [text for text in CITED if re.fullmatch(r"[\w./-]+\.(cpp|hpp|inc|py|md)|[\w.-]+/[\w./-]*", text)]
IDENTIFIERS = [text for text in CITED if re.fullmatch(r"[A-Za-z_]\w*(::[A-Za-z_]\w*)?", text)]


@pytest.mark.parametrize("path", PATHS)
def test_every_path_the_section_cites_exists(path):
    # A bare file name is a unit of module/.
    where = ROOT / path if "/" in path else MODULE_DIR / path
    assert where.exists(), path


@pytest.mark.parametrize("name", IDENTIFIERS)
def test_every_name_the_section_cites_is_in_the_sources(name):
    # A C++ name as the sources spell it, or a Python name they make (a
    # class, a field, a module imported by the module body).
    pattern = re.compile(rf"(?<![\w:]){re.escape(name)}(?!\w)")
    assert any(pattern.search(text) for text in SOURCES.values()), name


def test_the_section_cites_what_it_is_meant_to():
    # The three calls, the import steps and the reading order are there.
    for name in (
        "build_class",
        "module_exec",
        "import_numpy_api",
        "fields_dict",
        "mesh_bbox",
        "convert_fields",
    ):
        assert name in IDENTIFIERS
    assert {"mesh.cpp", "refs.hpp", "recipe.hpp"} <= {pathlib.Path(path).name for path in PATHS}


# --- the layers ----------------------------------------------------------------------


def layers():
    """{unit stem: layer number}, the top layer 0, from the section's table."""
    table = FITS_TOGETHER[FITS_TOGETHER.index("| layer | units |") :]
    rows = [line for line in table.splitlines()[2:] if line.startswith("|")]
    found = {}
    for number, row in enumerate(rows):
        for unit in re.findall(r"`([^`]+)`", row.split("|")[2]):
            found[unit.split(".")[0] if not unit.endswith(".inc") else unit] = number
    return found


def unit_of(file_name):
    return file_name if file_name.endswith(".inc") else file_name.split(".")[0]


def includes(file_name):
    return re.findall(r'^#include "([^"]+)"', SOURCES[file_name], re.MULTILINE)


def test_every_unit_is_in_one_layer():
    assert sorted(layers()) == sorted({unit_of(name) for name in SOURCES})


def test_no_include_runs_from_a_lower_layer_to_a_higher_one():
    layer = layers()
    upward = [
        f"{name} (layer {layer[unit_of(name)]}) includes {header} (layer {layer[unit_of(header)]})"
        for name in SOURCES
        for header in includes(name)
        if layer[unit_of(header)] < layer[unit_of(name)]
    ]
    assert upward == []


def test_no_include_cycle_between_units():
    graph = {unit_of(name): set() for name in SOURCES}
    for name in SOURCES:
        graph[unit_of(name)] |= {unit_of(header) for header in includes(name)} - {unit_of(name)}
    state = {}

    def visit(unit, path):
        if state.get(unit) == "done":
            return
        assert state.get(unit) != "open", " -> ".join(path + [unit])
        state[unit] = "open"
        for other in sorted(graph[unit]):
            visit(other, path + [unit])
        state[unit] = "done"

    for unit in sorted(graph):
        visit(unit, [])


# --- the build decision and the interpreter's internals -------------------------------

BUILD_CONFIG = "build_config.hpp"
INTERNALS = "cpython_internals.hpp"

# The interpreter's private names that cpython_internals.hpp reads: its
# structs, their fields and its functions of no public API.
PRIVATE_TOKENS = (
    "PyDictObject",
    "PyDictKeysObject",
    "ma_keys",
    "ma_values",
    "ma_version_tag",
    "_ma_watcher_tag",
    "ht_cached_keys",
    "Py_TPFLAGS_INLINE_VALUES",
    "_PyType_Lookup",
)
# Prefixes: the fields of a keys object, and any name CPython's leading
# underscore marks private.
PRIVATE_PREFIXES = ("dk_", "_Py")


def units_allowed_the_internals():
    """The units the section says may include the internals header."""
    start = FITS_TOGETHER.index(f"only these units include `{INTERNALS}`")
    sentence = re.match(r".*?\.\s", FITS_TOGETHER[start:], re.DOTALL).group(0)
    return sorted(re.findall(r"`([^`]+\.cpp)`", sentence))


def test_only_the_listed_units_include_the_internals_header():
    including = sorted(name for name in SOURCES if INTERNALS in includes(name))
    assert including == units_allowed_the_internals()
    for name in including:
        # Each says so right before the include, as the header requires.
        assert f'#define KS_READS_CPYTHON_LAYOUTS\n#include "{INTERNALS}"' in SOURCES[name], name
    assert re.search(r"#ifndef KS_READS_CPYTHON_LAYOUTS\n#error ", SOURCES[INTERNALS])


def test_the_private_tokens_are_the_ones_the_internals_header_reads():
    for token in PRIVATE_TOKENS:
        assert re.search(rf"(?<!\w){token}(?!\w)", SOURCES[INTERNALS]), token


@pytest.mark.parametrize("name", sorted(set(SOURCES) - {INTERNALS}))
def test_no_private_token_appears_outside_the_internals_header(name):
    words = set(re.findall(r"\w+", SOURCES[name]))
    found = sorted(
        word
        for word in words
        if word in PRIVATE_TOKENS or any(word.startswith(prefix) for prefix in PRIVATE_PREFIXES)
    )
    assert found == []


@pytest.mark.parametrize("name", sorted(set(SOURCES) - {BUILD_CONFIG}))
def test_the_build_decision_is_asked_by_its_names_only(name):
    text = SOURCES[name]
    # The interpreter's version and build macros are read in one place.
    assert re.findall(r"\b(PY_VERSION_HEX|Py_GIL_DISABLED|Py_TRACE_REFS|KS_PUBLIC_API_ONLY)\b", text) == []
    # The switch is always defined, 0 or 1: a test of whether it is defined
    # would always pass.
    assert (
        re.findall(r"#\s*(?:el)?if(?:n?def\b.*|.*defined\s*\(?\s*)\bKS_(?:CPYTHON_INTERNALS|PY3\d+)\b", text)
        == []
    )
    # A flag unseen in an `#if` counts as 0 without a word: every unit that
    # asks one includes the header that defines it.
    if re.search(r"\bKS_(?:CPYTHON_INTERNALS|PY3\d+)\b", text):
        assert {BUILD_CONFIG, INTERNALS} & set(includes(name)), name
