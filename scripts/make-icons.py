#!/usr/bin/env python3
"""Draws the FTP listing icons (16x16 GIFs) into Resources/ from the pixel
maps below. The images are this project's own; run after changing a map."""
import os
import struct
import sys

# One character per pixel: "." transparent background, then the palette.
PALETTE = {
    ".": (255, 255, 255),
    "k": (0, 0, 0),
    "w": (255, 255, 255),
    "y": (240, 200, 64),
    "o": (176, 128, 32),
    "g": (160, 160, 160),
    "b": (48, 96, 208),
    "r": (200, 48, 48),
    "n": (64, 160, 64),
}

FOLDER = """
................
................
..ooooo.........
.oyyyyyo........
.oyyyyyyoooooo..
.oyyyyyyyyyyyyo.
.oyyyyyyyyyyyyo.
.oyyyyyyyyyyyyo.
.oyyyyyyyyyyyyo.
.oyyyyyyyyyyyyo.
.oyyyyyyyyyyyyo.
.oyyyyyyyyyyyyo.
..oooooooooooo..
................
................
................
"""

PAGE = """
...kkkkkkkk.....
...kwwwwwwkk....
...kwwwwwwkwk...
...kwwwwwwkkkk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kkkkkkkkkkk..
................
"""

TEXT = """
...kkkkkkkk.....
...kwwwwwwkk....
...kwwwwwwkwk...
...kwggggwkkkk..
...kwwwwwwwwwk..
...kwgggggggwk..
...kwwwwwwwwwk..
...kwgggggggwk..
...kwwwwwwwwwk..
...kwgggggggwk..
...kwwwwwwwwwk..
...kwggggggwwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kkkkkkkkkkk..
................
"""

MARKUP = """
...kkkkkkkk.....
...kwwwwwwkk....
...kwwwwwwkwk...
...kwwwwwwkkkk..
...kwwwwwwwwwk..
...kwwbwwbwwwk..
...kwbwwwwbwwk..
...kbwwwwwwbwk..
...kwbwwwwbwwk..
...kwwbwwbwwwk..
...kwwwwwwwwwk..
...kwgggggggwk..
...kwwwwwwwwwk..
...kwwwwwwwwwk..
...kkkkkkkkkkk..
................
"""

PICTURE = """
................
.kkkkkkkkkkkkkk.
.kbbbbbbbbbbbbk.
.kbbbbbbbbyybbk.
.kbbbbbbbbyybbk.
.kbbbbbbbbbbbbk.
.kbbbbnbbbbbbbk.
.kbbbnnnbbbbbbk.
.kbbnnnnnbbnbbk.
.kbnnnnnnnnnnbk.
.knnnnnnnnnnnnk.
.knnnnnnnnnnnnk.
.kkkkkkkkkkkkkk.
................
................
................
"""

ARCHIVE = """
................
................
...kkkkkkkkkk...
..koooooooooook.
..kooooyyoooook.
..kkkkkyykkkkkk.
..koooooooooook.
..kooooyyoooook.
..kooooyyoooook.
..kooooooooooook
..koooooooooook.
..koooooooooook.
..kkkkkkkkkkkkk.
................
................
................
"""

PROGRAM = """
................
.kkkkkkkkkkkkkk.
.kbbbbbbbbbbrrk.
.kkkkkkkkkkkkkk.
.kwwwwwwwwwwwwk.
.kwwwwwwwwwwwwk.
.kwwkwwwwwwwwwk.
.kwwwkwwwwwwwwk.
.kwwkwwkkkkwwwk.
.kwwwwwwwwwwwwk.
.kwwwwwwwwwwwwk.
.kkkkkkkkkkkkkk.
................
................
................
................
"""

ICONS = {
    "Directory": FOLDER, "Default": PAGE, "txt": TEXT, "htm": MARKUP, "html": MARKUP,
    "gif": PICTURE, "jpg": PICTURE, "jpeg": PICTURE, "png": PICTURE,
    "zip": ARCHIVE, "gz": ARCHIVE, "exe": PROGRAM, "bin": PROGRAM,
}


def lzw(pixels, min_code_size):
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    table = {(i,): i for i in range(clear)}
    next_code, size = end + 1, min_code_size + 1
    out, bits, nbits = bytearray(), 0, 0

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    emit(clear)
    run = (pixels[0],)
    for p in pixels[1:]:
        grown = run + (p,)
        if grown in table:
            run = grown
            continue
        emit(table[run])
        if next_code < 4096:
            table[grown] = next_code
            next_code += 1
            if next_code - 1 == (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            next_code, size = end + 1, min_code_size + 1
        run = (p,)
    emit(table[run])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif(art):
    rows = [r for r in art.strip("\n").split("\n")]
    keys = list(PALETTE)
    pixels = [keys.index(c) for row in rows for c in row]
    colours = b"".join(bytes(PALETTE[k]) for k in keys) + bytes(3 * (16 - len(keys)))
    data = lzw(pixels, 4)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", 16, 16, 0xF3, 0, 0) + colours +
            b"\x21\xF9\x04\x01\x00\x00\x00\x00" +  # colour 0 is transparent
            b"\x2C" + struct.pack("<HHHHB", 0, 0, 16, 16, 0) + b"\x04" + blocks + b"\x00\x3B")


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "Resources")
    os.makedirs(target, exist_ok=True)
    for name, art in ICONS.items():
        rows = art.strip("\n").split("\n")
        assert len(rows) == 16 and all(len(r) == 16 for r in rows), name
        with open(os.path.join(target, name + ".gif"), "wb") as f:
            f.write(gif(art))


if __name__ == "__main__":
    main()
