# Against the real pstoedit, Ghostscript and poppler: text drawn through
# the forms of src/text_forms.ps. Each figure shows its glyphs several
# times, with one show operator, font, colour space or case; its PDF must
# name no font, render like Ghostscript's own rendering of the figure, and
# draw its text through forms (Do) exactly where a form is the same
# picture, and plainly everywhere else.
. "$TESTS/cli/lib.sh"
: "${PGM_DIFF:?PGM_DIFF must name the image comparison tool}"
for tool in gs pstoedit pdftoppm pdffonts qpdf; do
    command -v "$tool" > /dev/null || fail "$tool is not installed (scripts/install-deps --test)"
done
cd "$SCRATCH" || exit 1

DPI=216
# With -dEPSCrop for a box away from the origin, on a page of the box's
# size for one at it.
GS_RENDER="-q -dSAFER -dBATCH -dNOPAUSE -dALLOWPSTRANSPARENCY -r$DPI -sDEVICE=pgmraw -dGraphicsAlphaBits=4 -dTextAlphaBits=4 -dUseFastColor -dEPSCrop"

# figure NAME [BOX]: writes NAME.eps, a 240 x 80 box (10 10 250 90 unless
# given), from the body on standard input; the body has a Times-Roman of
# 18 points and black set.
figure() {
    { printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: %s\n%%%%EndComments\n' "${2:-10 10 250 90}"
      printf '/Times-Roman findfont 18 scalefont setfont 0 setgray\n'
      cat
      printf 'showpage\n%%%%EOF\n'
    } > "$1.eps"
}

# Glyphs met once stay plain; every figure below meets its own several
# times.
figure show <<'PS'
20 60 moveto (abcabcabc) show 20 30 moveto (cbacbacba) show
PS
figure ashow <<'PS'
% ashow's amount in a fraction of a device pixel, added many times.
/Times-Roman findfont 4 scalefont setfont
20 60 moveto -1.363 0 (abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc) ashow
PS
figure widthshow <<'PS'
20 60 moveto 6 0 8#142 (abcabcabc) widthshow
PS
figure awidthshow <<'PS'
20 60 moveto 6 -2 8#142 1 0.5 (abcabcabc) awidthshow
PS
figure kshow <<'PS'
20 60 moveto { pop pop 3 0 rmoveto 0.3 setgray } (abcabcabc) kshow
PS
figure xshow <<'PS'
20 60 moveto (abcabcabc) [10 12 14 10 12 14 10 12 14] xshow
PS
figure xyshow <<'PS'
20 30 moveto (abcabcabc) [10 4 12 -2 14 4 10 -2 12 4 14 -2 10 4 12 -2 14 4] xyshow
PS
figure yshow <<'PS'
20 15 moveto (abcabcabc) [6 6 6 6 6 6 6 6 6] yshow
PS
# Amounts as show adds them: each of its products with the matrix, made
# in double precision of single-precision numbers, truncated to show's
# 1/256-pixel grid. At 720 dpi 0.7 is 1791.99997 steps (7 pixels in
# single precision), so that the glyphs of a string begun 0.012 pixel
# past a pixel's half fall on the pixel before from the fifth on; negative
# amounts truncate toward zero; amounts along y, a rotated and a skewed
# matrix, a product exactly on the grid (0.0125), amounts far below a
# step, and awidthshow's character, whose two amounts are added first
# (0.1 and 0.7: 2047.99997 steps, 8 pixels in single precision; 1e-20
# and 0.7, whose sum is not followed, drawn plainly).
# Each string's glyphs are shown often enough for their forms.
figure amounts <<'PS'
/Times-Roman findfont 7 scalefont setfont
/t (lilililililililililili) def
15.0512 82 moveto 0.7 0 t ashow 15.0488 74 moveto -0.7 0 t ashow 15 64.0512 moveto 0.0125 0.07 t ashow
15.0512 56 moveto 0.1 0.01 8#151 0.7 -0.0003 t awidthshow
15.0512 48.0488 moveto 0.33 -0.07 8#154 t widthshow
15 40 moveto 1e-6 0 t ashow 15.0512 32 moveto 0.7 0.07 8#151 -0.35 0 t awidthshow
15.0512 24 moveto 1e-20 0 8#151 0.7 0 t awidthshow
gsave 135 15 translate 13 rotate 0 0 moveto 0.7 0.3 t ashow
0 8 moveto 0.3 0.1 8#151 0.7 -0.3 t awidthshow grestore
gsave 135 70 translate [1 0 0.4 1 0 0] concat 0.0512 0 moveto 0.7 0 t ashow
0.0512 -10 moveto 0.7 0 8#154 t widthshow grestore
PS
# xshow, xyshow and yshow replace each glyph's width with their numbers,
# added as ashow's amounts are (3.7 is 9471.99997 steps).
figure widths <<'PS'
/Times-Roman findfont 7 scalefont setfont
/t (lilililililililililili) def
/n [ t length { 3.7 } repeat ] def
/xy [ t length { 3.7 -0.07 } repeat ] def
15.0512 80 moveto t n xshow 15.0512 65.0488 moveto t xy xyshow
230 15.0512 moveto (lilililil) [ 9 { 7.7 } repeat ] yshow
gsave 120 20 translate 13 rotate 0 0 moveto t xy xyshow 0 15 moveto t n xshow grestore
PS
figure glyphshow <<'PS'
20 60 moveto 4 { /a glyphshow /ampersand glyphshow /Q glyphshow } repeat
PS
figure cshow <<'PS'
20 60 moveto { pop pop ( ) dup 0 4 -1 roll put show 2 0 rmoveto } (abcabcabc) cshow
PS
# TrueType, as Ghostscript finds it on the system.
figure truetype <<'PS'
/DejaVuSans findfont 18 scalefont setfont 20 60 moveto (abcabcabc) show
PS
# A Type 3 font whose glyphs show Times-Roman's: all of it stays plain.
figure type3 <<'PS'
/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 -250 1000 800]
  /Encoding StandardEncoding
  /BuildChar { 1000 0 setcharwidth pop /Times-Roman findfont 900 scalefont setfont
               0 0 moveto (ab) show pop }
