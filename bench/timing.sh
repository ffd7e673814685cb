# What whole.sh and own.sh time with, sourced by both and by options.sh and
# nogc.sh (bash).

# Microseconds since the epoch, from EPOCHREALTIME's seconds.micro form.
now() {
    local t=$EPOCHREALTIME
    echo $(( ${t%.*} * 1000000 + 10#${t#*.} ))
}

# The median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bboxpdf hands the converter a GLIBC_TUNABLES of its own. The stand-ins
# that record its words keep that value in WORDS.tunables (absent when none
# was set), read_tunables WORDS reads it once, and replay_tunables puts it
# back (in the replay's subshell, before its exec), so that the replayed
# converter runs as it ran under bboxpdf.
read_tunables() {
    tunables_set=0 tunables=
    if [ -e "$1.tunables" ]; then
        tunables_set=1
        tunables=$(cat "$1.tunables")
    fi
}
replay_tunables() {
    if [ "$tunables_set" = 1 ]; then export GLIBC_TUNABLES="$tunables"; else unset GLIBC_TUNABLES; fi
}

# write_recording_converter FILE PSTOEDIT: a stand-in for pstoedit at FILE
# that writes a record of its run to standard error, then runs the real
# PSTOEDIT. bboxpdf runs the converter confined, where it may write only in
# the private directory, which is gone once the run ends, and with none of
# our variables: the one way out is what it says, which bboxpdf passes on to
# its own standard error. Each item is one line, base64 so that bboxpdf's
# escaping of control bytes leaves it as it is: the words (one line each),
# GLIBC_TUNABLES (when set), the working directory, the PostScript it is
# given, and an end mark, written last, that shows the record is whole.
write_recording_converter() {
    cat > "$1" <<STANDIN
#!/bin/sh
{
for word; do printf 'recorded-word: %s\n' "\$(printf '%s' "\$word" | base64 -w 0)"; done
if [ -n "\${GLIBC_TUNABLES+set}" ]; then
    printf 'recorded-tunables: %s\n' "\$(printf '%s' "\$GLIBC_TUNABLES" | base64 -w 0)"
fi
printf 'recorded-where: %s\n' "\$(pwd | base64 -w 0)"
input=
for word; do [ "\$word" = "\${word%.ps}" ] || input=\$word; done
if [ -n "\$input" ] && [ -r "\$input" ]; then
    printf 'recorded-input: '
    base64 -w 0 "\$input" && printf '\n' && printf 'recorded-end\n'
fi
} >&2
exec "$2" "\$@"
STANDIN
    chmod +x "$1"
}

# read_record ERR WORDS KEEP [WHERE]: takes the stand-in's record out of
# ERR, bboxpdf's standard error: the words, one a line, to WORDS (and the
# GLIBC_TUNABLES to WORDS.tunables, or none when it was not set), the
# PostScript to KEEP, the working directory to WHERE. Fails, writing
# nothing, when the record did not arrive whole.
read_record() {
    grep -qx 'recorded-end' "$1" && [ "$(grep -c '^recorded-input: ' "$1")" = 1 ] || return 1
    sed -n 's/^recorded-word: //p' "$1" | while IFS= read -r word; do
        printf '%s' "$word" | base64 -d && echo || exit 1
    done > "$2" || return 1
    rm -f "$2.tunables"
    if grep -q '^recorded-tunables: ' "$1"; then
        sed -n 's/^recorded-tunables: //p' "$1" | base64 -d > "$2.tunables" || return 1
    fi
    sed -n 's/^recorded-input: //p' "$1" | base64 -d > "$3" || return 1
    [ -z "${4:-}" ] || sed -n 's/^recorded-where: //p' "$1" | base64 -d > "$4" || return 1
}

# What bboxpdf said, without the stand-in's record: for a message on a
# failure.
unrecorded() {
    grep -v '^recorded-' "$1" || true
}
