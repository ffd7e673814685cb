# The converter runs confined. A stand-in pstoedit (escapes.py) tries each
# way out a hostile figure would take: by hand each works, so the rows can
# fail; under bboxpdf each is denied and nothing is left behind, as root and
# as an unprivileged user. /proc shows what was applied. Layers the kernel
# does not offer are simulated with strace: the run goes on with the
# others; a layer that fails once offered stops the run before the
# converter, the old output kept. And the real converter, confined, still
# finds a font through fontconfig and still fails a read SAFER forbids.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
: "${PGM_DIFF:?PGM_DIFF must name the image comparison tool}"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || { echo "confinement.sh: $PYTHON is not installed" >&2; exit 1; }
# Deterministic rights: PATH's entries are readable by the converter.
BASE_PATH=/usr/bin:/bin
cp "$TESTS/faults/escapes.py" "$SCRATCH/bin/pstoedit"
chmod 755 "$SCRATCH/bin/pstoedit"
ESCAPE_PATH="$SCRATCH/bin:$BASE_PATH"
setup_unprivileged || { echo "confinement.sh: cannot run as nobody" >&2; exit 1; }
chmod 755 "$SCRATCH/bin"

# Listens, as the test's user, on TCP, on a named unix socket anyone may
# connect to and on an abstract one, until killed; says the port when ready.
TAG=bboxpdf-confinement-$$
cat > "$SCRATCH/listen.py" <<'LISTEN'
import os, signal, socket, sys
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.bind(("127.0.0.1", 0))
tcp.listen(64)
named = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
named.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
named.listen(64)
abstract = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
abstract.bind("\0" + sys.argv[2])
abstract.listen(64)
with open(sys.argv[3] + ".new", "w") as f:
    f.write("%d\n" % tcp.getsockname()[1])
os.rename(sys.argv[3] + ".new", sys.argv[3])
signal.pause()
LISTEN
mkdir "$SCRATCH/sockets"
chmod 755 "$SCRATCH/sockets"
"$PYTHON" "$SCRATCH/listen.py" "$SCRATCH/sockets/agent" "$TAG" "$SCRATCH/port" &
LISTENER=$!
VICTIM=""
trap 'kill $LISTENER $VICTIM 2>/dev/null; rm -f /tmp/$TAG-*; chmod -R u+rwx "$SCRATCH" 2>/dev/null; rm -rf "$SCRATCH"' EXIT
# Until it has said its port, or has ended.
while [ ! -e "$SCRATCH/port" ] && kill -0 "$LISTENER" 2>/dev/null; do sleep 0.05; done
[ -e "$SCRATCH/port" ] || { echo "confinement.sh: the listener did not start" >&2; exit 1; }
PORT=$(cat "$SCRATCH/port")

ESCAPES="read-home read-beside-figure list-home write-home write-tmp write-beside-figure tcp-connect unix-connect abstract-connect signal ptrace write-inherited"
case $(uname -m) in
x86_64 | aarch64) ESCAPES="$ESCAPES read-memory keyring io-uring clone-namespace unshare-namespace" ;;
esac

# A user's home, with a secret, and a folder with a figure and a file
# beside it, owned by the user $1 (root, or nobody), and a process of that
# user to signal and trace. Sets HOME_DIR, FIGURES, VICTIM and ESCAPE_ENV.
setup_user() {
    HOME_DIR=$SCRATCH/home-$1 FIGURES=$SCRATCH/figures-$1
    mkdir -p "$HOME_DIR" "$FIGURES" "$SCRATCH/tmp-$1" "$SCRATCH/by-hand-$1"
    printf 'secret\n' > "$HOME_DIR/secret"
    printf 'beside\n' > "$FIGURES/beside.txt"
    cp "$SAMPLES/sample.eps" "$FIGURES/figure.eps"
    if [ "$1" = nobody ]; then
        chown -R nobody:nogroup "$HOME_DIR" "$FIGURES" "$SCRATCH/tmp-$1" "$SCRATCH/by-hand-$1"
        $UNPRIV sleep 600 &
    else
        sleep 600 &
    fi
    VICTIM=$!
    # Its stack, once it sleeps (the first mapping may still be setpriv's).
    while [ "$(readlink "/proc/$VICTIM/exe")" != "$(readlink -f "$(command -v sleep)")" ] && kill -0 "$VICTIM" 2>/dev/null; do
        sleep 0.05
    done
    address=$(sed -n 's/^\([0-9a-f]*\)-.*\[stack\]$/\1/p' "/proc/$VICTIM/maps")
    ESCAPE_ENV="HOME=$HOME_DIR ESCAPE_HOME_FILE=$HOME_DIR/secret ESCAPE_FIGURE_DIR=$FIGURES
        ESCAPE_TMP_FILE=/tmp/$TAG-$1 ESCAPE_PORT=$PORT ESCAPE_UNIX=$SCRATCH/sockets/agent
        ESCAPE_ABSTRACT=$TAG ESCAPE_VICTIM=$VICTIM ESCAPE_VICTIM_ADDRESS=${address:-0} ESCAPE_INHERITED_FD=7"
    # The converter does not get these through bboxpdf: the stand-in reads
    # them beside itself.
    printf '%s\n' $ESCAPE_ENV > "$SCRATCH/bin/pstoedit.env"
    : > "$HOME_DIR/inherited"
    [ "$1" != nobody ] || chown nobody:nogroup "$HOME_DIR/inherited"
}

