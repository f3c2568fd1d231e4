#!/bin/sh
# Compiler and linker launcher that records the CPU seconds (user, sys) of
# every compile and link step, one line per step, in $KR_CPU_LOG. Used by
# scripts/build-cpu.sh; CPU time stays meaningful on a busy machine where
# wall-clock time does not.
out=?
kind=link
prev=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  [ "$a" = "-c" ] && kind=compile
  prev=$a
done
exec /usr/bin/time -a -o "${KR_CPU_LOG:-/tmp/kr-cpu.log}" -f "%U %S %e $kind $out" "$@"
