// libFuzzer target: opening and reading arbitrary bytes as a WAV file must
// neither read outside the file or a buffer, nor hang, nor crash.
#include <cstdint>
#include <cstdlib>

#include "audio/sound_buffer.h"
#include "audio/wav_file.h"
#include "platform/win/msgbox.h"
#include "tests/fuzz/fuzz_file.h"

namespace {
FuzzFile* g_file = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader's message boxes: nobody to show them to here.
  SetMessageBoxHandler([](const MessageBoxRequest&) { return IDOK; });
  g_file = new FuzzFile;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_file->Set(data, size);
  CWavFile file(g_file->Path());
  if (!file.IsOpen()) return 0;
  // An odd buffer size, so that reads end inside sample frames.
  std::uint8_t buf[37];
  std::size_t total = 0;
  for (;;) {
    CSoundBuffer block(buf, sizeof buf);
    if (!file.Read(&block)) break;
    if (block.m_nLength <= 0 || block.m_nLength > static_cast<std::int32_t>(sizeof buf)) std::abort();
    total += static_cast<std::size_t>(block.m_nLength);
    if (total > size) std::abort();  // more sound than the file holds
  }
  return 0;
}
