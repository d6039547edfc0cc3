# SPDX-License-Identifier: GPL-3.0-or-later
"""The kadro package for pip: CMake builds the extension kadro._engine from this tree
(the engine, static and position-independent, inside it) for the interpreter that runs
pip; the Python sources come from python/kadro. KADRO_JOBS sets the build's jobs
(default: the cores, at most 6)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(kadro VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("KADRO_JOBS", str(min(6, os.cpu_count() or 1)))
        subprocess.check_call([
            "cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}", "-DKADRO_BUILD_PYTHON=ON",
            "-DKADRO_BUILD_TESTS=OFF", "-DKADRO_BUILD_BENCHMARKS=OFF", "-DKADRO_BUILD_HOST=OFF",
            "-DKADRO_BUILD_PLUGIN=OFF", "-DKADRO_CHECK_LAYERS=OFF"])
        subprocess.check_call(["cmake", "--build", str(build), "--target",
                               "kadro_python_engine", "-j", jobs])
        built = build / "python" / "kadro"
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built / target.name, target)
        shutil.copy2(built / "_version.py", target.parent / "_version.py")


setup(
    version=version(),
    packages=["kadro"],
    package_dir={"kadro": "python/kadro"},
    package_data={"kadro": ["*.pyi", "py.typed"]},
    exclude_package_data={"kadro": ["_version.py.in"]},
    ext_modules=[Extension("kadro._engine", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
