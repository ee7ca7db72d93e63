#!/usr/bin/env python3
"""Converts an X window dump (xwd -id WINDOW, 24/32-bit TrueColor) to PNG.
   xwd2png.py IN.xwd OUT.png"""
import struct, sys, zlib

data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, width, height = fields[0], fields[4], fields[5]
bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
byte_order = fields[7]
red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
offset = header_size + ncolors * 12
assert bits_per_pixel == 32, "only 32-bit dumps"
rows = []
for y in range(height):
    line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
    out = bytearray(b"\0")
    for x in range(width):
        (p,) = struct.unpack("<I" if byte_order == 0 else ">I", line[4 * x: 4 * x + 4])
        out += bytes(((p & red_mask) >> 16, (p & green_mask) >> 8, p & blue_mask))
    rows.append(bytes(out))

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
