# Every signal whose default ends a process (SIGINT, SIGTERM, SIGHUP,
# SIGQUIT, and those a batch scheduler, a timer, a CPU limit or another
# program may send), sent to runs at each stage of their work against the
# real pstoedit: each run ends by that signal, saying so, with the old
# output as it was; no temporary file, process or core file is left.
#
# Each signal's moment is an event of the run, never a time, so that it
# meets the stage it is meant for on a fast machine and on a busy one:
#   reading     the input is a FIFO that the test has fed part of and
#               holds open: the run cannot have read it to its end;
#   filtering   strace sends the signal as the run reads its third piece
#               of a 20 MiB figure, a regular file;
#   converting  the figure says "drawing" (Ghostscript's output reaches
#               the program's standard error) and then loops for ever:
#               pstoedit and Ghostscript are running;
#   checking    strace sends it as the loader reads the qpdf library,
#               which the run loads to check the PDF;
#   copying     strace sends it as the run flushes the PDF's copy beside
#               the output, before putting it in place.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
: "${QPDF_LIBRARY:?QPDF_LIBRARY must give the file name of the qpdf library the program loads}"
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
# Each signal's name (for the messages) and number (as Linux numbers
# them; 34 and 64 are the real-time signals' first and last).
SIGNALS="INT:2 TERM:15 HUP:1 QUIT:3 USR1:10 USR2:12 ALRM:14 XCPU:24 VTALRM:26 PROF:27 IO:29 PWR:30 STKFLT:16 RTMIN:34 RTMAX:64"
STAGES="reading filtering converting checking copying"
AT_ONCE=8
env --default-signal true 2>/dev/null || { echo "env --default-signal is needed (coreutils 8.31 or later)" >&2; exit 1; }
command -v strace > /dev/null || { echo "strace is not installed" >&2; exit 1; }
if ! strace -qq -o /dev/null true 2>/dev/null; then
    echo "SKIP: strace cannot trace here: no signals while filtering, checking or copying" >&2
    STAGES="reading converting"
fi
# The library's own file, as strace names the file a descriptor is open
# on.
QPDF_PATH=$(ldconfig -p | awk -v name="$QPDF_LIBRARY" '$1 == name && $NF ~ /^\// { print $NF; exit }')
[ -n "$QPDF_PATH" ] || { echo "$QPDF_LIBRARY is not known to the loader" >&2; exit 1; }
QPDF_PATH=$(readlink -f "$QPDF_PATH")
# Where a run ended by SIGQUIT would leave its core file, if it made one.
ulimit -c unlimited 2>/dev/null || ulimit -c 1000000 2>/dev/null
CORE_LIMIT=$(ulimit -c)
[ "$CORE_LIMIT" = unlimited ] || CORE_LIMIT=$((CORE_LIMIT * 512))

