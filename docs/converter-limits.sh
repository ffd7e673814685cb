#!/bin/sh
# Re-checks what the manual page's BUGS section says about pstoedit's pdf
# format: each small figure below is converted by bboxpdf and rendered, next
# to Ghostscript's rendering of the figure itself, at the points where the
# feature shows. Prints one line per feature, and exits 1 when a rendering
# cannot be read; run it again after a pstoedit or Ghostscript upgrade.
# BBOXPDF names the program to use (default: build/bboxpdf).
set -u
docs=$(cd "$(dirname "$0")" && pwd)
bboxpdf=${BBOXPDF:-$docs/../build/bboxpdf}
work=$(mktemp -d "${TMPDIR:-/tmp}/bboxpdf-limits.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
STATUS=0

# The colour of the pixel at (x, y) points from the lower-left corner of a
# 200 x 200 point page rendered at 72 dpi into a binary PPM, as "r g b". The
# pixels are the file's last 200 * 200 * 3 bytes, top row first.
pixel() {
    [ -f "$1" ] || return 0
    size=$(wc -c < "$1")
    at=$((size - 200 * 200 * 3 + 3 * ((199 - $3) * 200 + $2)))
    [ "$at" -ge 0 ] || return 0
    tail -c +$((at + 1)) "$1" | head -c 3 | od -An -tu1 | tr -s ' ' ' ' | sed 's/^ //; s/ $//'
}

# check NAME "X,Y ..." POSTSCRIPT: whether the PDF shows at each point what
# the figure does. The points are where the feature shows, on its ink and,
# for a feature that leaves gaps, in one.
check() {
    name=$1
    printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 200 200\n%s\nshowpage\n' "$3" > "$work/$name.eps"
    if ! "$bboxpdf" "$work/$name.eps" "$work/$name.pdf" 2> "$work/$name.err"; then
        printf '%-10s the conversion fails: %s\n' "$name" "$(tail -1 "$work/$name.err")"
        return 0
    fi
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -g200x200 \
        -sOutputFile="$work/$name.gs.ppm" "$work/$name.eps"
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 \
        -sOutputFile="$work/$name.pdf.ppm" "$work/$name.pdf"
    verdict=kept
    for point in $2; do
        x=${point%,*} y=${point#*,}
        want=$(pixel "$work/$name.gs.ppm" "$x" "$y")
        got=$(pixel "$work/$name.pdf.ppm" "$x" "$y")
        if [ -z "$want" ] || [ -z "$got" ]; then
            verdict="cannot tell: a rendering could not be read"
            STATUS=1
            break
        fi
        if [ "$want" != "$got" ]; then
            verdict="lost (at $x,$y the figure is $want, the PDF $got)"
            break
        fi
    done
    printf '%-10s %s\n' "$name" "$verdict"
}

check image '100,100' 'gsave 20 20 translate 160 160 scale 1 1 8 [1 0 0 1 0 0] {<80>} image grestore'
check colorimage '100,100' 'gsave 20 20 translate 160 160 scale 1 1 8 [1 0 0 1 0 0] {<ff0000>} false 3 colorimage grestore'
check imagemask '100,100' 'gsave 20 20 translate 160 160 scale 1 0 0 setrgbcolor 1 1 true [1 0 0 1 0 0] {<80>} imagemask grestore'
check clip '30,30' 'newpath 100 100 60 0 360 arc clip 1 0 0 setrgbcolor 0 0 200 200 rectfill'
check miterlimit '100,187' '10 setlinewidth 0 setlinejoin 1.2 setmiterlimit 20 20 moveto 100 180 lineto 180 20 lineto stroke'
check pattern '27,27' '<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 /PaintProc { pop 1 0 0 setrgbcolor 0 0 5 5 rectfill } >> matrix makepattern setpattern 20 20 160 160 rectfill'
check shfill '100,100' '<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill'
check dash '30,100 45,100' '0 0 1 setrgbcolor 8 setlinewidth [20 10] 0 setdash 20 100 moveto 180 100 lineto stroke'
check linecap '182,100 186,100' '8 setlinewidth 2 setlinecap 20 100 moveto 180 100 lineto stroke'
check eofill '30,30 100,100' 'newpath 20 20 moveto 180 20 lineto 180 180 lineto 20 180 lineto closepath 60 60 moveto 140 60 lineto 140 140 lineto 60 140 lineto closepath eofill'
check cmyk '100,100' '0 1 0 0 setcmykcolor 20 20 160 160 rectfill'
check text '27,95' '/Times-Roman findfont 48 scalefont setfont 20 80 moveto (Hello) show'
text=$(pdftotext "$work/text.pdf" - 2>/dev/null | tr -d '[:space:]')
if [ "$text" = Hello ]; then echo "text       can be searched"; else echo "text       cannot be searched (outlines)"; fi
exit $STATUS
