#!/bin/sh
# The Debian package: its name, its control fields, and a tree unpacked
# from it that holds a working program and the manual page.
. "$TESTS/cli/lib.sh"

build=$(dirname "$BBOXPDF")
config="$build/CPackConfig.cmake"
cpack --config "$config" -B "$SCRATCH/cpack" > "$SCRATCH/cpack.log" 2>&1 ||
    fail "cpack: $(tail -5 "$SCRATCH/cpack.log")"

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$config")
arch=$(dpkg --print-architecture)
deb="$SCRATCH/cpack/bboxpdf_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
    fail "no $(basename "$deb"); made: $(ls "$SCRATCH/cpack")"
    finish
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = bboxpdf ] || fail "Package is [$(field Package)]"
[ "$(field Version)" = "$version" ] || fail "Version is [$(field Version)]"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is [$(field Architecture)]"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
# The PDF library comes in through dpkg-shlibdeps, under its soname.
for package in pstoedit ghostscript libc6 'libqpdf[0-9]*'; do
    printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$package\( \|$\)" ||
        fail "Depends [$depends] lacks $package"
done

root="$SCRATCH/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
program="$root/usr/bin/bboxpdf"
page="$root/usr/share/man/man1/bboxpdf.1.gz"
[ -x "$program" ] || fail "no usr/bin/bboxpdf"
[ -f "$page" ] || fail "no usr/share/man/man1/bboxpdf.1.gz"
gzip -dc "$page" 2>/dev/null | cmp -s - "$TESTS/../man/bboxpdf.1" ||
    fail "the packaged manual page is not man/bboxpdf.1"

PATH="$root/usr/bin:$PATH"
run bboxpdf --help
expect_status 1 "packaged bboxpdf --help"
expect_err "packaged bboxpdf --help" "usage: bboxpdf file.eps file.pdf"
run bboxpdf "$SAMPLES/sample.eps" "$SCRATCH/sample.pdf"
expect_status 0 "packaged program on the sample"
size=$(pdfinfo "$SCRATCH/sample.pdf" 2>/dev/null | sed -n 's/^Page size: *//p')
[ "$size" = "252 x 216 pts" ] || fail "sample page is [$size], expected 252 x 216 pts"

finish
