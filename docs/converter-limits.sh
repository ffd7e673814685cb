#!/bin/sh
# Re-checks what the manual page's BUGS section says the PDF keeps, and what
# is left: each small figure below is converted by bboxpdf, the PDF and the
# figure itself (on its box) are rendered by Ghostscript and compared pixel
# by pixel, and whatever else the claim needs is looked at in the PDF with
# poppler's tools (its images, its fonts, its page). Prints one line per
# claim and exits 1 when one no longer holds; run it again after a pstoedit
# or Ghostscript upgrade.
# BBOXPDF names the program to use (default: build/bboxpdf); with KEEP set,
# the figures, PDFs and renderings are kept, and their folder is named.
set -u
docs=$(cd "$(dirname "$0")" && pwd)
bboxpdf=${BBOXPDF:-$docs/../build/bboxpdf}
work=$(mktemp -d "${TMPDIR:-/tmp}/bboxpdf-limits.XXXXXX") || exit 1
if [ -n "${KEEP:-}" ]; then
    trap 'echo "The figures, PDFs and renderings are in $work."' EXIT
else
    trap 'rm -rf "$work"' EXIT
fi
cd "$work" || exit 1
STATUS=0

# verdict NAME TEXT: prints the claim's line; a TEXT other than "kept" or
# "holds" fails the run.
verdict() {
    printf '%-13s %s\n' "$1" "$2"
    case $2 in kept | holds) ;; *) STATUS=1 ;; esac
}

# figure NAME W H POSTSCRIPT: NAME.eps, a figure with the box 0 0 W H.
figure() {
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 %s %s\n%s\nshowpage\n' "$2" "$3" "$4" > "$1.eps"
}

# convert NAME: runs bboxpdf on NAME.eps; fails, saying why in REASON, unless
# it made NAME.pdf with status 0, without a word, on a page of W x H points.
convert() {
    "$bboxpdf" "$1.eps" "$1.pdf" > "$1.out" 2> "$1.err"
    status=$?
    REASON=
    if [ $status -ne 0 ]; then
        REASON="the conversion fails with status $status: $(tail -1 "$1.err")"
    elif [ -s "$1.out" ]; then
        REASON="the conversion writes to standard output"
    elif [ -s "$1.err" ]; then
        REASON="the conversion is not silent: $(head -1 "$1.err")"
    elif [ "$(pdfinfo "$1.pdf" 2>/dev/null | sed -n 's/^Page size: *//p')" != "$W x $H pts" ]; then
        REASON="the page is not the box: $(pdfinfo "$1.pdf" 2>&1 | sed -n 's/^Page size: *//p')"
    fi
    [ -z "$REASON" ]
}

# samples FILE N: the last N bytes of FILE (a binary PNM's pixels), one
# decimal number a line.
samples() {
    tail -c "$2" "$1" | od -An -v -tu1 | tr -s ' ' '\n' | sed '/^$/d'
}

# differing A B COMPONENTS LEVELS REACH: how many pixels of two binary PNM
# images of W x H pixels have no pixel within REACH pixels of theirs in the
# other image that is within LEVELS in each of their COMPONENTS, counted
# both ways; "unreadable" when a rendering is missing or short.
differing() {
    n=$((W * H * $3))
    samples "$1" $n > "$1.samples"
    samples "$2" $n > "$2.samples"
    [ "$(wc -l < "$1.samples")" -eq $n ] && [ "$(wc -l < "$2.samples")" -eq $n ] || {
        echo unreadable
        return
    }
    cat "$1.samples" "$2.samples" | awk -v w="$W" -v h="$H" -v c="$3" -v levels="$4" -v reach="$5" '
        { v[NR - 1] = $1 }
        # Whether pixel x,y of image "from" is matched near x,y in image "to".
        function matched(from, to, x, y,   dx, dy, u, t, k, d, ok) {
            for (dy = -reach; dy <= reach; dy++)
                for (dx = -reach; dx <= reach; dx++) {
                    if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) continue
                    ok = 1
                    for (k = 0; k < c && ok; k++) {
                        d = v[from + (y * w + x) * c + k] - v[to + ((y + dy) * w + x + dx) * c + k]
                        if (d > levels || d < -levels) ok = 0
                    }
                    if (ok) return 1
                }
            return 0
        }
        END {
            size = w * h * c
            for (y = 0; y < h; y++)
                for (x = 0; x < w; x++) {
                    if (!matched(0, size, x, y)) n++
                    if (!matched(size, 0, x, y)) n++
                }
            print n + 0
        }'
}

