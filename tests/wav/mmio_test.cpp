/*
 * Checks the mmio calls on small RIFF files, comparing results with bytes and offsets worked out
 * independently of the calls. Two pieces of state link the calls in each test: the file position,
 * and the MMCKINFO that a create or descend fills in and the matching ascend uses. Nested chunks
 * are therefore ascended from the innermost out, and a search depends on where the call before it
 * left the position.
 */
#include "platform/mmio/mmio.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/wav/wav_test_util.h"

using namespace wavtest;

namespace {

// The parameter is an array of exactly five chars, so an id that is not four characters long fails
// to compile; "fmt " needs its space.
constexpr FOURCC Id(const char (&s)[5]) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Mmio, CreateAndAscendWriteSizesAndPadBytes) {
  TempDir dir;
  const std::string path = dir.File("nested.riff");
  WriteBytes(path, Bytes(100, 0xEE));  // an existing file is truncated
  HMMIO h = mmioOpenA(path.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_CREATE | MMIO_DENYNONE | MMIO_WRITE);
  ASSERT_NE(h, nullptr);

  MMCKINFO riff{}, odd{}, list{}, inner{};
  riff.fccType = Id("TEST");
  ASSERT_EQ(mmioCreateChunk(h, &riff, MMIO_CREATERIFF), MMSYSERR_NOERROR);
  EXPECT_EQ(riff.ckid, FOURCC_RIFF);
  // The data offset points at the form type, right after the id and size, so the form type counts
  // as part of the chunk's data.
  EXPECT_EQ(riff.dwDataOffset, 8u);
  odd.ckid = Id("abcd");
  odd.cksize = 1234;  // a placeholder, corrected on ascending
  ASSERT_EQ(mmioCreateChunk(h, &odd, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(mmioWrite(h, "xyz", 3), 3);
  // Ascending replaces the 1234 by the 3 bytes really written; the pad byte that follows is in the
  // file but not in the size.
  ASSERT_EQ(mmioAscend(h, &odd, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(odd.cksize, 3u);
  list.fccType = Id("INFO");
  ASSERT_EQ(mmioCreateChunk(h, &list, MMIO_CREATELIST), MMSYSERR_NOERROR);
  inner.ckid = Id("ICMT");
  ASSERT_EQ(mmioCreateChunk(h, &inner, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(mmioWrite(h, "hello", 5), 5);
  // The inner chunk is closed first because the list's size takes in its header and pad byte: 4 +
  // 8 + 5 + 1 = 18.
  ASSERT_EQ(mmioAscend(h, &inner, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioAscend(h, &list, 0), MMSYSERR_NOERROR);
  MMCKINFO zero{};
  zero.ckid = Id("zero");
  ASSERT_EQ(mmioCreateChunk(h, &zero, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioAscend(h, &zero, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioAscend(h, &riff, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);

  // The expected file is 12 + 12 + 26 + 8 = 58 bytes, shorter than the 100 bytes it replaced, so
  // leftovers of the old file would show.
  Bytes listBody = Str("INFO");
  Append(listBody, Chunk("ICMT", Str("hello")));
  Bytes body = Chunk("abcd", Str("xyz"));
  Append(body, Chunk("LIST", listBody));
  Append(body, Chunk("zero", {}));
  EXPECT_EQ(ReadBytes(path), Riff(body, "TEST"));
}

// A RIFF file with an odd chunk, a list, a format chunk and data, followed
// by a chunk outside the RIFF chunk.
Bytes SearchFixture() {
  // Chunk headers lie at 12 (junk), 24 (LIST), 48 (fmt), 66 (data) and 82 (tail); the file ends at
  // 96. The tests below rest on these offsets.
  Bytes listBody = Str("INFO");
  Append(listBody, Chunk("ICMT", Str("abc")));
  Bytes body = Chunk("junk", Str("odd"));
  Append(body, Chunk("LIST", listBody));
  Append(body, Chunk("fmt ", Str("0123456789")));
  Append(body, Chunk("data", Str("samples!")));
  Bytes file = Riff(body);
  Append(file, Chunk("tail", Str("after")));
  return file;
}

TEST(Mmio, DescendSearchesForwardInsideTheParent) {
  TempDir dir;
  const std::string path = dir.File("search.wav");
  const Bytes file = SearchFixture();
  WriteBytes(path, file);
  HMMIO h = mmioOpenA(path.c_str(), nullptr, 0);
  ASSERT_NE(h, nullptr);

  MMCKINFO riff{}, ck{};
  riff.fccType = Id("WAVE");
  ASSERT_EQ(mmioDescend(h, &riff, nullptr, MMIO_FINDRIFF), MMSYSERR_NOERROR);
  EXPECT_EQ(riff.ckid, FOURCC_RIFF);
  EXPECT_EQ(riff.cksize, GetLe32(file, 4));
  EXPECT_EQ(riff.dwDataOffset, 8u);
  // Descending into a RIFF chunk also passes the form type, which leaves the position on the first
  // subchunk's header.
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 12);

  ck.fccType = Id("INFO");
  ASSERT_EQ(mmioDescend(h, &ck, &riff, MMIO_FINDLIST), MMSYSERR_NOERROR);
  EXPECT_EQ(ck.cksize, 4u + 12u);
  // Leaves the list at 48, so the next search starts at "fmt " and has to step over it to reach
  // "data".
  ASSERT_EQ(mmioAscend(h, &ck, 0), MMSYSERR_NOERROR);

  ck.ckid = Id("data");
  ASSERT_EQ(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
  EXPECT_EQ(ck.cksize, 8u);
  char buf[16] = {};
  EXPECT_EQ(mmioRead(h, buf, 16), 16);  // reads are not bounded by the chunk
  EXPECT_EQ(std::string(buf, 8), "samples!");
  // The data starts at 74 and the first read ended at 90, so 6 of the 96 bytes are left.
  EXPECT_EQ(mmioRead(h, buf, 16), 6);
  EXPECT_EQ(mmioRead(h, buf, 16), 0);

  // The search is forward only: "fmt " lies behind the position now.
  mmioSeek(h, 12, SEEK_SET);
  ck.ckid = Id("data");
  ASSERT_EQ(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
  const MMCKINFO before = ck;
  ck.ckid = Id("fmt ");
  EXPECT_EQ(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
  // A failed search leaves the size in the caller's MMCKINFO as it was.
  EXPECT_EQ(ck.cksize, before.cksize);

  // "tail" lies outside the RIFF chunk: found only without the parent.
  mmioSeek(h, 12, SEEK_SET);
  ck.ckid = Id("tail");
  EXPECT_EQ(mmioDescend(h, &ck, &riff, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
  // Ascending from the RIFF chunk moves to its end at 82, exactly where the header of "tail"
  // begins.
  ASSERT_EQ(mmioAscend(h, &riff, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioDescend(h, &ck, nullptr, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
  EXPECT_EQ(ck.dwDataOffset, file.size() - 5 - 1);
  mmioClose(h, 0);
}

TEST(Mmio, MalformedHeadersEndTheSearch) {
  struct Case {
    const char* name;
    Bytes file;
    UINT flags;
    const char* id;  // chunk id or, with MMIO_FINDRIFF, form type
    bool inRiff;     // search inside the file's RIFF chunk
  };
  // The junk chunk's data starts at 20, and 20 + 0xFFFFFFF0 wraps to 4 in 32 bits. The search must
  // end there, neither going back nor finding the "fmt " that follows in the file.
  Bytes huge = Str("RIFF");
  Le32(huge, 0xFFFFFFFF);
  Append(huge, "WAVE");
  Append(huge, "junk");
  Le32(huge, 0xFFFFFFF0);
  Append(huge, Chunk("fmt ", Str("0123456789")));
  // The "fmt " chunk is present, but a RIFF size of 0 puts the parent's end before it.
  Bytes zeroRiff = Riff(Chunk("fmt ", Str("0123456789")), "WAVE", 0);
  Bytes noForm = Str("RIFF");
  Le32(noForm, 100);
  const Case cases[] = {
      {"empty file", {}, MMIO_FINDRIFF, "WAVE", false},
      {"six bytes", Str("RIFF\x04\x00"), MMIO_FINDRIFF, "WAVE", false},
      {"no form type", noForm, MMIO_FINDRIFF, "WAVE", false},
      {"other form type", Riff(Chunk("fmt ", Str("01"))), MMIO_FINDRIFF, "AVI ", false},
      {"size past the end", huge, MMIO_FINDCHUNK, "fmt ", true},
      {"RIFF size 0", zeroRiff, MMIO_FINDCHUNK, "fmt ", true},
      {"chunk header cut", Riff(Str("fmt \x10\x00")), MMIO_FINDCHUNK, "fmt ", true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("bad.wav");
    WriteBytes(path, c.file);
    HMMIO h = mmioOpenA(path.c_str(), nullptr, 0);
    ASSERT_NE(h, nullptr);
    MMCKINFO riff{}, ck{};
    if (c.inRiff) {
      riff.fccType = Id("WAVE");
      ASSERT_EQ(mmioDescend(h, &riff, nullptr, MMIO_FINDRIFF), MMSYSERR_NOERROR);
    }
    if (c.flags & MMIO_FINDRIFF)
      ck.fccType = Id(*reinterpret_cast<const char(*)[5]>(c.id));
    else
      ck.ckid = Id(*reinterpret_cast<const char(*)[5]>(c.id));
    EXPECT_EQ(mmioDescend(h, &ck, c.inRiff ? &riff : nullptr, c.flags), MMIOERR_CHUNKNOTFOUND);
    mmioClose(h, 0);
  }
}

TEST(Mmio, AscendAfterReadingPassesTheChunkInsideTheFile) {
  TempDir dir;
  const std::string path = dir.File("ascend.wav");
  Bytes file = Chunk("odd ", Str("abc"));          // with its pad byte
  Append(file, Chunk("last", Str("xyz"), false));  // no pad byte at the end
  Append(file, Bytes{});
  WriteBytes(path, file);
  HMMIO h = mmioOpenA(path.c_str(), nullptr, 0);
  ASSERT_NE(h, nullptr);
  MMCKINFO ck{};
  ck.ckid = Id("odd ");
  ASSERT_EQ(mmioDescend(h, &ck, nullptr, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioAscend(h, &ck, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 12);
  ASSERT_EQ(mmioDescend(h, &ck, nullptr, 0), MMSYSERR_NOERROR);  // the next chunk, whatever it is
  EXPECT_EQ(ck.ckid, Id("last"));
  // The file ends at 23, while a padded end would be 24; a missing last pad byte must not make the
  // ascend fail.
  EXPECT_EQ(mmioAscend(h, &ck, 0), MMSYSERR_NOERROR);
  mmioClose(h, 0);

  Bytes cut = Chunk("long", Str("abc"), false, 1000);
  WriteBytes(path, cut);
  h = mmioOpenA(path.c_str(), nullptr, 0);
  ASSERT_NE(h, nullptr);
  ck.ckid = Id("long");
  ASSERT_EQ(mmioDescend(h, &ck, nullptr, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
  EXPECT_EQ(ck.cksize, 1000u);
  // The size claims an end at 8 + 1000 = 1008 in a file of 11 bytes.
  EXPECT_EQ(mmioAscend(h, &ck, 0), MMIOERR_CANNOTSEEK);
  mmioClose(h, 0);
}

TEST(Mmio, OpenModesAndCounts) {
  TempDir dir;
  MMIOINFO info{};
  EXPECT_EQ(mmioOpenA(dir.File("missing.wav").c_str(), &info, 0), nullptr);
  // The handle only says that opening failed; the reason comes back through the MMIOINFO, which
  // callers may leave out.
  EXPECT_EQ(info.wErrorRet, MMIOERR_FILENOTFOUND);
  EXPECT_EQ(mmioOpenA(dir.Path().c_str(), nullptr, 0), nullptr) << "a directory is no file";
  EXPECT_EQ(mmioOpenA(dir.File("no/such/dir.wav").c_str(), nullptr, MMIO_CREATE | MMIO_WRITE), nullptr);

  const std::string path = dir.File("f.bin");
  WriteBytes(path, Str("abc"));
  HMMIO r = mmioOpenA(path.c_str(), nullptr, MMIO_READ);
  ASSERT_NE(r, nullptr);
  char buf[8];
  EXPECT_EQ(mmioWrite(r, "x", 1), -1);
  EXPECT_EQ(mmioRead(r, buf, -1), -1);
  // A read past the end is cut to the 3 bytes there are, and the next returns 0; -1 is kept for
  // errors such as a negative count or the wrong open mode.
  EXPECT_EQ(mmioRead(r, buf, 8), 3);
  EXPECT_EQ(mmioRead(r, buf, 8), 0);
  MMCKINFO ck{};
  EXPECT_NE(mmioCreateChunk(r, &ck, 0), MMSYSERR_NOERROR);
  mmioClose(r, 0);

  HMMIO w = mmioOpenA(path.c_str(), nullptr, MMIO_WRITE);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(mmioRead(w, buf, 1), -1);
  EXPECT_EQ(mmioWrite(w, "Z", 1), 1);
  mmioClose(w, 0);
  EXPECT_EQ(ReadBytes(path), Str("Zbc")) << "without MMIO_CREATE the file is kept";
  EXPECT_EQ(mmioClose(nullptr, 0), MMSYSERR_INVALHANDLE);
}

}  // namespace
