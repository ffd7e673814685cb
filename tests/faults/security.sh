# What another user or a hostile name could do: a pstoedit planted in the
# working directory, paths that a shell would take apart, and the temporary
# file's mode and a link planted at its name.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
: "${PLANT_LINK:?PLANT_LINK must name the library that plants a link}"
make_stub
mkdir "$SCRATCH/tmp" "$SCRATCH/work" "$SCRATCH/work/bin"
cd "$SCRATCH/work" || exit 1
printf '%%!PS\n%%%%BoundingBox: 0 0 10 10\n' > small.eps

# A planted pstoedit that would pass for a good run if it were started.
for planted in pstoedit bin/pstoedit; do
    cat > "$planted" <<PLANTED
#!/bin/sh
$RECORD_FUNCTION
: | record planted-ran
"$SCRATCH/bin/write-pdf" "\$9" 10 10
PLANTED
    chmod +x "$planted"
done
while IFS='|' read -r what path found; do
    rm -f "$SCRATCH/planted-ran" "$SCRATCH/args"
    run PATH="$path" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" small.eps out.pdf
    [ ! -e "$SCRATCH/planted-ran" ] || fail "PATH [$what]: the planted pstoedit ran"
    if [ "$found" = stub ]; then
        expect_status 0 "PATH [$what]"
        expect_err "PATH [$what]"
        [ -e "$SCRATCH/args" ] || fail "PATH [$what]: the pstoedit on the absolute entry did not run"
    else
        expect_status 3 "PATH [$what]"
        expect_err "PATH [$what]" "converter pstoedit cannot be started"
    fi
    expect_no_leftovers "$SCRATCH/tmp" "PATH [$what]"
    rm -f out.pdf
done <<ROWS
. first|.:$SCRATCH/bin|stub
./ first|./:$SCRATCH/bin|stub
empty entry first|:$SCRATCH/bin|stub
empty entry between|$SCRATCH/nowhere::$SCRATCH/bin|stub
relative directory first|bin:$SCRATCH/bin|stub
only .|.|none
only empty entries|::|none
only a relative directory|bin|none
ROWS

# Names that a shell would run a command from, on the input, on a directory
# above it, and on the output, through the real pstoedit (which starts
# Ghostscript through a shell): no X may ever appear.
sample=$SAMPLES/sample.eps
for name in '$(touch X)' '`touch X`' 'a;touch X;b' 'a|touch X' 'q"; touch X; "' "q'; touch X; '"; do
    mkdir -p "$SCRATCH/work/$name"
    for where in input directory output; do
        case $where in
        input) input="$name.eps" output=plain.pdf ;;
        directory) input="$name/in.eps" output=plain.pdf ;;
        output) input=in.eps output="$name.pdf" ;;
        esac
        cp "$sample" "$input"
        run TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$input" "$output"
        expect_status 0 "input [$input], output [$output]"
        [ "$(page_size "$output")" = "252 x 216" ] || fail "input [$input], output [$output]: page $(page_size "$output")"
        [ -z "$(find "$SCRATCH" -name X)" ] || fail "input [$input], output [$output]: a shell ran part of a name"
        rm -f -- "$input" "$output"
        expect_no_leftovers "$SCRATCH/tmp" "input [$input]"
    done
done

# The user's GS_OPTIONS never reaches Ghostscript, which would take it
# before our options: SAFER stays on for a hostile figure, every page is
# converted, and the picture is drawn. Real pstoedit and Ghostscript.
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n(%s) (w) file dup (x) writestring closefile\n0 0 10 10 rectfill\n' \
    "$SCRATCH/written" > writes.eps
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 10 10\n(%%pipe%%touch %s) (w) file closefile\n0 0 10 10 rectfill\n' \
    "$SCRATCH/piped" > pipes.eps
