# A Ghostscript planted in the working directory, with "." or an empty or
# relative entry on PATH: pstoedit looks for gs along the PATH it inherits,
# so only a PATH cut down to its absolute entries keeps the planted one out.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/tmp" "$SCRATCH/work" "$SCRATCH/work/bin"
cd "$SCRATCH/work" || exit 1
cp "$SAMPLES/sample.eps" in.eps
real_gs=$(command -v gs) || { echo "gs is not installed" >&2; exit 1; }
# Does the real work, so that only the mark tells it ran.
for planted in gs bin/gs; do
    cat > "$planted" <<PLANTED
#!/bin/sh
: > "$SCRATCH/planted-gs-ran"
exec "$real_gs" "\$@"
PLANTED
    chmod +x "$planted"
done
dirs="$(dirname "$REAL_PSTOEDIT"):$(dirname "$real_gs"):/usr/bin:/bin"
for path in ".:$dirs" ":$dirs" "bin:$dirs" "$dirs:."; do
    rm -f "$SCRATCH/planted-gs-ran" out.pdf
    run PATH="$path" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps out.pdf
    expect_status 0 "PATH [$path]"
    [ "$(page_size out.pdf)" = "252 x 216" ] || fail "PATH [$path]: page $(page_size out.pdf)"
    [ ! -e "$SCRATCH/planted-gs-ran" ] || fail "PATH [$path]: pstoedit ran the planted gs"
    expect_no_leftovers "$SCRATCH/tmp" "PATH [$path]"
done

finish
