"""Shared fixtures.

Behaviour tests of the records run twice: against the extension module and
against the plain-Python model in ``plain_model.py``, which is the reference
the model comparison (``test_model_equivalence.py``) and the benchmarks
compare the extension with.  Tests of what only the extension has (its
function type, argument-error texts, import-time guards) use the ``mesh``
fixture alone.  ``README.md`` beside this file says what each test file
guards and what each helper module provides.
"""

import os
import pathlib

os.environ.setdefault("MPLBACKEND", "Agg")

import pytest

# The helper modules that assert report their failures as the tests' own asserts do.
pytest.register_assert_rewrite("fresh_interpreters", "leak_checks", "model_check", "records")

import plain_model  # noqa: E402
import vorlane.kestrin.mesh as extension  # noqa: E402

# tools/build_wheels runs the suite against a wheel installed into a fresh
# environment and names that environment here: a module found anywhere else
# (a build of the tree, another environment) would be the wrong one tested.
_installed_in = os.environ.get("KS_TEST_INSTALLED_IN")
if _installed_in and not pathlib.Path(extension.__file__).resolve().is_relative_to(
    pathlib.Path(_installed_in).resolve()
):
    raise RuntimeError(
        f"vorlane.kestrin.mesh was imported from {extension.__file__}, not from the environment "
        f"KS_TEST_INSTALLED_IN names ({_installed_in})"
    )


# Under a user-mode emulator (tools/debian_arm64 runs the suite under qemu's
# and sets KS_EMULATED=qemu-aarch64), a test marked not_emulated is skipped
# with its marker's reason: what it checks is the emulator's doing there.
_emulator = os.environ.get("KS_EMULATED")


def pytest_runtest_setup(item):
    marker = item.get_closest_marker("not_emulated")
    if marker is not None and _emulator:
        pytest.skip(f"under emulation ({_emulator}): {marker.kwargs['reason']}")


@pytest.fixture(scope="session")
def mesh():
    """The extension module vorlane.kestrin.mesh."""
    return extension


# Module scope: a parametrised fixture of session scope makes pytest group the
# tests by its parameter across files, so that each file would show up in the
# progress once per parameter; with function scope hypothesis refuses it.
@pytest.fixture(scope="module", params=["extension", "plain"])
def impl(request):
    """The extension, then the plain-Python model: same records, same behaviour."""
    return extension if request.param == "extension" else plain_model
