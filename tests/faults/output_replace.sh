# How the PDF reaches an output path that already holds something. A file
# (or a link to one) is replaced whole, by a new file renamed over it, so a
# full disk or an interruption leaves the old bytes as they were and no
# reader sees half a PDF; a device, a FIFO, a file with a second hard link,
# or a file in a directory where nothing can be made is written through.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
make_converter "cp '$SCRATCH/bin/new.pdf' \"\$PDF\""
mkdir "$SCRATCH/tmp" "$SCRATCH/work" "$SCRATCH/links" "$SCRATCH/full"
cd "$SCRATCH/work" || exit 1
WORK=$(pwd -P)
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n' > in.eps
# The PDF there before, and the one the converter makes.
"$SCRATCH/bin/write-pdf" "$SCRATCH/old.pdf" 20 30
new_pdf() { "$SCRATCH/bin/write-pdf" "$SCRATCH/bin/new.pdf" 10 10 "$1"; }

# Nothing of the run is left: no private directory, no temporary file in
# any of the directories given.
expect_clean() { # what, directories...
    what=$1
    shift
    expect_no_leftovers "$SCRATCH/tmp" "$what"
    for dir in "$@"; do
        [ -z "$(output_temps "$dir")" ] || fail "$what: left $(output_temps "$dir")"
    done
}

# --- A full disk while the PDF is written -----------------------------------
# The output's directory is a 64 KiB tmpfs in a mount namespace of its own;
# the new PDF takes 256 KiB. A link's target lies there, the link elsewhere.
new_pdf 262144
ln -s "$SCRATCH/full/out.pdf" link.pdf
ln -s "$SCRATCH/full/out.pdf" "$SCRATCH/links/mid.pdf"
ln -s "$SCRATCH/links/mid.pdf" chain.pdf
unshare_mount="unshare -m"
[ "$(id -u)" -eq 0 ] || unshare_mount="unshare -Urm"
if $unshare_mount sh -c 'mount -t tmpfs -o size=64k tmpfs "$1"' sh "$SCRATCH/full" 2>/dev/null; then
    while IFS='|' read -r what existing output; do
        rm -f "$SCRATCH/after.pdf"
        # The file system lives only as long as the namespace: what is left
        # in it is noted before it goes.
        $unshare_mount sh -c '
            full=$1 existing=$2 old=$3 out=$4 err=$5 after=$6
            mount -t tmpfs -o size=64k tmpfs "$full" || exit 99
            [ "$existing" = none ] || cp "$old" "$full/out.pdf" || exit 99
            shift 6
            env "$@" > "$out" 2> "$err"
            status=$?
            ls -A "$full" > "$after.list"
            [ ! -e "$full/out.pdf" ] || cp "$full/out.pdf" "$after.pdf"
            exit $status' sh "$SCRATCH/full" "$existing" "$SCRATCH/old.pdf" "$SCRATCH/out" "$SCRATCH/err" "$SCRATCH/after" \
            PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$output"
        STATUS=$?
        take_records "$SCRATCH/err"
        what="full disk, $what"
        expect_status 3 "$what"
        expect_err "$what" "output file $output cannot be written"
        [ -e "$SCRATCH/ran" ] || fail "$what: the converter did not run"
        rm -f "$SCRATCH/ran"
        if [ "$existing" = none ]; then
            [ ! -s "$SCRATCH/after.list" ] || fail "$what: the directory holds $(cat "$SCRATCH/after.list")"
        else
            cmp -s "$SCRATCH/old.pdf" "$SCRATCH/after.pdf" || fail "$what: the old file was changed"
            [ "$(cat "$SCRATCH/after.list")" = out.pdf ] || fail "$what: the directory holds $(cat "$SCRATCH/after.list")"
        fi
        [ "$(readlink link.pdf)" = "$SCRATCH/full/out.pdf" ] &&
            [ "$(readlink chain.pdf)" = "$SCRATCH/links/mid.pdf" ] &&
            [ "$(readlink "$SCRATCH/links/mid.pdf")" = "$SCRATCH/full/out.pdf" ] || fail "$what: a link was replaced"
        expect_clean "$what" . "$SCRATCH/links"
    done <<'ROWS'
no file yet|none|../full/out.pdf
a regular file|file|../full/out.pdf
a symbolic link to one|file|link.pdf
a link to a link to one|file|chain.pdf
ROWS
else
    echo "SKIP: full disk: cannot mount a tmpfs in a mount namespace" >&2