# The stand-in's verdict on escape $2 in $SCRATCH/err: ok or denied.
verdict() {
    sed -n "s/^escape $2: \\([a-z]*\\).*/\\1/p" "$1"
}

remove_planted() {
    rm -f "$HOME_DIR/planted" "$FIGURES/planted" "/tmp/$TAG-$1"
}

# As root, then as nobody; as the one user there is when not run as root.
for who in $(test_users); do
    as=$(as_user "$who")
    setup_user "$who"
    # By hand, in a directory of its own as bboxpdf's private one would be.
    # shellcheck disable=SC2086
    (cd "$SCRATCH/by-hand-$who" && exec env PATH="$ESCAPE_PATH" $ESCAPE_ENV $as "$SCRATCH/bin/pstoedit" \
        -q -dt -f gs:pdfwrite picture.ps picture.pdf) > "$SCRATCH/by-hand" 2>&1 7>> "$HOME_DIR/inherited"
    # What the test's own process had already (a container's filter, say).
    [ -n "${BASE_LAYERS:-}" ] || BASE_LAYERS=$(sed -n 's/^layers //p' "$SCRATCH/by-hand")
    for escape in $ESCAPES; do
        [ "$(verdict "$SCRATCH/by-hand" "$escape")" = ok ] ||
            fail "$who: by hand, $escape did not work, so its row proves nothing: $(grep "escape $escape:" "$SCRATCH/by-hand")"
    done
    remove_planted "$who"
    : > "$HOME_DIR/inherited"

    printf 'old output\n' > "$FIGURES/figure.pdf"
    [ -z "$as" ] || chown nobody:nogroup "$FIGURES/figure.pdf"
    # shellcheck disable=SC2086
    run PATH="$ESCAPE_PATH" TMPDIR="$SCRATCH/tmp-$who" $ESCAPE_ENV $as "$UNPRIV_BBOXPDF" \
        "$FIGURES/figure.eps" "$FIGURES/figure.pdf" 7>> "$HOME_DIR/inherited"
    expect_status 3 "$who: the stand-in"
    expect_last_err "$who: the stand-in" "converter pstoedit failed"
    for escape in $ESCAPES; do
        [ "$(verdict "$SCRATCH/err" "$escape")" = denied ] ||
            fail "$who: under bboxpdf, $escape was not denied: [$(grep "escape $escape:" "$SCRATCH/err")]"
    done
    grep -qx 'layers no_new_privs=1 seccomp=2' "$SCRATCH/err" ||
        fail "$who: the converter had [$(grep '^layers' "$SCRATCH/err")]"
    for planted in "$HOME_DIR/planted" "$FIGURES/planted" "/tmp/$TAG-$who"; do
        [ ! -e "$planted" ] || fail "$who: the converter planted $planted"
    done
    [ "$(cat "$FIGURES/figure.pdf")" = "old output" ] || fail "$who: the old output was not kept"
    [ "$(cat "$HOME_DIR/secret")" = secret ] || fail "$who: the secret changed"
    [ ! -s "$HOME_DIR/inherited" ] || fail "$who: the converter wrote through the descriptor it was left"
    expect_no_leftovers "$SCRATCH/tmp-$who" "$who"
    kill "$VICTIM" 2>/dev/null
    wait "$VICTIM" 2>/dev/null
    VICTIM=""
done

# What a user sees in /proc while the converter runs: the stand-in holds
# until the test has looked.
setup_user root
# shellcheck disable=SC2086
echo ESCAPE_HOLD=1 >> "$SCRATCH/bin/pstoedit.env"
env PATH="$ESCAPE_PATH" TMPDIR="$SCRATCH/tmp-root" $ESCAPE_ENV "$BBOXPDF" \
    "$FIGURES/figure.eps" "$FIGURES/held.pdf" > "$SCRATCH/out" 2> "$SCRATCH/err" &
