# What whole.sh and own.sh time with, sourced by both (bash).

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
# that keeps its words (one a line) in $WORDS and its GLIBC_TUNABLES in
# $WORDS.tunables, copies the PostScript it is given to $KEEP (and its
# working directory to $WHERE, when set), and then runs the real PSTOEDIT.
write_recording_converter() {
    cat > "$1" <<STANDIN
#!/bin/sh
for word; do printf '%s\n' "\$word"; done > "\$WORDS"
if [ -n "\${GLIBC_TUNABLES+set}" ]; then printf '%s' "\$GLIBC_TUNABLES" > "\$WORDS.tunables"; else rm -f "\$WORDS.tunables"; fi
input=
for word; do [ "\$word" = "\${word%.ps}" ] || input=\$word; done
[ -n "\$input" ] && cp "\$input" "\$KEEP" && { [ -z "\${WHERE:-}" ] || pwd > "\$WHERE"; }
exec "$2" "\$@"
STANDIN
    chmod +x "$1"
}
