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
#   BENCH   bench file in this directory without .toml, an absolute path of
#           a bench file, or "none" to run the tool without the launcher
#           (usage errors touch no adapter)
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
    local bench_file=$here/$bench.toml
    [[ $bench == /* ]] && bench_file=$bench
    [[ $bench != none ]] && cmd=("$launcher" --bench "$bench_file" -- "${cmd[@]}")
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

# c DESCRIPTION COMMAND...
#   a case checked by a command of its own (a file comparison, say): it
#   passes when COMMAND succeeds.
c() {
    local what=$1
    shift
    cases=$((cases + 1))
    if "$@" >"$work/c_out" 2>&1; then
        echo "ok   $what"
    else
        failures=$((failures + 1))
        echo "FAIL $what"
        cat "$work/c_out"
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
t none 2 "re:^pelbin: unknown command 'frobnicate'; commands: list, ([a-z0-9]+, )*i2c, ([a-z0-9]+, )*spi, batch$" frobnicate
t none 2 "re:^pelbin i2c: unknown command 'frob'; commands: scan, get, set, dump, transfer$" i2c frob
t none 2 "re:^pelbin: unknown command 'frob'; commands: list, ([a-z0-9]+, )*i2c, ([a-z0-9]+, )*spi, batch$" frob list
t none 2 "re:^pelbin i2c: unknown command 'frob'; commands: scan, get, set, dump, transfer$" i2c frob get 0x50 0
t none 2 "re:^pelbin: batch: .*/unknown:2: i2c: unknown command 'frob'; commands: scan, get, set, dump, transfer$" batch "$work/unknown"
t none 2 "re:^pelbin: batch: .*/unknown_root:1: unknown command 'batch'; commands: list, ([a-z0-9]+, )*i2c, ([a-z0-9]+, )*spi$" batch "$work/unknown_root"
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

# ---- spi: images and batch files
# img: 3000 bytes, not a whole number of pages. Byte i is (7i + 3) mod 256,
# except page 5 (0x500-0x5ff), all 0xff, and page 6 (0x600-0x6ff), 0xff but
# for its last byte, 0x00.
image() { # image BYTES [OFFSET VALUE]: the pattern, with one byte changed
    LC_ALL=C awk -v n="$1" -v at="${2:--1}" -v v="${3:-0}" 'BEGIN {
        for (i = 0; i < n; i++) {
            b = (7 * i + 3) % 256
            if (i >= 1280 && i < 1791) b = 255
            if (i == 1791) b = 0
            if (i == at) b = v
            printf "%c", b
        }
    }'
}
image 3000 >"$work/img"
image 3000 2571 81 >"$work/img_diff"   # flash has 0x50 at 0xa0b
image 3000 1443 0 >"$work/img_diff_ff" # flash has 0xff at 0x5a3
image 65537 >"$work/big"
: >"$work/img_empty"
# what the 64 KiB flash holds after img is written: img, then erased bytes
{ cat "$work/img"; LC_ALL=C awk 'BEGIN { for (i = 3000; i < 65536; i++) printf "%c", 255 }'; } >"$work/img_chip"
# the 4 KiB flash of adapter 1 as the bench sets it up
{ printf '\x11\x22\x33'; LC_ALL=C awk 'BEGIN { for (i = 3; i < 4096; i++) printf "%c", 255 }'; } >"$work/small_chip"
printf 'keep me\n' >"$work/kept"
cat >"$work/spi_round" <<BATCH
spi flash write $work/img
spi flash read $work/spi_out
BATCH
# the data must be at the chip's addresses: read with the chip's own read
# instruction at 0x000b00, in page 11, and at 0x0006fe, the end of page 6
cat >"$work/spi_where" <<BATCH
spi flash write $work/img
spi transfer --write 0x03 0x00 0x0b 0x00 --read 2
spi transfer --write 0x03 0x00 0x06 0xfe --read 2
BATCH
cat >"$work/spi_diff" <<BATCH
spi flash write $work/img
spi flash verify $work/img_diff
BATCH
cat >"$work/spi_diff_ff" <<BATCH
spi flash write $work/img
spi flash verify $work/img_diff_ff
BATCH
cat >"$work/spi_erase" <<BATCH
spi flash write --no-verify $work/img
spi flash erase
spi flash verify $work/img
BATCH
cat >"$work/spi_loop" <<'BATCH'
spi transfer -c 1 --write 0xaa 0xbb
spi transfer -c 1 --read 3
BATCH
# a write of 65535 bytes, one more than a plain write takes, then a read
{
    printf 'spi transfer -c 1 --write 0x12 0x34'
    for ((i = 2; i < 65535; i++)); do printf ' 1'; done
    printf '\nspi transfer -c 1 --read 3\n'
} >"$work/spi_long_write"
printf 'spi transfer -c 1 --write 0x5a\nspi transfer -c 1 --read 65536\n' >"$work/spi_long_read"
cat >"$work/spi_loop_bits" <<'BATCH'
spi bits -c 1 --write 0110
spi bits -c 1 --read 6
BATCH

# ---- spi transfer / bits (a loopback on controller 1 reads back the bits
# last written to it, repeated; all ones before the first write)
t spi 0 're:^0x12 0x34 0x56 0x12 0x34$' spi transfer -c 1 --write 0x12 0x34 0x56 --read 5
t spi 0 '!re:ReadLen' spi transfer -c 1 --write 0x12 --read 1
t spi 0 're:^0xff 0xff$' spi transfer -c 1 --read 2
t spi 0 '!re:.' spi transfer -c 1 --write 1 2 3
t spi 0 're:^0xaa 0xbb 0xaa$' batch "$work/spi_loop"
# the mode, frame and clock settings are accepted by the adapter
t spi 0 're:^0x5a$' spi transfer -c 1 --mode 3 --bits 16 --lsb-first --cs-high --clock 36000000 --write 0x5a --read 1
# lengths the short calls cannot carry go as a long write-read, which also
# writes alone and reads alone
c "pelbin spi transfer --write 0x5a --read 65536 (long write-read)" bash -c \
    '"$0" --bench "$1" -- "$2" spi transfer -c 1 --write 0x5a --read 65536 | tr " " "\n" | grep -cx 0x5a | grep -qx 65536' \
    "$launcher" "$here/spi.toml" "$pelbin"
c "pelbin spi transfer --read 65536 alone (long write-read)" bash -c \
    '"$0" --bench "$1" -- "$2" batch "$3" | tr " " "\n" | grep -cx 0x5a | grep -qx 65536' \
    "$launcher" "$here/spi.toml" "$pelbin" "$work/spi_long_read"
t spi 0 're:^0x12 0x34 0x01$' batch "$work/spi_long_write"
t spi 0 're:^1011011$' spi bits -c 1 --write 101 --read 7
t spi 0 're:^1111$' spi bits -c 1 --read 4
t spi 0 '!re:.' spi bits -c 1 --write 1
t spi 0 're:^011001$' batch "$work/spi_loop_bits"
# adapter 1 has two controllers: controller 3 is refused
t spi 1 're:^pelbin: spi transfer: the adapter reported a failure: controller 3 refused the setup .*\(Execute the command failed, -10\)$' spi transfer -d 1 -c 3 --write 1
t spi 1 're:^pelbin: spi bits: the adapter reported a failure: controller 3 refused the setup' spi bits -d 1 -c 3 --read 1
t spi 1 're:^pelbin: spi transfer: no adapter 2 \(2 found\)$' spi transfer -d 2 --write 1
t empty 1 're:^pelbin: spi bits: no adapters found$' spi bits --write 1

# ---- spi flash id
t spi 0 're:^ID: a5 40 10$' spi flash id
t spi 0 're:^Size: 64 KiB \(65536 bytes\)$' spi flash id
t spi 0 '!re:ReadLen' spi flash id
t spi 0 're:^ID: a5 40 10 ff ff$' spi flash id --id-bytes 5
t spi 0 're:^Size: not known from the ID' spi flash id -d 1
t spi 0 're:^ID: a5 40 42$' spi flash id -d 1
# nothing drives the data line on controller 4; the flash ignores 0x90
t spi 1 're:^pelbin: spi flash id: no flash answers read-ID 0x9f \(it read ff ff ff\)$' spi flash id -c 4
t spi 1 're:^pelbin: spi flash id: no flash answers read-ID 0x90 \(it read ff ff ff\)$' spi flash id --id-cmd 0x90

# ---- spi flash write / read / verify
t spi 0 're:^wrote 3000 bytes, verified$' batch "$work/spi_round"
t spi 0 're:^read 65536 bytes into .*/spi_out$' batch "$work/spi_round"
c "pelbin spi flash write, then read in one batch: the image, then erased bytes" cmp "$work/spi_out" "$work/img_chip"
t spi 0 '!re:pages' batch "$work/spi_round"
t spi 0 're:^0x03 0x0a$' batch "$work/spi_where"
t spi 0 're:^0xff 0x00$' batch "$work/spi_where"
t spi 0 're:^wrote 3000 bytes \(not verified\)$' spi flash write --no-verify "$work/img"
t spi 1 're:^pelbin: spi flash verify: .*/img_diff differs from the flash at 0x000a0b: flash 0x50, file 0x51$' batch "$work/spi_diff"
t spi 1 're:^pelbin: spi flash verify: .*/img_diff_ff differs from the flash at 0x0005a3: flash 0xff, file 0x00$' batch "$work/spi_diff_ff"
t spi 1 're:^pelbin: spi flash verify: .*/img differs from the flash at 0x000000: flash 0xff, file 0x03$' spi flash verify "$work/img"
# the size of adapter 1's flash is not in the ID table
t spi 1 're:^pelbin: spi flash read: the size of a flash with ID a5 40 42 is not known: give --size$' spi flash read -d 1 "$work/never"
c "pelbin spi flash read that fails leaves no new file" test ! -e "$work/never"
t spi 1 're:^pelbin: spi flash read: the size' spi flash read -d 1 "$work/kept"
c "pelbin spi flash read that fails leaves an existing file as it was" grep -qx 'keep me' "$work/kept"
t spi 0 're:^read 4096 bytes into ' spi flash read -d 1 --size 4096 "$work/small_out"
c "pelbin spi flash read --size 4096 reads the whole flash" cmp "$work/small_out" "$work/small_chip"
t spi 0 're:^verified 3 bytes$' spi flash verify -d 1 --size 0x1000 <(printf '\x11\x22\x33')

# ---- spi flash: files are refused before the chip is touched (the empty
# bench has no adapter to touch)
t spi 1 're:^pelbin: spi flash write: .*/big is 65537 bytes, more than the flash holds \(65536 bytes\)$' spi flash write "$work/big"
t empty 1 're:^pelbin: spi flash write: .*/big is 65537 bytes, more than the flash holds \(4096 bytes\)$' spi flash write --size 4096 "$work/big"
t empty 1 're:^pelbin: spi flash verify: .*/big is 65537 bytes, more than the flash holds \(4096 bytes\)$' spi flash verify --size 4096 "$work/big"
t empty 1 're:^pelbin: spi flash write: cannot open /nonexistent/img: No such file or directory$' spi flash write /nonexistent/img
t empty 1 're:^pelbin: spi flash verify: cannot open /nonexistent/img: No such file or directory$' spi flash verify /nonexistent/img
t empty 1 're:^pelbin: spi flash write: .*/img_empty is empty$' spi flash write "$work/img_empty"
t empty 1 're:^pelbin: spi flash read: cannot write /nonexistent/out: No such file or directory$' spi flash read /nonexistent/out
t empty 1 're:^pelbin: spi flash write: cannot read .*: Is a directory$' spi flash write "$work"
# an oversized write leaves what an earlier run wrote
state_spi=$work/spi_state.toml
c "pelbin spi flash write, then a refused write, then verify, in three runs" bash -c '
    "$0" --bench "$1" --state "$2" -- "$3" spi flash write "$4" &&
    ! "$0" --bench "$1" --state "$2" -- "$3" spi flash write "$5" &&
    "$0" --bench "$1" --state "$2" -- "$3" spi flash verify "$4" | grep -qx "verified 3000 bytes"' \
    "$launcher" "$here/spi.toml" "$state_spi" "$pelbin" "$work/img" "$work/big"
c "pelbin spi flash read in a later run reads what an earlier run wrote" bash -c '
    "$0" --bench "$1" --state "$2" -- "$3" spi flash read "$4" && cmp "$4" "$5"' \
    "$launcher" "$here/spi.toml" "$state_spi" "$pelbin" "$work/spi_out2" "$work/img_chip"

# ---- spi flash erase
t spi 0 're:^erased$' spi flash erase
t spi 1 're:^pelbin: spi flash verify: .*/img differs from the flash at 0x000000: flash 0xff, file 0x03$' batch "$work/spi_erase"
t spi 1 're:^pelbin: spi flash erase: chip erase not finished after 1 s \(status 0xff; --timeout\)$' spi flash erase -c 2 --timeout 1
t spi 1 're:^pelbin: spi flash write: chip erase not finished after 2 s' spi flash write -c 2 --timeout 2 --size 4096 "$work/img"
t spi 1 're:^pelbin: spi flash erase: write enable did not take \(status 0x00\)' spi flash erase -c 3
t spi 1 're:^pelbin: spi flash erase: write enable did not take \(status 0xff\)' spi flash erase -c 4

# ---- spi flash: the progress bar, on a terminal only
if command -v script >/dev/null; then
    c "pelbin spi flash read shows a progress bar on a terminal" bash -c '
        script -qec "\"$0\" --bench \"$1\" -- \"$2\" spi flash read \"$3\"" /dev/null |
            tr "\r" "\n" | grep -qx "reading \[####################\] 100% 256/256 pages"' \
        "$launcher" "$here/spi.toml" "$pelbin" "$work/spi_tty_out"
else
    echo "skip pelbin spi flash progress bar: no script(1)"
fi

# ---- spi usage errors
t none 2 're:A subcommand is required' spi
t none 2 "re:^pelbin spi: unknown command 'frob'; commands: transfer, bits, flash$" spi frob
t none 2 "re:^pelbin spi flash: unknown command 'frob'; commands: id, read, write, erase, verify$" spi flash frob
t none 2 're:--write or --read is required' spi transfer
t none 2 're:--write or --read is required' spi bits -c 1
t none 2 're:a read without --write reaches controllers 0 to 4' spi transfer -c 5 --read 1
t none 2 're:out of range' spi transfer -c 16 --write 1
t none 2 're:out of range' spi bits -c 5 --read 1
t none 2 're:out of range' spi transfer --mode 4 --write 1
t none 2 're:out of range' spi transfer --bits 17 --write 1
t none 2 're:out of range' spi transfer --clock 999 --write 1
t none 2 're:out of range' spi transfer --write 0x100
t none 2 're:not a number' spi transfer --read zz
t none 2 "re:'0120' is not a bit string: '2' at position 3" spi bits --write 0120
t none 2 're:not expected: .*--bits' spi bits --bits 4 --write 1
t none 2 're:FILE is required' spi flash write
t none 2 're:not expected: .*--size' spi flash erase --size 4096
t none 2 're:100 is not a power of two' spi flash read --page 100 out
t none 2 're:1000 is not a whole number of 256-byte pages' spi flash read --size 1000 out
t none 2 're:131072 bytes are more than 2 address bytes reach' spi flash read --size 0x20000 --addr-bytes 2 out
t none 2 're:out of range' spi flash write --timeout 0 img
t none 2 're:out of range' spi flash id --id-cmd 0x100
t none 0 're:flash' spi --help
t none 0 're:--no-verify' spi flash write --help

# ---- can: batch files and benches (tests/tool/can.toml; a dump keeps the
# setup an earlier verb of the batch made on its channel)
cat >"$work/can_loop" <<'BATCH'
can send --loop-back 123#DEADBEEF 00000123#00 7FF#R 001# 7FF#DE.AD.BE.EF.01.02.03.04
can dump -T 300
BATCH
cat >"$work/can_loop_log" <<'BATCH'
can send --loop-back 123#DEADBEEF 7FF#R 1FFFFFFF#0102
can dump -L -T 300
BATCH
printf 'can send --mode loopback 5A5#A5\ncan dump -n 1 -T 500\n' >"$work/can_mode_loop"
# a loop-back frame stays off the bus
printf 'can dump -d 1 -T 1\ncan send --loop-back 123#11\ncan dump -d 1 -T 300\n' >"$work/can_loop_local"
# a dump that asks for another setup starts empty
printf 'can send --loop-back 123#11\ncan dump --mode normal -T 300\n' >"$work/can_resetup"
# -n takes no frame beyond its count out of the queue
printf 'can send --loop-back 101#01 102#02 103#03\ncan dump -n 1 -T 500\ncan dump -T 300\n' >"$work/can_count"
cat >"$work/can_cross" <<'BATCH'
can dump -d 1 -T 1
can send -d 0 123#DEADBEEF 00000123#00.11 7FF#R
can dump -d 1 -n 3 -T 500
BATCH
printf 'can dump -d 1 -T 1 --rate 250\ncan send -d 0 123#11\ncan dump -d 1 -T 300\n' >"$work/can_cross_rate"
printf 'can dump -d 1 -T 1 --rate 250\ncan send -d 0 --rate 250 123#11\ncan dump -d 1 -n 1 -T 500\n' >"$work/can_cross_250"
printf 'can dump -d 1 -T 1 --mode silent\ncan send -d 0 123#11\ncan dump -d 1 -n 1 -T 500\n' >"$work/can_silent"
printf 'can send 7DF#0201\ncan dump -n 1 -T 500\n' >"$work/can_reply"
printf 'can send --rate 250 7DF#0201\ncan dump -T 300\n' >"$work/can_reply_rate"
printf 'can send 123\nlist\n' >"$work/can_usage"
printf 'can dump -c 1 100:7FF\nlist\n' >"$work/can_interrupt"
printf 'clock = "virtual"\n[[adapters]]\nserial = "PB2026C00009"\n[[adapters.faults]]\nkind = "deny_open"\ncount = 2\n' \
    >"$work/can_open.toml"
printf 'clock = "virtual"\n[[adapters]]\nserial = "PB2026C00009"\n[[adapters.faults]]\nendpoint = "bulk_out"\nkind = "io_error"\n' \
    >"$work/can_setup.toml"

# ---- can send / dump through the loop-back send type and across adapters
t can 0 file:can_loopback.txt batch "$work/can_loop"
t can 0 're:^\([0-9]+\.[0-9]{6}\) can0 123#DEADBEEF$' batch "$work/can_loop_log"
t can 0 're:^\([0-9]+\.[0-9]{6}\) can0 7FF#R$' batch "$work/can_loop_log"
t can 0 're:^\([0-9]+\.[0-9]{6}\) can0 1FFFFFFF#0102$' batch "$work/can_loop_log"
t can 0 're:^  can0  5A5   \[1\]  A5$' batch "$work/can_mode_loop"
t can 0 '!re:.' batch "$work/can_loop_local"
t can 0 '!re:.' batch "$work/can_resetup"
t can 0 file:can_count.txt batch "$work/can_count"
t can 0 file:can_cross.txt batch "$work/can_cross"
t can 0 '!re:.' batch "$work/can_cross_rate"
t can 0 're:^  can0  123   \[1\]  11$' batch "$work/can_cross_250"
t can 0 're:^  can0  123   \[1\]  11$' batch "$work/can_silent"
t can 0 're:^  can0  7E8   \[3\]  02 41 00$' batch "$work/can_reply"
t can 0 '!re:.' batch "$work/can_reply_rate"
t can 0 '!re:.' can send 123#11 12345678#R 1FFFFFFF#0102030405060708
t can 0 '!re:.' can dump -T 200
# ---- can dump: the nodes on channel 1 of adapter 0, and filters
t can 0 're:^  can1  100   \[2\]  11 22$' can dump -c 1 -n 8
t can 0 're:^  can1  00000100   \[1\]  EE$' can dump -c 1 -n 8
t can 0 're:^  can1  7FF   \[3\]  remote request$' can dump -c 1 -n 8
t can 0 're:^\([0-9]+\.[0-9]{6}\) can1 7FF#R3$' can dump -c 1 -n 8 -L
t can 0 're:^\([0-9]+\.[0-9]{6}\) can1 00000100#EE$' can dump -c 1 -n 8 -L
t can 0 're:^\([0-9]+\.[0-9]{6}\) can1 100#1122$' can dump -c 1 -n 8 -L
t can 0 're:^  can1  100   \[2\]  11 22$' can dump -c 1 -n 12 100:7FF
t can 0 '!re:can1  (105|00000100|7FF) ' can dump -c 1 -n 12 100:7FF
t can 0 '!re:can1  [0-9A-F]{3} ' can dump -c 1 -n 6 00000100:1FFFFFFF
t can 0 're:^  can1  00000100 ' can dump -c 1 -n 6 00000100:1FFFFFFF
t can 0 '!re:can1  100 ' can dump -c 1 -n 12 '~100:7FF'
t can 0 're:^  can1  00000100 ' can dump -c 1 -n 12 '~100:7FF'
t can 0 '!re:can1  100 ' can dump -c 1 -n 12 '100~7FF'
t can 0 're:^  can1  105 ' can dump -c 1 -n 12 100:7F0
t can 0 '!re:can1  (00000100|7FF) ' can dump -c 1 -n 12 100:7F0
t can 0 '!re:can1  105 ' can dump -c 1 -n 12 100:7F0 '~105:7FF'
t can 0 '!re:can1  (00000100|7FF) ' can dump -c 1 -n 12 100:7FF 105:7FF
t can 0 're:^  can1  105 ' can dump -c 1 -n 12 100:7FF 105:7FF
t can 0 '!re:can1  00000100 ' can dump -c 1 -n 12 0:0
t can 0 '!re:can1  [0-9A-F]{3} ' can dump -c 1 -n 6 00000000:0
c "pelbin can dump -n 5 prints 5 frames" bash -c \
    '"$0" --bench "$1" -- "$2" can dump -c 1 -n 5 | wc -l | grep -qx 5' "$launcher" "$here/can.toml" "$pelbin"
# time stamps count 100 us: a node that sends every millisecond is 0.001000 s apart
c "pelbin can dump -L: time stamps of frames 1 ms apart" bash -c '
    "$0" --bench "$1" -- "$2" can dump -c 1 -n 4 -L 100:7FF | tr -d "()" |
        awk "NR > 1 { d = \$1 - t; if (d < 0.00099 || d > 0.00101) bad = 1 } { t = \$1 } END { exit NR != 4 || bad }"' \
    "$launcher" "$here/can.toml" "$pelbin"
# the flood on channel 1 of adapter 1 overflows the receive queue while the output is stopped
c "pelbin can dump warns of frames the receive queue overwrote" bash -c '
    "$0" --bench "$1" -- "$2" can dump -d 1 -c 1 -n 15000 2>"$3" | (sleep 5; wc -l | grep -qx 15000) &&
        grep -Eqx "pelbin: can dump: [0-9]+ frames lost: the receive queue overflowed" "$3"' \
    "$launcher" "$here/can.toml" "$pelbin" "$work/can_lost_err"
t can 0 '!re:lost' can dump -d 1 -c 1 -n 2000
# an interrupt stops the dump with whole lines, and ends the process (and the batch) by the signal
c "pelbin can dump ends by SIGINT after whole lines" bash -c '
    timeout --preserve-status -s INT 1 "$0" --bench "$1" -- "$2" can dump -c 1 100:7FF >"$3"
    [[ $? == 130 ]] && [[ -s $3 ]] && ! grep -vqx "  can1  100   \[2\]  11 22" "$3"' \
    "$launcher" "$here/can.toml" "$pelbin" "$work/can_int_out"
c "pelbin batch stops at an interrupted can dump" bash -c '
    timeout --preserve-status -s INT 1 "$0" --bench "$1" -- "$2" batch "$3" >"$4" 2>&1
    [[ $? == 130 ]] && ! grep -q BOARD "$4"' \
    "$launcher" "$here/can.toml" "$pelbin" "$work/can_interrupt" "$work/can_int_batch"
# ---- can: failures of the adapter and the library
t can 1 're:^pelbin: can dump: reading channel 0 failed: no such adapter or channel \(error 0x1000\)$' can dump -d 2 -T 5000
t can 1 're:^pelbin: can send: no adapter 3 \(3 found\)$' can send -d 3 123#11
t empty 1 're:^pelbin: can dump: no adapters found$' can dump -T 1
t "$work/can_open.toml" 1 're:^pelbin: can send: cannot open adapter 0: the adapter could not be opened \(error 0x0200\)$' can send 123#11
t "$work/can_setup.toml" 1 're:^pelbin: can dump: cannot set up channel 0 at 500 kbit/s in normal mode: the adapter reported a failure \(error 0x4000\)$' can dump -T 1

# ---- can flash: firmware updates of the bootloader nodes of boot.toml
# (virtual clock). boot_app.hex holds 1100 bytes at 0x08000000 and 16 at
# 0x08000800: three blocks; boot_app.s19 40 bytes at 0x08000100.
head -c 2000 /dev/zero | tr '\0' '\132' >"$work/app.bin"
printf ':020000040800F2\n:10000000ZZ0102030405060708090A0B0C0D0E0F78\n:00000001FF\n' >"$work/garbled.hex"
printf 'S3150800010000010203\n' >"$work/garbled.s19"
printf 'can flash --node 0x21 %s\ncan send --loop-back 123#11\ncan dump -T 100\n' "$here/boot_app.hex" >"$work/flash_then_send"
t boot 0 're:^node 0x21: version 0x00010203, type 0x42$' can flash --node 0x21 "$here/boot_app.hex"
t boot 0 're:^flashed 1116 bytes at 0x08000000\.\.0x0800080f; application started at 0x08000000$' can flash --node 0x21 "$here/boot_app.hex"
t boot 0 're:^pelbin: can flash: 1116 bytes in 3 blocks to node 0x21, 8 acknowledged steps; each step waits 10 s for the node: about 2 minutes$' can flash --node 0x21 "$here/boot_app.hex"
t boot 0 '!re:flashing \[' can flash --node 0x21 "$here/boot_app.hex"
t boot 0 're:^flashed 40 bytes at 0x08000100\.\.0x08000127; application started at 0x08000101$' can flash --node 0x21 --start 0x08000101 "$here/boot_app.s19"
t boot 0 're:^flashed 2000 bytes at 0x0800f000\.\.0x0800f7cf; application started at 0x0800f000$' can flash --node 0x21 --base 0x0800f000 "$work/app.bin"
t boot 0 're:^node 0x23: version 0x00000007, type 0x01$' can flash --node 0x23 --codes OnlineCheck=3,BlockWriteInfo=5 "$here/boot_app.hex"
t boot 0 're:^node 0x31: version 0x00000000, type 0x00$' can flash -c 1 --rate 250 --node 0x31 "$here/boot_app.hex"
# the adapter is closed after an update; later verbs of a batch open it again
t boot 0 're:^  can0  123   \[1\]  11$' batch "$work/flash_then_send"
# options of one update do not carry over to the next one of a batch
printf 'can flash --node 0x23 --codes OnlineCheck=3,BlockWriteInfo=5 --start 0x08000004 %s\ncan flash --node 0x21 %s\n' \
    "$here/boot_app.hex" "$here/boot_app.hex" >"$work/flash_twice"
t boot 0 're:^flashed 1116 bytes at 0x08000000\.\.0x0800080f; application started at 0x08000000$' batch "$work/flash_twice"
# ---- can flash: the node's failures
t boot 1 're:^pelbin: can flash: the node check: no answer from node 0x22 within 100 s \(-23\)$' can flash --node 0x22 "$here/boot_app.hex"
t boot 1 're:^pelbin: can flash: the node check: no answer from node 0x22 within 30 s \(-23\)$' can flash --node 0x22 --timeout 30 "$here/boot_app.hex"
t boot 1 '!re:^node 0x22' can flash --node 0x22 "$here/boot_app.hex"
# no node at 0x24; at another rate node 0x31 does not hear the adapter
t boot 1 're:^pelbin: can flash: the node check: no answer from node 0x24 within 100 s \(-23\)$' can flash --node 0x24 "$here/boot_app.hex"
t boot 1 're:^pelbin: can flash: the node check: no answer from node 0x31 within 100 s \(-23\)$' can flash -c 1 --node 0x31 "$here/boot_app.hex"
# the node's codes differ from the ones given: its answer is a refusal
t boot 1 're:^pelbin: can flash: node 0x23 refused the node check \(-24\)$' can flash --node 0x23 "$here/boot_app.hex"
t boot 1 're:^pelbin: can flash: node 0x21 refused the erase of 0x09000000\.\.0x0900001f \(-24\)$' can flash --node 0x21 "$here/boot_outside.hex"
t boot 1 '!re:^flashed' can flash --node 0x21 "$here/boot_outside.hex"
# partly beyond the end of the 64 KiB flash
t boot 1 're:^pelbin: can flash: node 0x21 refused the erase of 0x0800f900\.\.0x080100cf \(-24\)$' can flash --node 0x21 --base 0x0800f900 "$work/app.bin"
# block headers sent with the node's data code: no block is announced
t boot 1 're:^pelbin: can flash: node 0x21 refused the block at 0x08000000 \(-24\)$' can flash --node 0x21 --codes WriteBlockFlash=3,BlockWriteInfo=1 "$here/boot_app.hex"
t boot 1 're:^pelbin: can flash: no adapter 1 \(1 found\)$' can flash -d 1 --node 0x21 "$here/boot_app.hex"
t empty 1 're:^pelbin: can flash: no adapters found$' can flash --node 0x21 "$here/boot_app.hex"
t "$work/can_open.toml" 1 're:^pelbin: can flash: cannot open adapter 0 \(-8\)$' can flash --node 0x21 "$here/boot_app.hex"
# ---- can flash: bad files are refused before an adapter is touched (the
# empty bench has none to touch)
t empty 1 're:^pelbin: can flash: .*/boot_bad\.hex: 3: checksum mismatch' can flash --node 0x21 "$here/boot_bad.hex"
t boot 1 '!re:^node 0x21' can flash --node 0x21 "$here/boot_bad.hex"
t empty 1 're:^pelbin: can flash: .*/boot_empty\.hex: 1: file contains no data$' can flash --node 0x21 "$here/boot_empty.hex"
# the readers pass over lines that are not records: a text file holds no data
t empty 1 're:^pelbin: can flash: .*/boot\.toml: [0-9]+: file contains no data$' can flash --node 0x21 --format ihex "$here/boot.toml"
t empty 1 're:^pelbin: can flash: .*/boot\.toml: [0-9]+: file contains no data$' can flash --node 0x21 --format srec "$here/boot.toml"
t empty 1 're:^pelbin: can flash: .*/garbled\.hex: 2: ' can flash --node 0x21 "$work/garbled.hex"
t boot 1 '!re:^node 0x21' can flash --node 0x21 "$work/garbled.hex"
t empty 1 're:^pelbin: can flash: .*/garbled\.s19: 1: ' can flash --node 0x21 "$work/garbled.s19"
t empty 1 're:^pelbin: can flash: /nonexistent/app\.hex: No such file or directory|cannot open /nonexistent/app\.hex: No such file or directory$' can flash --node 0x21 /nonexistent/app.hex
t empty 1 're:^pelbin: can flash: cannot read .*: Is a directory$' can flash --node 0x21 --format ihex "$work"
t empty 1 're:^pelbin: can flash: /dev/null holds no data$|/dev/null: .*no data' can flash --node 0x21 --format bin --base 0 /dev/null
# ---- can flash: the progress bar, on a terminal only
if command -v script >/dev/null; then
    c "pelbin can flash shows a progress bar with the time left on a terminal" bash -c '
        script -qec "\"$0\" --bench \"$1\" -- \"$2\" can flash --node 0x21 \"$3\"" /dev/null |
            tr "\r" "\n" | grep -qx "flashing \[#####...............\]  25% 2/8 steps, 1:00 left"' \
        "$launcher" "$here/boot.toml" "$pelbin" "$here/boot_app.hex"
else
    echo "skip pelbin can flash progress bar: no script(1)"
fi
# ---- can flash: the node's flash afterwards, from the simulator's state file
# The hex digits of the first node's flash in a state file, and of a file
# as bytes from its lowest address, gaps erased.
state_flash() { awk '/^\[\[.*boot_nodes\]\]/ { n++ } n == 1 && /^ *'"'"'/ { gsub(/[ '"'"',]/, ""); printf "%s", $0 }' "$1"; }
file_flash() { objcopy -I "$1" -O binary --gap-fill 0xff "$2" "$work/flash.bin" && od -An -v -tx1 "$work/flash.bin" | tr -d ' \n'; }
# flash_is_file FORMAT FILE OFFSET: the file's lowest address is OFFSET
# bytes into the flash.
flash_is_file() {
    local format=$1 file=$2 at=$(($3 * 2)) want got
    rm -f "$work/boot_state.toml"
    "$launcher" --bench "$here/boot.toml" --state "$work/boot_state.toml" -- "$pelbin" can flash --node 0x21 "$file" ||
        return 1
    want=$(file_flash "$format" "$file") || return 1
    got=$(state_flash "$work/boot_state.toml")
    [[ ${#got} == 131072 ]] || { echo "the state holds ${#got} hex digits, not 64 KiB"; return 1; }
    [[ ${got:$at:${#want}} == "$want" ]] || { echo "flash differs from $file"; return 1; }
    local after=${got:$((at + ${#want})):2}
    [[ $after == 00 ]] || { echo "the byte after the image is $after, not the fresh 00"; return 1; }
}
c "pelbin can flash: the node's flash holds boot_app.hex, gaps erased" flash_is_file ihex "$here/boot_app.hex" 0
c "pelbin can flash: the node's flash holds boot_app.s19 at 0x100" flash_is_file srec "$here/boot_app.s19" 0x100
# ---- can flash usage errors
t none 2 're:--node is required' can flash "$here/boot_app.hex"
t none 2 're:FILE is required' can flash --node 0x21
t none 2 're:out of range' can flash --node 0 "$here/boot_app.hex"
t none 2 're:out of range' can flash --node 0x10000 "$here/boot_app.hex"
t none 2 're:400 kbit/s is not a bootloader rate; rates: 1000, 500, 250, 125 kbit/s' can flash --rate 400 --node 0x21 "$here/boot_app.hex"
t none 2 're:BlockWriteInfo and OnlineCheck have the same code 3' can flash --codes OnlineCheck=3 --node 0x21 "$here/boot_app.hex"
t none 2 "re:'Foo' names no command code; codes: EraseFlash, WriteBlockFlash" can flash --codes Foo=3 --node 0x21 "$here/boot_app.hex"
t none 2 "re:OnlineCheck: '16' is not a code 0\.\.15" can flash --codes OnlineCheck=16 --node 0x21 "$here/boot_app.hex"
t none 2 "re:'OnlineCheck' is not NAME=VALUE" can flash --codes OnlineCheck --node 0x21 "$here/boot_app.hex"
t none 2 're:OnlineCheck is given twice' can flash --codes OnlineCheck=11,OnlineCheck=12 --node 0x21 "$here/boot_app.hex"
t none 2 "re:does not end with ','" can flash --codes OnlineCheck=11, --node 0x21 "$here/boot_app.hex"
t none 2 're:a binary file needs --base ADDR' can flash --node 0x21 "$work/app.bin"
t none 2 're:only a binary file takes --base' can flash --base 0 --node 0x21 "$here/boot_app.hex"
t none 2 're:cannot tell the format of .*/boot\.toml from its name; give --format' can flash --node 0x21 "$here/boot.toml"
t none 2 're:out of range' can flash --timeout 0 --node 0x21 "$here/boot_app.hex"
t none 0 're:--codes' can flash --help

# ---- can usage errors
t none 2 're:A subcommand is required' can
t none 2 "re:^pelbin can: unknown command 'frob'; commands: send, dump, flash$" can frob
t none 2 're:FRAME is required' can send
t none 2 "re:^pelbin: batch: .*/can_usage:1: FRAME: '123' is not a frame: no '#'" batch "$work/can_usage"
t none 2 "re:'12#11': identifier '12' is neither 3 hex digits \(standard\) nor 8 \(extended\)" can send 12#11
t none 2 "re:identifier '1234' is neither" can send 1234#11
t none 2 "re:identifier 'xyz' is neither" can send xyz#11
t none 2 "re:identifier '' is neither" can send '#11'
t none 2 're:identifier 800 is beyond 7FF' can send 800#11
t none 2 're:identifier 20000000 is beyond 1FFFFFFF' can send 20000000#11
t none 2 're:a data byte is two hex digits' can send 123#123
t none 2 're:more than 8 data bytes' can send 123#010203040506070809
t none 2 're:a dot goes only between two bytes' can send 123#.11
t none 2 're:a dot goes only between two bytes' can send 123#11..22
t none 2 're:a dot goes only between two bytes' can send 123#11.
t none 2 "re:'Z' is not a hex digit" can send 123#ZZ
t none 2 're:the length of a remote frame is one digit, 0 to 8' can send 123#R9
t none 2 're:the length of a remote frame is one digit, 0 to 8' can send 123#RR
t none 2 're:CAN FD frames \(ID##DATA\) are not supported' can send 123##11
t none 2 're:frame: no .#' can send 123#11 456
t none 2 're:a silent channel does not send' can send --mode silent 123#11
t none 2 're:bogus not in' can send --mode bogus 123#11
t none 2 're:300 kbit/s is not a rate of the adapter; rates: 5, 10, .*, 1000 kbit/s' can send --rate 300 123#11
t none 2 're:out of range' can send -c 2 123#11
t none 2 're:out of range' can send -d 30 123#11
t none 2 "re:'123' is not a filter: no ':' or '~'" can dump 123
t none 2 "re:identifier '1234' is neither 1 to 3 hex digits" can dump 1234:7FF
t none 2 're:identifier 800 is beyond 7FF' can dump 800:7FF
t none 2 "re:mask '' is not 1 to 8 hex digits" can dump 123:
t none 2 "re:mask '123456789' is not 1 to 8 hex digits" can dump 123:123456789
t none 2 "re:'~' twice" can dump '~123~7FF'
t none 2 're:out of range' can dump -n 0
t none 2 're:out of range' can dump -T 0
t none 2 're:not a number' can dump -T x
t none 2 're:not a rate' can dump --rate 0
t none 0 're:--loop-back' can send --help
t none 0 're:ID:MASK' can dump --help
t none 0 're:send' can --help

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

# ---- pins, analogue inputs, PWM, counters and 1-Wire (tests/tool/gpio.toml)
# to BENCH EXPECTED ARGS...
#   passes when the tool exits 0 and its stdout is EXPECTED exactly (the
#   lines of a multi-line literal)
to() {
    local bench=$1 expected=$2 got status
    shift 2
    cases=$((cases + 1))
    got=$("$launcher" --bench "$here/$bench.toml" -- "$pelbin" "$@" 2>"$work/to_err")
    status=$?
    if [[ $status == 0 && $got == "$expected" ]]; then
        echo "ok   pelbin $*"
    else
        failures=$((failures + 1))
        echo "FAIL pelbin $* [bench $bench]: exit status $status, stdout differs:"
        diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$got")
        echo "---- stderr"; cat "$work/to_err"
        echo "----"
    fi
}

cat >"$work/gpio_push_pull" <<'BATCH'
gpio mode 0 output
gpio set 0
gpio read 8
gpio clear 0
gpio read 8
BATCH
cat >"$work/gpio_open_drain" <<'BATCH'
gpio mode --mask 0x1 open-drain
gpio read 8
gpio set 0
gpio read 8
BATCH
printf 'gpio mode 16 output\ngpio read 1\n' >"$work/gpio_wide"
# the pin setup of a gpio verb outlives the verbs of other families
printf 'gpio mode 0 output\ngpio set 0\nonewire temp\npwm init -c 0 -f 1000 --duty 5\ngpio read 8\n' >"$work/gpio_kept"

# ---- gpio (adapter 0: pin 0 wired to pin 8, pin 16 to pin 1, pin 3 held
# low, pin 9 pulled down, the other pins float high)
t gpio 0 're:^0xfdf7$' gpio read
t gpio 0 're:^pin 9: 0$' gpio read
t gpio 0 '!re:^pin 16' gpio read
to gpio $'0x0410\npin 3: 0\npin 4: 1\npin 9: 0\npin 10: 1' gpio read 3,4,9-10
to gpio $'0x0410\npin 3: 0\npin 4: 1\npin 9: 0\npin 10: 1' gpio read --mask 0x618
to gpio $'0x0100\npin 8: 1\n0x0000\npin 8: 0' batch "$work/gpio_push_pull"
to gpio $'0x0000\npin 8: 0\n0x0100\npin 8: 1' batch "$work/gpio_open_drain"
# pin 16 goes through the wide calls; its low latch pulls pin 1 down
to gpio $'0x0000\npin 1: 0' batch "$work/gpio_wide"
to gpio $'25.0000 C\n0x0100\npin 8: 1' batch "$work/gpio_kept"
t gpio 0 're:^pelbin: gpio read: the adapter reports the levels of pins 0-15 only$' gpio read 3,16
t gpio 0 're:^pelbin: gpio set: pins 16-23 latch 0' gpio set 17
t gpio 0 '!re:.' gpio clear 0-23
t gpio 1 're:^pelbin: gpio set: no adapter 5 \(3 found\)$' gpio set -d 5 0
t empty 1 're:^pelbin: gpio read: no adapters found$' gpio read
t none 2 're:PINS or --mask is required' gpio set
t none 2 're:PINS or --mask is required' gpio mode
t none 2 "re:'0,,1' has an empty item" gpio set 0,,1
t none 2 "re:'3,' has an empty item" gpio clear 3,
t none 2 're:pin 24 is beyond 23' gpio set 24
t none 2 're:pin 24 is beyond 23' gpio read 20-24
t none 2 "re:range '5-3' runs backwards" gpio clear 5-3
t none 2 "re:'x' is not a pin number" gpio read x
t none 2 "re:'1-2-3' is not a pin number" gpio read 1-2-3
t none 2 're:excludes' gpio set 1 --mask 2
t none 2 're:out of range' gpio set --mask 0x1000000
t none 2 're:out of range' gpio set --mask 0
t none 2 "re:'fast' is not input, output or open-drain" gpio mode 1 fast
t none 2 're:MODE is required' gpio mode 1
t none 2 're:PINS or --mask, not both' gpio mode 1 --mask 2 output
t none 2 "re:unknown command 'toggle'" gpio toggle 1

# ---- adc (adapter 0: channel 0 the ramp 100, 103, ..., channel 1 at 4095,
# channel 2 a sine of 8 samples per cycle)
to gpio $'sample   ch0   ch1\n     0   100  4095\n     1   103  4095\n     2   106  4095' adc read -c 0,1 -n 3
to gpio $'sample,ch0,ch2\n0,100,2048\n1,103,3495' adc read -c 0,2 -n 2 --csv
to gpio $'ch0 ▁▁▁▁▁▁▁▁\nch2 ▅▇█▇▅▂▁▂' adc read --channels 0,2 -n 8 --plot
# 12000 bytes: two reads, 5120 samples and then 880; the ramp runs on
t gpio 0 're:^  5119  3169$' adc read -c 0 -n 6000
t gpio 0 're:^  5999  1713$' adc read -c 0 -n 6000
# 18000 bytes: reads of 1706 samples of three channels, and 1176 more
t gpio 0 're:^  1706  1122  4095  4095$' adc read -c 0-2 -n 3000
t gpio 0 're:^  2999   905  4095   601$' adc read -c 0-2 -n 3000
t empty 1 're:^pelbin: adc read: no adapters found$' adc read -c 0
t none 2 're:--channels is required' adc read
t none 2 're:channel 8 is beyond 7' adc read -c 8
t none 2 're:excludes' adc read -c 0 --csv --plot
t none 2 're:out of range' adc read -c 0 -n 0
t none 2 're:out of range' adc read -c 0 -n 100001
t none 2 're:out of range' adc read -c 0 --period 0
t none 2 're:out of range' adc read -c 0 --period 65536

# ---- pwm (adapter 0 has channels 0-3)
cat >"$work/pwm_run" <<'BATCH'
pwm init --channels 0,2 --frequency 1000 --duty 50
pwm start 0,2
pwm duty 0 75
pwm frequency 2 2000
pwm stop 0
pwm stop 0-3
BATCH
printf 'pwm init -c 0 -f 1000 --duty 50\npwm duty 0 150\n' >"$work/pwm_duty_refused"
printf 'pwm init -c 1 -f 1000 --duty 50 --mode 3\npwm duty 1 150\n' >"$work/pwm_duty_mode3"
t gpio 0 '!re:.' pwm init -c 0,2 -f 1000 --duty 50
t gpio 0 '!re:.' batch "$work/pwm_run"
# mode 3 takes any duty and polarity byte
t gpio 0 '!re:.' pwm init -c 1 -f 20000000 --duty 150 --polarity 7 --mode 3
t gpio 0 '!re:.' batch "$work/pwm_duty_mode3"
t gpio 1 're:^pelbin: pwm start: the adapter reported a failure: it refused to start channels 1 .*\(Execute the command failed, -10\)$' pwm start 1
t gpio 1 're:^pelbin: pwm init: the adapter reported a failure: it refused the setup of channels 4,5 ' pwm init -c 4-5 -f 1000 --duty 50
t gpio 1 're:^pelbin: pwm duty: the adapter reported a failure: it refused duty 150 for channels 0 ' batch "$work/pwm_duty_refused"
t gpio 1 're:^pelbin: pwm frequency: the adapter reported a failure: it refused 1000 Hz for channels 7 ' pwm frequency 7 1000
t none 2 're:--duty is required' pwm init -c 0 -f 1000
t none 2 're:--frequency is required' pwm init -c 0 --duty 5
t none 2 're:--channels is required' pwm init -f 1000 --duty 5
t none 2 're:out of range' pwm init -c 0 -f 0 --duty 5
t none 2 're:out of range' pwm init -c 0 -f 20000001 --duty 5
t none 2 're:101 is beyond 100' pwm init -c 0 -f 1000 --duty 101
t none 2 're:2 is neither 0 nor 1' pwm init -c 0 -f 1000 --duty 1 --polarity 2
t none 2 're:out of range' pwm init -c 0 -f 1000 --duty 1 --mode 4
t none 2 're:CHANNELS is required' pwm start
t none 2 're:channel 8 is beyond 7' pwm stop 8
t none 2 're:out of range' pwm duty 0 256
t none 2 're:out of range' pwm frequency 0 20000001

# ---- counter
printf 'counter init 0,2 --width 16\ncounter set 0,2 70000\ncounter start 0\ncounter stop 0\ncounter get 0,2\n' >"$work/cnt_16"
printf 'counter init 1 --mode 1 --polarity 1\ncounter set 1 0xffffffff\ncounter get 0-1\n' >"$work/cnt_32"
to gpio $'counter 0: 0\ncounter 3: 0' counter get 0,3
# 70000 cut to 16 bits
to gpio $'counter 0: 4464\ncounter 2: 4464' batch "$work/cnt_16"
to gpio $'counter 0: 0\ncounter 1: 4294967295' batch "$work/cnt_32"
t gpio 0 '!re:.' counter start 0-3
t empty 1 're:^pelbin: counter get: no adapters found$' counter get 0
t none 2 're:COUNTERS is required' counter get
t none 2 're:counter 4 is beyond 3' counter init 4
t none 2 're:12 is not 8, 16 or 32' counter init 0 --width 12
t none 2 're:out of range' counter init 0 --mode 256
t none 2 're:VALUE is required' counter set 0
t none 2 're:out of range' counter set 0 0x100000000

# ---- onewire (adapter 0: a sensor at 25.0 degC; adapter 1: two sensors;
# adapter 2: a sensor that never answers)
to gpio 'presence: yes' onewire reset
to gpio 'presence: no' onewire reset -d 2
to gpio '28:ff:64:1e:0f:00:00:34 CRC ok' onewire rom
to gpio '25.0000 C' onewire temp
to gpio '25.0000 C' onewire temp --rom 28:ff:64:1e:0f:00:00:34 --port 1 --pin 7
to gpio '-10.1250 C' onewire temp -d 1 --rom 28:01:00:00:00:00:00:29
to gpio '0.5000 C' onewire temp -d 1 --rom 2802000000000070
to gpio $'28:ff:64:1e:0f:00:00:34 CRC ok\n25.0000 C\npresence: yes' batch - <<<$'onewire rom\nonewire temp\nonewire reset'
# both sensors of adapter 1 answer READ ROM at once: the bits mix
t gpio 1 're:^pelbin: onewire rom: the ROM code.s CRC does not hold' onewire rom -d 1
t gpio 1 're:CRC bad$' onewire rom -d 1
t gpio 1 're:^pelbin: onewire temp: the scratchpad.s CRC does not hold .*: no device with that ROM code\?$' onewire temp --rom 28:01:00:00:00:00:00:29
t gpio 1 're:^pelbin: onewire temp: no device answered the reset \(no presence pulse\)$' onewire temp -d 2
t gpio 1 're:^pelbin: onewire rom: no device answered the reset' onewire rom -d 2
t empty 1 're:^pelbin: onewire reset: no adapters found$' onewire reset
t none 2 "re:'12' is not 8 hex bytes" onewire temp --rom 12
t none 2 "re:'28-ff:64:1e:0f:00:00:34' is not 8 hex bytes" onewire temp --rom 28-ff:64:1e:0f:00:00:34
t none 2 "re:'28ff641e0f0000zz' is not 8 hex bytes" onewire temp --rom 28ff641e0f0000zz
t none 2 're:does not hold \(the last byte would be 0x34\)' onewire temp --rom 28:ff:64:1e:0f:00:00:35
t none 2 're:out of range' onewire reset --pin 256
t none 2 're:not a number' onewire reset --port x

# ---- smbus (tests/tool/smbus.toml: channel 0 has devices 0x40-0x44, channel 1
# a device 0x20 asserting its alert; 0x45 answers nowhere)
printf 'smbus send 0x40 0x33\nsmbus receive 0x40\n' >"$work/smbus_plain"
printf 'smbus write-byte 0x40 1 0x5a\nsmbus read-byte 0x40 1\n' >"$work/smbus_byte"
printf 'smbus write-word 0x40 0x21 0x1234\nsmbus read-word 0x40 0x21\n' >"$work/smbus_word"
printf 'smbus block-write 0x40 0x50 0xde 0xad 0xbe 0xef\nsmbus block-read 0x40 0x50\n' >"$work/smbus_block"
printf 'smbus process-call 0x40 0x31 0x1234\nsmbus read-word 0x40 0x31\n' >"$work/smbus_process"
to smbus '0x7e' smbus receive 0x40
to smbus '0x80' smbus read-byte 0x40 1
# words arrive low byte first: 0x1800, not 0x0018
to smbus '0x1800' smbus read-word 0x40 0x21
to smbus '0x50 0x45 0x4c 0x42 0x49 0x4e' smbus block-read 0x40 0x99
to smbus '0x01 0x02 0x03' smbus block-read 0x40 0x50 --clock 400000
to smbus $'0x33' batch "$work/smbus_plain"
to smbus $'0x5a' batch "$work/smbus_byte"
to smbus $'0x1234' batch "$work/smbus_word"
to smbus $'0xde 0xad 0xbe 0xef' batch "$work/smbus_block"
# a process register answers the written word inverted, a word register stores and answers it
to smbus '0xedcb' smbus process-call 0x40 0x30 0x1234
to smbus $'0x1234\n0x1234' batch "$work/smbus_process"
to smbus 'alert: no' smbus alert
to smbus 'alert: yes' smbus alert -c 1
t smbus 0 '!re:.' smbus quick 0x40
t smbus 1 're:^pelbin: smbus quick: the adapter reported status 1 \(no acknowledge from address 0x45\)$' smbus quick 0x45
t smbus 1 're:^pelbin: smbus read-byte: the adapter reported status 1 \(no acknowledge from address 0x40\)$' smbus read-byte -c 1 0x40 1
# a byte read of a word register, a write of a read-only and a read of a write-only register
t smbus 1 're:^pelbin: smbus read-byte: the adapter reported status 2 \(no acknowledge of the command or data\)$' smbus read-byte 0x40 0x21
t smbus 1 're:status 2 \(no acknowledge of the command or data\)$' smbus write-byte 0x40 0x20 1
t smbus 1 're:status 2 \(no acknowledge of the command or data\)$' smbus read-word 0x40 0x23
# 0x43 wants PEC on writes, 0x44 gets every PEC wrong
t smbus 1 're:^pelbin: smbus write-byte: the adapter reported status 3 \(PEC mismatch\)$' smbus write-byte 0x43 1 5
t smbus 0 '!re:.' smbus write-byte 0x43 1 5 --pec
t smbus 1 're:^pelbin: smbus read-byte: the adapter reported status 3 \(PEC mismatch\)$' smbus read-byte 0x44 1 --pec
to smbus '0x11' smbus read-byte 0x44 1
t smbus 1 're:^pelbin: smbus read-word: no adapter 1 \(1 found\)$' smbus read-word -d 1 0x40 0x21
t empty 1 're:^pelbin: smbus alert: no adapters found$' smbus alert
t none 2 're:A subcommand is required' smbus
t none 2 "re:^pelbin smbus: unknown command 'frob'; commands: quick, send, receive, write-byte, read-byte, write-word, read-word, process-call, block-write, block-read, alert$" smbus frob
t none 2 're:ADDR is required' smbus receive
t none 2 're:CMD is required' smbus read-byte 0x40
t none 2 're:VALUE is required' smbus write-word 0x40 1
t none 2 're:BYTES is required' smbus block-write 0x40 1
t none 2 're:0x80 is out of range' smbus read-byte 0x80 0
t none 2 're:0x100 is out of range' smbus read-byte 0x40 0x100
t none 2 're:0x100 is out of range' smbus write-byte 0x40 1 0x100
t none 2 're:0x10000 is out of range' smbus write-word 0x40 1 0x10000
t none 2 're:at most 255 bytes per block' smbus block-write 0x40 1 $(printf '0 %.0s' {1..256})
t none 2 're:out of range' smbus read-byte -c 2 0x40 1
t none 2 're:9999 is out of range' smbus read-byte --clock 9999 0x40 1
t none 2 're:400001 is out of range' smbus read-byte --clock 400001 0x40 1
t none 2 're:not expected: --pec' smbus quick --pec 0x40
t none 2 're:not expected: 0x40' smbus alert 0x40

# ---- pmbus (tests/tool/smbus.toml: 0x40 a supply with VOUT_MODE 0x17, 0x41 one
# with VOUT_MODE 0x14, 0x42 one in direct mode)
printf 'pmbus write 0x40 VOUT_COMMAND 0x1a00\npmbus read 0x40 VOUT_COMMAND\npmbus read 0x40 VOUT_COMMAND --format raw\n' >"$work/pmbus_vout"
printf 'pmbus write 0x40 OPERATION 0\npmbus read 0x40 OPERATION\n' >"$work/pmbus_byte"
printf 'pmbus write 0x40 0x32 7\npmbus read 0x40 0x32 --format byte\npmbus write 0x40 0x31 7 --word\npmbus read 0x40 0x31\n' >"$work/pmbus_unnamed"
printf 'pmbus write 0x40 0x10 0xcafe --ext 0xfe --word\npmbus read 0x40 0x10 --ext 0xfe\n' >"$work/pmbus_ext_word"
printf 'pmbus write 0x40 0x11 0x77 --ext 0xfe\npmbus read 0x40 0x11 --ext 0xfe --format byte\n' >"$work/pmbus_ext_byte"
# group writes are bus order: 0x00,0x20 is the word 0x2000, 2 V at exponent -12
printf 'pmbus group 0x40:OPERATION:0x00 0x41:0x21:0x00,0x20\npmbus read 0x40 OPERATION\npmbus read 0x41 VOUT_COMMAND\n' >"$work/pmbus_group"
printf '# two records\n0x40:0x01:0x03  # OPERATION\n\n0x41:VOUT_COMMAND:0x00,0x10\n' >"$work/pmbus_records"
printf 'pmbus group %s\npmbus read 0x40 1\npmbus read 0x41 0x21\n' "$work/pmbus_records" >"$work/pmbus_group_file"
printf 'pmbus alert -c 1\npmbus send -c 1 0x20 CLEAR_FAULTS\npmbus alert -c 1\n' >"$work/pmbus_clear"
printf '0x40:0x01:0x00\n0x41:0x01\n' >"$work/pmbus_bad_records"
# LINEAR16: 0x1800 * 2^-9; LINEAR11: 0xD3C0 = 960 * 2^-6, 0xF7D7 = -41 * 2^-2,
# 0x0806 = 6 * 2^1, 0x0400 = -1024 * 2^0
to smbus '12.000 V' pmbus read 0x40 READ_VOUT
to smbus '12.000 V' pmbus read 0x40 read_vout
to smbus '12.000 V' pmbus read 0x40 0x8b
to smbus '3.000 V' pmbus read 0x41 READ_VOUT
to smbus '0x1800' pmbus read 0x40 READ_VOUT --format raw
to smbus '15.000 A' pmbus read 0x40 READ_IOUT
to smbus '-10.250 degC' pmbus read 0x40 READ_TEMPERATURE_1
to smbus '12.000 V' pmbus read 0x40 READ_VIN
to smbus '-1024.000 A' pmbus read 0x40 READ_IIN
# the format given wins over the name's; the mantissa of LINEAR16 is unsigned
to smbus '105.875 A' pmbus read 0x40 READ_IOUT --format linear16
to smbus 'PELBIN' pmbus read 0x40 MFR_ID
to smbus 'PB-PSU-12' pmbus read 0x40 MFR_MODEL --pec
to smbus 'A\x00\\\xff' pmbus read 0x40 MFR_REVISION
to smbus '0x41 0x00 0x5c 0xff' pmbus read 0x40 MFR_REVISION --format block
to smbus '0x80' pmbus read 0x40 OPERATION
to smbus '0x0842' pmbus read 0x40 STATUS_WORD
to smbus '0xbeef' pmbus read 0x40 0x10 --ext 0xfe
to smbus $'13.000 V\n0x1a00' batch "$work/pmbus_vout"
to smbus '0x00' batch "$work/pmbus_byte"
# a code without a name writes a byte unless told --word, and reads a word
to smbus $'0x07\n0x0007' batch "$work/pmbus_unnamed"
to smbus '0xcafe' batch "$work/pmbus_ext_word"
to smbus '0x77' batch "$work/pmbus_ext_byte"
to smbus $'0x00\n2.000 V' batch "$work/pmbus_group"
to smbus $'0x03\n1.000 V' batch "$work/pmbus_group_file"
to smbus $'alert: yes\nalert: no' batch "$work/pmbus_clear"
to smbus 'alert: no' pmbus alert
t smbus 0 '!re:.' pmbus control 1
t smbus 0 '!re:.' pmbus write 0x43 OPERATION 1 --pec
t smbus 1 're:^pelbin: pmbus write: OPERATION \(0x01\): the adapter reported status 3 \(PEC mismatch\)$' pmbus write 0x43 OPERATION 1
t smbus 1 're:^pelbin: pmbus read: OPERATION \(0x01\): the adapter reported status 3 \(PEC mismatch\)$' pmbus read 0x44 OPERATION --pec
t smbus 1 're:^pelbin: pmbus read: VOUT_MODE is 0x40: mode bits 010 \(direct\), not linear$' pmbus read 0x42 READ_VOUT
t smbus 1 '!re:V$' pmbus read 0x42 READ_VOUT
t smbus 1 're:^pelbin: pmbus read: VOUT_MODE \(0x20\): the adapter reported status 1 \(no acknowledge from address 0x45\)$' pmbus read 0x45 READ_VOUT
t smbus 1 're:^pelbin: pmbus read: READ_POUT \(0x96\): the adapter reported status 2 \(no acknowledge of the command or data\)$' pmbus read 0x40 READ_POUT
t smbus 1 're:^pelbin: pmbus read: extended command 0xfe 0x12: the adapter reported status 2 ' pmbus read 0x40 0x12 --ext 0xfe
t smbus 1 're:^pelbin: pmbus send: command 0x31: the adapter reported status 1 \(no acknowledge from address 0x45\)$' pmbus send 0x45 0x31
# all or nothing: 0x45 is missing, so 0x40 keeps OPERATION 0x80 (checked by the read that is not reached)
t smbus 1 're:^pelbin: pmbus group: the adapter reported status 1 \(no acknowledge from an address\)$' pmbus group 0x40:0x01:0x00 0x45:0x01:0x01
t smbus 1 're:^pelbin: pmbus group: the adapter reported status 1 \(no acknowledge from address 0x45\)$' pmbus group 0x45:0x01:0x01
t empty 1 're:^pelbin: pmbus read: no adapters found$' pmbus read 0x40 READ_VOUT
t none 2 "re:^pelbin pmbus: unknown command 'frob'; commands: read, write, send, group, alert, control$" pmbus frob
t none 0 're:READ_VOUT=0x8b' pmbus --help
t none 2 "re:'READ_FOO' is neither a command code nor a known command name" pmbus read 0x40 READ_FOO
t none 2 're:command code 0x100 is beyond 0xff' pmbus read 0x40 0x100
t none 2 "re:'hex' is not one of raw\|linear11\|linear16\|byte\|block\|ascii" pmbus read 0x40 1 --format hex
t none 2 're:CLEAR_FAULTS \(0x03\) carries no data: use pmbus send' pmbus read 0x40 CLEAR_FAULTS
t none 2 're:CLEAR_FAULTS \(0x03\) carries no data: use pmbus send' pmbus write 0x40 CLEAR_FAULTS 0
t none 2 're:extended commands are read as bytes or words, not blocks' pmbus read 0x40 1 --ext 1 --format ascii
t none 2 're:MFR_ID \(0x99\) is a block; pmbus write writes bytes and words' pmbus write 0x40 MFR_ID 1
t none 2 're:OPERATION \(0x01\) is a byte: 0x100 does not fit' pmbus write 0x40 OPERATION 0x100
t none 2 're:0x100 does not fit in a byte: give --word' pmbus write 0x40 0x30 0x100
t none 2 're:0x100 does not fit in a byte$' pmbus write 0x40 READ_VOUT 0x100 --byte
t none 2 're:--word excludes --byte' pmbus write 0x40 1 1 --word --byte
t none 2 're:0x10000 is out of range' pmbus write 0x40 1 0x10000 --word
t none 2 're:RECORDS is required' pmbus group
t none 2 "re:'0x40:0x01' is not a record ADDR:CMD:BYTES" pmbus group 0x40:0x01
t none 2 "re:'0x40:1:2:3' is not a record ADDR:CMD:BYTES" pmbus group 0x40:1:2:3
t none 2 "re:record '0x80:1:0': '0x80' is not a 7-bit address" pmbus group 0x80:1:0
t none 2 "re:record '0x40:FOO:0': 'FOO' is neither a command code" pmbus group 0x40:FOO:0
t none 2 "re:record '0x40:1:': '' is not a byte" pmbus group 0x40:1:
t none 2 "re:record '0x40:1:1,0x100': '0x100' is not a byte" pmbus group 0x40:1:1,0x100
t none 2 "re:has 33 data bytes, more than 32" pmbus group 0x40:1:$(printf '0,%.0s' {1..32})0
t none 2 're:256 records, more than 255' pmbus group $(printf '0x40:1:0 %.0s' {1..256})
t none 2 "re:'/nonexistent' is no record and no readable file" pmbus group /nonexistent
t none 2 "re:pmbus_bad_records:2: '0x41:0x01' is not a record" pmbus group "$work/pmbus_bad_records"
t none 2 're:out of range' pmbus control 2
t none 2 're:not expected: --pec' pmbus alert --pec

# ---- sdi12 (tests/tool/smbus.toml: port 0 sensors 0 (ready after 2 s), 1 (nine
# values in three data groups, 5 s), 2 (wrong CRCs), 3 (silent), 4 (no
# values); port 1 sensor a (value +1, ready at once))
printf 'sdi12 send --port 1 aMC!\nsdi12 send --port 1 aD0! --crc\n' >"$work/sdi_crc"
printf 'sdi12 send 2MC!\nsdi12 send 2D0! --crc\n' >"$work/sdi_bad_crc"
# asked for at once, the data of a measurement still running are not there
printf 'sdi12 send 0M!\nsdi12 send 0D0!\n' >"$work/sdi_early"
to smbus '014PELBIN  SIM012100' sdi12 send 0I!
to smbus '00022' sdi12 send 0M!
to smbus $'00022\n0' batch "$work/sdi_early"
to smbus 'a' sdi12 send a! --port 1
# CRC of "a+1": OjN
to smbus $'a0001\na+1OjN\nCRC ok' batch "$work/sdi_crc"
t smbus 1 're:^CRC mismatch$' batch "$work/sdi_bad_crc"
t smbus 1 "re:^pelbin: sdi12 send: the response's last three characters are not the CRC" batch "$work/sdi_bad_crc"
t smbus 1 're:^pelbin: sdi12 send: the response is too short to carry a CRC$' sdi12 send 0! --crc
t smbus 1 're:^pelbin: sdi12 send: the adapter reported a failure: no sensor answered 9! \(Execute the command failed, -10\)$' sdi12 send 9!
t smbus 1 're:no sensor answered 0!' sdi12 send 0! --port 1
# measure waits the announced seconds before it fetches the data
to smbus $'+21.5\n-0.25' sdi12 measure 0
to smbus $'+21.5\n-0.25' sdi12 measure 0 --crc
to smbus $'+111.111\n-222.222\n+333.333\n-444.444\n+555.555\n-666.666\n+777.777\n-888.888\n+9' sdi12 measure 1
to smbus $'+111.111\n-222.222\n+333.333\n-444.444\n+555.555\n-666.666\n+777.777\n-888.888\n+9' sdi12 measure 1 --crc
to smbus '+1' sdi12 measure a --port 1 --crc
to smbus $'+3.14\n-2.718\n+1.414' sdi12 measure 2
t smbus 1 "re:^pelbin: sdi12 measure: CRC mismatch in '2\+3.14-2.718\+1.414BrR', the answer to 2D0!$" sdi12 measure 2 --crc
t smbus 1 're:^pelbin: sdi12 measure: the adapter reported a failure: no sensor answered 3M! ' sdi12 measure 3
t smbus 1 're:^pelbin: sdi12 measure: sensor 4 announced no values \(4M! answered 40010\)$' sdi12 measure 4
t smbus 1 're:^pelbin: sdi12 measure: no adapter 1 \(1 found\)$' sdi12 measure 0 -d 1
t empty 1 're:^pelbin: sdi12 send: no adapters found$' sdi12 send 0!
t none 2 "re:^pelbin sdi12: unknown command 'frob'; commands: send, measure$" sdi12 frob
t none 2 're:COMMAND is required' sdi12 send
t none 2 "re:'0M' does not end in '!'" sdi12 send 0M
t none 2 "re:'0!M!' has a '!' before its end" sdi12 send '0!M!'
t none 2 're:holds a character that is not printable ASCII' sdi12 send $'0\tM!'
t none 2 're:longer than 511 characters' sdi12 send "$(printf 'x%.0s' {1..511})!"
t none 2 're:out of range' sdi12 send --port 2 0!
t none 2 're:ADDR is required' sdi12 measure
t none 2 "re:'00' is not a sensor address" sdi12 measure 00
t none 2 "re:'#' is not a sensor address" sdi12 measure '#'

# ---- firmware: the adapters' bootloaders of firmware.toml (virtual clock).
# fw_app.hex holds 1000 bytes at 0x08000000 and 300 at 0x0800ff85, across
# a 64 KiB boundary; fw_app.s19 200 bytes at 0x08000100; fw_app.bin 3000
# bytes; fw_bad.hex has a bad checksum in line 3.
fw_codes=erase=0x10,set_address=0x11,verify=0x12,start=0x13
printf 'firmware update %s\nfirmware info\n' "$here/fw_app.s19" >"$work/fw_then_info"
t firmware 0 're:^product: Pelbin bootloader$' firmware info
t firmware 0 're:^version: 1\.2\.0$' firmware info
t firmware 0 're:^flash: 0x08000000\.\.0x0801ffff \(131072 bytes\)$' firmware info
t firmware 0 're:^product: Pelbin bootloader \(small\)$' firmware info -d 1
t firmware 0 're:^version: 2\.0\.7$' firmware info -d 1
t firmware 0 're:^bootloader: Pelbin bootloader 1\.2\.0, flash 0x08000000\.\.0x0801ffff \(131072 bytes\)$' firmware update "$here/fw_app.hex"
t firmware 0 're:^erased 0x08000000\.\.0x080100b0$' firmware update "$here/fw_app.hex"
# 63 + 20 data records (8 of them before the boundary), two upper
# addresses and the end of file
t firmware 0 're:^wrote 1300 bytes in 86 hex pieces$' firmware update "$here/fw_app.hex"
t firmware 0 're:^verified 1300 bytes in 2 runs \(CRC-32\)$' firmware update "$here/fw_app.hex"
t firmware 0 're:^started the application$' firmware update "$here/fw_app.hex"
t firmware 0 're:^wrote 1300 bytes in 3 bin blocks$' firmware update --bin "$here/fw_app.hex"
t firmware 0 're:^erased 0x08000100\.\.0x080001c7$' firmware update "$here/fw_app.s19"
t firmware 0 're:^erased 0x08000000\.\.0x08000bb7$' firmware update "$here/fw_app.bin"
t firmware 0 're:^wrote 3000 bytes in 6 bin blocks$' firmware update --bin --base 0x0801f000 "$here/fw_app.bin"
t firmware 0 '!re:^(verified|started)' firmware update --no-verify --no-start "$here/fw_app.s19"
t firmware 0 're:^verified 200 bytes in 1 run \(CRC-32\)$' firmware update -d 1 --codes "$fw_codes" "$here/fw_app.s19"
t firmware 0 're:^started the application$' firmware update -d 1 --bin --codes "$fw_codes" "$here/fw_app.s19"
# a started adapter runs its application: the bootloader answers no more
t firmware 1 're:^pelbin: firmware info: no answer from the bootloader to the firmware information$' batch "$work/fw_then_info"
# ---- firmware update: refusals and images that do not fit
t firmware 1 're:^pelbin: firmware update: the bootloader refused the piece at 0x08000100 \(status 3\)$' firmware update -d 2 "$here/fw_app.s19"
t firmware 1 '!re:^wrote' firmware update -d 2 "$here/fw_app.s19"
t firmware 1 're:^pelbin: firmware update: the bootloader refused the block at 0x08000100 \(status 3\)$' firmware update -d 2 --bin "$here/fw_app.s19"
t firmware 1 're:^pelbin: firmware update: the bootloader refused the erase of 0x08000100\.\.0x080001c7 \(status 6\)$' firmware update -d 1 "$here/fw_app.s19"
t firmware 1 're:^pelbin: firmware update: the image at 0x08000000\.\.0x080100b0 does not fit the flash 0x08000000\.\.0x08000fff; nothing was erased$' firmware update -d 1 --codes "$fw_codes" "$here/fw_app.hex"
t firmware 1 '!re:^erased' firmware update -d 1 --codes "$fw_codes" "$here/fw_app.hex"
t firmware 1 're:^pelbin: firmware update: the image at 0x0801ff00\.\.0x08020ab7 does not fit the flash 0x08000000\.\.0x0801ffff; nothing was erased$' firmware update --base 0x0801ff00 "$here/fw_app.bin"
t firmware 1 're:^pelbin: firmware update: the image at 0x00000000\.\.0x00000bb7 does not fit' firmware update --base 0 "$here/fw_app.bin"
t firmware 1 're:^pelbin: firmware update: no adapter 3 \(3 found\)$' firmware update -d 3 "$here/fw_app.hex"
t empty 1 're:^pelbin: firmware info: no adapters found$' firmware info
# ---- firmware update: bad files are refused before an adapter is touched
t empty 1 're:^pelbin: firmware update: .*/fw_bad\.hex: 3: checksum mismatch' firmware update "$here/fw_bad.hex"
t firmware 1 '!re:^bootloader:' firmware update "$here/fw_bad.hex"
t empty 1 're:^pelbin: firmware update: cannot open /nonexistent/fw\.hex: No such file or directory$' firmware update /nonexistent/fw.hex
t empty 1 're:^pelbin: firmware update: /dev/null holds no data$|/dev/null: .*no data' firmware update --format bin /dev/null
# ---- firmware update: the progress bar, on a terminal only
t firmware 0 '!re:flashing \[' firmware update "$here/fw_app.hex"
if command -v script >/dev/null; then
    c "pelbin firmware update shows a progress bar in bytes on a terminal" bash -c '
        script -qec "\"$0\" --bench \"$1\" -- \"$2\" firmware update \"$3\"" /dev/null |
            tr "\r" "\n" | grep -qx "flashing \[####################\] 100% 1300/1300 bytes"' \
        "$launcher" "$here/firmware.toml" "$pelbin" "$here/fw_app.hex"
else
    echo "skip pelbin firmware update progress bar: no script(1)"
fi
# ---- firmware update: the flash afterwards, from the simulator's state file
# The hex digits of the first adapter's flash in a state file.
fw_state_flash() { awk '/^\[/ { on = ($0 == "[adapters.PB2026F00001.bootloader]") } on && /^ *'"'"'/ { gsub(/[ '"'"',]/, ""); printf "%s", $0 }' "$1"; }
# fw_flash_is FORMAT FILE OFFSET ARGS...: after "firmware update ARGS FILE"
# the file's lowest address is OFFSET bytes into the flash, erased bytes
# in its gaps and the fresh 00 before and after it.
fw_flash_is() {
    local format=$1 file=$2 at=$(($3 * 2)) want got
    shift 3
    rm -f "$work/fw_state.toml"
    "$launcher" --bench "$here/firmware.toml" --state "$work/fw_state.toml" -- "$pelbin" firmware update "$@" "$file" \
        >/dev/null || return 1
    want=$(file_flash "$format" "$file") || return 1
    got=$(fw_state_flash "$work/fw_state.toml")
    [[ ${#got} == 262144 ]] || { echo "the state holds ${#got} hex digits, not 128 KiB"; return 1; }
    [[ ${got:$at:${#want}} == "$want" ]] || { echo "flash differs from $file"; return 1; }
    [[ ${got:$((at + ${#want})):2} == 00 ]] || { echo "the byte after the image was changed"; return 1; }
    ((at == 0)) || [[ ${got:$((at - 2)):2} == 00 ]] || { echo "the byte before the image was changed"; return 1; }
}
c "pelbin firmware update: the flash holds fw_app.hex, its gap erased" fw_flash_is ihex "$here/fw_app.hex" 0
c "pelbin firmware update --bin: the flash holds fw_app.hex" fw_flash_is ihex "$here/fw_app.hex" 0 --bin
c "pelbin firmware update: the flash holds fw_app.s19 at 0x100" fw_flash_is srec "$here/fw_app.s19" 0x100
c "pelbin firmware update: fw_app.bin goes to the flash base" fw_flash_is binary "$here/fw_app.bin" 0
c "pelbin firmware update: fw_app.bin at --base 0x08001000" fw_flash_is binary "$here/fw_app.bin" 0x1000 --base 0x08001000
# ---- firmware usage errors
t none 2 're:A subcommand is required' firmware
t none 2 're:FILE is required' firmware update
t none 2 're:only a binary file takes --base' firmware update --base 0x08000000 "$here/fw_app.hex"
t none 2 're:cannot tell the format of .*/firmware\.toml from its name; give --format' firmware update "$here/firmware.toml"
t none 2 're:--format' firmware update --format elf "$here/fw_app.hex"
t none 2 "re:'reset' names no command; commands: erase, set_address, verify, start" firmware update --codes reset=5 "$here/fw_app.hex"
t none 2 're:erase and verify have the same code 7' firmware update --codes erase=7,verify=7 "$here/fw_app.hex"
t none 2 're:erase is given twice' firmware update --codes erase=7,erase=8 "$here/fw_app.hex"
t none 2 "re:start: '0x100000000' is not a code 0\.\.0xffffffff" firmware update --codes start=0x100000000 "$here/fw_app.hex"
t none 2 're:out of range' firmware update --base 0x100000000 "$here/fw_app.bin"
t none 2 're:out of range|not a number' firmware info -d -1

# ---- cmd and shell: the library's string commands by name (bench.toml:
# two adapters; the EEPROM at 0x50 on I2C channel 0 of adapter 0)
t bench 0 're:^1,0\|1,1$' cmd USB_EnumBoard 1
t bench 0 're:^code 2$' cmd --code KXIF_USB_EnumBoard 1
t bench 0 're:^Open device 0 success!$' cmd OpenDevice 0
t bench 1 "re:^pelbin: cmd: KXIF_OpenDevice returned -2 \(Input data too much\)$" cmd OpenDevice '0|1'
t bench 1 're:^Data input is too more!$' cmd OpenDevice '0|1'
t none 1 "re:^pelbin: cmd: no string command KXIF_Frob in the library$" cmd Frob
t none 1 "re:^pelbin: cmd: no string command" cmd 'I2C_Init;rm'
printf 'OpenDevice 0\n# a comment\n\nI2C_Init 0|100000|1|1|7|0\nI2C_WriteData 0x50|0x10|0|1|2|3\nI2C_ReadData 0x50|0x10|0|3\nFrob x\n' >"$work/shell_in"
T_INPUT="$work/shell_in" t bench 1 're:^0 0x01\|0x02\|0x03$' shell
T_INPUT="$work/shell_in" t bench 1 're:^\? no string command KXIF_Frob$' shell
T_INPUT="$work/shell_in" t bench 1 're:^0 Open device 0 success!$' shell

echo "$((cases - failures)) of $cases cases passed"
((failures == 0))
