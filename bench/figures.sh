# The figures of whole.sh, own.sh and the other benchmarks, sourced by them
# (bash). make_figure NAME FILE writes one of $all_figures, or labels or
# clips (not timed); logo is docs/sample.eps under $root.

# Line art away from the origin: n stroked segments, a comment every 50.
vector() {
    awk -v n="$1" 'BEGIN {
        print "%!PS-Adobe-3.0 EPSF-3.0"; print "%%Creator: whole.sh"
        print "%%BoundingBox: 100 200 500 600"; print "%%EndComments"
        print "0.5 setlinewidth"
        s = 1
        for (i = 0; i < n; i++) {
            s = (s * 1103515245 + 12345) % 2147483648; x = 100 + s % 400
            s = (s * 1103515245 + 12345) % 2147483648; y = 200 + s % 400
            s = (s * 1103515245 + 12345) % 2147483648; u = 100 + s % 400
            s = (s * 1103515245 + 12345) % 2147483648; v = 200 + s % 400
            if (i % 50 == 0) printf "%% segment %d\n", i
            printf "%d %d moveto %d %d lineto stroke\n", x, y, u, v
        }
        print "showpage"; print "%%EOF"
    }'
}

# A plot as a plotting program writes one: a frame, ticks with numeric
# labels in Helvetica, a title with a Symbol-font glyph (mu), a curve of
# 400 points and a legend. Text is drawn as outlines, so the fonts are read.
plot() {
    awk 'BEGIN {
        print "%!PS-Adobe-3.0 EPSF-3.0"; print "%%Creator: whole.sh"
        print "%%BoundingBox: 50 60 410 330"; print "%%EndComments"
        print "/Helvetica findfont 9 scalefont setfont 0.6 setlinewidth"
        print "80 90 300 200 rectstroke"
        for (i = 0; i <= 10; i++) {
            x = 80 + i * 30; y = 90 + i * 20
            printf "%d 90 moveto 0 4 rlineto stroke %d 78 moveto (%d) show\n", x, x - 5, i * 10
            printf "80 %d moveto 4 0 rlineto stroke 58 %d moveto (%.1f) show\n", y, y - 3, i / 10
        }
        print "/Times-Roman findfont 12 scalefont setfont 150 305 moveto (Response against dose, ) show"
        print "/Symbol findfont 12 scalefont setfont (m) show"
        print "/Times-Roman findfont 12 scalefont setfont (g/l) show"
        print "0 0 0.8 setrgbcolor 1 setlinewidth 80 90 moveto"
        for (i = 1; i <= 400; i++) {
            t = i / 400
            printf "%.2f %.2f lineto\n", 80 + 300 * t, 90 + 200 * (t * t * (3 - 2 * t)) * (0.9 + 0.1 * sin(40 * t))
        }
        print "stroke 0 setgray /Helvetica findfont 8 scalefont setfont"
        print "300 120 moveto (measured) show 300 110 moveto (fitted) show"
        print "showpage"; print "%%EOF"
    }'
}

# A w x h picture with c components (1 grey, 3 RGB) in hexadecimal lines of
# 64 digits, framed by a stroke: an older bboxpdf, whose converter dropped
# images, would otherwise see an empty page and refuse the figure.
picture() {
    awk -v w="$1" -v h="$2" -v c="$3" 'BEGIN {
        print "%!PS-Adobe-3.0 EPSF-3.0"; print "%%Creator: whole.sh"
        printf "%%%%BoundingBox: 100 200 %d %d\n", 100 + w / 4, 200 + h / 4
        print "%%EndComments"
        printf "gsave 100 200 translate %d %d scale\n", w / 4, h / 4
        printf "/row %d string def\n", w * c
        if (c == 1)
            printf "%d %d 8 [%d 0 0 -%d 0 %d] {currentfile row readhexstring pop} image\n", w, h, w, h, h
        else
            printf "%d %d 8 [%d 0 0 -%d 0 %d] {currentfile row readhexstring pop} false 3 colorimage\n", w, h, w, h, h
        hex = "0123456789abcdef"
        for (y = 0; y < h; y++) {
            l = ""
            for (x = 0; x < w * c; x++) {
                v = (x * 7 + y * 3) % 256
                l = l substr(hex, int(v / 16) + 1, 1) substr(hex, v % 16 + 1, 1)
                if (length(l) >= 64) { print l; l = "" }
            }
            if (l != "") print l
        }
        print "grestore"
        printf "1 setlinewidth 101 201 %d %d rectstroke\n", w / 4 - 2, h / 4 - 2
        print "showpage"; print "%%EOF"
    }'
}

