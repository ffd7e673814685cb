# Every real install converts confined as it does unconfined: the real
# pstoedit and Ghostscript, set up as users set them up (a store of links,
# a prefix whose program finds its library by RUNPATH $ORIGIN/../lib and
# its resources beside bin/, LD_LIBRARY_PATH, GS=, ~/.pstoedit.reg, a
# fontconfig directory outside the system's, a font linked into the
# user's font directory, a relative GS_FONTPATH), each give status 0 and
# the same rendering as a run on a kernel without Landlock (strace answers
# the probe with ENOSYS), and the Ghostscript the user set up is the one
# that ran: its stand-in says so on standard error before it runs the
# real one.
. "$TESTS/cli/lib.sh"
. "$TESTS/faults/helpers.sh"
CC=${CC:-cc}
command -v "$CC" > /dev/null || { echo "installs.sh: no C compiler ($CC)" >&2; exit 1; }
strace -f -o /dev/null true 2> /dev/null || { echo "installs.sh: strace cannot trace here" >&2; exit 1; }
REAL_GS=$(command -v gs) || { echo "installs.sh: gs is not installed" >&2; exit 1; }
S=$SCRATCH
mkdir -p "$S/tmp" "$S/work"
BASE_PATH=/usr/bin:/bin

# A Ghostscript of the user's: a script that marks its run, then runs the
# real one.
stand_in_gs() { # path who
    mkdir -p "${1%/*}"
    printf '#!/bin/sh\necho "gs of %s ran" >&2\nexec %s "$@"\n' "$2" "$REAL_GS" > "$1"
    chmod 755 "$1"
}

# A compiled one, whose mark comes from a library of its own, and which
# reads a file of its prefix's share/ (the resources beside bin/).
cat > "$S/mark.c" <<'EOF'
#include <stdio.h>
void mark(const char *who) { fprintf(stderr, "gs of %s ran\n", who); }
EOF
cat > "$S/gs.c" <<'EOF'
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
void mark(const char *who);
int main(int argc, char **argv)
{
    (void)argc;
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 64);
    if (n < 0)
        return 126;
    path[n] = '\0';
    strcpy(strrchr(path, '/'), "/../share/bboxpdf/who");
    char who[64] = "";
    FILE *f = fopen(path, "r");
    if (!f || !fgets(who, sizeof who, f)) {
        perror(path);
        return 126;
    }
    who[strcspn(who, "\n")] = '\0';
    mark(who);
    execv(GS, argv);
    return 127;
}
EOF
compiled_gs() { # prefix who rpath
    mkdir -p "$1/bin" "$1/lib" "$1/share/bboxpdf"
    printf '%s\n' "$2" > "$1/share/bboxpdf/who"
    "$CC" -shared -fPIC -o "$1/lib/libmark.so" "$S/mark.c" || fail "cannot build libmark.so"
    # shellcheck disable=SC2086
    "$CC" -DGS="\"$REAL_GS\"" -o "$1/bin/gs" "$S/gs.c" -L"$1/lib" -lmark ${3-} || fail "cannot build $1/bin/gs"
}

# The installs. A store of links, as nix profiles and GNU Stow make them.
mkdir -p "$S/store/pstoedit/bin" "$S/profile/bin"
cp "$REAL_PSTOEDIT" "$S/store/pstoedit/bin/pstoedit"
stand_in_gs "$S/store/ghostscript/bin/gs" "the store"
ln -s ../../store/pstoedit/bin/pstoedit "$S/profile/bin/pstoedit"
ln -s ../../store/ghostscript/bin/gs "$S/profile/bin/gs"
# Only Ghostscript linked so: refused, the shell would go on down PATH.
mkdir -p "$S/gs-profile/bin"
ln -s ../../store/ghostscript/bin/gs "$S/gs-profile/bin/gs"
# Before it on PATH, a gs the shell finds first but cannot run, and so
# goes on from.
mkdir -p "$S/not-runnable/bin"
printf '#!/bin/sh\necho "gs that cannot run ran" >&2\n' > "$S/not-runnable/bin/gs"
chmod 644 "$S/not-runnable/bin/gs"
# A prefix found by RUNPATH; one found by LD_LIBRARY_PATH.
compiled_gs "$S/prefix" "the prefix" "-Wl,-rpath,\$ORIGIN/../lib"
compiled_gs "$S/plain" "LD_LIBRARY_PATH"
mv "$S/plain/lib" "$S/libraries"
# Named by GS, and by ~/.pstoedit.reg.
stand_in_gs "$S/opt/gs/bin/gs" "GS"
stand_in_gs "$S/registry/bin/gs" "the registry"
mkdir -p "$S/home"
printf 'common/gstocall:%s\n' "$S/registry/bin/gs" > "$S/home/.pstoedit.reg"
# A font only fontconfig knows, named in a configuration of the user's;
# the same font linked into the user's own font directory; and found by
# a relative GS_FONTPATH.
mkdir -p "$S/fontconfig/fonts" "$S/font-store" "$S/linked-home/.local/share/fonts" "$S/work/fonts"
cat > "$S/rename_font.py" <<'EOF'
# A copy of a TrueType font under a family of its own, which no
# configuration of the system's names: its name table's "DejaVu" becomes
# "Bboxpf", the same length, so that nothing else moves.
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
for i in range(struct.unpack(">H", data[4:6])[0]):
    tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
    if tag == b"name":
        table = bytes(data[offset:offset + length])
        table = table.replace("DejaVu".encode("utf-16-be"), "Bboxpf".encode("utf-16-be")).replace(b"DejaVu", b"Bboxpf")
        data[offset:offset + length] = table
