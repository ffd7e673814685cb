# An output the real pstoedit cannot write: its directory is missing, or
# the user may not write in it. The run reports the converter's failure,
# and neither the temporary file nor an output is left.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
cp "$SAMPLES/sample.eps" in.eps

check_failed() { # what, output, temporary directory
    expect_status 3 "$1"
    expect_last_err "$1" "converter pstoedit failed"
    expect_no_leftovers "$3" "$1"
    [ ! -e "$2" ] || fail "$1: $2 was made"
}

mkdir "$SCRATCH/tmp"
for output in missing/out.pdf "$SCRATCH/missing/deeper/out.pdf"; do
    run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$output"
    check_failed "output directory missing ($output)" "$output" "$SCRATCH/tmp"
    [ ! -e missing ] && [ ! -e "$SCRATCH/missing" ] || fail "output directory missing: it was made"
done

if setup_unprivileged; then
    unprivileged_dir "$SCRATCH/utmp"
    unprivileged_dir "$SCRATCH/ro"
    chmod 555 "$SCRATCH/ro"
    unprivileged_dir "$SCRATCH/uhome"
    run $UNPRIV env HOME="$SCRATCH/uhome" TMPDIR="$SCRATCH/utmp" "$UNPRIV_BBOXPDF" in.eps "$SCRATCH/ro/out.pdf"
    check_failed "read-only output directory" "$SCRATCH/ro/out.pdf" "$SCRATCH/utmp"
    [ -z "$(ls -A "$SCRATCH/utmp")" ] || fail "read-only output directory: left $(ls -A "$SCRATCH/utmp")"

    # The same user and directories, writable: the failure above was the
    # directory's doing.
    chmod 755 "$SCRATCH/ro"
    run $UNPRIV env HOME="$SCRATCH/uhome" TMPDIR="$SCRATCH/utmp" "$UNPRIV_BBOXPDF" in.eps "$SCRATCH/ro/out.pdf"
    expect_status 0 "writable output directory, same user"
    [ "$(page_size "$SCRATCH/ro/out.pdf")" = "252 x 216" ] || fail "writable output directory: page $(page_size "$SCRATCH/ro/out.pdf")"
else
    echo "SKIP: read-only output directory: cannot run as an unprivileged user" >&2
fi

finish
