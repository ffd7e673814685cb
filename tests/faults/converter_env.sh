# What the converter gets of the run and gives back to it: only the
# environment it needs (a caller's password stays out), and its control
# sequences (a clipboard write, a cleared screen, a window title) reach
# standard error escaped; while it runs, bboxpdf cannot be read through
# /proc by another process of the user's.
. "$TESTS/cli/lib.sh"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || { echo "converter_env.sh: $PYTHON is not installed" >&2; exit 1; }
mkdir -p "$SCRATCH/bin" "$SCRATCH/tmp"
# Where the confined stand-in may read it: along PATH.
cp "$TESTS/cli/make_pdf.sh" "$SCRATCH/bin/make_pdf.sh"
cp "$SAMPLES/sample.eps" "$SCRATCH/figure.eps"

# The stand-in $1 says what a figure past SAFER would: the environment,
# then the body given, then it writes the PDF the run asks for.
stand_in() {
    cat > "$SCRATCH/bin/pstoedit" <<STANDIN
#!/bin/sh
$STANDIN_PAGE
env | sed 's/^/env /' >&2
$1
/bin/sh "$SCRATCH/bin/make_pdf.sh" "\$w" "\$h" > "\$9"
STANDIN
    chmod 755 "$SCRATCH/bin" "$SCRATCH/bin/pstoedit"
}
CONVERTER_PATH=$SCRATCH/bin:/usr/bin:/bin

stand_in "printf 'a\\033]52;c;c2VjcmV0\\007b\\033[2J\\033]0;owned\\007c\\r\\n' >&2"
run PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" DATABASE_PASSWORD=hunter2 GS_OPTIONS=-dNOSAFER \
    GS_LIB=/usr/share/ghostscript/lib LANG=C.UTF-8 "$BBOXPDF" "$SCRATCH/figure.eps" "$SCRATCH/figure.pdf"
expect_status 0 "control sequences"
grep -q hunter2 "$SCRATCH/err" && fail "the caller's password reached the converter"
grep -q '^env GS_OPTIONS=' "$SCRATCH/err" && fail "GS_OPTIONS reached the converter"
for entry in GS_LIB=/usr/share/ghostscript/lib LANG=C.UTF-8 "PATH=$CONVERTER_PATH"; do
    grep -qx "env $entry" "$SCRATCH/err" || fail "the converter did not get $entry"
done
grep -qxF 'a\033]52;c;c2VjcmV0\007b\033[2J\033]0;owned\007c\015' "$SCRATCH/err" ||
    fail "the control sequences were not escaped: [$(grep '^a' "$SCRATCH/err" | od -c | head -n 3)]"
[ "$(tr -d '\n\t -~' < "$SCRATCH/err" | wc -c)" -eq 0 ] ||
    fail "control bytes reached standard error: [$(tr -d '\n\t -~' < "$SCRATCH/err" | od -c | head -n 3)]"

# While the converter runs (it holds on a standard error that the test
# does not read yet), another process of the same user may read the test's
# own /proc/PID/environ but not bboxpdf's. Root may read any, so as root
# all of it runs as nobody, with a copy of the program nobody can reach.
AS=""
PROGRAM=$BBOXPDF
if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups true 2> /dev/null ||
        { echo "converter_env.sh: cannot run as nobody" >&2; exit 1; }
    AS="setpriv --reuid=nobody --regid=nogroup --clear-groups"
    chmod 755 "$SCRATCH"
    chmod 1777 "$SCRATCH/tmp"
    mkdir "$SCRATCH/held"
    chown nobody:nogroup "$SCRATCH/held"
    cp "$BBOXPDF" "$SCRATCH/bin/bboxpdf-copy"
    PROGRAM=$SCRATCH/bin/bboxpdf-copy
else
    mkdir "$SCRATCH/held"
fi
stand_in "echo holding >&2; yes held | head -n 400000 >&2"
cat > "$SCRATCH/watch.py" <<'WATCH'
import os, subprocess, sys
run = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
seen = b""
while b"holding\n" not in seen:
    piece = run.stderr.read1(4096)
    if not piece:
        break
    seen += piece
def readable(pid):
    probe_run = subprocess.run(["cat", "/proc/%d/environ" % pid], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return "readable" if probe_run.returncode == 0 else "refused"
if b"holding\n" in seen:
    print("own", readable(os.getpid()))
    print("bboxpdf", readable(run.pid))
else:
    print("never held")
run.stderr.read()
print("status", run.wait())
WATCH
chmod 755 "$SCRATCH/watch.py" "$SCRATCH/figure.eps"
# shellcheck disable=SC2086
env PATH="$CONVERTER_PATH" TMPDIR="$SCRATCH/tmp" $AS "$PYTHON" "$SCRATCH/watch.py" \
    "$PROGRAM" "$SCRATCH/figure.eps" "$SCRATCH/held/figure.pdf" > "$SCRATCH/watched"
[ "$(cat "$SCRATCH/watched")" = "own readable
bboxpdf refused
status 0" ] || fail "while the converter ran: [$(tr '\n' ' ' < "$SCRATCH/watched")]"
finish