>> definefont pop
/T3 findfont 18 scalefont setfont 20 60 moveto (xxxxx) show
PS
# A Type 0 font of Times-Roman: plain.
figure type0 <<'PS'
/T0 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0]
  /FDepVector [ /Times-Roman findfont ] >> definefont pop
/T0 findfont 18 scalefont setfont 20 60 moveto <00610062006100620061> show
PS
figure rgb <<'PS'
0.8 0.1 0.1 setrgbcolor 20 60 moveto (abcabcabc) show
0.1 0.1 0.8 setrgbcolor 20 30 moveto (abcabcabc) show
PS
figure cmyk <<'PS'
0 1 1 0 setcmykcolor 20 60 moveto (abcabcabc) show
1 0 0 0.5 setcmykcolor 20 30 moveto (abcabcabc) show
PS
figure separation <<'PS'
[/Separation /Spot /DeviceCMYK { dup 0 0 4 -1 roll }] setcolorspace 0.8 setcolor
20 60 moveto (abcabcabc) show
PS
figure cie <<'PS'
[/CIEBasedA << /WhitePoint [0.9505 1 1.089] >>] setcolorspace 0.2 setcolor
20 60 moveto (abcabcabc) show
PS
# pdfwrite writes a colour into a form only where it differs from the
# page's: a form made in black after a black fill, used again in black
# after a light fill, must still be black.
figure colour-change <<'PS'
/Times-Bold findfont 40 scalefont setfont
10 85 5 5 rectfill 20 55 moveto (mmmmmm) show
0.95 setgray 10 10 5 5 rectfill 0 setgray 20 20 moveto (mmmmmm) show
PS
figure overprint <<'PS'
true setoverprint 0 0 0 1 setcmykcolor 20 60 moveto (abcabcabc) show
PS
figure transparency <<'PS'
0.5 .setfillconstantalpha 20 60 moveto (abcabcabc) show
1 .setfillconstantalpha 20 30 moveto (abcabcabc) show
PS
figure stroked <<'PS'
1 .settextrenderingmode 20 60 moveto (abcabcabc) show
0 .settextrenderingmode 20 30 moveto (abcabcabc) show
PS
# Text as a clip, and text clipped: the clip is the figure's, the forms
# are used under it.
figure clip-by-text <<'PS'
/Times-Bold findfont 60 scalefont setfont
newpath 20 20 moveto (ABC) true charpath clip 0 0 300 100 rectfill
PS
figure clipped <<'PS'
20 60 moveto (abcabc) show
gsave 10 10 120 35 rectclip 20 30 moveto (abcabcabc) show grestore
PS
figure pattern <<'PS'
<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 40 20] /XStep 40 /YStep 20
   /PaintProc { pop /Times-Roman findfont 10 scalefont setfont 2 5 moveto (abab) show } >>
