#!/bin/bash
# Runs the pelbin tool against simulated benches and checks exit status and
# output of each case in the table below.
#
# usage: run_tool_tests.sh LAUNCHER PELBIN
#   LAUNCHER  the pelbin-sim launcher
#   PELBIN    the pelbin tool
set -u

launcher=$1
pelbin=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
cases=0

# t BENCH STATUS CHECK ARGS...
#   BENCH   bench file in this directory without .toml, or "none" to run the
#           tool without the launcher (usage errors touch no adapter)
#   STATUS  expected exit status
#   CHECK   re:REGEX   some line of stdout+stderr matches the extended regex
#           !re:REGEX  no line matches
#           file:NAME  stdout equals expected/NAME exactly
# T_INPUT, when set, names the file fed to the tool's stdin.
t() {
    local bench=$1 status=$2 check=$3
    shift 3
    cases=$((cases + 1))
    local out=$work/out err=$work/err got
    local -a cmd=("$pelbin" "$@")
    [[ $bench != none ]] && cmd=("$launcher" --bench "$here/$bench.toml" -- "${cmd[@]}")
    "${cmd[@]}" <"${T_INPUT:-/dev/null}" >"$out" 2>"$err"
    got=$?
    local ok=1 why=""
    if [[ $got != "$status" ]]; then
        ok=0 why="exit status $got, expected $status"
    else
        case $check in
            re:*) cat "$out" "$err" | grep -Eq -- "${check#re:}" || ok=0 why="no line matches /${check#re:}/" ;;
            '!re:'*) cat "$out" "$err" | grep -Eq -- "${check#!re:}" && ok=0 why="a line matches /${check#!re:}/" ;;
            file:*) diff -u "$here/expected/${check#file:}" "$out" >"$work/diff" || ok=0 why="output differs:
$(cat "$work/diff")" ;;
            *) ok=0 why="bad check '$check'" ;;
        esac
    fi
    if ((ok)); then
        echo "ok   pelbin $*"
    else
        failures=$((failures + 1))
        echo "FAIL pelbin $* [bench $bench]: $why"
        echo "---- stdout"; cat "$out"
        echo "---- stderr"; cat "$err"
        echo "----"
    fi
}

# Batch files used by the cases.
cat >"$work/set_dump" <<'BATCH'
# write five bytes within one EEPROM page, then show them with partial rows
i2c set 0x50 0x12 0x48 0x65 0x6c 0x6c 0x6f
i2c dump 0x50 --start 0x0c --length 24
BATCH
cat >"$work/transfer" <<'BATCH'
i2c transfer 0x50 --write 0x20 0xaa 0xbb
i2c transfer 0x50 --write 0x20 --read 2
BATCH
cat >"$work/stop" <<'BATCH'
i2c get 0x51 0
list
BATCH
cat >"$work/usage" <<'BATCH'
list

i2c get 0x50
list
BATCH
printf 'i2c set 0x48 2 0x77\ni2c get 0x48 0 3\n' >"$work/stdin"
printf '# no i2c verb is called frob\ni2c frob\n' >"$work/unknown"
printf 'batch other\n' >"$work/unknown_root"

# ---- list
t bench 0 file:list.txt list
t bench 0 file:list.json list --json
t empty 1 're:^pelbin: list: no adapters found$' list
t empty 1 '!re:BOARD' list

# ---- i2c scan
t bench 0 file:scan.txt i2c scan
t bench 0 're:^00: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --$' i2c scan -a
t bench 0 're:^70: -- -- -- -- -- -- -- --$' i2c scan
t bench 0 're:^50: (-- ){15}--$' i2c scan -c 1
t bench 0 're:^40: (-- ){15}--$' i2c scan -d 1