fi

# --- No inode left for the temporary file -------------------------------------
# The file system holds its root and the old file and takes no other: the
# temporary file cannot be made, not for want of permission, so the run
# stops before converting, and the old file stays as it was (written
# through, a failure later would have left part of a PDF in it).
new_pdf 0
if $unshare_mount sh -c 'mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs "$1"' sh "$SCRATCH/full" 2>/dev/null; then
    while IFS='|' read -r what output; do
        rm -f "$SCRATCH/after.pdf" "$SCRATCH/ran"
        $unshare_mount sh -c '
            full=$1 old=$2 out=$3 err=$4 after=$5
            mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs "$full" || exit 99
            cp "$old" "$full/out.pdf" || exit 99
            shift 5
            env "$@" > "$out" 2> "$err"
            status=$?
            ls -A "$full" > "$after.list"
            cp "$full/out.pdf" "$after.pdf"
            exit $status' sh "$SCRATCH/full" "$SCRATCH/old.pdf" "$SCRATCH/out" "$SCRATCH/err" "$SCRATCH/after" \
            PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$output"
        STATUS=$?
        take_records "$SCRATCH/err"
        what="no inode left, $what"
        expect_status 3 "$what"
        expect_err "$what" "output file $output cannot be written"
        [ ! -e "$SCRATCH/ran" ] || fail "$what: the converter ran"
        cmp -s "$SCRATCH/old.pdf" "$SCRATCH/after.pdf" || fail "$what: the old file was changed"
        [ "$(cat "$SCRATCH/after.list")" = out.pdf ] || fail "$what: the directory holds $(cat "$SCRATCH/after.list")"
        expect_clean "$what" .
    done <<'ROWS'
a regular file|../full/out.pdf
a symbolic link to one|link.pdf
ROWS
else
    echo "SKIP: no inode left: cannot mount a tmpfs in a mount namespace" >&2
fi

# --- SIGINT near the end --------------------------------------------------------
# An interrupted run has not replaced the old file; a run that replaced it
# has not been interrupted. The signal is sent by strace as the program
# enters a system call, so the moment is exact: part-way through a 64 MiB
# PDF (the write half-way through its copy, counted in a run before) and
# while the PDF is flushed to disk it is still an interruption; once the
# rename has begun it comes too late, and the run completes.
env --default-signal=INT true 2>/dev/null || { echo "env --default-signal is needed (coreutils 8.31 or later)" >&2; exit 1; }
command -v strace > /dev/null || { echo "strace is not installed" >&2; exit 1; }

# The verdict on a run with status STATUS: with 130 it was interrupted and
# out.pdf is the old file, else it completed and out.pdf is the new PDF;
# nothing of the run is left either way.
expect_old_or_new() { # what expected-status
    expect_status "$2" "$1"
    if [ "$2" -eq 130 ]; then
        expect_err "$1" interrupted
        cmp -s "$SCRATCH/old.pdf" out.pdf || fail "$1: interrupted, but the old file was changed"
    else
        expect_err "$1"
        cmp -s "$SCRATCH/bin/new.pdf" out.pdf || fail "$1: completed, but out.pdf is not the new PDF"
    fi
    expect_clean "$1" .
}

while IFS='|' read -r what pad stop expected; do
    new_pdf "$pad"
    cp "$SCRATCH/old.pdf" out.pdf
    if [ "$stop" = mid-write ]; then
        # The write half-way through the PDF's copy, as a run shows.
        stop=write
        when=$(middle_output_write PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps out.pdf)
        [ -n "$when" ] || fail "SIGINT $what: a run wrote nothing beside the output"
        cp "$SCRATCH/old.pdf" out.pdf
    else
        when=1
    fi
    $(traced -e trace="$stop" -e inject="$stop":signal=INT:when="${when:-1}") env --default-signal=INT \
        PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps out.pdf > "$SCRATCH/out" 2> "$SCRATCH/err" &
    pid=$!
    wait "$pid"
    STATUS=$?
    take_records "$SCRATCH/err"
    expect_old_or_new "SIGINT $what" "$expected"
    rm -f out.pdf "$SCRATCH/ran"
done <<'ROWS'
part-way through the PDF|67108864|mid-write|130
as the PDF is flushed to disk|0|fsync|130
as the rename begins|0|rename|0
ROWS

