#!/bin/sh
# Writes a small UTF-8 corpus (1-, 2-, 3- and 4-byte characters, U+FFFD, the last code points before
# the surrogates and of the BMP's private use, and the highest code point) and its UTF-16LE form made
# by iconv, the independent reference for the round trip.
set -eu
cd "$(dirname "$0")"
printf '%b' \
'plain ASCII: The quick brown fox, 0123456789 ~!@#$%^&*()\n' \
'Latin-1 and Latin Extended: \303\251t\303\251, na\303\257ve, \305\201\303\263d\305\272, \303\237\n' \
'Greek and Cyrillic: \316\261\316\262\316\263 \320\226\320\270\320\267\320\275\321\214\n' \
'CJK and symbols: \346\227\245\346\234\254\350\252\236 \342\202\254 \342\204\242 \357\277\275\n' \
'Edges of the BMP: \355\237\277 \356\200\200 \357\277\275\n' \
'Outside the BMP: \360\237\230\200 \360\235\204\236 \360\240\200\200 \364\217\277\275\n' \
> corpus_utf8.txt
iconv -f UTF-8 -t UTF-16LE corpus_utf8.txt > corpus_utf16le.bin
