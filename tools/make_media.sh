#!/usr/bin/env bash
# Makes the station's own media: the voice prompts (espeak-ng, Mandarin read from pinyin
# with tone digits, converted by sox to 16-bit stereo PCM at 44100 Hz), the splash picture, the
# waiting animation and the icon (ImageMagick). The results are committed; run again to remake
# (the packages are listed in tools/maintainer-packages.txt).
set -euo pipefail
out=$(cd "$(dirname "${BASH_SOURCE[0]}")/../data" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

say() { # name pinyin
    espeak-ng -v cmn-latn-pinyin -s 230 -w "$tmp/$1.wav" "$2"
    sox "$tmp/$1.wav" -r 44100 -c 2 -b 16 -e signed-integer "$out/sounds/$1.wav" norm -3 pad 0.05 0.1
}
say RES_WAV_PASS "he2 yan4 tong1 guo4"
say RES_WAV_FAIL "he2 yan4 shi1 bai4"
say RES_WAV_LOOK "qing3 zheng4 shi4 xiang4 ji1"
say RES_WAV_RANGE "bu2 zai4 shi2 jian1 fan4 wei2"
say RES_WAV_NOMAN "cha2 wu2 ci3 ren2"
say RES_WAV_LEFT "qing3 huan3 man4 xiang4 zuo3 zhuan3 tou2"
say RES_WAV_RIGHT "qing3 huan3 man4 xiang4 you4 zhuan3 tou2"

font=$(fc-match -f '%{file}' 'WenQuanYi Micro Hei')
convert -size 500x300 gradient:'#0b3d91'-'#1c75bc' \
    -fill white -font "$font" -pointsize 40 -gravity center -annotate +0-30 '人证合一 核验系统' \
    -pointsize 18 -annotate +0+30 '身份证 · 人脸比对 · 核验记录' \
    -pointsize 14 -gravity southeast -annotate +12+10 'V1.0' \
    "$out/images/BMP_SPLASH.png"

# Waiting animation: twelve frames of a turning ring of dots.
frames=()
for i in $(seq 0 11); do
    args=()
    for j in $(seq 0 11); do
        a=$(echo "($j * 30 - $i * 30) * 3.14159265 / 180" | bc -l)
        x=$(echo "40.5 + 28 * c($a)" | bc -l)
        y=$(echo "40.5 + 28 * s($a)" | bc -l)
        g=$(( 40 + (j * 18) ))
        args+=(-fill "rgb($g,$g,$g)" -draw "circle $x,$y $(echo "$x + 5" | bc -l),$y")
    done
    convert -size 81x81 xc:none "${args[@]}" "$tmp/f$i.png"
    frames+=("$tmp/f$i.png")
done
convert -delay 8 -loop 0 -dispose background "${frames[@]}" "$out/images/loading.gif"

convert -size 256x256 xc:none -fill '#1c75bc' -draw 'roundrectangle 8,8 248,248 40,40' \
    -fill white -draw 'roundrectangle 40,64 216,192 14,14' \
    -fill '#1c75bc' -draw 'circle 92,118 92,96' -draw 'rectangle 132,104 196,114' \
    -draw 'rectangle 132,128 196,138' -draw 'rectangle 60,156 196,166' \
    "$out/quorvant.png"
