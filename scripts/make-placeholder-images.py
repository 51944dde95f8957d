#!/usr/bin/env python3
"""Draws the loading placeholder's two pictures (a translucent white disc, 196 x 197, and a white ring, 295 x 295)
as 4-bit palette PNGs with transparency and writes them as Base64 texts into
core/augmentations/placeholderimages.cpp. Run by hand when the pictures change."""

import base64
import math
import pathlib
import struct
import zlib

LEVELS = 16  # palette entries: white at 16 opacities


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, coverage, peak):
    """coverage(x, y) in 0..1 for each pixel centre; the alpha of full coverage is peak (0..255)."""
    palette = b"\xff\xff\xff" * LEVELS
    alphas = bytes(round(peak * i / (LEVELS - 1)) for i in range(LEVELS))
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        indices = [min(LEVELS - 1, round(coverage(x + 0.5, y + 0.5) * (LEVELS - 1))) for x in range(width)]
        indices += [0] * (len(indices) % 2)
        for i in range(0, len(indices), 2):
            rows.append(indices[i] << 4 | indices[i + 1])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 4, 3, 0, 0, 0)) +
            chunk(b"PLTE", palette) + chunk(b"tRNS", alphas) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            chunk(b"IEND", b""))


def smooth(d):
    """Coverage of a pixel whose centre lies d pixels inside an edge."""
    return max(0.0, min(1.0, d + 0.5))


def disc(width, height):
    cx, cy, r = width / 2, height / 2, min(width, height) / 2 - 2
    return lambda x, y: smooth(r - math.hypot(x - cx, y - cy))


def ring(size, thickness):
    c, outer = size / 2, size / 2 - 2
    inner = outer - thickness

    def coverage(x, y):
        d = math.hypot(x - c, y - c)
        return min(smooth(outer - d), smooth(d - inner))
    return coverage


images = [png(196, 197, disc(196, 197), 153), png(295, 295, ring(295, 12), 230)]
texts = [base64.b64encode(image).decode() for image in images]

out = pathlib.Path(__file__).resolve().parent.parent / "core/augmentations/placeholderimages.cpp"
lines = ["// The loading placeholder's pictures as Base64 PNG texts; written by scripts/make-placeholder-images.py.",
         "", '#include "core/augmentations/placeholderimages.h"', "", "namespace orvanta::augmentations {", ""]
for index, (name, text) in enumerate(zip(["disc", "ring"], texts)):
    lines.append(f"// Image {index}: the {name}.")
    lines.append(f"const char* const kPlaceholderImage{index} =")
    for i in range(0, len(text), 100):
        lines.append(f'    "{text[i:i + 100]}"')
    lines[-1] += ";"
    lines.append(f"const unsigned kPlaceholderImage{index}Length = {len(text)};")
    lines.append("")
lines.append("} // namespace orvanta::augmentations")
out.write_text("\n".join(lines) + "\n")
print(out, [len(t) for t in texts])
