"""The distribution as installed: the module is a portion of the namespace
packages ``vorlane`` and ``vorlane.kestrin``, which belong to the package it
is part of, so that installing or removing it leaves that package's files
alone; and it carries its license.

The test that installs the wheel beside a stand-in of that package needs the
wheel's file: ``tools/build_wheels --test`` names it in ``KS_TEST_WHEEL``.
"""

import base64
import hashlib
import importlib.metadata
import json
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest
from fresh_interpreters import run_child

DISTRIBUTION = "vorlane-kestrin-mesh"


def installed_files():
    """The files the installed distribution records, as POSIX paths, or a skip for an
    editable install, whose files are the build's."""
    distribution = importlib.metadata.distribution(DISTRIBUTION)
    direct_url = distribution.read_text("direct_url.json")
    if direct_url and json.loads(direct_url).get("dir_info", {}).get("editable"):
        pytest.skip("an editable install records the build's files")
    return {file.as_posix() for file in distribution.files}


def test_the_distribution_installs_the_module_and_its_stub_only(mesh):
    files = installed_files()
    # In the directories of vorlane and vorlane.kestrin, the module alone; the
    # stub in a partial stub-only package of its own.
    assert {path for path in files if path.startswith("vorlane/")} == {
        f"vorlane/kestrin/{pathlib.Path(mesh.__file__).name}",
    }
    assert {path for path in files if path.startswith("vorlane-stubs/")} == {
        "vorlane-stubs/kestrin/mesh.pyi",
        "vorlane-stubs/py.typed",
    }


def test_the_distribution_carries_its_license():
    distribution = importlib.metadata.distribution(DISTRIBUTION)
    assert distribution.metadata["License-Expression"] == "MIT"
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]
    license_files = [path for path in installed_files() if path.endswith("/LICENSE")]
    assert len(license_files) == 1, sorted(installed_files())
    text = distribution.locate_file(license_files[0]).read_text(encoding="utf-8")
    assert text.startswith("MIT License\n\nCopyright (c) the vorlane.kestrin.mesh developers\n")


def test_the_module_imports_alone_as_a_portion_of_namespace_packages():
    # Nothing imported before it: the import system makes vorlane and
    # vorlane.kestrin namespace packages, and the module keeps its names.
    output = run_child("""
        import sys
        import vorlane.kestrin.mesh as mesh
        vorlane, kestrin = sys.modules["vorlane"], sys.modules["vorlane.kestrin"]
        print(mesh.__name__, mesh.__package__, mesh.__spec__.name, mesh.__spec__.parent)
        print(mesh.__spec__.origin == mesh.__file__, mesh.__spec__.submodule_search_locations)
        for package in (vorlane, kestrin):
            # No __init__.py ran: no origin, no __file__, only search locations.
            spec = package.__spec__
            print(spec.origin, getattr(package, "__file__", None), spec.submodule_search_locations is not None)
        print(any(mesh.__file__.startswith(entry) for entry in kestrin.__path__))
    """)
    assert output == (
        "vorlane.kestrin.mesh vorlane.kestrin vorlane.kestrin.mesh vorlane.kestrin\n"
        "True None\n"
        "None None True\n"
        "None None True\n"
        "True\n"
    )


# ------------------------------------------- beside the package it belongs to


def make_wheel(directory, name, version, files):
    """A pure wheel of the distribution `name` holding `files` ({path: text})."""
    dist_info = f"{name}-{version}.dist-info"
    contents = {path: text.encode() for path, text in files.items()}
    contents[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    contents[f"{dist_info}/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    record = []
    for path, data in contents.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    contents[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel = directory / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in contents.items():
            archive.writestr(path, data)
    return wheel


# The package the module belongs to, as it might ship itself: vorlane.kestrin
# a regular package with its own __init__.py.
STAND_IN = {
    "vorlane/kestrin/__init__.py": '"""The stand-in of vorlane.kestrin."""\nSTAND_IN = True\n',
    "vorlane/kestrin/core.py": "VALUE = 42\n",
}


@pytest.mark.skipif("KS_TEST_WHEEL" not in os.environ, reason="no wheel named in KS_TEST_WHEEL")
def test_installed_and_removed_beside_its_package_the_wheel_leaves_that_package_intact(tmp_path):
    stand_in = make_wheel(tmp_path, "vorlane_kestrin", "1.0", STAND_IN)
    # An environment of its own, without pip: this environment's pip works in it.
    target = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", target], check=True)
    python = target / "bin" / "python"
    site = pathlib.Path(
        subprocess.run(
            [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    )

    def pip(*args):
        command = [sys.executable, "-m", "pip", "--python", str(python), "--disable-pip-version-check", *args]
        result = subprocess.run(command, capture_output=True, text=True, check=False)
        assert result.returncode == 0, result.stdout + result.stderr

    def stand_in_files():
        return {
            path: (site / path).read_text(encoding="utf-8") for path in STAND_IN if (site / path).exists()
        }

    def imported_there():
        # The target's site directory first, this environment's (NumPy, SciPy) after it.
        code = f"""
            import sys
            sys.path.insert(0, {str(site)!r})
            import vorlane.kestrin, vorlane.kestrin.core
            print(vorlane.kestrin.STAND_IN, vorlane.kestrin.core.VALUE, vorlane.kestrin.__file__)
            try:
                import vorlane.kestrin.mesh as mesh
            except ModuleNotFoundError as error:
                print(error)
            else:
                print(mesh.__package__, mesh.__spec__.name, mesh.__file__.startswith({str(site)!r}))
        """
        return run_child(code)

    pip("install", "--no-index", "--no-deps", str(stand_in))
    assert stand_in_files() == STAND_IN

    pip("install", "--no-index", "--no-deps", os.environ["KS_TEST_WHEEL"])
    assert stand_in_files() == STAND_IN
    assert not (site / "vorlane" / "__init__.py").exists()
    init = site / "vorlane" / "kestrin" / "__init__.py"
    assert imported_there() == (
        f"True 42 {init}\n"  # the stand-in's own package, with the module in it
        "vorlane.kestrin vorlane.kestrin.mesh True\n"
    )

    pip("uninstall", "--yes", DISTRIBUTION)
    assert stand_in_files() == STAND_IN
    assert not list((site / "vorlane" / "kestrin").glob("mesh*"))
    assert imported_there() == f"True 42 {init}\nNo module named 'vorlane.kestrin.mesh'\n"
