#!/usr/bin/env python3
"""The PSNR of a decoded PPM or PGM against the source picture of the same size, for the benchmark
scripts: prints it in dB with two decimals, 999 when the two are equal, "size differs" otherwise.

Usage: ppm_psnr.py SOURCE.ppm DECODED.ppm
"""
import math
import sys


def samples(path):
    """The sample bytes after the four header fields (white space and '#' comments between them)."""
    data = open(path, 'rb').read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b'#':
            at = data.index(b'\n', at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    return data[at + 1:]


def main():
    a, b = samples(sys.argv[1]), samples(sys.argv[2])
    if len(a) != len(b):
        print('size differs')
        return
    squares = sum((x - y) ** 2 for x, y in zip(a, b))
    print('999' if squares == 0 else '%.2f' % (10 * math.log10(255 * 255 * len(a) / squares)))


if __name__ == '__main__':
    main()
