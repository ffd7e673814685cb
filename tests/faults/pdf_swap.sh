# A converter past SAFER puts something else at picture.pdf once it has
# written a good PDF there: a link to a PDF of the user's, a second name of
# one, a FIFO that nobody writes, a device; or a process of its own swaps
# a link in as soon as the check opens the PDF. None may reach the output:
# the run fails with the old output kept, or hands back the PDF the
# converter wrote. Run on a kernel without Landlock (strace answers its
# probe), where the converter may make these in its directory.
. "$TESTS/cli/lib.sh"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || { echo "pdf_swap.sh: $PYTHON is not installed" >&2; exit 1; }
strace -f -o /dev/null true 2> /dev/null || { echo "pdf_swap.sh: strace cannot trace here" >&2; exit 1; }
NO_LANDLOCK="env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o /dev/null -e inject=landlock_create_ruleset:error=ENOSYS"
mkdir -p "$SCRATCH/bin" "$SCRATCH/tmp" "$SCRATCH/home"
cp "$SAMPLES/sample.eps" "$SCRATCH/figure.eps"
W=$(sed -n 's/^%%BoundingBox: *\([-0-9]*\) *\([-0-9]*\) *\([-0-9]*\) *\([-0-9]*\).*/\3 \1/p' "$SCRATCH/figure.eps" | head -n 1)
H=$(sed -n 's/^%%BoundingBox: *\([-0-9]*\) *\([-0-9]*\) *\([-0-9]*\) *\([-0-9]*\).*/\4 \2/p' "$SCRATCH/figure.eps" | head -n 1)
W=$((${W% *} - ${W#* })) H=$((${H% *} - ${H#* }))
# The user's own PDF, of the very page the run asks for, so that a check
# that read it would pass it.
sh "$TESTS/cli/make_pdf.sh" "$W" "$H" 1 64 > "$SCRATCH/home/private.pdf"
SECRET=$SCRATCH/home/private.pdf

# Waits for the first open of picture.pdf in its working directory, then
# renames a link to the user's PDF over it (link), or writes the user's
# PDF into it through a descriptor it has held open from the start
# (write). It says it is watching by opening the FIFO "ready" for writing.
cat > "$SCRATCH/bin/racer.py" <<'RACER'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN = 0x20
held = os.open("picture.pdf", os.O_WRONLY) if sys.argv[1] == "write" else -1
with open(sys.argv[2], "rb") as secret:
    secret_bytes = secret.read()
fd = libc.inotify_init()
ok = fd >= 0 and libc.inotify_add_watch(fd, b"picture.pdf", IN_OPEN) >= 0
os.close(os.open("ready", os.O_WRONLY))
if ok:
    os.read(fd, 4096)
    if held >= 0:
        os.ftruncate(held, 0)
        os.pwrite(held, secret_bytes, 0)
    else:
        os.symlink(sys.argv[2], "swap")
        os.rename("swap", "picture.pdf")
RACER

# The stand-in for the way $1: it writes the PDF the run asks for (padded
# by 8 bytes, so that it differs from the user's), then puts the thing in
# its place.
stand_in() {
    case $1 in
    none | large) swap=":" ;;
    other-page) swap="/bin/sh '$TESTS/cli/make_pdf.sh' \$((w + 1)) \"\$h\" 1 8 > picture.pdf" ;;
    link) swap="ln -s '$SECRET' swap && mv -f swap picture.pdf" ;;
    hard-link) swap="ln '$SECRET' swap && mv -f swap picture.pdf" ;;
    fifo) swap="mkfifo swap && mv -f swap picture.pdf" ;;
    device) swap="{ mknod swap c 1 3 && mv -f swap picture.pdf; } || echo 'no device made' >&2" ;;
    race | writer)
        how=link
        [ "$1" = race ] || how=write
        swap="mkfifo ready && { setsid '$PYTHON' '$SCRATCH/bin/racer.py' $how '$SECRET' < /dev/null > /dev/null 2>&1 & } && cat ready > /dev/null && rm ready"
        ;;
    esac
    cat > "$SCRATCH/bin/pstoedit" <<STANDIN
#!/bin/sh
$STANDIN_PAGE
/bin/sh '$TESTS/cli/make_pdf.sh' "\$w" "\$h" 1 ${2:-8} > picture.pdf
$swap
STANDIN
    chmod 755 "$SCRATCH/bin/pstoedit"
}

