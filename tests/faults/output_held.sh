# An output path that names a descriptor the program was given
# (/dev/stdout, /dev/fd/N, /proc/self/fd/N, a link to one) takes the PDF
# through that descriptor, where it stands, as cat > /dev/stdout would:
# what the file held before stays, a file opened for appending gets the PDF
# at its end, and a socket gets it too. A descriptor open only for reading
# cannot take it.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
make_converter "cp '$SCRATCH/bin/new.pdf' \"\$PDF\""
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n0 0 moveto 10 10 lineto stroke\n' > in.eps
# More than a pipe or a socket holds at once.
"$SCRATCH/bin/write-pdf" "$SCRATCH/bin/new.pdf" 10 10 300000
ln -s /dev/stdout to-stdout.pdf

bboxpdf() {
    env PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps "$@"
}

# The run left nothing of its own and ran the converter (or not).
check_run() { # what, converter ran (yes/no)
    if [ "$2" = yes ]; then
        [ -e "$SCRATCH/ran" ] || fail "$1: the converter did not run"
    else
        [ ! -e "$SCRATCH/ran" ] || fail "$1: the converter ran"
    fi
    expect_no_leftovers "$SCRATCH/tmp" "$1"
    [ -z "$(output_temps .)" ] || fail "$1: left $(output_temps .)"
    rm -f "$SCRATCH/ran" "$SCRATCH/args"
}

# Each command runs the program with its standard error in $SCRATCH/err;
# log then holds the parts named, in order: "earlier" (its line from
# before the run), h and f (lines the shell wrote around the run), pdf.
while IFS='|' read -r what command parts; do
    printf 'earlier\n' > log
    inode=$(stat -c %i log)
    (eval "$command") 2> "$SCRATCH/err"
    STATUS=$?
    take_records "$SCRATCH/err"
    # Where the run's standard error is log, so are the stand-in's records.
    take_records log
    : > "$SCRATCH/out"
    expect_status 0 "$what"
    expect_err "$what"
    : > "$SCRATCH/want"
    for part in $parts; do
        case $part in
        pdf) cat "$SCRATCH/bin/new.pdf" >> "$SCRATCH/want" ;;
        *) printf '%s\n' "$part" >> "$SCRATCH/want" ;;
        esac
    done
    cmp -s "$SCRATCH/want" log || fail "$what: log holds [$(head -c 40 log | tr '\n' ' ')...], $(wc -c < log) bytes, expected $parts"
    [ "$(stat -c %i log)" = "$inode" ] || fail "$what: log was replaced by another file"
    [ -L to-stdout.pdf ] || fail "$what: the link was replaced"
    check_run "$what" yes
done <<'ROWS'
/dev/stdout appended to|bboxpdf /dev/stdout >> log|earlier pdf
/dev/stdout among the shell's lines|{ echo h; bboxpdf /dev/stdout; echo f; } > log|h pdf f
/dev/stderr appended to|bboxpdf /dev/stderr 2>> log|earlier pdf
a descriptor the shell opened for appending|bboxpdf /dev/fd/3 3>> log|earlier pdf
the same through /proc|bboxpdf /proc/self/fd/3 3>> log|earlier pdf
a link to /dev/stdout|bboxpdf to-stdout.pdf >> log|earlier pdf
ROWS

# A socket as standard output: no path reaches it, only the descriptor.
python3 - "$SCRATCH/got" "$SCRATCH/err" env PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" in.eps /dev/stdout <<'PY'
import socket, subprocess, sys
ours, theirs = socket.socketpair()
with open(sys.argv[2], "wb") as err:
    run = subprocess.Popen(sys.argv[3:], stdout=theirs, stderr=err)
theirs.close()
got = b""
while True:
    chunk = ours.recv(65536)
    if not chunk:
        break
    got += chunk
with open(sys.argv[1], "wb") as out:
    out.write(got)
sys.exit(run.wait())
PY
STATUS=$?
take_records "$SCRATCH/err"
: > "$SCRATCH/out"
expect_status 0 "a socket as standard output"
expect_err "a socket as standard output"
cmp -s "$SCRATCH/bin/new.pdf" "$SCRATCH/got" || fail "a socket as standard output: got $(wc -c < "$SCRATCH/got") bytes, not the PDF"
check_run "a socket as standard output" yes

# Open only for reading: refused before any work, the file as it was.
printf 'earlier\n' > log
(bboxpdf /dev/fd/3 3< log) > "$SCRATCH/out" 2> "$SCRATCH/err"
STATUS=$?
take_records "$SCRATCH/err"
expect_status 3 "a descriptor open for reading"
expect_err "a descriptor open for reading" "output file /dev/fd/3 cannot be written"
[ "$(cat log)" = earlier ] || fail "a descriptor open for reading: log now holds [$(head -c 40 log)]"
check_run "a descriptor open for reading" no

finish