# --- A long path -------------------------------------------------------------
# A path of 4088 bytes, under PATH_MAX, so open() takes it, but too long for
# the temporary file's name to be put after its directory's: the temporary
# file is still made, beside the output, and the output replaced by rename.
# (Spelled with ./ so that the files' own paths stay short enough for
# strace to name, where the write half-way through the copy is counted.)
long=$WORK/
[ $(((4088 - ${#long} - 7) % 2)) -eq 0 ] || long=$long/
while [ $((${#long} + 7)) -lt 4088 ]; do long=$long./; done
long=${long}out.pdf
[ ${#long} -eq 4088 ] || fail "the long path has ${#long} bytes"
cp in.eps "$SCRATCH/long-in.eps"
while IFS='|' read -r what existing pad expected; do
    new_pdf "$pad"
    rm -f out.pdf "$SCRATCH/ran"
    [ "$existing" = none ] || cp "$SCRATCH/old.pdf" out.pdf
    tracing=""
    if [ "$expected" -eq 130 ]; then
        # The write half-way through the PDF's copy beside the output, as a
        # run shows.
        when=$(middle_output_write PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$SCRATCH/long-in.eps" "$long")
        [ -n "$when" ] || fail "$what: a run wrote nothing beside the output"
        rm -f out.pdf
        [ "$existing" = none ] || cp "$SCRATCH/old.pdf" out.pdf
        tracing=$(traced -e trace=write -e inject=write:signal=INT:when="${when:-1}")
    fi
    $tracing env --default-signal=INT PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$SCRATCH/long-in.eps" "$long" \
        > "$SCRATCH/out" 2> "$SCRATCH/err" &
    pid=$!
    wait "$pid"
    STATUS=$?
    take_records "$SCRATCH/err"
    expect_old_or_new "a 4088-byte path, $what" "$expected"
done <<'ROWS'
SIGINT part-way through the PDF|file|67108864|130
no file yet|none|0|0
ROWS
rm -f out.pdf "$SCRATCH/ran"

# --- Replaced by rename ------------------------------------------------------
# A reader that has the old file open keeps reading the old bytes, the file
# is a new one (another inode), with the old file's mode or, for a new
# file, 0666 under the umask; a link stays a link to the same path.
new_pdf 0
ln -s "$SCRATCH/links/target.pdf" link2.pdf
ln -s "$SCRATCH/links/new.pdf" link3.pdf
while IFS='|' read -r what umask existing output target mode; do
    rm -f "$target"
    if [ "$existing" != none ]; then
        cp "$SCRATCH/old.pdf" "$target"
        chmod "$existing" "$target"
        inode=$(stat -c %i "$target")
        exec 3< "$target"
    fi
    (umask "$umask" && exec env PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$output") \
        > "$SCRATCH/out" 2> "$SCRATCH/err"
    STATUS=$?
    take_records "$SCRATCH/err"
    expect_status 0 "$what"
    expect_err "$what"
    cmp -s "$SCRATCH/bin/new.pdf" "$target" || fail "$what: $target is not the new PDF"
    [ "$(stat -c %a "$target")" = "$mode" ] || fail "$what: mode $(stat -c %a "$target"), expected $mode"
    if [ "$existing" != none ]; then
        [ "$(stat -c %i "$target")" != "$inode" ] || fail "$what: the old file was written over, not replaced"
        cat <&3 > "$SCRATCH/held"
        exec 3<&-
        cmp -s "$SCRATCH/old.pdf" "$SCRATCH/held" || fail "$what: a reader of the old file saw other bytes"
    fi
    [ "$output" = "$target" ] || [ -L "$output" ] || fail "$what: the link $output was replaced"
    expect_clean "$what" . "$SCRATCH/links"
done <<ROWS
a file of mode 0640|022|640|out.pdf|out.pdf|640
a file of mode 0755|077|755|out.pdf|out.pdf|755
a link to a file of mode 0640|022|640|link2.pdf|$SCRATCH/links/target.pdf|640
no file, umask 022|022|none|out.pdf|out.pdf|644
no file, umask 077|077|none|out.pdf|out.pdf|600
a dangling link|022|none|link3.pdf|$SCRATCH/links/new.pdf|644
ROWS
rm -f out.pdf

# --- Written through ---------------------------------------------------------
# The PDF goes into the file that is there: a reader of it sees the new
# bytes, it stays what it was (device, FIFO, the same inode), and no
# temporary file is left beside it.
setup_unprivileged || UNPRIV=none
while IFS='|' read -r what kind output; do
    rm -f "$SCRATCH/got" "$SCRATCH/ran" "$SCRATCH/args"
    as=""
    tmp=$SCRATCH/tmp
    bboxpdf=$BBOXPDF
    reader=""
    case $kind in
    device)
        # A device of its own, so that a program that replaced it instead
        # would not take the system's /dev/null with it.
        if [ "$(id -u)" -ne 0 ]; then echo "SKIP: $what: mknod needs root" >&2; continue; fi
        rm -f null && mknod null c 1 3 && chmod 666 null || { fail "$what: cannot make a device"; continue; }
        ;;
    dev-null)
        [ "${device_kept:-yes}" = yes ] || { fail "$what: not tried, since a device was replaced"; continue; }
        ;;
    fifo)
        rm -f out.fifo && mkfifo out.fifo
        cat out.fifo > "$SCRATCH/got" &
        reader=$!
        ;;
    hard-link)
        rm -f out.pdf other.pdf
        cp "$SCRATCH/old.pdf" out.pdf && ln out.pdf other.pdf
        ;;
    read-only-dir)
        if [ "$UNPRIV" = none ]; then echo "SKIP: $what: cannot run as an unprivileged user" >&2; continue; fi
        unprivileged_dir "$SCRATCH/ro"
        unprivileged_dir "$SCRATCH/utmp"
        cp "$SCRATCH/old.pdf" "$SCRATCH/ro/out.pdf"
        [ -z "$UNPRIV_OWNER" ] || chown "$UNPRIV_OWNER" "$SCRATCH/ro/out.pdf"
        chmod 555 "$SCRATCH/ro"
        as=$UNPRIV
        bboxpdf=$UNPRIV_BBOXPDF
        tmp=$SCRATCH/utmp
        ;;
    esac
    case $kind in hard-link | read-only-dir) inode=$(stat -c %i "$output") && exec 3< "$output" ;; esac
    if [ "$kind" = stdout ]; then
        (exec env PATH="$CONVERTER_PATH" TMPDIR="$tmp" "$bboxpdf" in.eps "$output") > "$SCRATCH/got" 2> "$SCRATCH/err"
        STATUS=$?
        take_records "$SCRATCH/err"
        : > "$SCRATCH/out"
    else
        run $as env PATH="$CONVERTER_PATH" TMPDIR="$tmp" "$bboxpdf" in.eps "$output"
    fi
    [ -z "$reader" ] || wait "$reader"
    expect_status 0 "$what"
    expect_err "$what"
    [ -e "$SCRATCH/ran" ] || fail "$what: the converter did not run"
    case $kind in
    device | dev-null)
        [ -c "$output" ] && [ "$(stat -c %t:%T "$output")" = 1:3 ] || { fail "$what: $output is no longer the device"; device_kept=no; }
        ;;
    fifo)
        [ -p "$output" ] || fail "$what: $output is no longer a FIFO"
        cmp -s "$SCRATCH/bin/new.pdf" "$SCRATCH/got" || fail "$what: the reader did not get the PDF"
        ;;
    hard-link | read-only-dir)
        cat <&3 > "$SCRATCH/held"
        exec 3<&-
        cmp -s "$SCRATCH/bin/new.pdf" "$SCRATCH/held" || fail "$what: a reader of the file did not see the new PDF"
        cmp -s "$SCRATCH/bin/new.pdf" "$output" || fail "$what: $output is not the new PDF"
        [ "$(stat -c %i "$output")" = "$inode" ] || fail "$what: $output was replaced by another file"
        ;;
    stdout)
        cmp -s "$SCRATCH/bin/new.pdf" "$SCRATCH/got" || fail "$what: standard output did not get the PDF"
        ;;
    esac
    if [ "$kind" = hard-link ]; then
        cmp -s "$SCRATCH/bin/new.pdf" other.pdf || fail "$what: the other link does not see the new PDF"
        [ "$(stat -c %i other.pdf)" = "$inode" ] && [ "$(stat -c %h out.pdf)" = 2 ] || fail "$what: the two names are no longer one file"
    fi
    expect_clean "$what" . "$(dirname "$output")" "$SCRATCH"
    expect_no_leftovers "$tmp" "$what"
done <<ROWS
a device|device|null
/dev/null|dev-null|/dev/null
a FIFO|fifo|out.fifo
a file with two hard links|hard-link|out.pdf
a writable file in a read-only directory|read-only-dir|$SCRATCH/ro/out.pdf
/dev/stdout to a file|stdout|/dev/stdout
ROWS

finish
