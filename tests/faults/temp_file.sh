# Faults of the temporary file and its directory: a file-size limit, a disk
# or directory that is full, a directory the program may not write, and
# temporary-directory settings that name no usable directory.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
make_stub
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n' > small.eps
# 1 MiB: far more than any limit below.
{ printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n'; head -c 1048576 /dev/zero | tr '\0' '%'; } > big.eps

# The run stopped before the converter, and left nothing in $1, nor a
# temporary file beside the output.
expect_stopped() {
    [ ! -e "$SCRATCH/args" ] || fail "$2: the converter ran"
    rm -f "$SCRATCH/args"
    expect_no_leftovers "$1" "$2"
    [ ! -e out.pdf ] || fail "$2: an output file was made"
    [ -z "$(output_temps .)" ] || fail "$2: left $(output_temps .)"
    rm -f out.pdf
}

# The message names a temporary file in $1; with $2 = made, one whose
# directory was made (no XXXXXX left in its name).
expect_temp_message() {
    temp=$(message_temp_path)
    case "$temp" in
    "$1"/bboxpdf.XXXXXX/picture.ps) [ "$2" = template ] || fail "$3: message names the unmade [$temp]" ;;
    "$1"/bboxpdf.??????/picture.ps) [ "$2" = made ] || fail "$3: message names [$temp]" ;;
    *) fail "$3: message names [$temp], not a file in $1" ;;
    esac
}

# A file-size limit far below the input: the write fails, the program is
# not killed by SIGXFSZ, and the private directory goes. Through a pipe the
# input is first copied into the private directory, which fails the same way.
for how in file pipe; do
    if [ $how = file ]; then
        (ulimit -f 8 && exec env PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" big.eps out.pdf) \
            > "$SCRATCH/out" 2> "$SCRATCH/err"
    else
        cat big.eps | (ulimit -f 8 && exec env PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" /dev/stdin out.pdf) \
            > "$SCRATCH/out" 2> "$SCRATCH/err"
    fi
    STATUS=$?
    take_records "$SCRATCH/err"
    expect_status 2 "file-size limit, input from a $how"
    expect_temp_message "$SCRATCH/tmp" made "file-size limit, input from a $how"
    expect_err "file-size limit, input from a $how" "temporary file $(message_temp_path) cannot be written"
    expect_stopped "$SCRATCH/tmp" "file-size limit, input from a $how"
done

# Which directory each setting leads to. A setting counts only if it names
# an existing directory and has no backslash; else the next is tried, and
# /tmp is the last resort.
mkdir "$SCRATCH/dir" rel -- -dash
: > "$SCRATCH/a-file"
ln -s "$SCRATCH/nowhere" "$SCRATCH/dangling"
mkdir 'back\slash'
while IFS='|' read -r what tmpdir temp tmp expected; do
    run PATH="$STUB_PATH" TMPDIR="$tmpdir" TEMP="$temp" TMP="$tmp" "$BBOXPDF" small.eps out.pdf
    expect_status 0 "$what"
    expect_err "$what"
    word=$(stub_temp_path)
    case "$expected" in -*) want="./$expected" ;; *) want="$expected" ;; esac
    # The converter runs in the private directory, so it sees the physical path.
    want=$(cd "$want" && pwd -P)
    case "$word" in
    "$want"/bboxpdf.??????/picture.ps) ;;
    *) fail "$what: temporary file [$word], expected one in $want" ;;
    esac
    [ -n "$word" ] && [ ! -e "${word%/picture.ps}" ] || fail "$what: left ${word%/picture.ps} behind"
    [ ! -e "$SCRATCH/nowhere" ] || fail "$what: made the dangling link's target"
    [ -z "$(ls -A 'back\slash')" ] || fail "$what: used the directory with a backslash"
    rm -rf "$SCRATCH/nowhere" "$SCRATCH/args" out.pdf
done <<ROWS
TMPDIR a directory|$SCRATCH/dir|||$SCRATCH/dir
TMPDIR a file, TEMP used|$SCRATCH/a-file|$SCRATCH/dir||$SCRATCH/dir
TMPDIR missing, TMP used|$SCRATCH/missing||$SCRATCH/dir|$SCRATCH/dir
TMPDIR a dangling link, TEMP used|$SCRATCH/dangling|$SCRATCH/dir||$SCRATCH/dir
all a file, missing or a dangling link|$SCRATCH/a-file|$SCRATCH/missing|$SCRATCH/dangling|/tmp
TMPDIR and TEMP empty, TMP relative|||rel|rel
TMPDIR relative|rel|||rel
TMPDIR relative with a leading dash|-dash|||-dash
TMPDIR relative with a backslash|back\\slash|$SCRATCH/dir||$SCRATCH/dir
TMPDIR relative but missing|no-such-dir|||/tmp
ROWS