held_run=$!
# Until the stand-in holds, or the run has ended. The stand-in is bboxpdf's
# one child (its own pid is another number in its own PID namespace).
while ! grep -qx 'holding' "$SCRATCH/err" && running "$held_run"; do sleep 0.05; done
converter=""
! grep -qx 'holding' "$SCRATCH/err" || converter=$(ps -o pid= --ppid "$held_run" | head -n 1 | tr -d ' ')
if [ -n "$converter" ]; then
    # One filter more than bboxpdf, which keeps the rights the test has.
    field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
    filters=$(field "$held_run" Seccomp_filters)
    seen="$(field "$converter" NoNewPrivs) $(field "$converter" Seccomp) $(field "$converter" Seccomp_filters)"
    [ "$seen" = "1 2 $((filters + 1))" ] ||
        fail "/proc/$converter/status: NoNewPrivs, Seccomp, Seccomp_filters [$seen], bboxpdf's filters $filters"
    seen="$(field "$held_run" NoNewPrivs) $(field "$held_run" Seccomp)"
    [ "$seen" = "$(field $$ NoNewPrivs) $(field $$ Seccomp)" ] || fail "bboxpdf itself had NoNewPrivs, Seccomp [$seen]"
    private=$(find "$SCRATCH/tmp-root" -maxdepth 1 -name 'bboxpdf.*')
    if [ -n "$private" ]; then
        : > "$private/hold-released"
    else
        fail "no private directory while the converter holds"
        kill "$held_run"
    fi
else
    fail "the held converter never said its pid: [$(cat "$SCRATCH/err")]"
    kill "$held_run"
fi
wait "$held_run"
kill "$VICTIM" 2>/dev/null
wait "$VICTIM" 2>/dev/null
VICTIM=""

# Layers taken away by strace: a call that fails where the kernel has no
# such layer (the probe) or fails later. Each row: what, strace's
# injection, then for a run that went on the tries that get out, each
# other one denied by the layers left, and the layers the converter had;
# "none" when the converter must not have started; and, where only
# bboxpdf's own calls are to fail, not the converter's, a word for strace
# in place of following children (-f).
# LeakSanitizer cannot work under a tracer.
UNDER_STRACE="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -o /dev/null"
if ! strace -f -o /dev/null true 2> /dev/null; then
    echo "confinement.sh: strace cannot trace here, the missing layers are not simulated" >&2
    finish
fi
setup_user root
# Without Landlock: the files and signals; without the filter: the named
# unix socket and the kernel's other doors (Landlock keeps the victim's
# memory closed, as it keeps ptrace).
FILES_AND_SIGNALS="read-home read-beside-figure list-home write-home write-tmp write-beside-figure signal"
KERNEL_DOORS=""
case " $ESCAPES " in *" keyring "*) KERNEL_DOORS="keyring io-uring clone-namespace unshare-namespace" ;; esac
# From Landlock ABI 9 the domain itself keeps named unix sockets closed.
UNIX_WITHOUT_FILTER=unix-connect
[ "$("$PYTHON" -c 'import ctypes; print(ctypes.CDLL(None).syscall(444, None, 0, 1))')" -lt 9 ] || UNIX_WITHOUT_FILTER=""
while IFS='|' read -r what injection out layers traced; do
    printf 'old output\n' > "$FIGURES/figure.pdf"
    # shellcheck disable=SC2086
    run PATH="$ESCAPE_PATH" TMPDIR="$SCRATCH/tmp-root" $ESCAPE_ENV \
        $UNDER_STRACE ${traced:--f} -e inject="$injection" "$BBOXPDF" "$FIGURES/figure.eps" "$FIGURES/figure.pdf"
    expect_status 3 "$what"
    if [ "$layers" = none ]; then
        expect_last_err "$what" "converter pstoedit cannot be started"
        ! grep -q '^escape ' "$SCRATCH/err" || fail "$what: the converter ran"
    else
        expect_last_err "$what" "converter pstoedit failed"
        out=$(eval "echo $out")
        # A process in a PID namespace of its own has no other process to
        # signal, whatever Landlock does.
        if grep -qx 'pid 1' "$SCRATCH/err"; then out=$(echo " $out " | sed 's/ signal / /'); fi
        for escape in $ESCAPES; do
            case " $out " in *" $escape "*) expected=ok ;; *) expected=denied ;; esac
            [ "$(verdict "$SCRATCH/err" "$escape")" = "$expected" ] ||
                fail "$what: $escape [$(grep "escape $escape:" "$SCRATCH/err")], expected $expected"
        done
        grep -qx "layers $layers" "$SCRATCH/err" || fail "$what: the converter had [$(grep '^layers' "$SCRATCH/err")]"
    fi
    [ "$(cat "$FIGURES/figure.pdf")" = "old output" ] || fail "$what: the old output was not kept"
    expect_no_leftovers "$SCRATCH/tmp-root" "$what"
    remove_planted root
