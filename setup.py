"""The Python module orvane for `pip install .`: linked against an installed liborvane
(pkg-config orvane, the liborvane-dev package) when there is one, else with the engine's
sources compiled into it. The build with CMake (python/CMakeLists.txt) makes the same
module."""
import re
import shlex
import subprocess

from setuptools import Extension, setup


def engine_sources():
    """The sources of the engine library, as engine/CMakeLists.txt lists them."""
    with open("engine/CMakeLists.txt") as f:
        text = f.read()
    listed = re.search(r"set\(ORVANE_ENGINE_SOURCES\s+(.*?)\)", text, re.S).group(1)
    return ["engine/" + name for name in listed.split()]


def pkg_config(*args):
    try:
        return shlex.split(subprocess.run(["pkg-config", *args, "orvane"], check=True,
                                          capture_output=True, text=True).stdout)
    except (OSError, subprocess.CalledProcessError):
        return None


sources = ["python/orvane_python.cpp", "published/json_text.cpp", "published/network_text.cpp"]
compile_args = ["-std=c++20", "-fvisibility=hidden"]
link_args = []
cflags, libs = pkg_config("--cflags"), pkg_config("--libs")
if cflags is not None and libs is not None:
    compile_args += cflags
    link_args += libs
else:
    sources += engine_sources()
    link_args += ["-pthread"]

# Its objects in build-python/, away from the CMake build folder build/.
setup(ext_modules=[Extension("orvane", sources=sources, include_dirs=["include", "."],
                             extra_compile_args=compile_args, extra_link_args=link_args,
                             language="c++")],
      options={"build": {"build_base": "build-python"}})
