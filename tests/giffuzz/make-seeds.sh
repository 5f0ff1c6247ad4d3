#!/bin/sh
# Makes the fuzzer's seeds with FFmpeg: small animated GIFs with local colour
# tables, transparency from alpha, and cropped frames over a still background.
# Usage: make-seeds.sh <ffmpeg> <folder>
set -e
ffmpeg=$1
out=$2
mkdir -p "$out"
src="testsrc2=s=24x16:r=4:d=1"
run() { "$ffmpeg" -hide_banner -loglevel error -y "$@"; }
run -f lavfi -i "$src" -vf "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1" "$out/local.gif"
run -f lavfi -i "$src" -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(mod(X+N*5,20),6),0,255)',split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128" "$out/alpha.gif"
run -f lavfi -i "color=c=0x3060a0:s=32x24:r=4:d=1,drawbox=x=2+t*16:y=5:w=6:h=5:c=red:t=fill" "$out/cropped.gif"
run -f lavfi -i "$src" -frames:v 1 "$out/still.gif"
