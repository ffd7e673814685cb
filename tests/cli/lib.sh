# Shared by the process-level tests: each runs the built program in a
# scratch directory of its own. Source it from a test script run by CTest
# with BBOXPDF set to the program under test.
set -u

: "${BBOXPDF:?BBOXPDF must name the program under test}"
# The PostScript the program writes ahead of every figure, as written.
: "${PROLOGUE:?PROLOGUE must name the PostScript written ahead of the figure}"
PROLOGUE_SIZE=$(wc -c < "$PROLOGUE")
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/bboxpdf-test.XXXXXX") || exit 1
trap 'chmod -R u+rwx "$SCRATCH" 2>/dev/null; rm -rf "$SCRATCH"' EXIT
FAILURES=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    FAILURES=$((FAILURES + 1))
}

# Ends the script with the verdict; call it last.
finish() {
    [ "$FAILURES" -eq 0 ] || { printf '%d failure(s)\n' "$FAILURES" >&2; exit 1; }
    exit 0
}

# A stand-in for pstoedit, first on PATH. It records its argument words
# (NUL-terminated, in $SCRATCH/args), the temporary file it was given (word
# 8, in $SCRATCH/temp.ps, less the PostScript that the program writes
# ahead of every figure; a file that does not start with it is recorded
# as "no prologue"), its TMPDIR and working directory, writes
# $STUB_SAY on its standard error (with printf's backslash escapes), and
# writes to its output word (word 9) a well-formed PDF of the page asked
# for in its Ghostscript options (STUB_BOX="W H", STUB_PAGES=N and
# STUB_PAGE_KEYS, more keys for every page, change it; STUB_PDF=text writes
# that text instead, and an empty STUB_PDF nothing). Then it exits with
# $STUB_STATUS (default 0; FAULT: killed by a fault; STOP: stops itself).
make_stub() {
    # The stand-in keeps its records here, beside the test, where the
    # converter's Landlock domain would stop it: the runs are those of a
    # kernel without Landlock (tests/faults/confinement.sh runs it).
    export BBOXPDF_TEST_LANDLOCK_ABSENT=1
    mkdir -p "$SCRATCH/bin"
    cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
[ ! -r "$SCRATCH/bin/stub-settings" ] || . "$SCRATCH/bin/stub-settings"
printf '%s\\0' "\$@" > "$SCRATCH/args"
{ if head -c $PROLOGUE_SIZE "\$8" | cmp -s - "$PROLOGUE"; then
    tail -c +$((PROLOGUE_SIZE + 1)) "\$8" > "$SCRATCH/temp.ps"
elif [ -e "\$8" ]; then
    echo "no prologue" > "$SCRATCH/temp.ps"
fi; } 2>/dev/null
printf '%s' "\$TMPDIR" > "$SCRATCH/child_tmpdir"
pwd -P > "$SCRATCH/child_dir"
w=612 h=792
for word in \$5; do
    case \$word in
    -dDEVICEWIDTHPOINTS=*) w=\${word#*=} ;;
    -dDEVICEHEIGHTPOINTS=*) h=\${word#*=} ;;
    esac
done
[ -z "\${STUB_BOX:-}" ] || { w=\${STUB_BOX% *}; h=\${STUB_BOX#* }; }
if [ -z "\${STUB_PDF+set}" ]; then
    /bin/sh "$TESTS/cli/make_pdf.sh" "\$w" "\$h" "\${STUB_PAGES:-1}" 0 "\${STUB_PAGE_KEYS:+\$STUB_PAGE_KEYS }" > "\$9"
elif [ -n "\$STUB_PDF" ]; then
    printf '%s' "\$STUB_PDF" > "\$9"
fi
[ -z "\${STUB_SAY:-}" ] || printf '%b\\n' "\$STUB_SAY" >&2
# Ended by a fault; stopped, by the test (signal_when_asked), since the
# converter may not stop itself: either way, not a success.
[ "\${STUB_STATUS:-0}" = FAULT ] && exec /usr/bin/python3 -c 'import ctypes; ctypes.string_at(0)'
if [ "\${STUB_STATUS:-0}" = STOP ]; then
    read -r pid rest < /proc/self/stat
    echo "\$pid" > "$SCRATCH/signal-me"
    while [ ! -e "$SCRATCH/signalled" ]; do :; done
    exit 9
fi
exit "\${STUB_STATUS:-0}"
STUB
    chmod +x "$SCRATCH/bin/pstoedit"
    STUB_PATH="$SCRATCH/bin:$PATH"
}

# The line after the page line that drops the figure's own page boxes, as
# the filter writes it.
PDFMARK_LINE='userdict /pdfmark { dup /PAGE eq 1 index /PAGES eq or { counttomark 1 roll ] mark 1 index 0 get 3 -1 roll 1 2 2 index length 1 sub { 1 index exch 2 getinterval aload pop 1 index dup /CropBox eq 1 index /TrimBox eq or 1 index /BleedBox eq or exch /ArtBox eq or { pop pop } { 3 -1 roll } ifelse } for pop counttomark -1 roll } if systemdict /pdfmark get exec } bind put'

# Runs the program; sets STATUS and leaves its output in $SCRATCH/out and
# $SCRATCH/err. Environment assignments go before the program, as with env.
# The stand-ins' own settings (STUB_*) among them do not reach a stand-in
# through bboxpdf, which passes the converter only what it needs: they go
# to a file beside it, for the length of the run.
run() {
    stub_settings "$@"
    # In a subshell, so that the shell's own report of a run ended by a
    # signal does not land among the program's messages.
    (exec env "$@" > "$SCRATCH/out" 2> "$SCRATCH/err")
    STATUS=$?
    rm -f "$SCRATCH/bin/stub-settings"
}

# Writes the STUB_* assignments that come before the first other word to
# $SCRATCH/bin/stub-settings, which the stand-ins read.
stub_settings() {
    mkdir -p "$SCRATCH/bin"
    : > "$SCRATCH/bin/stub-settings"
    for word in "$@"; do
        case $word in
        STUB_*=*)
            printf "export %s='%s'\n" "${word%%=*}" "$(printf '%s' "${word#*=}" | sed "s/'/'\\\\''/g")" \
                >> "$SCRATCH/bin/stub-settings"
            ;;
        [A-Za-z_]*=*) ;;
        *) break ;;
        esac
    done
    chmod 644 "$SCRATCH/bin/stub-settings"
}