# A temporary directory so deep that the private directory's path leaves
# no room for the longest name the run puts in it (16 bytes, with its '/')
# is refused before the converter; one byte less deep works. At 4069 bytes
# the temporary file's path still fit, the PDF's did not.
long_dir() { # length
    dir=$SCRATCH/long
    while [ $(($1 - ${#dir})) -gt 201 ]; do dir=$dir/$(printf '%0200d' 0); done
    dir=$dir/$(printf "%0$(($1 - ${#dir} - 1))d" 0)
    mkdir -p "$dir" && printf '%s\n' "$dir"
}
while IFS='|' read -r length status; do
    dir=$(long_dir "$length")
    what="temporary directory of $length bytes"
    [ "${#dir}" -eq "$length" ] || { fail "$what: made one of ${#dir}"; continue; }
    run PATH="$STUB_PATH" TMPDIR="$dir" "$BBOXPDF" small.eps out.pdf
    expect_status "$status" "$what"
    if [ "$status" -eq 0 ]; then
        expect_err "$what"
        [ -e "$SCRATCH/args" ] || fail "$what: the converter did not run"
        rm -f "$SCRATCH/args" out.pdf
        expect_no_leftovers "$dir" "$what"
    else
        expect_temp_message "$dir" template "$what"
        expect_err "$what" "temporary file $(message_temp_path) cannot be opened"
        expect_stopped "$dir" "$what"
    fi
done <<ROWS
4063|0
4064|2
4069|2
ROWS

# Directories the program may not write in, as a user that permissions stop.
if setup_unprivileged; then
    unprivileged_dir "$SCRATCH/ro"
    chmod 555 "$SCRATCH/ro"
    unprivileged_dir "$SCRATCH/unpriv-work"
    cp small.eps "$SCRATCH/unpriv-work/"
    (cd "$SCRATCH/unpriv-work" && exec $UNPRIV env PATH="$STUB_PATH" TMPDIR="$SCRATCH/ro" "$UNPRIV_BBOXPDF" small.eps out.pdf) \
        > "$SCRATCH/out" 2> "$SCRATCH/err"
    STATUS=$?
    take_records "$SCRATCH/err"
    expect_status 2 "read-only temporary directory"
    expect_err "read-only temporary directory" "temporary file $SCRATCH/ro/bboxpdf.XXXXXX/picture.ps cannot be opened"
    [ -z "$(ls -A "$SCRATCH/ro")" ] || fail "read-only temporary directory: something was made in it"
    [ ! -e "$SCRATCH/args" ] || fail "read-only temporary directory: the converter ran"
    [ -z "$(ls -A "$SCRATCH/unpriv-work" | grep -vx small.eps)" ] || fail "read-only temporary directory: left $(ls -A "$SCRATCH/unpriv-work")"
else
    echo "SKIP: read-only temporary directory: cannot run as an unprivileged user" >&2
fi

# A file system with no room: no free names at all, a name for the private
# directory but none for the file in it, or no free blocks. A small tmpfs
# in a mount namespace of its own, so that nothing outlives the test.
mkdir "$SCRATCH/full"
unshare_mount="unshare -m"
[ "$(id -u)" -eq 0 ] || unshare_mount="unshare -Urm"
if $unshare_mount sh -c 'mount -t tmpfs -o size=64k,nr_inodes=8 tmpfs "$1"' sh "$SCRATCH/full" 2>/dev/null; then
    while IFS='|' read -r what options free_names input message made; do
        # Fills the file system with names, frees $free_names of them, and runs.
        $unshare_mount sh -c '
            dir=$1 out=$4 err=$5 left=$6
            mount -t tmpfs -o "$2" tmpfs "$dir" || exit 99
            i=0
            while { true > "$dir/name$i"; } 2>/dev/null; do i=$((i + 1)); done
            j=0
            while [ "$j" -lt "$3" ]; do i=$((i - 1)); rm "$dir/name$i"; j=$((j + 1)); done
            shift 6
            env "$@" > "$out" 2> "$err"
            status=$?
            find "$dir" -name "bboxpdf.*" > "$left"
            exit $status' sh "$SCRATCH/full" "$options" "$free_names" "$SCRATCH/out" "$SCRATCH/err" "$SCRATCH/left" \
            PATH="$STUB_PATH" TMPDIR="$SCRATCH/full" "$BBOXPDF" "$input" out.pdf
        STATUS=$?
        take_records "$SCRATCH/err"
        expect_status 2 "$what"
        expect_temp_message "$SCRATCH/full" "$made" "$what"
        expect_err "$what" "temporary file $(message_temp_path) cannot be $message"
        [ ! -s "$SCRATCH/left" ] || fail "$what: left $(cat "$SCRATCH/left")"
        expect_stopped "$SCRATCH/full" "$what"
    done <<ROWS
no free name|size=64k,nr_inodes=8|0|small.eps|opened|template
a name for the directory only|size=64k,nr_inodes=8|1|small.eps|opened|made
no free blocks|size=64k,nr_inodes=64|2|big.eps|written|made
ROWS
else
    echo "SKIP: full file systems: cannot mount a tmpfs in a mount namespace" >&2
fi

finish