matrix makepattern setpattern 10 10 240 80 rectfill
PS
figure own-form <<'PS'
<< /FormType 1 /BBox [0 0 200 40] /Matrix matrix
   /PaintProc { pop /Times-Roman findfont 18 scalefont setfont 0 10 moveto (abcabcabc) show } >>
dup 20 20 translate execform 0 30 translate execform
PS
# The forms survive the figure's setpagedevice, restore and initgraphics,
# and leave nothing on its stacks. Its box is at the origin: Ghostscript's
# own rendering of a box elsewhere loses the move at initgraphics.
figure restore "0 0 240 80" <<'PS'
count 0 ne countdictstack 3 ne or { stacks-not-as-they-were } if
<< /PageSize [240 80] >> setpagedevice /Times-Roman findfont 18 scalefont setfont
save 10 50 moveto (abcabc) show restore
initgraphics /Times-Roman findfont 18 scalefont setfont
gsave 10 30 moveto (abcabc) show grestore
10 10 moveto (cbacba) show
count 0 ne countdictstack 3 ne or { stacks-not-as-they-were } if
PS
# A font whose Encoding the figure changes as it goes, as drivers that
# download a glyph at a time do: a code's form is not used for another
# glyph.
figure encoding <<'PS'
/Times-Roman findfont dup length dict copy dup /Encoding 2 copy get 256 array copy put
/Changing exch definefont 18 scalefont setfont
20 60 moveto (aaaaaa) show
currentfont /Encoding get 97 /m put 20 30 moveto (aaaaaa) show
PS
# Copies of a font with other Encodings share its outlines, and their
# forms: the code of one glyph in the first is another glyph in the
# second, and a glyph is found under its name whichever copy shows it.
figure shared-outlines <<'PS'
/Times-Roman findfont dup length dict copy dup /Encoding 2 copy get 256 array copy
dup 97 /m put dup 109 /a put put /Swapped exch definefont pop
20 60 moveto (aamaam) show
/Swapped findfont 18 scalefont setfont 20 30 moveto (aamaam) show
/Times-Roman findfont 18 scalefont setfont (am) show
PS
# Strings one after another in two fonts of one size, matrix and
# flatness, as a document switches between roman and bold: each font's
# glyphs through forms of its own outlines.
figure fonts <<'PS'
20 60 moveto (aeoaeo) show /Helvetica findfont 18 scalefont setfont (aeoaeo) show
/Times-Roman findfont 18 scalefont setfont 20 30 moveto (aeo) show
/Helvetica findfont 18 scalefont setfont (aeo) show
/Times-Roman findfont 18 scalefont setfont (aeo) show
PS
# Large user units and a small scale, as CorelDRAW writes them.
figure scaled <<'PS'
20 30 translate 0.00028346 0.00022836 scale /Times-Roman findfont 80000 scalefont setfont
0 0 moveto (abcabcabc) show
PS