# render NAME: Ghostscript's rendering of the figure on its box, and of the
# PDF, at 72 dpi.
render() {
    gs -q -dSAFER -dALLOWPSTRANSPARENCY -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=ppmraw \
        -sOutputFile="$1.eps.ppm" "$1.eps"
    gs -q -dSAFER -dBATCH -dNOPAUSE -r72 -sDEVICE=ppmraw -sOutputFile="$1.pdf.ppm" "$1.pdf"
}

# looks_alike NAME PER_MILLE: whether the PDF shows what the figure shows:
# at most PER_MILLE of the pixels of either rendering lack one within a
# pixel of theirs in the other that is within 32 levels. Sets REASON when
# not.
looks_alike() {
    render "$1"
    n=$(differing "$1.eps.ppm" "$1.pdf.ppm" 3 32 1)
    if [ "$n" = unreadable ]; then
        REASON="a rendering cannot be read"
    elif [ $((n * 1000)) -gt $((W * H * $2)) ]; then
        REASON="$n pixels differ from the figure's rendering"
    else
        return 0
    fi
    return 1
}

# check NAME W H PER_MILLE POSTSCRIPT: the figure converts and looks alike.
check() {
    W=$2 H=$3
    figure "$1" "$2" "$3" "$5"
    if convert "$1" && looks_alike "$1" "$4"; then verdict "$1" kept; else verdict "$1" "LOST: $REASON"; fi
}

# same_samples NAME IMAGE HEX: whether the first image pdfimages takes out of
# NAME.pdf holds exactly the bytes HEX (each grey byte three times over when
# poppler writes a grey image as colour).
same_samples() {
    rm -f "$1"-img-*
    pdfimages "$1.pdf" "$1-img"
    img=$(ls "$1"-img-* 2>/dev/null | head -1)
    [ -n "$img" ] || { REASON="pdfimages finds no image"; return 1; }
    times=1
    [ "$2" = grey ] && [ "$(head -c 2 "$img")" = P6 ] && times=3
    printf '%s\n' "$3" | fold -w 2 | while read -r byte; do
        i=0
        while [ $i -lt $times ]; do echo $((0x$byte)); i=$((i + 1)); done
    done > "$1.want"
    samples "$img" "$(wc -l < "$1.want")" | cmp -s "$1.want" - && return 0
    REASON="the image's samples changed (lossy)"
    return 1
}

echo "What the PDF keeps:"

# Raster images, kept without loss: each image's samples come out of the
# PDF as they went in.
W=200 H=200
grey=$(awk 'BEGIN { for (y = 0; y < 64; y++) for (x = 0; x < 64; x++) printf "%02x", x * 3 + y; print "" }')
figure image-grey 200 200 "gsave 20 20 translate 160 160 scale /picture <$grey> def 64 64 8 [64 0 0 64 0 0] {picture} image grestore"
if convert image-grey && looks_alike image-grey 2 && same_samples image-grey grey "$grey"; then
    verdict image-grey kept
else verdict image-grey "LOST: $REASON"; fi

colour=$(awk 'BEGIN { for (y = 0; y < 48; y++) for (x = 0; x < 64; x++)
    printf "%02x%02x%02x", x * 4, y * 5, 255 - 2 * (x + y); print "" }')
figure image-colour 200 200 "gsave 20 40 translate 160 120 scale /picture <$colour> def 64 48 8 [64 0 0 48 0 0] {picture} false 3 colorimage grestore"
if convert image-colour && looks_alike image-colour 2 && same_samples image-colour colour "$colour"; then
    verdict image-colour kept
else verdict image-colour "LOST: $REASON"; fi

check imagemask 200 200 2 'gsave 20 20 translate 160 160 scale 1 0 0 setrgbcolor 8 8 true [8 0 0 8 0 0] {<81 42 24 18 18 24 42 81>} imagemask grestore'

# JPEG data in the figure reaches the PDF as it is, not decoded and
# compressed again: a 400 x 300 JPEG that Ghostscript makes, drawn on a box
# of 200 x 150 points.
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=jpeg -dJPEGQ=80 -r72 -g400x300 -sOutputFile=photo.jpg \
    -c '0 1 299 { dup 300 div 0.5 1 sethsbcolor 0 exch 400 1 rectfill } for
        0 0 1 setrgbcolor 200 150 100 0 360 arc fill showpage'
