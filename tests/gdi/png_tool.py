"""PNG helper for the drawing tests, independent of libpng.

  png_tool.py dump FILE      print "W H" then the RGB bytes of an 8-bit RGB PNG in hex
  png_tool.py rgba FILE      write a 2x1 RGBA PNG: opaque (10,20,30), transparent white
  png_tool.py gray16 FILE    write a 2x1 16-bit grey PNG: 0x0000, 0xFFFF
  png_tool.py huge FILE      write a header claiming 60000x60000 pixels, with one row of data
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pngfile import read_png_bytes, write_png  # noqa: E402


def dump(path):
    w, h, data = read_png_bytes(path)
    print(w, h)
    print(data.hex())


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "dump":
        dump(path)
    elif mode == "rgba":
        write_png(path, 2, 1, 8, 6, bytes([0, 10, 20, 30, 255, 255, 255, 255, 0]))
    elif mode == "gray16":
        write_png(path, 2, 1, 16, 0, bytes([0, 0, 0, 0xFF, 0xFF]))
    elif mode == "huge":
        write_png(path, 60000, 60000, 8, 2, bytes(1 + 3 * 60000))
