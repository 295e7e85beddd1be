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

os.environ.setdefault("MPLBACKEND", "Agg")

import pytest

# The helper modules that assert report their failures as the tests' own asserts do.
pytest.register_assert_rewrite("fresh_interpreters", "leak_checks", "model_check", "records")

import plain_model  # noqa: E402
import vorlane.kestrin.mesh as extension  # noqa: E402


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