# A chart in process colours, as a prepress tool writes one: 48 bars filled
# and outlined in CMYK, grid lines in black ink alone, and a CMYK picture of
# 64 x 48 samples. Any CMYK colour makes Ghostscript build a CMYK to RGB
# transform unless it is told the colours are not managed.
cmyk() {
    awk 'BEGIN {
        print "%!PS-Adobe-3.0 EPSF-3.0"; print "%%Creator: whole.sh"
        print "%%BoundingBox: 60 80 460 380"; print "%%EndComments"
        print "0 0 0 0.6 setcmykcolor 0.3 setlinewidth"
        for (i = 0; i <= 10; i++) printf "70 %d moveto 380 0 rlineto stroke\n", 100 + i * 25
        for (i = 0; i < 48; i++) {
            h = 20 + (i * 37) % 230
            printf "%.3f %.3f %.3f %.3f setcmykcolor %d 100 6 %d rectfill\n", (i % 4) / 3, (i % 5) / 4, (i % 7) / 6, (i % 3) / 10, 72 + i * 8, h
            printf "%.3f %.3f 0 0.2 setcmykcolor 0.5 setlinewidth %d 100 6 %d rectstroke\n", 1 - (i % 4) / 3, (i % 6) / 5, 72 + i * 8, h
        }
        print "gsave 330 290 translate 120 80 scale"
        print "64 48 8 [64 0 0 -48 0 48] currentfile /ASCIIHexDecode filter false 4 colorimage"
        hex = "0123456789abcdef"
        for (y = 0; y < 48; y++) {
            l = ""
            for (x = 0; x < 64; x++) {
                split(sprintf("%d %d %d %d", x * 4, y * 5, (x + y) * 2, (x * y) % 64), v, " ")
                for (k = 1; k <= 4; k++) l = l substr(hex, int(v[k] / 16) % 16 + 1, 1) substr(hex, v[k] % 16 + 1, 1)
            }
            print l
        }
        print ">"; print "grestore"
        print "showpage"; print "%%EOF"
    }'
}

# A listing of a program, several pages of monospaced text as a listing
# program prints it (enscript, with a fixed header so that no date comes
# in): text drawn as outlines is where the converter is slowest.
listing() {
    awk 'BEGIN { for (i = 1; i <= 396; i++)
        printf "    total[%d] = weight * sample(x + %d, y - %d) / (1.0 + %d.5);  /* step %d */\n", i % 97, i, i * 3, i % 11, i }' |
        enscript -q --header='listing.c||Page $% of $=' -p -
}

# Labels as a plotting program draws them on a dark ground: yellow and
# cyan text, some of it rotated or skewed, under the plot's clip (a
# rotated box, a triangle, an upright box), glyphs met again beside glyphs
# met once in the same string. Not timed (whole.sh does not take it):
# renderings.sh converts it with the others, to be compared in colour, and
# twins.sh with the forms off.
labels() {
    awk 'BEGIN {
        print "%!PS-Adobe-3.0 EPSF-3.0"; print "%%Creator: figures.sh"
        print "%%BoundingBox: 0 0 400 300"; print "%%EndComments"
        print "0 0 0 setrgbcolor 0 0 400 300 rectfill"
        print "gsave 200 150 translate 12 rotate -170 -120 340 240 rectclip"
        print "1 1 0 setrgbcolor /Helvetica findfont 11 scalefont setfont"
        for (i = 0; i < 12; i++) {
            printf "gsave %d %d moveto %d rotate (rotated text %d with label) show grestore\n", -160, -110 + i * 19, i * 7 - 40, i
        }
        print "grestore"
        print "gsave newpath 20 20 moveto 380 20 lineto 200 290 lineto closepath clip"
        print "0 1 1 setrgbcolor /Times-Roman findfont 14 scalefont setfont"
        for (i = 0; i < 8; i++) {
            printf "gsave %d %d translate [1 0 %.2f 1 0 0] concat 0 0 moveto (tetatet axis %d) show grestore\n", 60 + i * 10, 40 + i * 25, i * 0.1, i
        }
        print "grestore"
        print "gsave 10 10 380 80 rectclip 1 0.5 0 setrgbcolor /Helvetica-Bold findfont 9 scalefont setfont"
        for (i = 0; i < 6; i++) {
            printf "gsave %d 30 translate %d rotate 0 0 moveto (tick %d) show grestore\n", 30 + i * 60, 30 + i * 10, i * 10
        }
        print "grestore"
        print "showpage"; print "%%EOF"
    }'
}