# ---- i2c get / set / dump / transfer
t bench 0 're:^0x1a 0x2b 0x3c$' i2c get 0x48 0 3
t bench 0 're:^0x2b$' i2c get 72 1
t bench 0 're:^0x1a 0x2b 0x3c$' i2c read 0x48 0 3
t bench 0 '!re:.' i2c write 0x48 0 0x10
t bench 0 're:^0x2b 0x3c$' i2c write-read 0x48 --write 1 --read 2
t bench 0 're:^0xff$' i2c get 0x50 0xff
# nothing answers at 0x51, nor anywhere on channel 1 or on adapter 1: the adapter reports a failure
t bench 1 're:^pelbin: i2c get: the adapter reported a failure: no acknowledge from address 0x51, or a bus error \(Execute the command failed, -10\)$' i2c get 0x51 0
t bench 1 're:^pelbin: i2c get: no adapter 2 \(2 found\)$' i2c get -d 2 0x50 0
t bench 1 're:^pelbin: i2c set: the adapter reported a failure: no acknowledge from address 0x48, or a bus error \(Execute the command failed, -10\)$' i2c set 0x48 0 1 -c 1
t bench 1 're:^pelbin: i2c dump: the adapter reported a failure: no acknowledge from address 0x50, or a bus error \(Execute the command failed, -10\)$' i2c dump -d 1 0x50
t bench 1 're:^pelbin: i2c transfer: the adapter reported a failure: no acknowledge from address 0x151, or a bus error \(Execute the command failed, -10\)$' i2c transfer --10bit 0x151 --write 1 --read 1
t bench 0 're:^f0: (ff ){16}   \.{16}$' i2c dump 0x50
# A reply that lost bytes is a failed read, not bytes that never arrived.
t short_reply 1 're:^pelbin: i2c get: USB read data faild \(-6\)$' i2c get 0x50 0 4
t short_reply 1 '!re:0x11 0x22' i2c get 0x50 0 4
t short_reply 0 're:^0x11 0x22$' i2c get 0x50 0 2
# without sub-address bytes the 16 registers repeat; reads go in 256-byte chunks
t bench 0 're:^110: 1a 2b 3c (00 ){13}   \.\+<\.{13}$' i2c dump 0x48 -w 0 --length 0x120
t bench 0 file:set_dump.txt batch "$work/set_dump"
t bench 0 're:^0xaa 0xbb$' batch "$work/transfer"
T_INPUT=$work/stdin t bench 0 're:^0x1a 0x2b 0x77$' batch -

# ---- batch stops at the first failure
t bench 1 're:^pelbin: i2c get: the adapter reported a failure: no acknowledge from address 0x51' batch "$work/stop"
t bench 1 '!re:BOARD' batch "$work/stop"
t bench 2 "re:^pelbin: batch: .*/usage:3: REG is required$" batch "$work/usage"
t bench 1 're:^pelbin: batch: cannot open /nonexistent$' batch /nonexistent

# ---- usage errors
t none 2 're:A subcommand is required'
# a word that names no verb is named, with the verbs of its group in --help order
t none 2 "re:^pelbin: unknown command 'frobnicate'; commands: list, i2c, batch$" frobnicate
t none 2 "re:^pelbin i2c: unknown command 'frob'; commands: scan, get, set, dump, transfer$" i2c frob
t none 2 "re:^pelbin: unknown command 'frob'; commands: list, i2c, batch$" frob list
t none 2 "re:^pelbin i2c: unknown command 'frob'; commands: scan, get, set, dump, transfer$" i2c frob get 0x50 0
t none 2 "re:^pelbin: batch: .*/unknown:2: i2c: unknown command 'frob'; commands: scan, get, set, dump, transfer$" batch "$work/unknown"
t none 2 "re:^pelbin: batch: .*/unknown_root:1: unknown command 'batch'; commands: list, i2c$" batch "$work/unknown_root"
t none 2 're:not expected: extra' list extra
t none 2 're:REG is required' i2c get 0x50
t none 2 're:sub-address 0x100 does not fit in 1 sub-address byte' i2c get 0x50 0x100
t none 2 're:sub-address 0x1 does not fit in 0 sub-address bytes' i2c get -w 0 0x50 1
t none 2 're:address 0x80 is beyond 0x7f' i2c get 0x80 0
t none 2 're:not a number' i2c get 0x50 zz
t none 2 're:out of range' i2c get --clock 999 0x50 0
t none 2 're:out of range' i2c set 0x50 0 0x100
t none 2 're:--write or --read is required' i2c transfer 0x50
t none 2 're:--read-sub requires --read' i2c transfer 0x50 --write 1 --read-sub 2
t none 2 're:does not fit' i2c dump 0x50 --start 0x80 --length 0x81
t none 2 're:not expected: --bogus' i2c get --bogus 0x50 0
t none 0 're:^pelbin [0-9]+\.[0-9]+\.[0-9]+$' --version
t none 0 're:batch' --help

# ---- separate runs share the EEPROM through the simulator's state file
cases=$((cases + 1))
state=$work/state.toml
"$launcher" --bench "$here/bench.toml" --state "$state" -- "$pelbin" i2c write 0x50 0x30 0xc0 0xff 0xee >/dev/null 2>&1
if "$launcher" --bench "$here/bench.toml" --state "$state" -- "$pelbin" i2c dump 0x50 --start 0x30 --length 16 |
    grep -qE '^30: c0 ff ee ff'; then
    echo "ok   pelbin i2c write, then dump in a second run"
else
    echo "FAIL pelbin i2c write, then dump in a second run"
    failures=$((failures + 1))
fi

echo "$((cases - failures)) of $cases cases passed"
((failures == 0))
