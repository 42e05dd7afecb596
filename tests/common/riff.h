// Byte builders for RIFF and WAV files in tests: little-endian fields,
// chunks, the RIFF header, format payloads and whole PCM WAV files.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace kelpixtest {

using Bytes = std::vector<std::uint8_t>;

inline void Append(Bytes& b, const std::uint8_t* p, std::size_t n) {
  b.reserve(b.size() + n);
  b.insert(b.end(), p, p + n);
}
inline void Append(Bytes& b, const std::string& s) {
  Append(b, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline void Append(Bytes& b, const Bytes& s) { Append(b, s.data(), s.size()); }
inline void Le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t GetLe32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint16_t GetLe16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// A chunk: id, size (the payload's unless given), payload, pad byte when odd
// (unless pad is false).
inline Bytes Chunk(const std::string& id, const Bytes& payload, bool pad = true, std::int64_t size = -1) {
  Bytes b;
  Append(b, id);
  Le32(b, size < 0 ? static_cast<std::uint32_t>(payload.size()) : static_cast<std::uint32_t>(size));
  Append(b, payload);
  if (pad && (payload.size() & 1)) b.push_back(0);
  return b;
}

// "RIFF" + size (body + 4 unless given) + form type + body.
inline Bytes Riff(const Bytes& body, const std::string& form = "WAVE", std::int64_t size = -1) {
  Bytes b;
  Append(b, "RIFF");
  Le32(b, size < 0 ? static_cast<std::uint32_t>(body.size() + 4) : static_cast<std::uint32_t>(size));
  Append(b, form);
  Append(b, body);
  return b;
}

// A format payload of `size` bytes (14, 16, 18 or more; extensible when > 18).
inline Bytes FmtPayload(std::size_t size, std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                        std::uint16_t bits) {
  Bytes b;
  std::uint16_t align = static_cast<std::uint16_t>(bits / 8 * channels);
  Le16(b, tag);
  Le16(b, channels);
  Le32(b, rate);
  Le32(b, rate * align);
  Le16(b, align);
  Le16(b, bits);
  Le16(b, static_cast<std::uint16_t>(size > 18 ? size - 18 : 0));
  while (b.size() < size) b.push_back(static_cast<std::uint8_t>(0xA0 + b.size()));
  b.resize(size);
  return b;
}

// The canonical 44-byte-header PCM file: RIFF, a 16-byte "fmt ", "data".
inline Bytes PcmWav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const Bytes& data) {
  Bytes body = Chunk("fmt ", FmtPayload(16, 1, channels, rate, bits));
  Append(body, Chunk("data", data));
  return Riff(body);
}

// Samples of 16 bits, little-endian.
inline Bytes Pcm16(const std::vector<short>& samples) {
  Bytes b;
  b.reserve(samples.size() * 2);
  for (short s : samples) Le16(b, static_cast<std::uint16_t>(s));
  return b;
}

inline bool WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace kelpixtest
