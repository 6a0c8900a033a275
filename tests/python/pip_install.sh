#!/bin/sh
# The Python package as a Python user installs it: one pip command, offline,
# in a fresh virtual environment (which sees Debian's setuptools, wheel and
# Pillow), from a copy of the tree and from a source distribution made from
# it. The package must then work with no environment of ours: its libraries
# come from inside it. With a second argument, the folder of another Pillow
# is put first on PYTHONPATH (the one thing passed in).
#   pip_install.sh SOURCE_TREE [PILLOW_DIR]
set -eu
source=$1
pillow=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "pip install: $*" >&2; exit 1; }

# A copy of what the package builds from, as a checkout has it.
mkdir "$work/tree" "$work/tree/hosts"
for part in CMakeLists.txt LICENSE README.md CHANGELOG.md include src cmake; do
  cp -r "$source/$part" "$work/tree/"
done
cp -r "$source/hosts/python" "$work/tree/hosts/"
rm -rf "$work/tree/hosts/python/build" "$work/tree/hosts/python/"*.egg-info

check() { # VENV: the package works there, from its own libraries
  env -i HOME="$work" PATH=/usr/bin:/bin ${pillow:+PYTHONPATH=$pillow} "$1/bin/python" - "$source/examples/sample.cut" <<'PY' || fail "$1: the installed package does not work"
import os, sys
import cutfilter, cutfilter._native as native, cutfilter.pillow
from PIL import Image
library = native.kit._name
assert library.startswith(os.path.dirname(cutfilter.__file__)), library
with Image.open(sys.argv[1]) as image:
    image.load()
    assert image.format == "CUT" and image.size == (640, 480), image
    assert image.info["pal_path"] is not None, image.info
assert cutfilter.read(sys.argv[1]).indices == Image.open(sys.argv[1]).tobytes()
print("ok", Image.__version__)
PY
}

echo "== pip install of the folder"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-index --no-build-isolation "$work/tree/hosts/python" ||
  fail "pip install of hosts/python failed"
check "$work/venv"

echo "== pip install of a source distribution"
(cd "$work/tree/hosts/python" &&
  /usr/bin/python3 setup.py -q egg_info --egg-base "$work" sdist --dist-dir "$work/dist" 2>/dev/null) ||
  fail "the source distribution could not be made"
/usr/bin/python3 -m venv --system-site-packages "$work/venv2"
"$work/venv2/bin/pip" install -q --no-index --no-build-isolation "$work/dist/"cutfilter-*.tar.gz ||
  fail "pip install of the source distribution failed"
check "$work/venv2"
