# Outputs refused before any work: one that cannot be written at all (its
# directory missing or read-only, a directory itself), and one that is the
# input file under another name. Either way the converter never starts and
# nothing is left.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
make_converter 'pdf'
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
cp "$SAMPLES/sample.eps" in.eps
cp in.eps "$SCRATCH/in.orig"

# The run said this one line, with the status given, and did nothing else:
# no converter, no private directory, no temporary file beside the output.
check_refused() { # what, status, message, output, temporary directory, directory of the output
    expect_status "$2" "$1"
    expect_err "$1" "$3"
    [ ! -e "$SCRATCH/ran" ] || fail "$1: the converter ran"
    expect_no_leftovers "$5" "$1"
    [ -z "$(output_temps "$6")" ] || fail "$1: left $(output_temps "$6")"
    cmp -s "$SCRATCH/in.orig" in.eps || fail "$1: the input was changed"
    rm -f "$SCRATCH/ran" "$SCRATCH/args"
}

# Cannot be written: the path given is the one named.
mkdir adir
ln -s missing/out.pdf dangling.pdf
long_name=$(printf '%0300d.pdf' 0)
while IFS='|' read -r what output dir; do
    run PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$output"
    check_refused "$what" 3 "output file $output cannot be written" "$output" "$SCRATCH/tmp" "$dir"
    [ ! -e missing ] && [ ! -e "$SCRATCH/missing" ] || fail "$what: the missing directory was made"
    [ -d adir ] && [ -z "$(ls -A adir)" ] || fail "$what: the directory was changed"
done <<ROWS
missing directory, relative|missing/out.pdf|.
missing directory, absolute|$SCRATCH/missing/deeper/out.pdf|$SCRATCH
a link into a missing directory|dangling.pdf|.
a directory|adir|adir
a directory, with a slash|adir/|adir
the working directory|.|.
a file as a directory|in.eps/out.pdf|.
a name longer than the directory takes|$long_name|.
ROWS

# A directory in which the user may make nothing, with no file of that
# name, or one the user may not write.
if setup_unprivileged; then
    unprivileged_dir "$SCRATCH/utmp"
    unprivileged_dir "$SCRATCH/ro"
    printf 'old\n' > "$SCRATCH/ro/theirs.pdf"
    printf 'old\n' > "$SCRATCH/ro/read-only.pdf"
    [ -z "$UNPRIV_OWNER" ] || chown "$UNPRIV_OWNER" "$SCRATCH/ro/read-only.pdf"
    chmod 444 "$SCRATCH/ro/read-only.pdf"
    chmod 555 "$SCRATCH/ro"
    chmod 644 in.eps
    while IFS='|' read -r what name; do
        run $UNPRIV env PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/utmp" "$UNPRIV_BBOXPDF" in.eps "$SCRATCH/ro/$name"
        check_refused "$what" 3 "output file $SCRATCH/ro/$name cannot be written" "$SCRATCH/ro/$name" "$SCRATCH/utmp" "$SCRATCH/ro"
        [ -z "$(ls -A "$SCRATCH/utmp")" ] || fail "$what: left $(ls -A "$SCRATCH/utmp")"
        [ "$(ls "$SCRATCH/ro" | tr '\n' ' ')" = "read-only.pdf theirs.pdf " ] || fail "$what: the directory now holds $(ls -A "$SCRATCH/ro")"
        [ "$(cat "$SCRATCH/ro/theirs.pdf")$(cat "$SCRATCH/ro/read-only.pdf")" = oldold ] || fail "$what: a file in it was changed"
    done <<'ROWS'
read-only directory, no such file|out.pdf
read-only directory, another user's file|theirs.pdf
read-only directory, a read-only file|read-only.pdf
ROWS

    # The same user and directory, writable: the refusals above were the
    # directory's doing.
    chmod 755 "$SCRATCH/ro"
    run $UNPRIV env PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/utmp" "$UNPRIV_BBOXPDF" in.eps "$SCRATCH/ro/out.pdf"
    expect_status 0 "writable output directory, same user"
    [ "$(page_size "$SCRATCH/ro/out.pdf")" = "252 x 216" ] || fail "writable output directory: page $(page_size "$SCRATCH/ro/out.pdf")"
    rm -f "$SCRATCH/ran" "$SCRATCH/args"
else
    echo "SKIP: read-only output directory: cannot run as an unprivileged user" >&2
fi

# The input itself, however it is named: refused with the name as given.
ln -s in.eps link.eps
ln -s "$SCRATCH/work/link.eps" link-to-link.eps
ln in.eps hard.eps
mkdir sub
while IFS='|' read -r what input output; do
    run PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$input" "$output"
    check_refused "$what" 2 "output file $output is the input file" "$output" "$SCRATCH/tmp" .
    [ -L link.eps ] && [ -L link-to-link.eps ] || fail "$what: a link was replaced"
    [ "$(stat -c %h in.eps)" = 2 ] || fail "$what: the hard link was broken"
done <<ROWS
the same name|in.eps|in.eps
another spelling|in.eps|./sub/../in.eps
an absolute path|in.eps|$SCRATCH/work/in.eps
a symbolic link|in.eps|link.eps
a link to a link|in.eps|link-to-link.eps
a hard link|in.eps|hard.eps
input through a link|link.eps|in.eps
ROWS

# A FIFO as both: the run would hold the FIFO's writing end itself, and
# its input would never end. A writer feeds it (bounded, since a refused
# run leaves it waiting for a reader).
mkfifo in.fifo
ln -s in.fifo fifo-link
ln in.fifo fifo-hard
while IFS='|' read -r what output; do
    timeout 30 sh -c 'cat "$1" > in.fifo' sh "$SCRATCH/in.orig" &
    writer=$!
    run PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" timeout 30 "$BBOXPDF" in.fifo "$output"
    kill "$writer" 2>/dev/null
    wait "$writer" 2>/dev/null
    check_refused "$what" 2 "output file $output is the input file" "$output" "$SCRATCH/tmp" .
    [ -p in.fifo ] && [ -L fifo-link ] && [ "$(stat -c %h in.fifo)" = 2 ] || fail "$what: the FIFO or a name of it was replaced"
done <<'ROWS'
a FIFO by the same name|in.fifo
a FIFO through a link|fifo-link
a FIFO by a hard link|fifo-hard
ROWS

finish
