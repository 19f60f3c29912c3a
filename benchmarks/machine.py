"""What the benchmark ran on: CPU, cores, memory, Python, NumPy and the peers' versions."""

import hashlib
import importlib
import os
import platform
import subprocess
import sys


def _cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _memory_gib():
    try:
        with open("/proc/meminfo", encoding="utf-8") as meminfo:
            for line in meminfo:
                if line.startswith("MemTotal:"):
                    return round(int(line.split()[1]) / 1024**2, 1)
    except OSError:
        pass
    return None


def describe():
    """A dictionary describing the machine and the software that the numbers depend on."""
    import numpy

    vireo_path, vireo_digest = _module_file("_vireo")
    metrics_path, metrics_digest = _module_file("_vireo_metrics")
    package_path = None
    try:
        import implementations  # it puts this source tree's vireo package on the path

        vireo = implementations.vireo

        package_path = os.path.dirname(os.path.abspath(vireo.__file__))
    except ImportError:
        pass
    return {
        "cpu": _cpu_model(),
        "cores": os.cpu_count(),
        "memory_gib": _memory_gib(),
        "os": platform.platform(),
        "python": platform.python_version(),
        "python_implementation": platform.python_implementation(),
        "numpy": numpy.__version__,
        "vireo_module": vireo_path,
        "vireo_sha256": vireo_digest,
        "vireo_metrics_module": metrics_path,
        "vireo_metrics_sha256": metrics_digest,
        "vireo_package": package_path,
        "vireo_revision": _source_revision(),
        "scikit-learn": _package_version("scikit-learn"),
        "vptree": _package_version("vptree"),
        "pybktree": _package_version("pybktree"),
        "rapidfuzz": _package_version("rapidfuzz"),
        "matplotlib": _package_version("matplotlib"),
        "executable": sys.executable,
        "blas_threads": os.environ.get("OPENBLAS_NUM_THREADS"),
    }


def _module_file(module_name):
    """(path, first 16 hex digits of its sha256) of an extension module, or (None, None)."""
    try:
        module = importlib.import_module(module_name)
    except ImportError:
        return None, None
    with open(module.__file__, "rb") as binary:
        return module.__file__, hashlib.sha256(binary.read()).hexdigest()[:16]


def _source_revision():
    """The repository's commit, marked "+changes" when the work tree differs from it."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        commit = subprocess.run(
            ["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
        ).stdout.strip()
        changes = subprocess.run(
            ["git", "-C", root, "status", "--porcelain", "--untracked-files=no"], capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return commit + (" +changes" if changes else "")


def _package_version(distribution):
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version(distribution)
    except PackageNotFoundError:
        return None
