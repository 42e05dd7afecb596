// A recording whose process is killed (SIGKILL) stays readable up to the
// last header update: the sizes are kept current while recording.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "audio/sound_engine.h"
#include "tests/sound/sound_test_util.h"

extern char** environ;

namespace soundtest {
namespace {

constexpr const char* kChildEnv = "KELPIX_TEST_RECORD_UNTIL_KILLED";

// Run by the test below as a process of its own: records until killed.
TEST(KilledRecording, Child) {
  const char* path = std::getenv(kChildEnv);
  if (path == nullptr) GTEST_SKIP() << "the recording process of KilledRecording.IsReadableUpToTheLastUpdate";
  auto sim = std::make_shared<SimWaveDriver>();
  sim->SetPace(SimWaveDriver::Pace::kRealTime, 4.0);
  sim->SetCaptureSource([](std::uint64_t off, BYTE* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Pattern(off + i);
  });
  kelpix::wave::SetWaveDriver(sim);
  CSoundEngine engine;
  engine.StartRecording(path);
  std::this_thread::sleep_for(60s);  // killed long before
  ADD_FAILURE() << "not killed";
}

TEST(KilledRecording, IsReadableUpToTheLastUpdate) {
  TempDir dir;
  const std::string path = dir.File("killed.wav");
  const std::string env = std::string(kChildEnv) + "=" + path;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  char filter[] = "--gtest_filter=KilledRecording.Child";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()));

  // Three seconds of sound (0.75 s at this pace), then the kill.
  constexpr std::uintmax_t kSecond = 88000;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto size = [&] {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
  };
  while (size() < 46 + 3 * kSecond && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(0, kill(pid, SIGKILL));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recording process ended by itself";

  std::vector<BYTE> f = ReadBytes(path);
  ASSERT_GE(f.size(), 46 + 3 * kSecond);
  const std::uint32_t riff = GetLe32(f, 4), data = GetLe32(f, 42);
  EXPECT_EQ(0, std::memcmp(f.data() + 38, "data", 4));
  EXPECT_EQ(38u + data, riff);
  EXPECT_GE(data, 2 * kSecond);  // updated at least twice
  EXPECT_LE(46u + data, f.size());

  // Our own reader takes the file and reads what the header says.
  CWavFile file(path.c_str());
  ASSERT_TRUE(file.IsOpen());
  std::vector<BYTE> buf(data + 100);
  CSoundBuffer block(buf.data(), static_cast<std::int32_t>(buf.size()));
  ASSERT_TRUE(file.Read(&block));
  EXPECT_EQ(static_cast<std::int32_t>(data), block.m_nLength);
  EXPECT_TRUE(std::equal(f.begin() + 46, f.begin() + 46 + data, buf.begin()));
}

}  // namespace
}  // namespace soundtest
