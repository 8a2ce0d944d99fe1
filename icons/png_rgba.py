#!/usr/bin/env python3
"""Writes the pixels of a PNG as raw 8-bit RGBA, rows from the top, for the host to carry as its
window icon (16 x 16 pixels make 1,024 bytes).

    icons/png_rgba.py IN.png OUT.rgba --size 16

Reads the form rsvg-convert writes: 8-bit RGBA (colour type 6), not interlaced. Anything else
is refused with a message rather than turned into wrong pixels.
"""
import argparse
import os
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
BYTES_PER_PIXEL = 4


def chunks(data, name):
    if not data.startswith(SIGNATURE):
        sys.exit(f"png_rgba: {name} is not a PNG file")
    offset = len(SIGNATURE)
    while offset + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        if len(body) != length:
            sys.exit(f"png_rgba: {name} ends inside its {kind.decode('latin-1')} chunk")
        yield kind, body
        offset += 12 + length


def paeth(left, up, up_left):
    estimate = left + up - up_left
    a, b, c = abs(estimate - left), abs(estimate - up), abs(estimate - up_left)
    if a <= b and a <= c:
        return left
    return up if b <= c else up_left


def unfilter(raw, width, height, name):
    stride = width * BYTES_PER_PIXEL
    if len(raw) != height * (stride + 1):
        sys.exit(f"png_rgba: {name} holds {len(raw)} bytes of pixel rows, expected {height * (stride + 1)}")
    pixels = bytearray()
    previous = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind > 4:
            sys.exit(f"png_rgba: {name} row {row} has the unknown filter {kind}")
        for i in range(stride if kind else 0):
            left = line[i - BYTES_PER_PIXEL] if i >= BYTES_PER_PIXEL else 0
            up = previous[i]
            up_left = previous[i - BYTES_PER_PIXEL] if i >= BYTES_PER_PIXEL else 0
            if kind == 1:
                predicted = left
            elif kind == 2:
                predicted = up
            elif kind == 3:
                predicted = (left + up) // 2
            else:
                predicted = paeth(left, up, up_left)
            line[i] = (line[i] + predicted) & 0xFF
        pixels += line
        previous = line
    return bytes(pixels)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("png")
    parser.add_argument("out")
    parser.add_argument("--size", type=int, required=True, help="the width and height the image must have")
    args = parser.parse_args()

    with open(args.png, "rb") as f:
        data = f.read()
    header = None
    compressed = bytearray()
    for kind, body in chunks(data, args.png):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
    if header is None:
        sys.exit(f"png_rgba: {args.png} has no header chunk")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        sys.exit(f"png_rgba: {args.png} is depth {depth}, colour type {colour}, interlace {interlace}; "
                 "only 8-bit RGBA without interlace is read")
    if (width, height) != (args.size, args.size):
        sys.exit(f"png_rgba: {args.png} is {width} x {height}, expected {args.size} x {args.size}")

    pixels = unfilter(zlib.decompress(bytes(compressed)), width, height, args.png)
    temporary = args.out + ".tmp"
    with open(temporary, "wb") as f:
        f.write(pixels)
    os.replace(temporary, args.out)


if __name__ == "__main__":
    main()
