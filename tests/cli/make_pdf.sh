#!/bin/sh
# Writes on standard output a well-formed PDF with PAGES pages (default 1)
# of WIDTH x HEIGHT points, each with a line drawn: what a converter that
# did its job leaves, for the stand-in converter to hand back.
#   make_pdf.sh WIDTH HEIGHT [PAGES]
# The stand-in may run with a PATH of a test's own making.
PATH=/usr/bin:/bin:$PATH
LC_ALL=C awk -v w="$1" -v h="$2" -v pages="${3:-1}" 'BEGIN {
    n = 0
    obj[++n] = "<< /Type /Catalog /Pages 2 0 R >>"
    kids = ""
    for (i = 0; i < pages; i++)
        kids = kids sprintf("%s%d 0 R", i ? " " : "", 4 + 2 * i)
    obj[++n] = "<< /Type /Pages /Kids [" kids "] /Count " pages " >>"
    content = "0 0 m 10 10 l S"
    obj[++n] = "<< /Length " length(content) " >>\nstream\n" content "\nendstream"
    for (i = 0; i < pages; i++) {
        obj[++n] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " w " " h "] /Contents 3 0 R >>"
        obj[++n] = "<< /Producer (stand-in) >>"
    }
    out = "%PDF-1.5\n"
    for (i = 1; i <= n; i++) {
        offset[i] = length(out)
        out = out i " 0 obj\n" obj[i] "\nendobj\n"
    }
    xref = length(out)
    out = out "xref\n0 " n + 1 "\n0000000000 65535 f \n"
    for (i = 1; i <= n; i++)
        out = out sprintf("%010d 00000 n \n", offset[i])
    printf "%strailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", out, n + 1, xref
}'
