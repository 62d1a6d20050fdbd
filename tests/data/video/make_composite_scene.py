#!/usr/bin/env python3
"""Writes composite_scene.txt, the board video's composite test scene, as plain data.

Run once and commit the output; tests and back ends read only the text file. The scene holds
every drawing mode, shadows, triangles, clipping at all four sides, magnified, rotated and
mirrored textures, a few commands for page 1, texture bases with their top bits set and
texture coordinates past the end of a texture.

Format, one item per line ('#' starts a comment):
  clip <width> <height>                 visible width and height
  palette <first index> <w> <w> ...     palette words (5-5-5, red in bits 10-14), hex
  texture <byte offset> <hex bytes>     bytes of texture RAM at a byte offset, hex
  poly <page> <w0> ... <w15>            one command: its sixteen words, hex
"""
import math
import random

rng = random.Random(7)
out = ["# Board video composite scene: written by make_composite_scene.py; do not edit.",
       "clip 512 400"]

# Palette: eight banks of 256 colours.
def rgb555(r, g, b):
    return (min(31, max(0, r)) << 10) | (min(31, max(0, g)) << 5) | min(31, max(0, b))

palette = []
for bank in range(8):
    for i in range(256):
        t = i / 255.0
        if bank == 0:
            c = rgb555(int(31 * t), int(31 * t), int(31 * t))
        else:
            phase = bank * 0.7
            c = rgb555(int(15.5 + 15.5 * math.sin(6.28 * t + phase)),
                       int(15.5 + 15.5 * math.sin(6.28 * t + phase + 2.1)),
                       int(15.5 + 15.5 * math.sin(6.28 * t + phase + 4.2)))
        palette.append(c)
for first in range(0, len(palette), 16):
    out.append("palette %04X %s" % (first, " ".join("%04X" % w for w in palette[first:first + 16])))

