"""The portability unit, module/platform.cpp, on its own: it needs no Python.

Built natively, the program in tests/native/platform_check.cpp checks its
answers on this machine.  Built with the cross compilers of the other targets
(where installed), the unit compiles without a warning and takes its stack
bounds from that system's own interface, and its AVX2 answer from the
processor itself rather than from a compiler runtime; the check program
compiles for the other Linux processors, where it runs under emulation.
"""

import os
import pathlib
import shlex
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
UNIT = ROOT / "module" / "platform.cpp"
CHECK_PROGRAM = ROOT / "tests" / "native" / "platform_check.cpp"
STRICT = ["-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-O2"]


def native_compiler():
    """The command of $CXX, else the first of c++, g++, clang++ on PATH; None if none is."""
    if os.environ.get("CXX"):
        return shlex.split(os.environ["CXX"])
    for name in ("c++", "g++", "clang++"):
        if shutil.which(name):
            return [name]
    return None


def compile_or_fail(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, check=False)
    assert result.returncode == 0, f"{shlex.join(command)}\n{result.stdout}{result.stderr}"
    assert result.stderr == "", f"{shlex.join(command)} warned:\n{result.stderr}"


def run_check_program(tmp_path, check_program, before=(), after=()):
    """Compiles ``check_program`` with the unit (``before`` and ``after`` its
    other flags, around the sources), warnings as errors, and runs it; skips
    where there is no compiler.  Returns the completed run, which must have
    exited normally."""
    compiler = native_compiler()
    if compiler is None:
        pytest.skip("no C++ compiler: $CXX is unset and none of c++, g++, clang++ is on PATH")
    program = tmp_path / check_program.stem
    compile_or_fail(
        [*compiler, *STRICT, *before, "-I", str(UNIT.parent), str(check_program), str(UNIT)]
        + [*after, "-o", str(program)]
    )
    result = subprocess.run([program], capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, f"exit status {result.returncode}:\n{result.stdout}"
    return result


@pytest.mark.skipif(sys.platform != "linux", reason="the check program is written for Linux")
def test_the_native_check_program_passes(tmp_path):
    result = run_check_program(tmp_path, CHECK_PROGRAM, before=["-pthread"])
    assert result.stdout == "all checks passed\n"


# The Linux processors the check program is also run on, under emulation
# (tools/debian_arm64): there it must compile without a warning too.
@pytest.mark.parametrize("compiler", ["aarch64-linux-gnu-g++"])
def test_the_native_check_program_cross_compiles_for_the_other_linux_processors(tmp_path, compiler):
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} is not installed (CI installs it)")
    compile_or_fail(
        [compiler, *STRICT, "-pthread", "-I", str(UNIT.parent), "-c", str(CHECK_PROGRAM)]
        + ["-o", str(tmp_path / "platform_check.o")]
    )


def undefined_symbols(compiler, obj):
    """The symbols `obj` takes from elsewhere, read with the nm of the compiler's target."""
    prefix = compiler[: -len("g++")]
    nm = shutil.which(prefix + "nm") or shutil.which("nm")
    if nm is None:
        pytest.fail(f"no nm to read the object of {compiler}")
    listing = subprocess.run([nm, "-u", obj], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in listing.splitlines() if line.strip()}


# The compiler, and what the object must and must not take from its system:
# MinGW-w64 defines _WIN32, so the Windows stack branch is compiled; Linux
# has the pthread stack calls, by their plain names (the toolchain that links
# the module chooses their versions).  No target asks a compiler runtime for
# the processor's features (__cpu_model, __cpu_indicator_init): the x86
# targets read CPUID themselves, and aarch64 has no AVX2 to ask for.
CPU_RUNTIME = {"__cpu_model", "__cpu_indicator_init"}
CROSS_TARGETS = [
    pytest.param(
        "x86_64-w64-mingw32-g++",
        {"GetCurrentThreadStackLimits"},
        {"pthread_getattr_np", *CPU_RUNTIME},
        id="windows-mingw-w64",
    ),
    pytest.param(
        "aarch64-linux-gnu-g++",
        {"pthread_getattr_np", "pthread_attr_getstack", "pthread_attr_destroy"},
        CPU_RUNTIME,
        id="linux-aarch64",
    ),
    pytest.param(
        "x86_64-linux-gnu-g++",
        {"pthread_getattr_np", "pthread_attr_getstack", "pthread_attr_destroy"},
        {"GetCurrentThreadStackLimits", *CPU_RUNTIME},
        id="linux-x86-64",
    ),
]


@pytest.mark.parametrize("compiler, takes, avoids", CROSS_TARGETS)
def test_the_unit_cross_compiles_for_the_target_systems_interface(tmp_path, compiler, takes, avoids):
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} is not installed (CI installs it)")
    obj = tmp_path / "platform.o"
    compile_or_fail([compiler, *STRICT, "-c", str(UNIT), "-o", str(obj)])
    symbols = undefined_symbols(compiler, obj)
    # Windows imports carry the __imp_ prefix.
    names = symbols | {symbol.removeprefix("__imp_") for symbol in symbols}
    assert takes <= names, sorted(symbols)
    assert not avoids & names, sorted(symbols)
