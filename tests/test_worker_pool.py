"""The core's thread machinery, checked natively (it needs no Python): small C++ programs built
from the core's own sources, under a time limit that a deadlock would overrun. parallelFor
over the worker pool runs nested loops, failing loops and loops from several threads; the
reader-writer gate lets readers share, a writer in alone and ahead of later readers, and
refuses the calls a thread makes from inside its own claim."""

import os
import shutil
import subprocess

import pytest

from conftest import ROOT


# (the check program, the core source it needs)
PROGRAMS = [("parallel_for_check", "worker_pool.cpp"), ("read_write_gate_check", "read_write_gate.cpp")]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.parametrize("check, source", PROGRAMS)
def test_the_native_thread_checks_pass(check, source, tmp_path):
    program = str(tmp_path / check)
    build = [
        "g++", "-std=c++17", "-O1", "-pthread", "-Wall", "-Wextra", "-Werror", "-I", ROOT,
        os.path.join(ROOT, "tests", "native", check + ".cpp"),
        os.path.join(ROOT, "index", source),
        "-o", program,
    ]
    # Under scripts/sanitize.sh the programs are sanitized too (their reports go where the
    # suite's go); the compiler itself runs without the preloaded runtime.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    if os.environ.get("VIREO_SANITIZED"):
        build[1:1] = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]
    built = subprocess.run(build, capture_output=True, text=True, timeout=120, env=environment)
    assert built.returncode == 0, built.stderr
    ran = subprocess.run([program], capture_output=True, text=True, timeout=60, env=environment)
    assert ran.returncode == 0 and ran.stdout == "ok\n", ran.stdout + ran.stderr
