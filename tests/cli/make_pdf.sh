#!/bin/sh
# Writes on standard output a well-formed PDF with PAGES pages (default 1)
# of WIDTH x HEIGHT points, each with a line drawn, and PAD more bytes of
# comment in the content stream (at least 2, or none) to make it as large
# as a case needs, and KEYS in every page's dictionary (such as a CropBox):
# what a converter that did its job leaves, for the stand-in converters to
# hand back.
#   make_pdf.sh WIDTH HEIGHT [PAGES [PAD [KEYS]]]
# The stand-in may run with a PATH of a test's own making.
PATH=/usr/bin:/bin:$PATH
LC_ALL=C
export LC_ALL
w=$1 h=$2 pages=${3:-1} pad=${4:-0} keys=${5:-}

# Every byte is counted as it is written, for the cross-reference table.
at=0
offsets=""
put() {
    printf '%s' "$1"
    at=$((at + ${#1}))
}
object() { # number, body
    offsets="$offsets $at"
    put "$1 0 obj
$2
endobj
"
}

put '%PDF-1.5
'
object 1 '<< /Type /Catalog /Pages 2 0 R >>'
kids=""
i=0
while [ $i -lt "$pages" ]; do
    kids="$kids${kids:+ }$((4 + i)) 0 R"
    i=$((i + 1))
done
object 2 "<< /Type /Pages /Kids [$kids] /Count $pages >>"
line="0 0 m $w $h l S"
offsets="$offsets $at"
put "3 0 obj
<< /Length $((${#line} + 1 + pad)) >>
stream
$line
"
if [ "$pad" -gt 0 ]; then
    printf '%%'
    head -c $((pad - 2)) /dev/zero | tr '\0' x
    printf '\n'
    at=$((at + pad))
fi
put '
endstream
endobj
'
i=0
while [ $i -lt "$pages" ]; do
    object $((4 + i)) "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 $w $h] $keys/Contents 3 0 R >>"
    i=$((i + 1))
done
xref=$at
printf 'xref\n0 %d\n0000000000 65535 f \n' $((4 + pages))
for offset in $offsets; do
    printf '%010d 00000 n \n' "$offset"
done
printf 'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' $((4 + pages)) "$xref"
