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

# The stand-in converters run confined, as the real one does: they can
# write nothing beside the test, so they report what they saw on their
# standard error, which the program passes on to its own, one record a
# line: "bboxpdf-test-record NAME DATA", DATA in base64 (printable, whatever
# was seen). Each run's records are taken out of $SCRATCH/err into
# $SCRATCH/NAME (run does it; a test that runs the program itself calls
# take_records on the file that got its standard error). What a stand-in
# reads is kept in $SCRATCH/bin, which it may read, being on PATH.
RECORD_MARK=bboxpdf-test-record
mkdir -p "$SCRATCH/bin"
chmod 755 "$SCRATCH/bin"
# The body of a shell function for the stand-ins: record NAME < DATA.
# base64 by its full path, for stand-ins run with an odd PATH.
BASE64=$(command -v base64) || { echo "base64 is not installed" >&2; exit 1; }
RECORD_FUNCTION="record() { printf '$RECORD_MARK %s %s\\n' \"\$1\" \"\$($BASE64 -w 0)\" >&2; }"

# Moves the records out of file $1 (a run's standard error) into
# $SCRATCH/NAME, leaving the rest of what was said.
take_records() { # file
    [ -f "$1" ] || return 0
    grep -a "^$RECORD_MARK " "$1" | while read -r _ name data; do
        printf '%s' "$data" | base64 -d > "$SCRATCH/$name"
    done
    # (sed keeps a last line that has no newline as it is.)
    sed "/^$RECORD_MARK /d" "$1" > "$1.rest"
    cat "$1.rest" > "$1"
    rm -f "$1.rest"
}

