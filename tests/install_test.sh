#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a host developer
# and a user would: a consumer project found through find_package and through
# pkg-config describes and loads a CUT file; the installed cutconv and its
# manual page agree.
#   tests/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
version=$(sed -n 's/^project(cutfilter VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
major=${version%%.*}
lib="$prefix/lib"
[ -d "$lib" ] || lib=$(dirname "$(find "$prefix" -name "libcutfilter.so.$version" | head -n 1)")

# Versioned libraries: the file carries the full version, the SONAME the major.
for name in cutfilter cutfilter-core cutfilter-host; do
  [ -f "$lib/lib$name.so.$version" ] || fail "lib$name.so.$version is not installed"
  soname=$(readelf -d "$lib/lib$name.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$name.so.$major" ] || fail "lib$name SONAME is '$soname'"
done
# The public headers, and nothing internal.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./cutfilter/core.h ./cutfilter/host.h ./cutfilter/records.h " ] || fail "installed headers: $headers"
# They carry the host contract only: no stand-in core's names for the host's
# fields, no C++-only helpers, and each compiles as C on its own.
for header in "$prefix"/include/cutfilter/*.h; do
  # Comments removed, nothing expanded.
  if cc -fpreprocessed -dD -E -P -x c "$header" 2>/dev/null | grep -nwE 'pixels|stride|inline|nullptr|reinterpret_cast|static_cast|bool'; then
    fail "$(basename "$header") holds names that are not the host contract's"
  fi
  echo "#include <cutfilter/$(basename "$header")>" |
    cc -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$prefix/include" -x c - ||
    fail "$(basename "$header") does not compile as C on its own"
done
# One version everywhere: cutconv, the pkg-config file, the CMake package
# (and, below, the Python package) say the one CMakeLists.txt sets.
[ "$("$prefix/bin/cutconv" --version)" = "cutconv $version" ] || fail "cutconv --version"
[ "$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --modversion cutfilter)" = "$version" ] ||
  fail "the pkg-config file's version"
grep -q "^License: MIT$" "$lib/pkgconfig/cutfilter.pc" || fail "the pkg-config file's licence"
grep -q "set(PACKAGE_VERSION \"$version\")" "$lib/cmake/cutfilter/cutfilterConfigVersion.cmake" ||
  fail "the CMake package's version"
for doc in LICENSE README.md CHANGELOG.md; do
  [ -f "$prefix/share/doc/cutfilter/$doc" ] || fail "share/doc/cutfilter/$doc is not installed"
done

sample="$source/examples/sample.cut"
expected="640 x 480, 480 rows"

# Through find_package.
cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_RPATH="$lib" >/dev/null
cmake --build "$work/consumer" >/dev/null
out=$("$work/consumer/consumer" "$sample")
[[ "$out" == "$expected"*"palette set, result 1" ]] || fail "find_package consumer printed '$out'"

# Through pkg-config.
export PKG_CONFIG_PATH="$lib/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$source/tests/consumer/consumer.c" -o "$work/pc-consumer" \
   $(pkg-config --cflags --libs cutfilter) -Wl,-rpath,"$lib"
out2=$("$work/pc-consumer" "$sample")
[ "$out2" = "$out" ] || fail "pkg-config consumer printed '$out2'"
# The host kit, both ways.
kit_out=$("$work/consumer/kit_consumer" "$sample")
[[ "$kit_out" == "$expected, pixel sum "*", palette ${sample%.cut}.PAL" ]] || fail "kit consumer printed '$kit_out'"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$source/examples/kit_consumer.c" -o "$work/pc-kit-consumer" \
   $(pkg-config --cflags --libs cutfilter) -Wl,-rpath,"$lib"
[ "$("$work/pc-kit-consumer" "$sample")" = "$kit_out" ] || fail "pkg-config kit consumer differs"

# The rules for file(1), where the README says they are.
[ "$(file -b -m "$prefix/share/cutfilter/magic:/usr/share/misc/magic" "$sample")" = "Dr. Halo CUT image, 640 x 480" ] ||
  fail "file(1) does not name the sample with the installed rules"
[ -f "$prefix/share/cutfilter/check-report.schema.json" ] || fail "the report's schema is not installed"

# The GIMP plug-in, linked into a user's GIMP folder as the README says.
plugin=$(find "$prefix" -path "*/gimp/2.0/plug-ins/file-cut/file-cut" | head -n 1)
if [ -n "$plugin" ] && command -v gimp-console-2.10 >/dev/null; then
  mkdir -p "$work/home/.config/GIMP/2.10/plug-ins"
  ln -s "$(dirname "$plugin")" "$work/home/.config/GIMP/2.10/plug-ins/file-cut"
  env -i HOME="$work/home" PATH=/usr/bin:/bin LANG=C.UTF-8 gimp-console-2.10 -i -d -f -n \
    -b "(gimp-message (string-append \"opened \" (number->string (car (gimp-image-width (car (gimp-file-load RUN-NONINTERACTIVE \"$sample\" \"$sample\"))))))))" \
    -b "(gimp-quit 0)" 2>&1 | grep -q "opened 640" || fail "GIMP does not open the sample with the installed plug-in"
fi

# The manual page renders and names every option that --help lists.
page=$(find "$prefix" -name cutconv.1)
[ -n "$page" ] || fail "no manual page installed"
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
[ -n "$rendered" ] || fail "man -l did not render the page"
for option in $("$prefix/bin/cutconv" --help | grep -oE -- '--?[a-z][a-z-]*' | sort -u); do
  grep -qF -- "$option" <<<"$rendered" || fail "the manual page does not mention $option"
done
for command in info to-png from-png; do
  grep -qF "$command" <<<"$rendered" || fail "the manual page does not describe $command"
done
# The README's cutconv block (its first code block) lists the same commands
# and options as --help.
options_of() { grep -oE '(^|[][ ,(])--?[a-z0-9][a-z0-9-]*' | sed 's/^[][ ,(]//' | sort -u; }
commands_of() { grep -oE '^ *(Usage: )?cutconv [a-z-]+' | awk '{print $NF}' | sort -u; }
readme_block=$(awk '/^## cutconv/ {in_section = 1} in_section && /^```/ {if (++fences == 2) exit; next}
                    in_section && fences == 1' "$source/README.md")
help=$("$prefix/bin/cutconv" --help)
[ "$(options_of <<<"$readme_block")" = "$(options_of <<<"$help")" ] ||
  fail "the README's cutconv block and --help list other options: $(diff <(options_of <<<"$readme_block") <(options_of <<<"$help") | tr '\n' ' ')"
[ "$(commands_of <<<"$readme_block")" = "$(commands_of <<<"$help")" ] ||
  fail "the README's cutconv block and --help list other commands"
# The desktop files, where the loader was built: the module loads from the
# installed tree (it finds the filter beside it) and describes itself.
if grep -q '^CUTFILTER_GDK_PIXBUF:BOOL=ON' "$build/CMakeCache.txt"; then
  module=$(find "$prefix" -name libpixbufloader-cut.so)
  [ -n "$module" ] || fail "the gdk-pixbuf loader is not installed"
  [[ "$module" == */gdk-pixbuf-2.0/*/loaders/libpixbufloader-cut.so ]] || fail "loader installed as $module"
  [ -f "$prefix/share/mime/packages/cutfilter-mime.xml" ] || fail "the MIME types are not installed"
  [ -f "$prefix/share/thumbnailers/cut.thumbnailer" ] || fail "the thumbnailer entry is not installed"
  # The application entry starts the launcher installed under this prefix.
  grep -qx "Exec=$prefix/libexec/cutfilter/open-in-image-viewer %U" "$prefix/share/applications/cutfilter-viewer.desktop" ||
    fail "the viewer entry does not name this prefix's launcher"
  [ -x "$prefix/libexec/cutfilter/open-in-image-viewer" ] || fail "the viewer's launcher is not installed"
  query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
  "$query" "$module" | grep -q '"image/x-dr-halo-cut"' || fail "the installed loader does not load"
fi
# The Python package, where it was installed: it finds this prefix's
# libraries by itself.
if grep -q '^CUTFILTER_PYTHON:BOOL=ON' "$build/CMakeCache.txt" && /usr/bin/python3 -c "import PIL" 2>/dev/null; then
  site=$(sed -n 's/^CUTFILTER_PYTHON_SITE_DIR:STRING=//p' "$build/CMakeCache.txt")
  [ -f "$prefix/$site/cutfilter/pillow.py" ] || fail "the Python package is not installed in $site"
  env -u CUTFILTER_LIBRARY_DIR PYTHONPATH="$prefix/$site" /usr/bin/python3 -c "
import cutfilter.pillow
from PIL import Image
image = Image.open('$sample')
image.save('$work/sample.png')
assert image.info['pal_path'] is not None, image.info
assert cutfilter.__version__ == '$version', cutfilter.__version__
" || fail "the installed Python package does not open the sample, or has another version"
  [ -f "$prefix/$site/cutfilter/py.typed" ] || fail "the Python package does not say it is typed"
  # pip, offline, from a copy of the sources shaped as a source distribution
  # (the filter's C sources in native/), against this prefix's libraries.
  if /usr/bin/python3 -m pip --version >/dev/null 2>&1; then
    cp -r "$source/hosts/python" "$work/python-sources"
    rm -rf "$work/python-sources/build" "$work/python-sources/"*.egg-info
    mkdir "$work/python-sources/native"
    for part in CMakeLists.txt LICENSE README.md CHANGELOG.md include src cmake; do
      cp -r "$source/$part" "$work/python-sources/native/"
    done
    PIP_NO_INDEX=1 /usr/bin/python3 -m pip install -q --no-build-isolation --no-deps \
      --target "$work/pip" "$work/python-sources" 2>"$work/pip.log" || { cat "$work/pip.log"; fail "pip install of the Python package failed"; }
    # On Debian's Pillow, and on each current one this build made.
    for pillow in "" "$build"/pillow-*/src; do
      [ -z "$pillow" ] || [ -d "$pillow" ] || continue
      CUTFILTER_LIBRARY_DIR="$lib" PYTHONPATH="${pillow:+$pillow:}$work/pip" /usr/bin/python3 -c "
import cutfilter.pillow, PIL
from PIL import Image
image = Image.open('$sample')
assert image.info['pal_path'] is not None and image.convert('RGB').getpixel((0, 0)) != (0, 0, 0), PIL.__version__
" || fail "the Python package installed by pip does not open the sample on Pillow ${pillow:-of Debian}"
    done
  fi
fi
# Each Qt's image format plugin, where it was built: a Qt program with no
# code of ours reads the sample as Qt reads cutconv's PNG of it.
"$prefix/bin/cutconv" to-png -q -f "$sample" "$work/sample-qt.png"
for qt in Qt6Gui Qt5Gui; do
  plugin=$(find "$prefix" -path "*qt${qt:2:1}/plugins/imageformats/libqcut.so" | head -1)
  [ -n "$plugin" ] && pkg-config --exists "$qt" || continue
  g++ -fPIC "$source/tests/consumer/qt_open.cpp" -o "$work/qt_open_$qt" $(pkg-config --cflags --libs "$qt")
  plugins=$(dirname "$(dirname "$plugin")")
  cut_line=$(env -i PATH=/usr/bin:/bin QT_PLUGIN_PATH="$plugins" "$work/qt_open_$qt" "$sample") ||
    fail "$qt does not open the sample through the installed plugin"
  [ "$cut_line" = "$(env -i PATH=/usr/bin:/bin "$work/qt_open_$qt" "$work/sample-qt.png")" ] ||
    fail "$qt reads the sample otherwise than cutconv's PNG: $cut_line"
done
echo "install test: $out"
echo "1 passed, 0 failed"