# Runs the program as run does, but in the background, and sends it the
# signal once the file appears: an interruption at a moment the stand-in
# converter chooses, which cannot signal the program itself (it runs in a
# PID namespace of its own). SIGINT and SIGQUIT at their defaults, as for
# a job in the foreground.
run_signalled_at() { # file signal env-words...
    signal_file=$1 signal_name=$2
    shift 2
    env --default-signal=INT,QUIT "$@" > "$SCRATCH/out" 2> "$SCRATCH/err" &
    run_pid=$!
    tries=0
    while [ ! -e "$signal_file" ] && running "$run_pid" && [ "$tries" -lt 600 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    kill -"$signal_name" "$run_pid" 2>/dev/null
    wait "$run_pid"
    STATUS=$?
}

# In the background, sends signal $1 to the stand-in converter once it has
# written its pid, as this test sees it, to $SCRATCH/signal-me (the
# converter may not send a stopping signal itself), then marks
# $SCRATCH/signalled, also when none came within 30 s. Sets signaller,
# the job to wait for.
signal_when_asked() { # signal
    rm -f "$SCRATCH/signal-me" "$SCRATCH/signalled"
    (
        tries=0
        while [ ! -s "$SCRATCH/signal-me" ] && [ "$tries" -lt 600 ]; do
            sleep 0.05
            tries=$((tries + 1))
        done
        [ ! -s "$SCRATCH/signal-me" ] || kill -"$1" "$(cat "$SCRATCH/signal-me")"
        : > "$SCRATCH/signalled"
    ) &
    signaller=$!
}

# Whether a process still runs; a zombie that nothing reaps does not count.
running() {
    state=$(ps -o stat= -p "$1" 2>/dev/null)
    [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

expect_status() {
    [ "$STATUS" -eq "$1" ] || fail "${2:-run}: status $STATUS, expected $1 ($(head -c 300 "$SCRATCH/err"))"
}

# Standard error must be exactly these lines; standard output empty.
expect_err() {
    what=$1
    shift
    if [ $# -eq 0 ]; then : > "$SCRATCH/want"; else printf '%s\n' "$@" > "$SCRATCH/want"; fi
    cmp -s "$SCRATCH/want" "$SCRATCH/err" || fail "$what: stderr was [$(cat "$SCRATCH/err")], expected [$*]"
    [ ! -s "$SCRATCH/out" ] || fail "$what: wrote to standard output"
}

# No private directory of a run is left in the given temporary directory.
expect_no_leftovers() {
    left=$(find "$1" -maxdepth 1 -name 'bboxpdf.*' 2>/dev/null)
    [ -z "$left" ] || fail "${2:-run}: left behind $left"
}