open(sys.argv[2], "wb").write(data)
EOF
FONT=$(fc-match -f '%{file}' 'DejaVu Sans:bold')
/usr/bin/python3 "$S/rename_font.py" "$FONT" "$S/font-store/Outside-Bold.ttf" || fail "cannot make the font"
cp "$S/font-store/Outside-Bold.ttf" "$S/fontconfig/fonts/"
cp "$S/font-store/Outside-Bold.ttf" "$S/work/fonts/"
ln -s "$S/font-store/Outside-Bold.ttf" "$S/linked-home/.local/share/fonts/Outside-Bold.ttf"
cat > "$S/fontconfig/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <dir>$S/fontconfig/fonts</dir>
</fontconfig>
EOF

cd "$S/work" || exit 1
cp "$SAMPLES/sample.eps" sample.eps
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 440 100\n/BboxpfSans-Bold findfont 72 scalefont setfont\n6 20 moveto (Outside) show\nshowpage\n' > font.eps
sed 's/BboxpfSans-Bold/Helvetica-Bold/' font.eps > substitute.eps

# Each row: what, the figure, the environment, the line the user's gs
# says ("" for the system's gs). fontconfig keeps its caches in the
# scratch directory.
UNCONFINED="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o /dev/null -e inject=landlock_create_ruleset:error=ENOSYS"
while IFS='|' read -r what figure environment said; do
    environment=$(eval "echo \"$environment\"")
    for how in confined unconfined; do
        rm -f "$how.pdf"
        if [ "$how" = confined ]; then
            # shellcheck disable=SC2086
            run TMPDIR="$S/tmp" XDG_CACHE_HOME="$S/cache" $environment "$BBOXPDF" "$figure" "$how.pdf"
        else
            # shellcheck disable=SC2086
            run TMPDIR="$S/tmp" XDG_CACHE_HOME="$S/cache" $environment $UNCONFINED "$BBOXPDF" "$figure" "$how.pdf"
        fi
        expect_status 0 "$what, $how"
        if [ -n "$said" ]; then
            grep -qx "gs of $said ran" "$SCRATCH/err" || fail "$what, $how: not the user's gs: [$(head -c 300 "$SCRATCH/err")]"
        fi
        pdftoppm -r 72 -gray -singlefile "$how.pdf" "$how" 2> /dev/null || fail "$what, $how: cannot render"
    done
    cmp -s confined.pgm unconfined.pgm || fail "$what: the confined run's rendering differs from the unconfined one's"
    if [ "$figure" = font.eps ]; then
        # Not a substitute's rendering, which the comparison would miss if
        # both runs substituted.
        run TMPDIR="$S/tmp" PATH="$BASE_PATH" "$BBOXPDF" substitute.eps substitute.pdf
        pdftoppm -r 72 -gray -singlefile substitute.pdf substitute 2> /dev/null
        ! cmp -s confined.pgm substitute.pgm || fail "$what: the font was substituted"
    fi
    expect_no_leftovers "$S/tmp" "$what"
done <<ROWS
a store of links|sample.eps|PATH=\$S/profile/bin:\$BASE_PATH|the store
gs alone a link|sample.eps|PATH=\$S/gs-profile/bin:\$BASE_PATH|the store
gs a link after one that cannot run|sample.eps|PATH=\$S/not-runnable/bin:\$S/gs-profile/bin:\$BASE_PATH|the store
a prefix with RUNPATH|sample.eps|PATH=\$S/prefix/bin:\$BASE_PATH|the prefix
LD_LIBRARY_PATH|sample.eps|PATH=\$S/plain/bin:\$BASE_PATH LD_LIBRARY_PATH=\$S/libraries|LD_LIBRARY_PATH
GS|sample.eps|PATH=\$BASE_PATH GS=\$S/opt/gs/bin/gs|GS
GS quoted|sample.eps|PATH=\$BASE_PATH GS='\$S/opt/gs/bin/gs'|GS
.pstoedit.reg|sample.eps|PATH=\$BASE_PATH HOME=\$S/home|the registry
a fontconfig directory|font.eps|PATH=\$BASE_PATH FONTCONFIG_FILE=\$S/fontconfig/fonts.conf|
a linked font|font.eps|PATH=\$BASE_PATH HOME=\$S/linked-home XDG_DATA_HOME=\$S/linked-home/.local/share|
a relative GS_FONTPATH|font.eps|PATH=\$BASE_PATH GS_FONTPATH=fonts|
ROWS

# A Ghostscript named by what only the shell can tell (an expansion, an
# escape) cannot be the one allowed for certain: the converter does not
# start, rather than run another in silence.
for gs in '$HOME/gs' '`which gs`' "$S/opt/gs/bin/\\gs"; do
    printf 'old output\n' > old.pdf
    run TMPDIR="$S/tmp" PATH="$BASE_PATH" GS="$gs" "$BBOXPDF" sample.eps old.pdf
    expect_status 3 "GS=$gs"
    expect_last_err "GS=$gs" "converter pstoedit cannot be started"
    [ "$(cat old.pdf)" = "old output" ] || fail "GS=$gs: the old output was not kept"
done
expect_no_leftovers "$S/tmp" "GS the shell expands"
finish