# A figure that the converter draws in full, one whose 20 MiB of comments
# keep the filter reading, and one that never ends once it has said so.
box_header() { printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 200 100\n'; }
{ box_header; printf '0 0 moveto 200 100 lineto stroke\n'; } > plain.eps
{
    box_header
    awk 'BEGIN { for (i = 0; i < 250000; i++) printf "%% comment %077d\n", i }'
    printf '0 0 moveto 200 100 lineto stroke\n'
} > long.eps
{ box_header; printf '0 0 moveto 200 100 lineto stroke\n(drawing) = flush\n{ } loop\n'; } > endless.eps
"$SCRATCH/bin/write-pdf" "$SCRATCH/old.pdf" 20 30

signal_number() {
    for s in $SIGNALS; do [ "${s%:*}" != "$1" ] || { echo "${s#*:}"; return; }; done
}

# The program, started with every signal at its default (a background job
# of a non-interactive shell would otherwise get SIGINT and SIGQUIT
# ignored, and keep them so), under strace when the signal comes from it:
# as the call named enters (-P: only a call reaching that file), the
# signal is made pending for the program. Run it in a subshell of its own,
# which becomes the program or strace. strace ends itself by the signal
# that ended the program, so it may make no core file, while the program
# gets the core file limit back, so that one it made would be seen. (A
# leak checker built in cannot work under a tracer.)
program() { # strace-arguments|"" input output
    if [ -n "$1" ]; then
        ulimit -S -c 0
        # shellcheck disable=SC2086
        exec strace -qq -o /dev/null $1 prlimit --core="$CORE_LIMIT" env --default-signal \
            ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$2" "$3"
    fi
    exec env --default-signal TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$2" "$3"
}

# One run: signal $3 (a number) meets it in stage $2; its status, standard
# output and error go to run$1.status, .out and .err.
one_run() { # i stage number
    out=run$1.pdf
    cp "$SCRATCH/old.pdf" "$out"
    case $2 in
    reading)
        mkfifo "in$1.fifo"
        program "" "in$1.fifo" "$out" > "run$1.out" 2> "run$1.err" &
        pid=$!
        # The open ends when the program has opened the FIFO too. More than
        # a pipe holds is written, so the write ends only once the program
        # is reading, and the FIFO, held open, never ends.
        exec 3> "in$1.fifo"
        head -c 1048576 long.eps >&3
        kill -"$3" "$pid"
        # Pending now: whatever the program reads next, the signal has met
        # it before the input's end (and a run that missed it completes
        # rather than waits for ever).
        exec 3>&-
        wait "$pid"
        echo $? > "run$1.status"
        ;;
    converting)
        mkfifo "err$1.fifo"
        program "" endless.eps "$out" > "run$1.out" 2> "err$1.fifo" &
        pid=$!
        sent=no
        while IFS= read -r line; do
            printf '%s\n' "$line"
            if [ "$line" = drawing ] && [ $sent = no ]; then
                kill -"$3" "$pid"
                sent=yes
            fi
        done < "err$1.fifo" > "run$1.err"
        wait "$pid"
        echo $? > "run$1.status"
        ;;
    *)
        case $2 in
        filtering) input=long.eps tracing="-P $SCRATCH/work/long.eps -e trace=read -e inject=read:signal=$3:when=3" ;;
        checking) input=plain.eps tracing="-P $QPDF_PATH -e trace=read -e inject=read:signal=$3:when=1" ;;
        copying) input=plain.eps tracing="-e trace=fsync -e inject=fsync:signal=$3:when=1" ;;
        esac
        (program "$tracing" "$input" "$out") > "run$1.out" 2> "run$1.err"
        echo $? > "run$1.status"
        ;;
    esac
}

i=0
for stage in $STAGES; do
    for s in $SIGNALS; do
        # The shell's own notes of runs ended by a signal are not wanted.
        one_run "$i" "$stage" "${s#*:}" 2>/dev/null &
        echo "$i $stage ${s%:*}" >> plan
        i=$((i + 1))
        [ $((i % AT_ONCE)) -ne 0 ] || wait
    done
done
wait

while read -r i stage sig; do
    status=$(cat "run$i.status")
    what="run $i (SIG$sig while $stage)"
    [ ! -s "run$i.out" ] || fail "$what: wrote to standard output"
    if [ "$status" -eq $((128 + $(signal_number "$sig"))) ]; then
        last=$(tail -n 1 "run$i.err")
        [ "$last" = interrupted ] || fail "$what: status $status, last message [$last]"
    else
        fail "$what: status $status, expected $((128 + $(signal_number "$sig"))) ($(tail -n 3 "run$i.err"))"
    fi
    cmp -s "$SCRATCH/old.pdf" "run$i.pdf" || fail "$what: the old output was changed"
done < plan

[ -z "$(ls core core.* 2>/dev/null)" ] || fail "a run left a core file"
[ -z "$(ls -A "$SCRATCH/tmp")" ] || fail "left in the temporary directory: $(ls -A "$SCRATCH/tmp" | head -5)"
[ -z "$(output_temps .)" ] || fail "left beside the output: $(output_temps . | head -5)"
# pstoedit and Ghostscript ran in the runs' private directories, under
# $SCRATCH/tmp.
expect_no_converters "$SCRATCH/tmp" "after the runs"

finish
