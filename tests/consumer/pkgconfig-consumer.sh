#!/bin/sh
# Builds the consumer program with nothing but the flags that the installed
# quillon.pc gives, checks that they name the installed tree, and runs it.
# Arguments: install prefix, pkg-config folder, C++ compiler, source file,
# output folder, FFmpeg library folder.
set -eu
prefix=$1 pcdir=$2 cxx=$3 src=$4 out=$5 fflib=$6
export PKG_CONFIG_PATH="$pcdir"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR 2>/dev/null || true
mkdir -p "$out"
real() { (cd "$1" && pwd -P); }
want=$(real "$prefix")
for var in libdir includedir; do
  dir=$(pkg-config --variable=$var quillon)
  [ -d "$dir" ] || { echo "quillon.pc: $var '$dir' does not exist"; exit 1; }
  case $(real "$dir") in
    "$want"/*) ;;
    *) echo "quillon.pc: $var '$dir' is outside the install prefix '$prefix'"; exit 1 ;;
  esac
done
flags=$(pkg-config --cflags --libs quillon)
echo "pkg-config --cflags --libs quillon: $flags"
# shellcheck disable=SC2086 # the flags are words
"$cxx" "$src" $flags -o "$out/quillon-consumer-pc"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir quillon) "$out/quillon-consumer-pc" "$fflib" "$out/consumer.log"
