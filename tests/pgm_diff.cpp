// Compares two binary PGM (grey) or PPM (colour) images of the same size
// and kind: exits 0 when at most the given per-mille of samples differ by
// more than the given levels. A PPM's samples are its pixels' channels, each
// compared on its own, so that red turned black differs in full.
// Usage: pgm_diff a.pgm b.pgm levels per-mille
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Skips whitespace and # comments, then reads decimal digits; a missing number or end of file
// gives false.
bool read_number(FILE *f, long *value)
{
    int c;
    do {
        c = fgetc(f);
        // A comment ends on its newline, which the outer loop then skips as whitespace.
        if (c == '#')
            while (c != '\n' && c != EOF)
                c = fgetc(f);
    } while (c == ' ' || c == '\n' || c == '\r' || c == '\t');
    if (c < '0' || c > '9')
        return false;
    *value = 0;
    while (c >= '0' && c <= '9') {
        *value = *value * 10 + (c - '0');
        // Also consumes the one byte after the last digit, so after the third header number the
        // stream stands at the first pixel.
        c = fgetc(f);
    }
    return true;
}

// Reads a P5 or P6 image; kind is '5' or '6'.
bool read_pgm(const char *path, int *kind, long *width, long *height, std::vector<unsigned char> *pixels)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    long max = 0;
    bool ok = fgetc(f) == 'P';
    if (ok) {
        *kind = fgetc(f);
        ok = *kind == '5' || *kind == '6';
    }
    ok = ok && read_number(f, width) && read_number(f, height) && read_number(f, &max) && max == 255;
    if (ok) {
        pixels->resize(static_cast<size_t>(*width * *height * (*kind == '6' ? 3 : 1)));
        ok = fread(pixels->data(), 1, pixels->size(), f) == pixels->size();
    }
    fclose(f);
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s a.pgm b.pgm levels per-mille\n", argv[0]);
        return 2;
    }
    long aw, ah, bw, bh;
    int akind, bkind;
    std::vector<unsigned char> a, b;
    if (!read_pgm(argv[1], &akind, &aw, &ah, &a) || !read_pgm(argv[2], &bkind, &bw, &bh, &b)) {
        fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
        return 2;
    }
    if (akind != bkind) {
        fprintf(stderr, "one image is grey, the other colour\n");
        return 1;
    }
    if (aw != bw || ah != bh) {
        fprintf(stderr, "sizes differ: %ldx%ld and %ldx%ld\n", aw, ah, bw, bh);
        return 1;
    }
    long levels = atol(argv[3]), per_mille = atol(argv[4]);
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); i++)
        if (labs(static_cast<long>(a[i]) - static_cast<long>(b[i])) > levels)
            differing++;
    if (differing * 1000 > static_cast<size_t>(per_mille) * a.size()) {
        fprintf(stderr, "%zu of %zu samples differ\n", differing, a.size());
        return 1;
    }
    return 0;
}