W=200 H=150
figure jpeg 200 150 "gsave 200 150 scale /DeviceRGB setcolorspace
<< /ImageType 1 /Width 400 /Height 300 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]
   /ImageMatrix [400 0 0 -300 0 300]
   /DataSource currentfile /ASCIIHexDecode filter /DCTDecode filter >> image
$(od -An -v -tx1 photo.jpg | tr -d ' \n' | fold -w 72)>
grestore"
if convert jpeg && looks_alike jpeg 2; then
    rm -f jpeg-img-*
    pdfimages -j jpeg.pdf jpeg-img
    # Ghostscript 10.0 ends the stream with a second end-of-image marker.
    size=$(wc -c < photo.jpg)
    rest=$(tail -c +$((size + 1)) jpeg-img-000.jpg 2>/dev/null | od -An -tx1 | tr -d ' \n')
    if [ "$(pdfimages -list jpeg.pdf | awk 'NR == 3 { print $9 }')" != jpeg ]; then
        verdict jpeg "LOST: pdfimages does not list the image as jpeg"
    elif ! head -c "$size" jpeg-img-000.jpg | cmp -s photo.jpg - || { [ -n "$rest" ] && [ "$rest" != ffd9 ]; }; then
        verdict jpeg "LOST: the JPEG data changed"
    else
        verdict jpeg kept
    fi
else verdict jpeg "LOST: $REASON"; fi

check clip 200 200 2 'newpath 100 100 60 0 360 arc clip 1 0 0 setrgbcolor 0 0 200 200 rectfill
0 0 1 setrgbcolor 10 setlinewidth 0 0 moveto 200 200 lineto stroke'
check shading 200 200 2 'gsave 0 0 200 100 rectclip
<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0]
   /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill grestore
gsave 0 100 200 100 rectclip
<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [100 150 0 100 150 50]
   /Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 0] /N 1 >> /Extend [false true] >> shfill grestore'
check pattern 200 200 2 '<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10
   /PaintProc { pop 1 0 0 setrgbcolor 0 0 5 5 rectfill } >> matrix makepattern setpattern 20 20 160 160 rectfill'
# Line widths under a scale that is not uniform, dashes, caps, a miter
# limit that bevels a sharp corner, an even-odd fill.
check paths 200 200 2 'gsave 1 3 scale 4 setlinewidth 10 5 moveto 60 5 lineto stroke grestore
0 0 1 setrgbcolor 8 setlinewidth [20 10] 0 setdash 20 40 moveto 180 40 lineto stroke [] 0 setdash
2 setlinecap 10 setlinewidth 120 10 moveto 180 10 lineto stroke
0 setlinejoin 1.2 setmiterlimit 12 setlinewidth 20 60 moveto 50 180 lineto 80 60 lineto stroke
newpath 100 60 moveto 190 60 lineto 190 150 lineto 100 150 lineto closepath
120 80 moveto 170 80 lineto 170 130 lineto 120 130 lineto closepath eofill'

# PostScript transparency: Ghostscript's own rendering of a figure paints
# it opaque, so the PDF's colours are checked where the squares overlap
# (half red, half blue) and where the blue one is alone (blue on white).
W=200 H=200
figure transparency 200 200 '1 0 0 setrgbcolor 20 20 120 120 rectfill
0.5 .setfillconstantalpha 0 0 1 setrgbcolor 60 60 120 120 rectfill'
if convert transparency; then
    render transparency
    verdict transparency kept
    for point in '100 100 128 0 128' '160 160 128 128 255' '30 30 255 0 0'; do
        set -- $point
        got=$(tail -c $((W * H * 3)) transparency.pdf.ppm | tail -c +$((3 * ((H - 1 - $2) * W + $1) + 1)) |
            head -c 3 | od -An -tu1 | awk '{ print $1, $2, $3 }')
        echo "$got" | awk -v r="$3" -v g="$4" -v b="$5" '
            function off(a, b) { return a - b > 2 || b - a > 2 }
            { exit off($1, r) || off($2, g) || off($3, b) }' ||
            { verdict transparency "LOST: at $1,$2 the PDF shows $got, not $3 $4 $5"; break; }
    done
else verdict transparency "LOST: $REASON"; fi