# Under a clip that is not a rectangle on the device's axes pdfwrite
# brackets each use of a form in a q ... Q of its own, which undoes the
# colour written inside it: a form used after a plain glyph (the e), or
# after another form, must still be red. A rotated box makes such a clip
# too; text rotated under an upright box and skewed text under the
# triangle place each form in a box of its own.
figure triangle <<'PS'
1 0 0 setrgbcolor newpath 10 10 moveto 250 10 lineto 130 90 lineto closepath clip
newpath 20 30 moveto /Helvetica 20 selectfont (aaaeaaeaaaa) show
PS
figure rotated-clip <<'PS'
gsave 0 0 1 setrgbcolor 130 60 translate 8 rotate -110 -12 220 26 rectclip
-100 -5 moveto (aaaeaaeaaaa) show grestore
gsave 10 10 240 35 rectclip 0 0.6 0 setrgbcolor 20 15 moveto 5 rotate (aaaeaaeaaaa) show grestore
PS
figure skewed <<'PS'
0.8 0 0.8 setrgbcolor newpath 10 10 moveto 250 10 lineto 130 90 lineto closepath clip
newpath 20 30 translate [1 0 0.5 1 0 0] concat 0 0 moveto (aaaeaaeaaaa) show
PS
# A glyph's uses in every colour count towards its form, which is drawn
# in each use's own colour, whatever the colour (and colour space) it was
# made in; under a triangle, where each use is synced in a q ... Q of its own.
figure colours <<'PS'
newpath 10 10 moveto 250 10 lineto 130 90 lineto closepath clip newpath
/Helvetica 20 selectfont 20 30 moveto 1 0 0 setrgbcolor (ab) show 0 0 1 setrgbcolor (ab) show
0 0.6 0 setrgbcolor (ab) show 0 1 1 0 setcmykcolor (ab) show 0.5 setgray (ab) show
PS
# Glyphs at points near a device pixel's half (at 720 dpi a unit below is
# a device pixel; the offsets are in 1/256 of one): on either side of it,
# and on the half of a step of show's 1/256-pixel grid, where show rounds
# up to the next pixel. The pixel is the grid's, not the point's nearest.
figure halfgrid <<'PS'
0.1 0.1 scale
0 1 2 { 60 mul 650 add /y exch def 1200
  [127.3 127.5 127.6 128 -127.6 -128.5 127.45 127.55] {
    256 div 1 index add y moveto (l) show 120 add
  } forall pop
} for
0 [127.5 127.6 -127.6 127.45] {
  256 div 300 add exch dup 120 mul 1300 add 3 -1 roll moveto (ll) show 1 add
} forall pop
% A skew too small to change a glyph's shape moves the point off the step
% by less than a single-precision read of it can show.
[1.6e-11 -1.6e-11] { gsave [1 0 4 -1 roll 1 0 0] concat 1200 3 {
  dup 127.5 256 div add 450 moveto (l) show 120 add
} repeat pop grestore 0 -50 translate } forall
PS
# Past a form the point moves by the glyph's width as show moves it, a
# whole number of 1/256 pixel (at 720 dpi, where a tenth of a unit is a
# pixel: the width in user space rounded to a step): the second glyph of
# each pair starts on the half of a step of show's grid, at 127.5/256
# pixel, where moving by the width in user space (as stringwidth gives
# it, in single precision) puts the point some hundred-thousandths of a
# pixel off, and the glyph a pixel away.
figure advance <<'PS'
/row { % size glyph y -> -
  /y exch def /g exch def /Times-Roman findfont exch scalefont setfont
  g stringwidth pop 2560 mul round cvi /w exch def
  0 1 5 { 320 mul 300 add 127.5 w sub 256 div add
    gsave 0.1 0.1 scale y moveto 10 10 scale g show g show grestore } for
} def
7.3 (l) 200 row 8.1 (a) 350 row 9.7 (m) 500 row 11.3 (e) 650 row 6.7 (n) 800 row
PS
# A font whose Metrics the figure changes between two strings: the
# second is set with the new width.
figure metrics <<'PS'
/Times-Roman findfont dup length 1 add dict copy dup /Metrics 1 dict dup /a 500 put put
/Widths exch definefont 18 scalefont setfont
0.7 0 0 setrgbcolor 20 60 moveto (aaaaaa) show
currentfont /Metrics get /a 900 put 20 30 moveto (aaaaaa) show
PS
# The invisible rendering mode set with the operator found in systemdict,
# not under its name: its text draws nothing, through forms or not.
figure invisible <<'PS'
0 0 1 setrgbcolor 20 60 moveto (abcabcabc) show
3 systemdict /.settextrenderingmode get exec 20 30 moveto (abcabcabc) show
0 systemdict /.settextrenderingmode get exec 20 15 moveto (abcabc) show
PS
# Text shown with global VM current, then with local VM, and back.
figure global-vm <<'PS'
true setglobal 20 60 moveto (abcabcabc) show false setglobal 20 30 moveto (abcdefdefdef) show
true setglobal 20 15 moveto (defghighighi) show false setglobal
PS
# A glyph's form used again after a curve filled at another flatness: the
# form draws the glyph at its own flatness, not the page's last.
figure flatness <<'PS'
/Times-Roman findfont 40 scalefont setfont 0.2 setflat
20 50 moveto (ooo) show
100 setflat 220 70 10 0 360 arc fill
0.2 setflat 20 15 moveto (ooo) show
PS
# Fonts made anew inside each save, as text documents make them page by
# page (re-encoded copies of a resident font): a glyph's form from before
# a restore is used after it, in its own matrix, colour and flatness only.
figure resaved <<'PS'
/latin { /Times-Roman findfont dup length dict copy dup /Encoding ISOLatin1Encoding put
  /Latin exch definefont 18 scalefont setfont } def