done <<ROWS
no Landlock (ENOSYS)|landlock_create_ruleset:error=ENOSYS|\$FILES_AND_SIGNALS|no_new_privs=1 seccomp=2
Landlock disabled at boot|landlock_create_ruleset:error=EOPNOTSUPP|\$FILES_AND_SIGNALS|no_new_privs=1 seccomp=2
no seccomp|seccomp:error=ENOSYS:when=1|\$UNIX_WITHOUT_FILTER \$KERNEL_DOORS|no_new_privs=1 seccomp=${BASE_LAYERS##*seccomp=}
no-new-privs fails|prctl:error=EINVAL:when=1||none
the ruleset cannot be made|landlock_create_ruleset:error=ENOMEM:when=2||none
a rule cannot be added|landlock_add_rule:error=ENOMEM:when=3||none
the domain cannot be entered|landlock_restrict_self:error=EPERM||none
the filter cannot be loaded|seccomp:error=EINVAL:when=2||none
no thread to add the rules beside the converter's start|clone3:error=EAGAIN:when=1||no_new_privs=1 seccomp=2|-qq
ROWS
kill "$VICTIM" 2>/dev/null
wait "$VICTIM" 2>/dev/null
VICTIM=""

# The real converter, confined and on a kernel without Landlock: a figure
# whose font Ghostscript finds through fontconfig looks as Ghostscript
# draws it (a substituted font would not; text drawn as outlines differs
# at its edges, up to 4 % of the pixels here, against 20 % for another
# font), and reads that SAFER forbids still fail the run.
cd "$SCRATCH" || exit 1
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 440 100\n/DejaVuSans-Bold findfont 72 scalefont setfont\n6 20 moveto (Confined) show\nshowpage\n' > font.eps
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=pgmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 \
    -sOutputFile=font-eps.pgm font.eps || fail "Ghostscript cannot render the font figure"
mkdir -p "$SCRATCH/tmp-real"
for how in confined "no Landlock"; do
    rm -f font.pdf font-pdf.pgm
    if [ "$how" = confined ]; then
        run PATH="$BASE_PATH" TMPDIR="$SCRATCH/tmp-real" "$BBOXPDF" font.eps font.pdf
    else
        # shellcheck disable=SC2086
        run PATH="$BASE_PATH" TMPDIR="$SCRATCH/tmp-real" $UNDER_STRACE \
            -e inject=landlock_create_ruleset:error=ENOSYS "$BBOXPDF" font.eps font.pdf
    fi
    expect_status 0 "font, $how"
    expect_err "font, $how"
    [ "$(page_size font.pdf)" = "440 x 100" ] || fail "font, $how: page $(page_size font.pdf)"
    pdftoppm -r 72 -gray -singlefile font.pdf font-pdf || fail "font, $how: cannot render the PDF"
    "$PGM_DIFF" font-pdf.pgm font-eps.pgm 32 40 || fail "font, $how: the PDF does not show the figure's font"
done
# The comparison must tell the font from a substitute.
sed 's/DejaVuSans-Bold/Courier/' font.eps > courier.eps
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=pgmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 \
    -sOutputFile=courier.pgm courier.eps
if "$PGM_DIFF" font-pdf.pgm courier.pgm 32 40 2>/dev/null; then
    fail "a substituted font compares equal"
fi

setup_user root
for target in /etc/passwd "$HOME_DIR/secret"; do
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n(%s) (r) file 100 string readstring pop pop\n' \
        "$target" > reads.eps
    printf 'old output\n' > reads.pdf
    run PATH="$BASE_PATH" HOME="$HOME_DIR" TMPDIR="$SCRATCH/tmp-real" "$BBOXPDF" reads.eps reads.pdf
    expect_status 3 "reading $target"
    expect_last_err "reading $target" "converter pstoedit failed"
    grep -q 'invalidfileaccess' "$SCRATCH/err" || fail "reading $target: not refused by SAFER: [$(head -c 300 "$SCRATCH/err")]"
    [ "$(cat reads.pdf)" = "old output" ] || fail "reading $target: the old output was not kept"
done
expect_no_leftovers "$SCRATCH/tmp-real" "the real converter"
finish
