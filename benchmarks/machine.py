"""What the benchmark ran on: CPU, cores, memory, Python, NumPy and the peers' versions."""

import os
import platform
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

    vireo_path = None
    try:
        import _vireo

        vireo_path = _vireo.__file__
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
        "scikit-learn": _package_version("scikit-learn"),
        "vptree": _package_version("vptree"),
        "pybktree": _package_version("pybktree"),
        "rapidfuzz": _package_version("rapidfuzz"),
        "matplotlib": _package_version("matplotlib"),
        "executable": sys.executable,
        "blas_threads": os.environ.get("OPENBLAS_NUM_THREADS"),
    }


def _package_version(distribution):
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version(distribution)
    except PackageNotFoundError:
        return None
