#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree, checks them
# with lintian, installs them system-wide and uses them as a desktop user
# would, with none of our environment; then purges them and checks that
# nothing of them is left. Needs root and a Debian 12 machine with the
# build dependencies of debian/control (.ci/run installs them).
#   tests/debian_packages.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "debian packages: $*" >&2; exit 1; }
packages=(libcutfilter1 libcutfilter-dev cutconv gdk-pixbuf-loader-cut python3-cutfilter
  qt6-image-formats-plugin-cut qt5-image-formats-plugin-cut kio-thumbnail-cut gimp-plugin-cut)
version=$(sed -n 's/^project(cutfilter VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ "$(cd "$source" && dpkg-parsechangelog -S Version)" = "$version" ] ||
  fail "debian/changelog is not at version $version, the one CMakeLists.txt sets"

echo "== build"
mkdir "$work/src"
(cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src")
(cd "$work/src" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || { tail -40 "$work/build.log"; fail "dpkg-buildpackage failed"; }

echo "== lintian"
lintian --pedantic --display-info "$work"/cutfilter_*.changes 2>&1 | grep -v '^running with root' || true
lintian --fail-on error,warning "$work"/cutfilter_*.changes >/dev/null 2>&1 || fail "lintian reports errors or warnings"

echo "== build with the profiles that leave Qt and KDE out"
mkdir -p "$work/profiled/src"
(cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/profiled/src")
(cd "$work/profiled/src" && dpkg-buildpackage -us -uc -b -Ppkg.cutfilter.noqt,pkg.cutfilter.nokde \
  >"$work/profiled.log" 2>&1) || { tail -40 "$work/profiled.log"; fail "dpkg-buildpackage with the profiles failed"; }
for package in "${packages[@]}"; do
  case $package in
    qt*|kio*) ! ls "$work/profiled/${package}_"*.deb >/dev/null 2>&1 || fail "the profiles still build $package" ;;
    *) ls "$work/profiled/${package}_"*.deb >/dev/null 2>&1 || fail "the profiles do not build $package" ;;
  esac
done
grep -qiE "qt6|qt5|kf5" <(dpkg-deb -I "$work/profiled/cutconv_"*.deb) && fail "cutconv depends on Qt or KDE"
rm -rf "$work/profiled"

echo "== install"
debs=()
for package in "${packages[@]}"; do debs+=("$work/${package}_${version}_"*.deb); done
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }

# As a user who just installed them: a new home, no variable of ours.
user=$work/home
mkdir -p "$user/pictures"
cp "$source/examples/sample.cut" "$source/examples/sample.PAL" "$user/pictures/"
as_user() { env -i HOME="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_DATA_DIRS=/usr/local/share:/usr/share "$@"; }
sample=$user/pictures/sample.cut

echo "== GdkPixbuf, GTK 4, Pillow and cutconv, with no environment"
as_user python3 - "$sample" <<'EOF' || fail "the sample does not open in its PAL colours"
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gdk", "4.0")
from gi.repository import GdkPixbuf, Gdk
import cutfilter, cutfilter.pillow
from PIL import Image
path = sys.argv[1]
picture = cutfilter.read(path)
assert picture.pal_path is not None, picture.pal_status
expected = b"".join(bytes(picture.palette[i]) for i in picture.indices)
pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
stride, data = pixbuf.get_rowstride(), pixbuf.read_pixel_bytes().get_data()
got = b"".join(data[y * stride:y * stride + 3 * picture.width] for y in range(picture.height))
assert got == expected, "GdkPixbuf colours differ"
texture = Gdk.Texture.new_from_filename(path)
assert (texture.get_width(), texture.get_height()) == (picture.width, picture.height)
with Image.open(path) as image:
    assert image.convert("RGB").tobytes() == expected, "Pillow colours differ"
EOF
as_user python3 - "$user/pictures" "$work" <<'EOF' || fail "screen sizes or a GTK save fail"
import os, subprocess, sys, gi
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gdk", "4.0")
from gi.repository import GdkPixbuf, Gdk
import cutfilter
pictures, work = sys.argv[1], sys.argv[2]
# Sizes that are multiples of 256, found from their data alone too.
for width, height in ((1024, 768), (1280, 1024), (4096, 4096)):
    path = os.path.join(pictures, f"screen{width}.cut")
    cutfilter.write(path, width, height, bytes(width * height), cutfilter.GREY_RAMP)
    texture = Gdk.Texture.new_from_filename(path)
    assert (texture.get_width(), texture.get_height()) == (width, height), path
    loader = GdkPixbuf.PixbufLoader()
    with open(path, "rb") as f:
        loader.write(f.read())
    loader.close()
    assert loader.get_format().get_name() == "cut", path
# Saving through GdkPixbuf gives what cutconv from-png gives.
pixbuf = GdkPixbuf.Pixbuf.new_from_file(os.path.join(pictures, "sample.cut"))
pixbuf.savev(os.path.join(work, "saved.cut"), "cut", [], [])
pixbuf.savev(os.path.join(work, "saved.png"), "png", [], [])
subprocess.run(["cutconv", "from-png", "-q", os.path.join(work, "saved.png"),
                os.path.join(work, "reference.cut")], check=True)
for a, b in (("saved.cut", "reference.cut"), ("saved.PAL", "reference.PAL")):
    assert open(os.path.join(work, a), "rb").read() == open(os.path.join(work, b), "rb").read(), a
EOF
as_user cutconv --version | grep -q "$version" || fail "cutconv --version"
[ "$(as_user pkg-config --modversion cutfilter)" = "$version" ] || fail "pkg-config --modversion"
as_user cc -std=c99 "$source/examples/kit_consumer.c" -o "$work/kit_consumer" $(pkg-config --cflags --libs cutfilter)
as_user "$work/kit_consumer" "$sample" | grep -q "palette $user/pictures/sample.PAL" || fail "a host built with pkg-config"

echo "== Qt 6 and Qt 5 programs, with no environment"
as_user cutconv to-png -q "$sample" "$work/sample.png"
for qt in Qt6Gui Qt5Gui; do
  g++ -fPIC "$source/tests/consumer/qt_open.cpp" -o "$work/qt_open_$qt" $(pkg-config --cflags --libs "$qt")
  line=$(as_user "$work/qt_open_$qt" "$sample") || fail "$qt does not open the sample"
  [ "$line" = "$(as_user "$work/qt_open_$qt" "$work/sample.png")" ] || fail "$qt reads the sample otherwise: $line"
done

entry=/usr/share/kservices5/qimageioplugins/cut.desktop
grep -qx "X-KDE-ImageFormat=cut" "$entry" || fail "KDE's list of image formats misses cut"
grep -qx "X-KDE-MimeType=$(as_user xdg-mime query filetype "$sample")" "$entry" ||
  fail "KDE's list of image formats gives CUT another MIME type than the desktop"

echo "== GIMP, with the plug-in its package installed"
as_user gimp-console-2.10 -i -d -f -n \
  -b "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"$sample\" \"$sample\")))
             (drawable (car (gimp-image-get-active-drawable image))))
        (file-png-save-defaults RUN-NONINTERACTIVE image drawable \"$work/gimp.png\" \"$work/gimp.png\"))" \
  -b "(gimp-quit 0)" >"$work/gimp.log" 2>&1 || true
as_user python3 - "$work/gimp.png" "$work/sample.png" <<'EOF' || { cat "$work/gimp.log"; fail "GIMP does not open the sample as cutconv converts it"; }
import sys
from PIL import Image
gimp, cutconv = (Image.open(path) for path in sys.argv[1:])
assert gimp.mode == "P" and gimp.tobytes() == cutconv.tobytes() and gimp.getpalette() == cutconv.getpalette()
EOF

echo "== thumbnails"
thumbnailer=$(dpkg -L kio-thumbnail-cut | grep '/kf5/thumbcreator/cutthumbnail.so$') ||
  fail "the KIO thumbnail plugin is not in KIO's thumbcreator folder"
! ldd "$thumbnailer" | grep -q "not found" || fail "the KIO thumbnail plugin misses a library"
as_user python3 -c "
import cutfilter, sys
cutfilter.write(sys.argv[1], 37, 20, bytes(range(37)) * 20, cutfilter.GREY_RAMP)" "$user/pictures/narrow.cut"
for picture in sample narrow; do
  as_user gdk-pixbuf-thumbnailer -s 128 "$user/pictures/$picture.cut" "$work/$picture-thumbnail.png" ||
    fail "gdk-pixbuf-thumbnailer cannot make a thumbnail of $picture.cut"
  file "$work/$picture-thumbnail.png" | grep -q "PNG image data" || fail "the $picture thumbnail is no PNG"
done

echo "== file type and default application"
[ "$(as_user xdg-mime query filetype "$sample")" = "image/x-dr-halo-cut" ] || fail "xdg-mime query filetype"
# PAL files by their signature only: other palettes named *.pal are not Dr. Halo's.
[ "$(as_user xdg-mime query filetype "$user/pictures/sample.PAL")" = "application/x-dr-halo-palette" ] ||
  fail "xdg-mime does not know the PAL file"
printf 'JASC-PAL\r\n0100\r\n256\r\n0 0 0\r\n' >"$user/pictures/jasc.pal"
printf 'RIFF\020\004\000\000PAL data\004\004\000\000\000\003\000\001' >"$user/pictures/riff.pal"
head -c 1024 /dev/zero >>"$user/pictures/riff.pal"
for other in jasc riff; do
  [ "$(as_user xdg-mime query filetype "$user/pictures/$other.pal")" != "application/x-dr-halo-palette" ] ||
    fail "a $other palette is typed as Dr. Halo's"
done
grep -qx "image/x-cut image/x-dr-halo-cut" /usr/share/mime/aliases || fail "image/x-cut is no alias of the CUT type"
grep -qx "application/dr-halo image/x-dr-halo-cut" /usr/share/mime/aliases || fail "application/dr-halo is no alias"
[ "$(as_user file -b -m /usr/share/cutfilter/magic:/usr/share/misc/magic "$sample")" = "Dr. Halo CUT image, 640 x 480" ] ||
  fail "file(1) with the packaged rules does not name the sample"
[ "$(as_user xdg-mime query default image/x-dr-halo-cut)" = "cutfilter-viewer.desktop" ] || fail "xdg-mime query default"
# A double-click: the file's default application, which hands the file to
# a viewer that shows CUT files in colour, even with a browser as the PNG
# default (here a stand-in for Eye of GNOME that records what it got).
mkdir -p "$user/.local/share/applications" "$user/.config"
cat >"$user/viewer" <<EOF
#!/bin/sh
printf '%s\n' "\$@" > "$work/viewer-got"
EOF
chmod +x "$user/viewer"
printf '[Desktop Entry]\nType=Application\nName=Viewer\nExec=%s %%f\nMimeType=image/png;\n' "$user/viewer" \
  >"$user/.local/share/applications/org.gnome.eog.desktop"
printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=/bin/false %%u\nMimeType=image/png;\n' \
  >"$user/.local/share/applications/firefox-esr.desktop"
printf '[Default Applications]\nimage/png=firefox-esr.desktop\n' >"$user/.config/mimeapps.list"
as_user gio open "$sample"
for _ in $(seq 50); do [ -s "$work/viewer-got" ] && break; sleep 0.1; done
[ "$(cat "$work/viewer-got" 2>/dev/null)" = "$sample" ] || fail "a double-click does not reach the image viewer"

echo "== purge"
installed=$(for package in "${packages[@]}"; do dpkg -L "$package"; done | sort -u)
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
cache=$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
! grep -q "pixbufloader-cut" "$cache" || fail "the loaders cache still lists the CUT loader"
! grep -rqs "x-dr-halo" /usr/share/mime/packages /usr/share/mime/image /usr/share/mime/types ||
  fail "the MIME database still knows CUT"
left=$(while read -r path; do [ -f "$path" ] && echo "$path"; done <<<"$installed" || true)
[ -z "$left" ] || fail "left behind: $left"
echo "1 passed, 0 failed"
