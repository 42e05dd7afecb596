"""PNG helper for the drawing tests, independent of libpng.

  png_tool.py dump FILE      print "W H" then the RGB bytes of an 8-bit RGB PNG in hex
  png_tool.py rgba FILE      write a 2x1 RGBA PNG: opaque (10,20,30), transparent white
  png_tool.py gray16 FILE    write a 2x1 16-bit grey PNG: 0x0000, 0xFFFF
  png_tool.py huge FILE      write a header claiming 60000x60000 pixels, with one row of data
"""
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write(path, w, h, depth, ctype, raw):
    ihdr = struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def dump(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "signature"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        (crc,) = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, "crc of %r" % kind
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    w, h, depth, ctype, _, _, interlace = ihdr
    assert (depth, ctype, interlace) == (8, 2, 0), "8-bit RGB, not interlaced"
    raw, stride, out, prev = zlib.decompress(idat), w * 3, bytearray(), bytearray(w * 3)
    for y in range(h):
        ftype, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][ftype]
            line[i] = (line[i] + pred) & 0xFF
        out += line
        prev = line
    print(w, h)
    print(out.hex())


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "dump":
        dump(path)
    elif mode == "rgba":
        write(path, 2, 1, 8, 6, bytes([0, 10, 20, 30, 255, 255, 255, 255, 0]))
    elif mode == "gray16":
        write(path, 2, 1, 16, 0, bytes([0, 0, 0, 0xFF, 0xFF]))
    elif mode == "huge":
        write(path, 60000, 60000, 8, 2, bytes(1 + 3 * 60000))
