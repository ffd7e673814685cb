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
