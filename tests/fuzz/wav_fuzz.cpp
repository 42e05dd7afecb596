// libFuzzer target: opening and reading arbitrary bytes as a WAV file must
// neither read outside the file or a buffer, nor hang, nor crash.
// Built by scripts/test.d/20-fuzz-wav.sh.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/sound_buffer.h"
#include "audio/wav_file.h"
#include "platform/win/msgbox.h"

// The reader's message boxes: nobody to show them to here.
int AfxMessageBox(const char*, UINT, UINT) { return IDOK; }

namespace {
int g_fd = -1;
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fd = memfd_create("wav_fuzz", MFD_CLOEXEC);
  if (g_fd < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (ftruncate(g_fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }

  CWavFile file(g_path.c_str());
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
