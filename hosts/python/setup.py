"""Builds the package with the CUT filter's C libraries inside it.

`pip install ./hosts/python` (or a source distribution made from it) builds
the filter, the stand-in host core and the host kit with CMake, from the
tree this folder is part of or from the copy of it a source distribution
carries in native/, and puts them in cutfilter/_lib/, where the package
loads them from: nothing on the library path, no environment. The metadata
is in pyproject.toml.
"""
import glob
import os
import shutil
import subprocess
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
# What a build of the libraries needs from the tree, as a source
# distribution carries it.
NATIVE_PARTS = ["CMakeLists.txt", "LICENSE", "README.md", "CHANGELOG.md", "include", "src", "cmake"]
LIBRARIES = ["libcutfilter-core.so.1", "libcutfilter.so.1", "libcutfilter-host.so.1"]


def native_tree():
    """The C sources: a source distribution's copy, else the tree around."""
    for tree in (os.path.join(HERE, "native"), os.path.normpath(os.path.join(HERE, "..", ".."))):
        if os.path.exists(os.path.join(tree, "src", "kit", "kit.cpp")):
            return tree
    raise SystemExit("cutfilter: the filter's C sources are neither in native/ nor two folders up")


def build_libraries(into):
    """Builds the three libraries with CMake and copies them into into."""
    tree = native_tree()
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("cutfilter: building the package needs CMake (3.25 or later) and a C++ "
                         "compiler")
    with tempfile.TemporaryDirectory(prefix="cutfilter-build-") as work:
        build, stage = os.path.join(work, "build"), os.path.join(work, "stage")
        options = ["-DCMAKE_BUILD_TYPE=Release", "-DCUTFILTER_TESTS=OFF", "-DCUTFILTER_TOOLS=OFF",
                   "-DCUTFILTER_BENCH=OFF", "-DCUTFILTER_GDK_PIXBUF=OFF", "-DCUTFILTER_QT_HOSTS=OFF",
                   "-DCUTFILTER_GIMP=OFF", "-DCMAKE_INSTALL_LIBDIR=lib"]
        subprocess.run([cmake, "-S", tree, "-B", build] + options, check=True)
        subprocess.run([cmake, "--build", build, "--parallel", str(os.cpu_count() or 1)],
                       check=True)
        # Installed, each library finds the others beside it ($ORIGIN).
        subprocess.run([cmake, "--install", build, "--prefix", stage], check=True,
                       stdout=subprocess.DEVNULL)
        os.makedirs(into, exist_ok=True)
        for name in LIBRARIES:
            shutil.copyfile(os.path.join(stage, "lib", name), os.path.join(into, name))


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        build_libraries(os.path.join(self.build_lib, "cutfilter", "_lib"))


class SourceWithNativeTree(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        tree = native_tree()
        for part in NATIVE_PARTS:
            source, target = os.path.join(tree, part), os.path.join(base_dir, "native", part)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.isdir(source):
                shutil.copytree(source, target)
            else:
                shutil.copyfile(source, target)


class BinaryDistribution(Distribution):
    """The wheel holds native code, so it is made for this platform."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithLibraries, "sdist": SourceWithNativeTree},
      distclass=BinaryDistribution)
