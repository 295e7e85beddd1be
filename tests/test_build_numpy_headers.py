"""The build takes NumPy's headers from the NumPy it is built against.

An interpreter's include directory may hold another NumPy's headers (Debian's
python3-numpy links its own into it).  The project is configured with CMake
against a copy of this interpreter's include directory that holds a stale
``numpy/`` folder, every header of which is an ``#error``, and the unit that
includes NumPy's headers is compiled as the build compiles it: it must
compile, with ``numpy/*.h`` read from this NumPy's include directory.
"""

import json
import pathlib
import shlex
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
UNIT = "module/numpy_api.cpp"


def stale_include_directory(directory):
    """A copy of this interpreter's include directory with a ``numpy/`` folder
    of headers that fail any compilation.  A copy, not links: the compiler
    names system headers by their real paths."""
    shutil.copytree(sysconfig.get_paths()["include"], directory, ignore=shutil.ignore_patterns("numpy"))
    stale = directory / "numpy"
    stale.mkdir()
    for header in (pathlib.Path(np.get_include()) / "numpy").glob("*.h"):
        (stale / header.name).write_text("#error stale numpy header\n")
    return directory


def generator():
    """CMake's generator for the build program on PATH: Ninja, else make."""
    if shutil.which("cmake") is None:
        pytest.skip("no cmake on PATH")
    if shutil.which("ninja"):
        return "Ninja"
    if shutil.which("make"):
        return "Unix Makefiles"
    pytest.skip("no build program for CMake on PATH: neither ninja nor make")


def test_numpys_headers_come_from_the_numpy_built_against(tmp_path):
    configure = ["cmake", "-G", generator()]
    include = stale_include_directory(tmp_path / "include")
    build = tmp_path / "build"
    configure += [
        "-S",
        str(ROOT),
        "-B",
        str(build),
        "-DSKBUILD_PROJECT_NAME=mesh",
        "-DSKBUILD_PROJECT_VERSION=0.1.0",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DPython_INCLUDE_DIR={include}",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
    ]
    result = subprocess.run(configure, capture_output=True, text=True, timeout=300, check=False)
    assert result.returncode == 0, result.stdout + result.stderr

    (entry,) = [
        entry
        for entry in json.loads((build / "compile_commands.json").read_text())
        if pathlib.Path(entry["file"]).resolve() == ROOT / UNIT
    ]
    # -H lists every header read, one per line, after dots for its depth.
    command = [*shlex.split(entry["command"]), "-H"]
    result = subprocess.run(
        command, cwd=entry["directory"], capture_output=True, text=True, timeout=300, check=False
    )
    assert result.returncode == 0, f"{shlex.join(command)}\n{result.stdout}{result.stderr}"
    headers = {
        pathlib.Path(line.lstrip(".").strip()).resolve()
        for line in result.stderr.splitlines()
        if line.startswith(".")
    }
    # The build read the interpreter's headers from the stale copy, and
    # NumPy's from NumPy.
    assert include.resolve() / "Python.h" in headers
    assert pathlib.Path(np.get_include()).resolve() / "numpy" / "arrayobject.h" in headers