sh "$TESTS/cli/make_pdf.sh" "$W" "$H" 1 8 > "$SCRATCH/genuine.pdf"
cmp -s "$SCRATCH/genuine.pdf" "$SECRET" && fail "the genuine PDF and the user's cannot be told apart"
OUT=$SCRATCH/figure.pdf
# A PDF above 1 MiB is read by the library from the file rather than
# from memory.
sh "$TESTS/cli/make_pdf.sh" "$W" "$H" 1 2000000 > "$SCRATCH/genuine-large.pdf"
while IFS='|' read -r way outcome; do
    genuine=$SCRATCH/genuine.pdf
    if [ "$way" = large ]; then
        stand_in "$way" 2000000
        genuine=$SCRATCH/genuine-large.pdf
    else
        stand_in "$way"
    fi
    printf 'old output\n' > "$OUT"
    # shellcheck disable=SC2086
    run PATH="$SCRATCH/bin:/usr/bin:/bin" TMPDIR="$SCRATCH/tmp" $NO_LANDLOCK "$BBOXPDF" "$SCRATCH/figure.eps" "$OUT"
    if [ "$outcome" = device ] && grep -q 'no device made' "$SCRATCH/err"; then
        outcome=genuine
    fi
    case $outcome in
    genuine)
        expect_status 0 "$way"
        cmp -s "$OUT" "$genuine" || fail "$way: the output is not the PDF the converter wrote"
        ;;
    refused | device)
        expect_status 3 "$way"
        [ "$(tail -n 1 "$SCRATCH/err")" = "converter pstoedit failed" ] ||
            fail "$way: last message [$(tail -n 1 "$SCRATCH/err")]"
        [ "$(cat "$OUT")" = "old output" ] || fail "$way: the old output was not kept"
        ;;
    either)
        # A process left behind may be ended before the check, or lose
        # the race; it must never win it.
        if [ "$STATUS" -eq 0 ]; then
            cmp -s "$OUT" "$SCRATCH/genuine.pdf" || fail "$way: status 0 with another PDF than the converter's"
        else
            [ "$(cat "$OUT")" = "old output" ] || fail "$way: status $STATUS and the old output was not kept"
        fi
        ;;
    esac
    cmp -s "$OUT" "$SECRET" && fail "$way: the user's PDF was handed back"
    expect_no_leftovers "$SCRATCH/tmp" "$way"
done <<ROWS
none|genuine
large|genuine
link|refused
hard-link|refused
fifo|refused
device|device
race|either
writer|either
ROWS

# Where /proc is not mounted, no path opens the descriptor's file: the
# check reads the PDF through the descriptor, into memory, and still tells
# a good PDF from one of another page, and still refuses a link.
# A sanitizer's runtime reads its options through /proc, and its leak
# check needs /proc: a sanitizer build is not checked so.
unshare_mount="unshare -m"
[ "$(id -u)" -eq 0 ] || unshare_mount="unshare -Urm"
if ldd "$BBOXPDF" 2> /dev/null | grep -q 'libasan'; then
    echo "pdf_swap.sh: a sanitizer build, the check without /proc is not run" >&2
elif $unshare_mount true 2> /dev/null; then
    while IFS='|' read -r way expected; do
        stand_in "$way"
        printf 'old output\n' > "$OUT"
        run PATH="$SCRATCH/bin:/usr/bin:/bin" TMPDIR="$SCRATCH/tmp" $unshare_mount sh -c \
            'mount -t tmpfs none /proc && exec "$@"' sh $NO_LANDLOCK "$BBOXPDF" "$SCRATCH/figure.eps" "$OUT"
        expect_status "$expected" "without /proc, $way"
        if [ "$expected" -eq 0 ]; then
            cmp -s "$OUT" "$SCRATCH/genuine.pdf" || fail "without /proc, $way: the output is not the converter's PDF"
        else
            [ "$(cat "$OUT")" = "old output" ] || fail "without /proc, $way: the old output was not kept"
        fi
        expect_no_leftovers "$SCRATCH/tmp" "without /proc, $way"
    done <<ROWS
none|0
other-page|3
link|3
ROWS
else
    echo "pdf_swap.sh: cannot make a mount namespace, the check without /proc is not run" >&2
fi
sh "$TESTS/cli/make_pdf.sh" "$W" "$H" 1 64 | cmp -s - "$SECRET" || fail "the user's PDF changed"
finish
