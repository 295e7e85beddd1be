"""The scan kernels of the bounding box, chosen by ``KESTRIN_MESH_KERNEL`` at import.

Each kernel the machine can run (on x86, AVX2 where the processor has it and
SSE2; everywhere, the portable loop), forced in a child process, gives what
NumPy's reductions and the plain path give in the bounding-box tests of
``test_shortcut_bbox.py`` (zero extremes, other coordinates); a value that
names no kernel of the build (the x86 kernels included, on another
processor) fails the import.
"""

import pathlib
import platform
import re

import pytest
from fresh_interpreters import run_child


def cpu_has(flag):
    try:
        return flag in pathlib.Path("/proc/cpuinfo").read_text().split()
    except OSError:
        return False


# The SSE2 and AVX2 kernels are built for x86 only: elsewhere the portable
# loop is the one kernel of the build.
X86 = platform.machine().lower() in {"x86_64", "amd64", "i386", "i686", "x86"}
NOT_X86 = f"the x86 kernels are not built for {platform.machine()}"

KERNELS = [
    pytest.param(
        "avx2",
        marks=[
            pytest.mark.skipif(not X86, reason=NOT_X86),
            pytest.mark.skipif(
                X86 and not (cpu_has("avx2") and cpu_has("fma")), reason="no AVX2 with FMA here"
            ),
        ],
    ),
    pytest.param("sse2", marks=pytest.mark.skipif(not X86, reason=NOT_X86)),
    "portable",
]


@pytest.mark.parametrize("kernel", KERNELS)
def test_each_scan_kernel_equals_numpys_reductions(kernel):
    # The bounding-box equivalence tests again, with the kernel forced.
    tests = pathlib.Path(__file__).resolve().parent
    out = run_child(
        f"""
        import sys
        import pytest
        sys.exit(pytest.main([{str(tests / "test_shortcut_bbox.py")!r}, "-q", "-p", "no:cacheprovider",
                              "-k", "zero_extremes or other_coordinates or special_values or summary_ranges"]))
        """,
        env={"KESTRIN_MESH_KERNEL": kernel},
    )
    assert re.search(r"\b[1-9]\d* passed", out), out
    assert "failed" not in out and "error" not in out, out


@pytest.mark.parametrize(
    "value, message",
    [
        ("bogus", "names no kernel of this build"),
        ("avx512", "names no kernel of this build"),
        *(
            pytest.param(
                name, "names no kernel of this build", marks=pytest.mark.skipif(X86, reason="an x86 build")
            )
            for name in ("avx2", "sse2")
        ),
    ],
)
def test_an_unknown_kernel_fails_the_import(value, message):
    out = run_child(
        """
        try:
            import vorlane.kestrin.mesh
        except ImportError as error:
            print(error)
        """,
        env={"KESTRIN_MESH_KERNEL": value},
    )
    assert out == f"KESTRIN_MESH_KERNEL={value}: {message}\n".replace(": names", " names")
