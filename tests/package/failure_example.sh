#!/bin/sh
# The README's example of a figure Ghostscript fails on, run as printed:
# the figure it shows with cat, converted by the program, must print the
# lines the README quotes, in order ("…" stands for what it leaves out,
# within a line or for whole lines), and end with the status it shows. The
# byte the README names as the end of the bad word must be that, and the
# position it says Ghostscript gives must be the one printed. The manual
# page's shorter quotation ("..." for what it leaves out) must be among the
# same lines, in order.
. "$TESTS/cli/lib.sh"

PATH="$(dirname "$BBOXPDF"):$PATH"
export PATH
cd "$SCRATCH" || exit 1

# The session: from "$ cat plot.eps" to the status after "$ echo $?".
awk '/^    \$ cat plot\.eps$/ { on = 1 } on && !/^    / { exit } on { print substr($0, 5) }' \
    "$TESTS/../README.md" > session
grep -qx '\$ cat plot\.eps' session || { fail "no example session with plot.eps in README.md"; finish; }
sed -n '2,/^\$ /p' session | sed '$d' > plot.eps
command=$(sed -n '/^\$ bboxpdf /{s/^\$ //p;q;}' session)
[ "$command" = "bboxpdf plot.eps plot.pdf" ] || fail "the session runs [$command]"
sed -n '/^\$ bboxpdf /,/^\$ echo/p' session | sed '1d;$d' > want
want_status=$(sed -n '/^\$ echo \$?$/{n;p;}' session)

$command 2> got
status=$?
[ "$status" = "$want_status" ] || fail "status $status, the README shows [$want_status]"
[ ! -e plot.pdf ] || fail "a PDF was made of the failing figure"

# match WANT GOT ELISION: whether every line of WANT matches the next lines
# of GOT, ELISION standing for any text within a line, and a line that is
# ELISION alone for any lines (ELISION lines may also be left out between
# any two, with "gaps").
match() {
    awk -v elision="$3" -v gaps="${4:-}" '
        # The line as a regular expression: its text literal, each
        # ELISION any text.
        function pattern(line,    out, part, at) {
            out = ""
            for (;;) {
                at = index(line, elision)
                part = at ? substr(line, 1, at - 1) : line
                gsub(/[][\\^$.|?*+(){}\/]/, "\\\\&", part)
                out = out part
                if (!at) return "^" out "$"
                out = out ".*"
                line = substr(line, at + length(elision))
            }
        }
        NR == FNR { got[++ngot] = $0; next }
        { want[++nwant] = $0 }
        END {
            g = 1
            for (w = 1; w <= nwant; w++) {
                if (want[w] == elision) { skip = 1; continue }
                p = pattern(want[w])
                while (g <= ngot && got[g] !~ p && (skip || gaps != "")) g++
                if (g > ngot || got[g] !~ p) { print "no line [" want[w] "] in its place"; exit 1 }
                g++
                skip = 0
            }
            if (!skip && gaps == "" && g <= ngot) { print "more lines after [" want[nwant] "]"; exit 1 }
        }' "$2" "$1"
}
why=$(match want got '…') ||
    fail "the README's output is not what the program prints: $why; it prints [$(cat got)]"

# The numbers in the README's words: the bad word's last byte, and the
# position Ghostscript gives.
said=$(tr '\n' ' ' < "$TESTS/../README.md" |
    sed -n 's/.*`nosuchoperator` ends at *byte \([0-9]*\) of *`plot\.eps`, but Ghostscript gives \([0-9]*\).*/\1 \2/p')
[ -n "$said" ] || fail "the README does not say where the bad word ends and what Ghostscript gives"
word_end=$(($(grep -bo nosuchoperator plot.eps | cut -d: -f1) + 14))
position=$(sed -n 's/^Current file position is //p' got)
[ "$said" = "$word_end $position" ] ||
    fail "the README says [$said], but the word ends at byte $word_end and Ghostscript gives $position"

# The manual page's quotation of the same run.
awk '/^\.Bd -literal/ { start = 1; next }
     start && /^Error: \/undefined in nosuchoperator$/ { on = 1 }
     { start = 0 }
     /^\.Ed/ { on = 0 }
     on' "$TESTS/../man/bboxpdf.1" > man-want
[ -s man-want ] || fail "the manual page does not quote the failing run"
why=$(match man-want got '...' gaps) ||
    fail "the manual page's quotation is not what the program prints: $why"
grep -q "whose word ends at byte $word_end of the file" "$TESTS/../man/bboxpdf.1" ||
    fail "the manual page does not say that the word ends at byte $word_end"

finish