# Labels on coloured grounds as a plotting program draws them, each part
# under a clip that pdfwrite cannot write once for the page: a triangle,
# a rotated box inside an upright one, a circle, two boxes crossed with
# the even-odd rule. The colour changes from string to string within one
# clip and one rotation, and every string mixes glyphs met many times
# (t, e, a) with glyphs met once (digits, capitals, signs), so that a
# form comes after a plain glyph and after another form. Not timed:
# renderings.sh converts it, to be compared in colour.
clips() {
    awk 'BEGIN {
        print "%!PS-Adobe-3.0 EPSF-3.0"; print "%%Creator: figures.sh"
        print "%%BoundingBox: 0 0 420 320"; print "%%EndComments"
        print "0.05 0.1 0.35 setrgbcolor 0 0 420 320 rectfill"
        print "0.3 0.05 0.05 setrgbcolor 10 170 200 140 rectfill"
        split("1 1 0|1 0.2 0.2|0.3 1 0.3|1 1 1|0.2 0.8 1|1 0.5 0", colour, "|")
        split("Q|7%|Kz|#9|X&|Jw|4@|Vy", once, "|")
        # A triangle: rotated lines, the colour changed within a line.
        print "gsave newpath 10 170 moveto 210 170 lineto 110 312 lineto closepath clip"
        print "/Helvetica findfont 10 scalefont setfont"
        for (i = 0; i < 8; i++) {
            printf "gsave %d %d translate %d rotate 0 0 moveto %s setrgbcolor (rotated tex%s ta) show\n", 50 + i * 5, 176 + i * 14, i * 9 - 20, colour[i % 6 + 1], once[i + 1]
            printf "%s setrgbcolor (t wi h tattle) show grestore\n", colour[(i + 3) % 6 + 1]
        }
        print "grestore"
        # A box rotated inside an upright one: skewed lines, the same skew
        # twice in two colours.
        print "gsave 220 170 190 140 rectclip 315 240 translate 17 rotate -95 -60 190 120 rectclip"
        print "/Times-Italic findfont 13 scalefont setfont"
        for (i = 0; i < 8; i++) {
            printf "gsave -90 %d translate [1 0 %.2f 1 0 0] concat 0 0 moveto %s setrgbcolor (attest the%s latest) show grestore\n", -55 + i * 15, (i % 4) * 0.2 - 0.3, colour[(i + 1) % 6 + 1], once[8 - i]
        }
        print "grestore"
        # A circle: a scale unequal in x and y, text running up and down.
        print "0.1 0.3 0.1 setrgbcolor 10 10 200 150 rectfill"
        print "gsave newpath 110 85 70 0 360 arc clip /Helvetica-Bold findfont 9 scalefont setfont"
        for (i = 0; i < 6; i++) {
            printf "gsave %d 20 translate 90 rotate 1 1.3 scale 0 0 moveto %s setrgbcolor (eaten tea %s ate) show grestore\n", 50 + i * 22, colour[i + 1], once[i + 2]
        }
        printf "gsave 160 135 translate -90 rotate 0 0 moveto %s setrgbcolor (tea at ten%s tea) show grestore\n", colour[4], once[1]
        print "grestore"
        # Two boxes crossed, even-odd: their overlap is left out.
        print "gsave newpath 220 10 moveto 410 10 lineto 410 100 lineto 220 100 lineto closepath"
        print "280 40 moveto 350 40 lineto 350 165 lineto 280 165 lineto closepath eoclip newpath"
        print "/Times-Roman findfont 12 scalefont setfont"
        for (i = 0; i < 9; i++) {
            printf "gsave 225 %d moveto %d rotate %s setrgbcolor (state test seat%s estate tattoo) show grestore\n", 16 + i * 16, -(i % 3) * 4, colour[(i + 2) % 6 + 1], once[i % 8 + 1]
        }
        print "grestore"
        print "showpage"; print "%%EOF"
    }'
}

all_figures="logo plot lines map photo picture cmyk listing"
# logo: the project's sample; lines/map: 2000/20000 strokes; photo: a grey
# 400 x 300 picture; picture: a colour 1000 x 1000 one, 6 MB; cmyk: a chart
# in process colours; listing: six pages of program text.
make_figure() {
    case $1 in
        logo) cp "$root/docs/sample.eps" "$2" ;;
        plot) plot > "$2" ;;
        lines) vector 2000 > "$2" ;;
        map) vector 20000 > "$2" ;;
        photo) picture 400 300 1 > "$2" ;;
        picture) picture 1000 1000 3 > "$2" ;;
        cmyk) cmyk > "$2" ;;
        listing) listing > "$2" ;;
        labels) labels > "$2" ;;
        clips) clips > "$2" ;;
    esac
}
