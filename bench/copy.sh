#!/bin/bash
# What the copy of the converter's picture.pdf to the output's temporary
# file costs, against a rename of picture.pdf to the output path, on the
# PDF of the 6 MB picture of whole.sh (made by bboxpdf), the PDF of the
# listing (made by bboxpdf, text as outlines) and a large PDF-sized file
# (SIZE_MIB, default 64 MiB of random bytes).
#
# Each round first writes a fresh picture.pdf in a private directory, as
# Ghostscript leaves it (new blocks in the page cache, not yet on the disk),
# outside the timing; then, in alternating order, one of:
#   copy    what bboxpdf does: a new temporary file beside the output, the
#           PDF copied into it in pieces of the program's work buffer
#           (31 000 bytes), fsync, rename over the output, unlink of
#           picture.pdf;
#   rename  fsync of picture.pdf, rename of it over the output (the same
#           file system here; bboxpdf cannot count on that, since TMPDIR
#           may be elsewhere);
# and, without the flush, copy-nosync and rename-nosync, to show the copy's
# own share. Prints the median microseconds of each and the median of each
# round's copy - rename.
#
#   bench/copy.sh [ROUNDS]     default 50 (10 for the large file)
# Environment: BBOXPDF=path (default build-bench/bboxpdf), SIZE_MIB,
# DIR (where the files go, default TMPDIR or /tmp), CC (default cc).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bboxpdf=${BBOXPDF:-$root/build-bench/bboxpdf}
rounds=${1:-}
size_mib=${SIZE_MIB:-64}
[ -x "$bboxpdf" ] || { echo "copy.sh: no program at $bboxpdf (build build-bench first)" >&2; exit 2; }

work=$(mktemp -d "${DIR:-${TMPDIR:-/tmp}}/copy.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
. "$here/figures.sh"

cat > "$work/copy.c" <<'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char data[1 << 16], piece[31000];

static long long usec(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

static void die(const char *what)
{
    perror(what);
    exit(2);
}

/* picture.pdf as the converter leaves it: a new file written in 64 KiB writes. */
static void fresh_source(const char *source, const char *pdf)
{
    int in = open(pdf, O_RDONLY), out = open(source, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        die("open");
    ssize_t n;
    while ((n = read(in, data, sizeof data)) > 0)
        if (write(out, data, n) != n)
            die("write");
    if (n < 0 || close(out) != 0)
        die("close");
    close(in);
}

static void copy(const char *source, const char *dir, const char *target, int sync)
{
    char temp[4096];
    snprintf(temp, sizeof temp, "%s/.bboxpdf.XXXXXX", dir);
    int out = mkstemp(temp), in = open(source, O_RDONLY);
    if (out < 0 || in < 0)
        die("open");
    ssize_t n;
    while ((n = read(in, piece, sizeof piece)) > 0)
        if (write(out, piece, n) != n)
            die("write");
    if (n < 0 || (sync && fsync(out) != 0) || close(out) != 0 || close(in) != 0)
        die("copy");
    if (rename(temp, target) != 0 || unlink(source) != 0)
        die("rename");
}

static void move(const char *source, const char *target, int sync)
{
    if (sync) {
        int fd = open(source, O_RDONLY);
        if (fd < 0 || fsync(fd) != 0 || close(fd) != 0)
            die("fsync");
    }
    if (rename(source, target) != 0)
        die("rename");
}

static int cmp(const void *a, const void *b)
{
    long long x = *(const long long *)a, y = *(const long long *)b;
    return x < y ? -1 : x > y;
}

static long long median(long long *v, int n)
{
    qsort(v, n, sizeof *v, cmp);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* copy PDF WORKDIR ROUNDS: prints the medians, microseconds. */
int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const char *pdf = argv[1], *dir = argv[2];
    int rounds = atoi(argv[3]);
    char source[4096], target[4096], private_dir[4096];
    snprintf(private_dir, sizeof private_dir, "%s/private", dir);
    snprintf(source, sizeof source, "%s/picture.pdf", private_dir);
    snprintf(target, sizeof target, "%s/out.pdf", dir);
    long long *t[4], *d = malloc(rounds * sizeof *d);
    for (int k = 0; k < 4; k++)
        t[k] = malloc(rounds * sizeof *t[k]);
    for (int r = -2; r < rounds; r++) {
        for (int i = 0; i < 4; i++) {
            int k = (i + (r + 2)) % 4;
            fresh_source(source, pdf);
            long long start = usec();
            if (k < 2)
                copy(source, dir, target, k == 0);
            else
                move(source, target, k == 2);
            long long took = usec() - start;
            if (r >= 0)
                t[k][r] = took;
        }
        if (r >= 0)
            d[r] = t[0][r] - t[2][r];
    }
    const char *names[] = {"copy", "copy-nosync", "rename", "rename-nosync"};
    for (int k = 0; k < 4; k++)
        printf(" %s=%lld", names[k], median(t[k], rounds));
    printf(" copy-rename=%lld\n", median(d, rounds));
    return 0;
}
EOF
"${CC:-cc}" -O2 -o "$work/copy" "$work/copy.c"
mkdir "$work/private"

export SOURCE_DATE_EPOCH=1700000000
make_figure picture "$work/picture.eps"
"$bboxpdf" "$work/picture.eps" "$work/picture-pdf" < /dev/null || { echo "copy.sh: bboxpdf failed on picture" >&2; exit 2; }
make_figure listing "$work/listing.ps"
"$bboxpdf" "$work/listing.ps" "$work/listing-pdf" < /dev/null || { echo "copy.sh: bboxpdf failed on listing" >&2; exit 2; }
head -c $((size_mib * 1048576)) /dev/urandom > "$work/large-pdf"

printf '%-10s %11s %11s %11s %11s %11s %11s\n' pdf bytes copy copy-nosync rename rename-nosync copy-rename
for name in picture listing large; do
    n=${rounds:-50}
    [ "$name" != large ] || n=${rounds:-10}
    line=$("$work/copy" "$work/$name-pdf" "$work" "$n")
    printf '%-10s %11d' "$name" "$(wc -c < "$work/$name-pdf")"
    for key in copy copy-nosync rename rename-nosync copy-rename; do
        value=$(printf '%s\n' $line | sed -n "s/^$key=//p")
        printf ' %9.3fms' "$(awk -v v="$value" 'BEGIN { print v / 1000 }')"
    done
    echo
done
echo "medians of ${rounds:-50 (10 for large)} rounds in $work's file system; copy-rename: median of each round's difference"