cp "$TESTS/fixtures/pages.ps" .
# Whether the first page, rendered in gray, has a dark pixel.
drawn() {
    pdftoppm -gray -r 18 -f 1 -l 1 "$1" > page.pgm 2>/dev/null &&
        [ -n "$(tail -c +16 page.pgm | od -An -v -tu1 | tr -s ' ' '\n' | awk '$1 != "" && $1 < 128' | head -n 1)" ]
}
while IFS='|' read -r options figure status pages; do
    what="GS_OPTIONS=$options, $figure"
    rm -f "$SCRATCH/written" "$SCRATCH/piped" out.pdf
    run GS_OPTIONS="$options" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" "$figure" out.pdf
    expect_status "$status" "$what"
    [ ! -e "$SCRATCH/written" ] || fail "$what: the figure wrote a file"
    [ ! -e "$SCRATCH/piped" ] || fail "$what: the figure ran a command"
    if [ "$status" -eq 0 ]; then
        got=$(pdfinfo out.pdf 2>/dev/null | sed -n 's/^Pages: *//p')
        [ "$got" = "$pages" ] || fail "$what: $got pages, expected $pages"
        drawn out.pdf || fail "$what: nothing drawn on the first page"
    else
        [ ! -e out.pdf ] || fail "$what: left out.pdf"
    fi
    expect_no_leftovers "$SCRATCH/tmp" "$what"
done <<'ROWS'
-dNOSAFER|writes.eps|3|
-dNOSAFER|pipes.eps|3|
-dLastPage=1|pages.ps|0|3
-dFirstPage=3|pages.ps|0|3
-dFILTERVECTOR -dFILTERIMAGE|pages.ps|0|3
ROWS

# The temporary file is the user's alone, in a directory that is too,
# whatever the umask. The stand-in converter looks at them.
cat > "$SCRATCH/bin/pstoedit" <<STUB
#!/bin/sh
$RECORD_FUNCTION
stat -c '%a %u' "\$8" . | record modes
"$SCRATCH/bin/write-pdf" "\$9" 10 10
STUB
for mask in 000 022 077; do
    rm -f "$SCRATCH/modes"
    (umask $mask && exec env PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" "$BBOXPDF" small.eps out.pdf) \
        > "$SCRATCH/out" 2> "$SCRATCH/err"
    STATUS=$?
    take_records "$SCRATCH/err"
    expect_status 0 "umask $mask"
    printf '600 %s\n700 %s\n' "$(id -u)" "$(id -u)" > "$SCRATCH/want_modes"
    cmp -s "$SCRATCH/want_modes" "$SCRATCH/modes" ||
        fail "umask $mask: file and directory were [$(cat "$SCRATCH/modes" 2>/dev/null)], expected 600 and 700"
done

# A link planted at the temporary file's name the moment the private
# directory exists is not followed: nothing is written through it, the run
# stops before the converter, and the link goes with the directory.
printf 'victim\n' > "$SCRATCH/victim"
mkdir "$SCRATCH/victim-dir"
rm -f "$SCRATCH/args"
for target in "$SCRATCH/victim" "$SCRATCH/not-yet" "$SCRATCH/victim-dir/picture.ps" "$SCRATCH/victim-dir"; do
    run PATH="$STUB_PATH" TMPDIR="$SCRATCH/tmp" LD_PRELOAD="$PLANT_LINK" PLANT_LINK_NAME=picture.ps \
        PLANT_LINK_TARGET="$target" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        "$BBOXPDF" small.eps out.pdf
    what="link to $target"
    temp=$(message_temp_path)
    case "$temp" in "$SCRATCH"/tmp/bboxpdf.??????/picture.ps) ;; *) fail "$what: message named [$temp]" ;; esac
    expect_status 2 "$what"
    expect_err "$what" "temporary file $temp cannot be opened"
    [ "$(cat "$SCRATCH/victim")" = victim ] || fail "$what: the link's target was written"
    [ ! -e "$SCRATCH/not-yet" ] && [ -z "$(ls -A "$SCRATCH/victim-dir")" ] || fail "$what: a file was made through the link"
    [ ! -e "$SCRATCH/args" ] || fail "$what: the converter ran"
    expect_no_leftovers "$SCRATCH/tmp" "$what"
done

finish
