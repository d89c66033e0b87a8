#!/bin/bash
# Proves the export checker on the fixture library (fixture/): it passes for
# the fixture as built and fails, naming the fault, for each edited copy of
# the fixture's version script or header in the table below. The library is
# the same in every case; only what it is checked against changes.
#
# usage: check_exports_fixture.sh CMAKE CHECKER LIBRARY FIXTURE_DIR
set -u
cmake=$1 checker=$2 library=$3 fixture=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
cases=0

# t NAME FILE FROM TO EXPECT
#   FILE    fixture.map or fixture.h, copied with FROM replaced by TO ("-": no edit)
#   EXPECT  "pass", or a line the checker's report must contain
t() {
    local name=$1 file=$2 from=$3 to=$4 expect=$5
    cases=$((cases + 1))
    local dir=$work/$cases
    mkdir -p "$dir/include"
    cp "$fixture/fixture.map" "$dir/fixture.map"
    cp "$fixture/fixture.h" "$dir/include/fixture.h"
    if [[ $file != - ]]; then
        local path=$dir/fixture.map
        [[ $file == fixture.h ]] && path=$dir/include/fixture.h
        local text
        text=$(<"$path")
        if [[ $text != *"$from"* ]]; then
            echo "FAIL $name: '$from' is not in $file"
            failures=$((failures + 1))
            return
        fi
        printf '%s\n' "${text//"$from"/"$to"}" >"$path"
    fi
    local out status=0
    out=$("$cmake" -DLIBRARY="$library" -DMAP="$dir/fixture.map" -DHEADERS="$dir/include" -P "$checker" 2>&1) ||
        status=$?
    local ok=1
    if [[ $expect == pass ]]; then
        ((status == 0)) || ok=0
    else
        ((status != 0)) && grep -qxF -- "$expect" <<<"$out" || ok=0
    fi
    if ((ok)); then
        echo "ok   $name"
    else
        failures=$((failures + 1))
        echo "FAIL $name: exit status $status, expected ${expect/#pass/success}"
        echo "---- checker output"
        echo "$out"
        echo "----"
    fi
}

t "the fixture as built" - - - pass

# ---- the version script misses or misnames an export
t "C function missing from the map" fixture.map $'    fx_add;\n' '' \
    'C names and data objects exported but not listed: fx_add'
t "C++ function missing from the map" fixture.map $'      "fx_scale(double)";\n' '' \
    'C++ names exported but not listed: fx_scale(double)'
t "C++ function listed with a wrong signature" fixture.map '"fx_scale(double)"' '"fx_scale(float)"' \
    'C++ names listed but not exported: fx_scale(float)'
t "member function listed without its class" fixture.map '"fxCRC::update(unsigned char)"' '"update(unsigned char)"' \
    'C++ names listed but not exported: update(unsigned char)'
t "data object missing from the map" fixture.map $'    fx_records;\n' '' \
    'C names and data objects exported but not listed: fx_records'
t "C name listed that the library does not define" fixture.map 'fx_add;' 'fx_add; fx_sub;' \
    'C names and data objects listed but not exported: fx_sub'
t "wildcard in the extern \"C++\" block" fixture.map '"fx_scale(double)";' 'fx_scale*;' \
    "extern \"C++\" entries are quoted demangled names, each followed by ';'; not: fx_scale*;"

# ---- the header misses a declaration
t "C function not declared" fixture.h $'PELBIN_API int fx_add(int a, int b);\n' '' \
    'C functions exported but not declared in the headers: fx_add'
t "data object declared without extern" fixture.h 'PELBIN_API extern const' 'PELBIN_API const' \
    "data objects exported but not declared 'PELBIN_API extern' in the headers: fx_records"
t "member function declared without PELBIN_API" fixture.h 'PELBIN_API unsigned char update' 'unsigned char update' \
    'C++ names exported but not declared with PELBIN_API inside #ifdef __cplusplus in the headers: fxCRC::update(unsigned char)'
t "C++ function declared outside #ifdef __cplusplus" fixture.h \
    $'#ifdef __cplusplus\nPELBIN_API double fx_scale(double value);\n' \
    $'PELBIN_API double fx_scale(double value);\n#ifdef __cplusplus\n' \
    'C++ names exported but not declared with PELBIN_API inside #ifdef __cplusplus in the headers: fx_scale(double)'

echo "$((cases - failures)) of $cases cases passed"
((failures == 0))