save latin 20 60 moveto (abcabcabc) show restore
save latin 0.2 setflat 20 35 moveto (cbacbacba) show restore
save latin 100 setflat 230 80 8 0 360 arc fill 0.2 setflat 20 15 moveto (abcabc) show restore
save latin 0.8 0 0 setrgbcolor 130 60 moveto (abcabc) show restore
save latin 150 20 translate 20 rotate 0 0 moveto (abcabc) show restore
save latin 0 setgray 20 60 moveto 40 0 rmoveto (bca) show restore
PS
# A FontName that is not a name.
figure font-name <<'PS'
/Times-Roman findfont dup length dict copy dup /FontName 7 put /Seven exch definefont
18 scalefont setfont 20 60 moveto (abcabcabc) show
/Times-Roman findfont dup length dict copy dup /FontName null put /Null exch definefont
18 scalefont setfont 20 30 moveto (abcabcabc) show
PS

# figure | forms: yes (text through forms), no (all of it plain) or the
# number of the figure's own | per mille of pixels that may differ from
# Ghostscript's rendering by more than 32 grey levels (its glyphs'
# edges differ from their outlines', the more so in small text; a
# pattern's tiles fall elsewhere)
while IFS='|' read -r name forms tolerance; do
    run TMPDIR="$SCRATCH" "$BBOXPDF" "$name.eps" "$name.pdf"
    expect_status 0 "$name"
    expect_err "$name"
    [ -s "$name.pdf" ] || { fail "$name: no PDF"; continue; }
    fonts=$(pdffonts "$name.pdf" 2>&1) || fail "$name: pdffonts cannot read the PDF"
    [ "$(printf '%s\n' "$fonts" | sed 1,2d)" = "" ] || fail "$name: names fonts [$fonts]"
    uses=$(qpdf --qdf --object-streams=disable "$name.pdf" - 2>/dev/null | grep -a -c ' Do Q$')
    case $forms in
    yes) [ "$uses" -gt 0 ] || fail "$name: no text drawn through a form" ;;
    no) [ "$uses" -eq 0 ] || fail "$name: $uses uses of forms, where text must stay plain" ;;
    *) [ "$uses" -eq "$forms" ] || fail "$name: $uses uses of forms, where only the figure's $forms may be" ;;
    esac
    # shellcheck disable=SC2086
    gs $GS_RENDER -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=240 -dDEVICEHEIGHTPOINTS=80 \
        -sOutputFile="$name-ref.pgm" "$name.eps" > /dev/null 2>&1 ||
        fail "$name: Ghostscript cannot render the figure"
    pdftoppm -r $DPI -gray -singlefile "$name.pdf" "$name-pdf" || fail "$name: cannot render the PDF"
    "$PGM_DIFF" "$name-pdf.pgm" "$name-ref.pgm" 32 "${tolerance:-20}" || fail "$name: the PDF does not show the figure"
    # Its twin with the forms turned off from the start (a text rendering
    # mode turns them off for good), converted as before them: at 720 dpi a
    # glyph a device pixel away from where the plain operator puts it, or
    # in another colour (compared channel by channel: red turned black is
    # darker by less than the grey levels allowed), differs by more than the
    # anti-aliasing of the form's numbers, rounded elsewhere than the
    # page's, ever does.
    sed '/^%%EndComments$/a 1 .settextrenderingmode 0 .settextrenderingmode' "$name.eps" > "$name-plain.eps"
    run TMPDIR="$SCRATCH" "$BBOXPDF" "$name-plain.eps" "$name-plain.pdf"
    expect_status 0 "$name, plain"
    plain_uses=$(qpdf --qdf --object-streams=disable "$name-plain.pdf" - 2>/dev/null | grep -a -c ' Do Q$')
    case $forms in yes | no) own=0 ;; *) own=$forms ;; esac
    [ "$plain_uses" -eq "$own" ] || fail "$name, plain: $plain_uses uses of forms"
    if pdftoppm -r 720 -singlefile "$name.pdf" "$name-720" &&
        pdftoppm -r 720 -singlefile "$name-plain.pdf" "$name-plain-720"; then
        "$PGM_DIFF" "$name-720.ppm" "$name-plain-720.ppm" 96 0 ||
            fail "$name: the glyphs are not where the plain operators put them"
    else
        fail "$name: cannot render at 720 dpi"
    fi
    # poppler draws every curve at a flatness of its own: Ghostscript's
    # rendering shows a glyph drawn at the figure's flatness or another.
    # shellcheck disable=SC2086
    if gs -q -dSAFER -dBATCH -dNOPAUSE -r720 -sDEVICE=ppmraw -dGraphicsAlphaBits=4 \
            -sOutputFile="$name-gs.ppm" "$name.pdf" > /dev/null 2>&1 &&
        gs -q -dSAFER -dBATCH -dNOPAUSE -r720 -sDEVICE=ppmraw -dGraphicsAlphaBits=4 \
            -sOutputFile="$name-plain-gs.ppm" "$name-plain.pdf" > /dev/null 2>&1; then
        "$PGM_DIFF" "$name-gs.ppm" "$name-plain-gs.ppm" 64 0 ||
            fail "$name: Ghostscript does not draw the glyphs as the plain operators do"
    else
        fail "$name: Ghostscript cannot render the PDF at 720 dpi"
    fi
done <<ROWS
show|yes
halfgrid|yes
advance|yes
ashow|yes
widthshow|yes
awidthshow|yes
kshow|yes
xshow|yes
xyshow|yes
yshow|yes
amounts|yes|40
widths|yes|40
glyphshow|yes
cshow|yes
truetype|yes
type3|no
type0|no
rgb|yes
cmyk|yes
separation|no
cie|no
colour-change|yes
overprint|no
transparency|yes
stroked|no
clip-by-text|no
clipped|yes
pattern|no|60
own-form|2
restore|yes
encoding|yes
shared-outlines|yes
fonts|yes
scaled|yes
triangle|yes
rotated-clip|yes
skewed|yes
colours|yes
metrics|no
invisible|yes
global-vm|yes
font-name|yes
flatness|yes
resaved|yes
ROWS
finish
