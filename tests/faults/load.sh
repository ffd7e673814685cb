# Many runs at once against the real pstoedit, on one input and on several,
# all with the same temporary directory: every PDF has its own figure's
# page, no two runs share a temporary file, and nothing is left behind.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
mkdir "$SCRATCH/tmp" "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
RUNS=64

# pstoedit itself, after recording the temporary file it was given.
cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
$RECORD_FUNCTION
printf '%s\n' "\$PWD/\$8" | record temp
exec "$REAL_PSTOEDIT" "\$@"
STUB
chmod +x "$SCRATCH/bin/pstoedit"

# Four figures, each with a box of its own and another way to end lines;
# the page each must get is in its name.
figure() { # llx lly urx ury line-end [atend]
    if [ -n "${6:-}" ]; then first='%%BoundingBox: (atend)'; else first="%%BoundingBox: $1 $2 $3 $4"; fi
    printf "%%!PS-Adobe-3.0 EPSF-3.0$5%s$5" "$first"
    printf "newpath $1 $2 moveto $3 $4 lineto 0 0 1 setrgbcolor stroke$5"
    [ -z "${6:-}" ] || printf "%%%%Trailer$5%%%%BoundingBox: $1 $2 $3 $4$5"
    printf "%%%%EOF$5"
}
figure 10 20 110 70 '\n' > 100x50.eps
figure 0 0 300 200 '\r\n' > 300x200.eps
figure 50 60 130 260 '\r' > 80x200.eps
figure 5 5 45 405 '\n' atend > 40x400.eps

# Half the runs on one input, the rest spread over the four.
i=0
pids=""
while [ "$i" -lt "$RUNS" ]; do
    if [ $((i % 2)) -eq 0 ]; then input=100x50.eps; else
        case $((i / 2 % 4)) in 0) input=300x200.eps ;; 1) input=80x200.eps ;; 2) input=40x400.eps ;; *) input=100x50.eps ;; esac
    fi
    echo "$input" > "run$i.input"
    PATH="$SCRATCH/bin:$PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$input" "run$i.pdf" > "run$i.out" 2> "run$i.err" &
    pids="$pids $!"
    i=$((i + 1))
done
: > "$SCRATCH/temps"
i=0
for pid in $pids; do
    wait "$pid"
    echo $? > "run$i.status"
    take_records "run$i.err"
    [ ! -e "$SCRATCH/temp" ] || { cat "$SCRATCH/temp" >> "$SCRATCH/temps"; rm -f "$SCRATCH/temp"; }
    i=$((i + 1))
done

i=0
while [ "$i" -lt "$RUNS" ]; do
    input=$(cat "run$i.input")
    status=$(cat "run$i.status")
    [ "$status" -eq 0 ] || fail "run $i on $input: status $status ($(grep -v '^pstoedit: version\|^Info:' "run$i.err" | head -c 300))"
    [ ! -s "run$i.out" ] || fail "run $i: wrote to standard output"
    size=$(page_size "run$i.pdf")
    want=$(echo "${input%.eps}" | sed 's/x/ x /')
    [ "$size" = "$want" ] || fail "run $i on $input: page [$size], expected [$want]"
    i=$((i + 1))
done

count=$(wc -l < "$SCRATCH/temps")
distinct=$(sort -u "$SCRATCH/temps" | wc -l)
[ "$count" -eq "$RUNS" ] || fail "pstoedit ran $count times for $RUNS runs"
[ "$distinct" -eq "$count" ] || fail "$count runs shared $distinct temporary files"
bad=$(grep -cv "^$SCRATCH/tmp/bboxpdf\.[A-Za-z0-9]\{6\}/picture\.ps\$" "$SCRATCH/temps")
[ "$bad" -eq 0 ] || fail "$bad temporary files outside the temporary directory"
[ -z "$(ls -A "$SCRATCH/tmp")" ] || fail "left in the temporary directory: $(ls -A "$SCRATCH/tmp" | head -5)"

finish