# CMYK colour stays CMYK: rendered to a CMYK device, the PDF's fill has the
# figure's very ink values (a fill turned into RGB would come back other).
W=200 H=200
figure cmyk 200 200 '0.2 0.5 0 0.3 setcmykcolor 20 20 160 160 rectfill 0 0 0.9 0 setcmykcolor 60 60 80 80 rectfill'
if convert cmyk; then
    gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=pamcmyk32 -sOutputFile=cmyk.gs.pam cmyk.eps
    gs -q -dSAFER -dBATCH -dNOPAUSE -r72 -sDEVICE=pamcmyk32 -sOutputFile=cmyk.pdf.pam cmyk.pdf
    n=$(differing cmyk.gs.pam cmyk.pdf.pam 4 1 0)
    if [ "$n" = 0 ]; then verdict cmyk kept; else verdict cmyk "LOST: $n pixels have other inks"; fi
else verdict cmyk "LOST: $REASON"; fi

# Text, as outlines: it renders like the figure (a Symbol glyph and letter
# spacing with ashow among it), and the PDF names no font.
W=300 H=120
figure text 300 120 '/Times-Roman findfont 36 scalefont setfont 10 70 moveto (Hello,) show
/Symbol findfont 36 scalefont setfont ( m s) show
/Helvetica findfont 24 scalefont setfont 10 20 moveto 6 0 (spaced out) ashow'
if convert text && looks_alike text 2; then
    fonts=$(pdffonts text.pdf 2>&1 | awk 'NR > 2' | wc -l)
    if [ "$fonts" -ne 0 ]; then verdict text "LOST: pdffonts lists $fonts font(s)"; else verdict text kept; fi
    searchable=$(pdftotext text.pdf - 2>/dev/null | tr -d '[:space:]')
    [ -z "$searchable" ] || verdict "text" "LOST: the text can be searched ($searchable), so it is not outlines"
else verdict text "LOST: $REASON"; fi

# A figure that says it is landscape, drawn as its producers draw it (the
# picture a quarter turn to the left, its text running up), is turned 90
# degrees clockwise, so that it reads upright; a figure whose text runs up
# and that says nothing is not turned, whatever its text does.
W=100 H=300
figure landscape 100 300 '%%Orientation: Landscape
%%PageOrientation: Landscape
/Helvetica findfont 30 scalefont setfont 60 20 moveto 90 rotate (Running upwards) show'
if convert landscape; then
    rot=$(pdfinfo landscape.pdf | sed -n 's/^Page rot: *//p')
    if [ "$rot" = 90 ]; then verdict upright kept; else verdict upright "LOST: the page is turned by $rot, not 90"; fi
else verdict upright "LOST: $REASON"; fi
figure upwards 100 300 '/Helvetica findfont 30 scalefont setfont 60 20 moveto 90 rotate (Running upwards) show'
if convert upwards && looks_alike upwards 2; then
    rot=$(pdfinfo upwards.pdf | sed -n 's/^Page rot: *//p')
    if [ "$rot" = 0 ]; then verdict text-up kept; else verdict text-up "LOST: the page is turned by $rot"; fi
else verdict text-up "LOST: $REASON"; fi

echo
echo "What is left:"

# A figure with a PostScript error after some drawing: status 3, no PDF.
W=200 H=200
figure error 200 200 '0 0 1 setrgbcolor 20 20 160 160 rectfill nosuchoperator'
"$bboxpdf" error.eps error.pdf > error.out 2> error.err
status=$?
if [ $status -eq 3 ] && [ "$(tail -1 error.err)" = "converter pstoedit failed" ] && [ ! -e error.pdf ]; then
    verdict error holds
else
    verdict error "NO LONGER: status $status, $(tail -1 error.err), PDF $([ -e error.pdf ] && echo made || echo not made)"
fi

# A figure without a bounding box: Ghostscript's default page.
printf '%%!PS\n0 0 1 setrgbcolor 20 20 160 160 rectfill showpage\n' > nobox.eps
default=$(gs -q -dSAFER -dNODISPLAY -c 'currentpagedevice /PageSize get aload pop exch round cvi =only ( x ) print round cvi =only ( pts) = quit')
if "$bboxpdf" nobox.eps nobox.pdf 2> nobox.err; then
    page=$(pdfinfo nobox.pdf | sed -n 's/^Page size: *\([0-9.]* x [0-9.]* pts\).*/\1/p')
    if [ "$page" = "$default" ]; then verdict no-box holds; else verdict no-box "NO LONGER: the page is $page, Ghostscript's is $default"; fi
else verdict no-box "NO LONGER: status $?, $(tail -1 nobox.err)"; fi

[ $STATUS -eq 0 ] || echo "Some of the manual page's BUGS section no longer holds." >&2
exit $STATUS