# Textures: four 64 x 64 pictures at rows 0x100, 0x140, 0x180, 0x1C0 of the 256-wide strip,
# and one full 256 x 8 strip at the last rows of texture RAM (0x3FF8).
def texel(kind, u, v):
    if kind == 0:  # checkerboard with a gradient
        return 1 + ((u // 8 + v // 8) & 1) * 100 + (u + v) // 4
    if kind == 1:  # rings, 0 outside
        d = math.hypot(u - 31.5, v - 31.5)
        return 0 if d > 30 else 1 + int(d * 8) % 250
    if kind == 2:  # diagonal stripes with see-through gaps
        return 0 if ((u + v) // 6) % 3 == 0 else 20 + ((u - v) & 63) * 3
    # glyph-like blocks
    h = ((u // 8) * 131 + (v // 8) * 71 + ((u % 8) // 2) * 17 + ((v % 8) // 2) * 29) & 0xFF
    return 0 if (h & 3) == 0 or u % 8 == 7 or v % 8 == 7 else 1 + (h % 200)

for kind, base in enumerate([0x100, 0x140, 0x180, 0x1C0]):
    for v in range(64):
        row = bytes(texel(kind, u, v) & 0xFF for u in range(64))
        out.append("texture %06X %s" % ((base + v) * 256, row.hex().upper()))
for v in range(8):
    row = bytes(((u * 3 + v * 40) & 0xFF) or 1 for u in range(256))
    out.append("texture %06X %s" % ((0x3FF8 + v) * 256, row.hex().upper()))

commands = []

def poly(flags, palette_base, corners, uvs=((0, 0),) * 4, texture=0, page=0):
    words = [flags & 0xFFFF, palette_base & 0xFFFF]
    for x, y in corners:
        words += [x & 0xFFFF, y & 0xFFFF]
    for u, v in uvs:
        words.append((u & 0xFF) | ((v & 0xFF) << 8))
    words += [texture & 0xFFFF, rng.randrange(0x10000)]
    commands.append((page, words))

# Sky: flat bands across the page, overlapping the left and right edges.
for i in range(20):
    y0 = i * 12
    poly(0x400 | (40 + i * 5), 0x100, [(-20, y0), (540, y0), (540, y0 + 11), (-20, y0 + 11)])
# Ground: a magnified checkerboard trapezoid past the bottom of the clip.
poly(0x100, 0x000, [(150, 240), (360, 240), (700, 460), (-190, 460)],
     [(0, 0), (63, 0), (63, 63), (0, 63)], 0x100)

def rotated(cx, cy, w, h, angle):
    ca, sa = math.cos(angle), math.sin(angle)
    pts = []
    for dx, dy in [(-w, -h), (w, -h), (w, h), (-w, h)]:
        pts.append((int(round(cx + dx * ca - dy * sa)), int(round(cy + dx * sa + dy * ca))))
    return pts

# Textured quads: every mode, rotated, scaled, mirrored, some shadowed, some off the edges.
modes = [0x100, 0x900, 0xD00, 0x500]
for i in range(200):
    cx, cy = rng.randrange(-40, 552), rng.randrange(-30, 430)
    w, h = rng.randrange(4, 40), rng.randrange(4, 40)
    corners = rotated(cx, cy, w, h, rng.uniform(0, 6.283))
    kind = rng.randrange(4)
    u0, v0 = rng.randrange(0, 32), rng.randrange(0, 32)
    u1, v1 = u0 + rng.randrange(4, 32), v0 + rng.randrange(4, 32)
    uvs = [(u0, v0), (u1, v0), (u1, v1), (u0, v1)]
    if rng.random() < 0.25:
        uvs = [uvs[1], uvs[0], uvs[3], uvs[2]]  # mirrored
    flags = rng.choice(modes) | rng.randrange(256)
    if rng.random() < 0.15:
        flags |= 0x2000
    if rng.random() < 0.1:
        corners[3] = corners[2]  # a triangle
    if rng.random() < 0.05:
        corners = [corners[0], corners[3], corners[2], corners[1]]  # anticlockwise
    poly(flags, 0x100 * rng.randrange(8), corners, uvs, 0x100 + 0x40 * kind,
         page=1 if rng.random() < 0.08 else 0)

# Flat quads, shadows among them, one of colour 0.
for i in range(40):
    cx, cy = rng.randrange(0, 512), rng.randrange(0, 400)
    corners = rotated(cx, cy, rng.randrange(3, 30), rng.randrange(3, 20), rng.uniform(0, 6.283))
    flags = (0x2000 if i % 3 == 0 else 0) | (rng.randrange(256) if i else 0)
    poly(flags, 0x200 * (i % 4) if i else 0, corners)

# A text line of 8 x 8 glyphs (texel 0 see-through), drawn magnified by one and by two.
for i in range(24):
    x = 16 + i * 10
    g = rng.randrange(8)
    uv = [(g * 8, 0), (g * 8 + 7, 0), (g * 8 + 7, 7), (g * 8, 7)]
    poly(0x900, 0x500, [(x, 380), (x + 7, 380), (x + 7, 387), (x, 387)], uv, 0x1C0)
    poly(0x900, 0x600, [(2 * x, 360), (2 * x + 15, 360), (2 * x + 15, 375), (2 * x, 375)], uv, 0x1C0)

# Texture bases with their top bits set (only bits 0-13 count), and rows past texture RAM.
poly(0x100, 0x300, [(420, 20), (500, 20), (500, 60), (420, 60)], [(0, 0), (255, 0), (255, 15), (0, 15)], 0xFFF8)
poly(0x900, 0x300, [(420, 70), (500, 70), (500, 110), (420, 110)], [(0, 0), (255, 0), (255, 7), (0, 7)], 0xC100)

for page, words in commands:
    out.append("poly %d %s" % (page, " ".join("%04X" % w for w in words)))

with open(__file__.replace("make_composite_scene.py", "composite_scene.txt"), "w") as f:
    f.write("\n".join(out) + "\n")
print(len(commands), "commands")
