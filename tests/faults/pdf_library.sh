# Without a working qpdf library the PDF cannot be checked, and an
# unchecked PDF is not put in place: every run ends "converter pstoedit
# failed", status 3, with the output as it was and nothing left behind.
# The library the program loads is hidden, in a mount namespace of the
# test's own, behind a file that is not a library, and behind a library
# that lacks qpdf's functions.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
: "${QPDF_LIBRARY:?QPDF_LIBRARY must give the file name of the qpdf library the program loads}"

library_path() { # file name: where the loader finds it
    ldconfig -p | awk -v name="$1" '$1 == name && $NF ~ /^\// { print $NF; exit }'
}
QPDF_PATH=$(library_path "$QPDF_LIBRARY")
[ -n "$QPDF_PATH" ] || { echo "$QPDF_LIBRARY is not known to the loader" >&2; exit 1; }
OTHER_LIBRARY=$(library_path libz.so.1)
[ -n "$OTHER_LIBRARY" ] || { echo "libz.so.1 is not known to the loader" >&2; exit 1; }
unshare_mount="unshare -m"
[ "$(id -u)" -eq 0 ] || unshare_mount="unshare -Urm"
$unshare_mount true 2>/dev/null || { echo "cannot make a mount namespace" >&2; exit 1; }

make_converter "pdf"
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n' > in.eps
"$SCRATCH/bin/write-pdf" "$SCRATCH/old.pdf" 20 30
: > "$SCRATCH/empty"

# The check itself: with the library where it is, the same run converts.
cp "$SCRATCH/old.pdf" out.pdf
run PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps out.pdf
expect_status 0 "the library in place"
expect_err "the library in place"
[ "$(page_size out.pdf)" = "10 x 10" ] || fail "the library in place: out.pdf is not the new PDF"

while IFS='|' read -r what stand_in; do
    cp "$SCRATCH/old.pdf" out.pdf
    rm -f "$SCRATCH/ran"
    run PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" $unshare_mount sh -c \
        'mount --bind "$1" "$2" || exit 99; shift 2; exec "$@"' sh "$stand_in" "$QPDF_PATH" "$BBOXPDF" in.eps out.pdf
    what="the library replaced by $what"
    expect_status 3 "$what"
    expect_err "$what" "converter pstoedit failed"
    [ -e "$SCRATCH/ran" ] || fail "$what: the converter did not run"
    cmp -s "$SCRATCH/old.pdf" out.pdf || fail "$what: out.pdf was changed"
    [ -z "$(output_temps .)" ] || fail "$what: left $(output_temps .)"
    expect_no_leftovers "$SCRATCH/tmp" "$what"
done <<ROWS
an empty file|$SCRATCH/empty
a library without qpdf's functions|$OTHER_LIBRARY
ROWS

finish