# The lines of a stand-in's script that set w and h to the page its
# Ghostscript options ask for (word 5; 612 by 792 if none), for a stand-in
# written by an unquoted here-document.
STANDIN_PAGE='w=612 h=792
for word in $5; do
    case $word in
    -dDEVICEWIDTHPOINTS=*) w=${word#*=} ;;
    -dDEVICEHEIGHTPOINTS=*) h=${word#*=} ;;
    esac
done'

# A stand-in for pstoedit, first on PATH. It records its argument words
# (NUL-terminated, as args), the temporary file it was given (word 8, as
# temp.ps, less the PostScript that the program writes ahead of every
# figure; a file that does not start with it is recorded as "no
# prologue"), its TMPDIR and working directory (child_tmpdir, child_dir),
# writes $STUB_SAY on its standard error (with printf's backslash escapes),
# and writes to its output word (word 9) a well-formed PDF of the page
# asked for in its Ghostscript options (STUB_BOX="W H", STUB_PAGES=N and
# STUB_PAGE_KEYS, more keys for every page, change it; STUB_PDF=text writes
# that text instead, and an empty STUB_PDF nothing). Then it exits with
# $STUB_STATUS (default 0; FAULT: killed by a fault; STOP: stops itself).
make_stub() {
    cp "$TESTS/cli/make_pdf.sh" "$SCRATCH/bin/make_pdf.sh"
    cp "$PROLOGUE" "$SCRATCH/bin/prologue.ps"
    chmod 644 "$SCRATCH/bin/make_pdf.sh" "$SCRATCH/bin/prologue.ps"
    cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
[ ! -r "$SCRATCH/bin/stub-settings" ] || . "$SCRATCH/bin/stub-settings"
$RECORD_FUNCTION
printf '%s\\0' "\$@" | record args
if head -c $PROLOGUE_SIZE "\$8" 2>/dev/null | cmp -s - "$SCRATCH/bin/prologue.ps" 2>/dev/null; then
    tail -c +$((PROLOGUE_SIZE + 1)) "\$8" 2>/dev/null | record temp.ps
elif [ -e "\$8" ]; then
    echo "no prologue" | record temp.ps
fi
printf '%s' "\$TMPDIR" | record child_tmpdir
pwd -P 2>/dev/null | record child_dir
$STANDIN_PAGE
[ -z "\${STUB_BOX:-}" ] || { w=\${STUB_BOX% *}; h=\${STUB_BOX#* }; }
if [ -z "\${STUB_PDF+set}" ]; then
    /bin/sh "$SCRATCH/bin/make_pdf.sh" "\$w" "\$h" "\${STUB_PAGES:-1}" 0 "\${STUB_PAGE_KEYS:+\$STUB_PAGE_KEYS }" > "\$9"
elif [ -n "\$STUB_PDF" ]; then
    printf '%s' "\$STUB_PDF" > "\$9"
fi
[ -z "\${STUB_SAY:-}" ] || printf '%b\\n' "\$STUB_SAY" >&2
# Ended by a fault; stopped, by the test (stop_standin), since the
# converter may not stop itself: either way, not a success.
[ "\${STUB_STATUS:-0}" = FAULT ] && exec /usr/bin/python3 -c 'import ctypes; ctypes.string_at(0)'
if [ "\${STUB_STATUS:-0}" = STOP ]; then
    pwd -P | record stop-me
    while [ ! -e go ]; do sleep 0.01; done
    exit 9
fi
exit "\${STUB_STATUS:-0}"
STUB
    chmod 755 "$SCRATCH/bin/pstoedit"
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
    take_records "$SCRATCH/err"
}

# Writes the STUB_* assignments among the words (also those after a
# command such as setpriv or env that comes before the program) to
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
    rm -f "$SCRATCH/bin/stub-settings"
    take_records "$SCRATCH/err"
}

# Runs the program as run does, and once a stand-in has made record $1,
# runs the shell command $2 (the record is in $SCRATCH/$1 by then, and the
# program's pid in RUN_PID): an event of the run, whatever the machine's
# speed.
run_on_record() { # name command env-and-program...
    record_name=$1 record_action=$2
    shift 2
    stub_settings "$@"
    rm -f "$SCRATCH/err.fifo"
    mkfifo "$SCRATCH/err.fifo"
    (exec env "$@" > "$SCRATCH/out" 2> "$SCRATCH/err.fifo") &
    RUN_PID=$!
    acted=no
    while IFS= read -r line || [ -n "$line" ]; do
        printf '%s\n' "$line"
        case $line in
        "$RECORD_MARK $record_name "*)
            if [ $acted = no ]; then
                acted=yes
                printf '%s' "${line#"$RECORD_MARK $record_name "}" | base64 -d > "$SCRATCH/$record_name"
                eval "$record_action"
            fi
            ;;
        esac
    done < "$SCRATCH/err.fifo" > "$SCRATCH/err"
    wait "$RUN_PID"
    STATUS=$?
    rm -f "$SCRATCH/bin/stub-settings"
    take_records "$SCRATCH/err"
}

# The stand-in converter's pid, as this test numbers it (the converter
# runs in a PID namespace of its own): the oldest process that runs it.
standin_pid() {
    pgrep -o -f "$SCRATCH/bin/pstoedit"
}

# A run_on_record action: once the stand-in has said where it waits
# (record $1), it is sent signal $2 from here, since the converter may not
# send a stopping signal itself, and then told to go on.
stop_standin() { # record signal
    kill -"$2" "$(standin_pid)"
    touch "$(cat "$SCRATCH/$1")/go" 2> /dev/null || :
}

# Whether a process still runs; a zombie that nothing reaps does not count.
running() {
    state=$(ps -o stat= -p "$1" 2>/dev/null)
    [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

# The processes among $@ that stay: running, and not on their way out. It
# waits, without a limit, for each that is on its way out to go: one with
# SIGKILL pending or exiting, or one that runs (state R) without having run
# any code of its own since it was first seen, as one does between taking
# SIGKILL and exiting. A process that sleeps, or runs its own code, stays.
staying() {
    for pid in "$@"; do
        first=""
        while running "$pid"; do
            masks=$(sed -n 's/^\(SigPnd\|ShdPnd\):[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
            killed=no
            for mask in $masks; do
                [ $((0x${mask#????????} >> 8 & 1)) -eq 0 ] || killed=yes
            done
            # shellcheck disable=SC2046
            set -- $(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) x x x x x x x x x x x x
            state=$1 flags=$7 utime=${12}
            [ -n "$first" ] || first=$utime
            if [ $killed = no ] && { [ "$flags" = x ] || [ $((flags & 4)) -eq 0 ]; } &&
                { [ "$state" != R ] || [ "$utime" != "$first" ]; }; then
                echo "$pid"
                break
            fi
            sleep 0.05
        done
    done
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
