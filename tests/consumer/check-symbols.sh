#!/bin/sh
# The library exports its outside interface and keeps the log worker's
# internals (log queues, log thread, FFmpeg log callback) hidden.
set -eu
lib=$1
syms=$(nm -DC --defined-only "$lib")
for name in 'quillon::FFLoad::TFFLoader::Load' 'quillon::AVUtilStubs::av_log' 'quillon::MyUtils::parse_cmdline'; do
  echo "$syms" | grep -q -- "$name" || { echo "not exported: $name"; exit 1; }
done
hidden=$(echo "$syms" | grep -E 'TLogQueue|TLogThread|FFLogCallback|[^A-Za-z]LogCallback\(|[^A-Za-z_]log_callback\(' || true)
if [ -n "$hidden" ]; then
  echo "exported but internal:"; echo "$hidden"; exit 1
fi
echo "symbols: ok"
