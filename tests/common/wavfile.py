"""WAV files for the Python tests: 16-bit mono files of given samples, and
hand-made headers (odd rates, sizes and format chunks) around raw samples."""
import struct
import wave


def pcm16(samples):
    """Integer samples as 16-bit little-endian bytes."""
    return struct.pack("<%dh" % len(samples), *samples)


def write_wav(path, samples, rate):
    """A 16-bit mono WAV file of integer `samples` at `rate` Hz; returns `path`."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm16(samples))
    return path


def read_data(path):
    """The sample bytes of a WAV file (as Python's wave module reads it)."""
    with wave.open(path, "rb") as w:
        return w.readframes(w.getnframes())


def wav_bytes(data, rate=44000, fmt_size=16, declared=None, riff_size=None):
    """A 16-bit mono PCM file around the sample bytes `data`: its "fmt " chunk
    cut to `fmt_size` bytes, its data chunk declaring `declared` bytes (by
    default their number) and its RIFF chunk `riff_size` (by default the rest
    of the file, at most 0xFFFFFFFF)."""
    fmt = struct.pack("<HHIIHH", 1, 1, rate, (rate * 2) & 0xFFFFFFFF, 2, 16)[:fmt_size]
    body = b"WAVE" + b"fmt " + struct.pack("<I", fmt_size) + fmt
    body += b"data" + struct.pack("<I", len(data) if declared is None else declared) + data
    size = min(len(body), 0xFFFFFFFF) if riff_size is None else riff_size
    return b"RIFF" + struct.pack("<I", size) + body
