#!/usr/bin/env python3
"""Converts an X window dump (xwd, 24/32-bit TrueColor) to PNG, optionally
cropped to a rectangle.
   xwd2png.py IN.xwd OUT.png [X Y WIDTH HEIGHT]"""
import struct, sys, zlib

data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, width, height = fields[0], fields[4], fields[5]
bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
byte_order = fields[7]
red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
offset = header_size + ncolors * 12
size = bits_per_pixel // 8
assert bits_per_pixel in (24, 32), "only 24- and 32-bit dumps"
rows = []
for y in range(height):
    line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * size] + b"\0"
    out = bytearray(b"\0")
    for x in range(width):
        raw = line[size * x: size * x + size] + b"\0" * (4 - size)
        (p,) = struct.unpack("<I" if byte_order == 0 else ">I", raw) if byte_order == 0 or size == 4 else \
            (int.from_bytes(raw[:3], "big"),)
        out += bytes(((p & red_mask) >> 16, (p & green_mask) >> 8, p & blue_mask))
    rows.append(bytes(out))

if len(sys.argv) == 7:
    cx, cy, cw, ch = map(int, sys.argv[3:7])
    rows = [b"\0" + r[1 + 3 * cx: 1 + 3 * (cx + cw)] for r in rows[cy: cy + ch]]
    width, height = cw, ch

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
