#include "host/cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void vmessage(const char* kind, const char* format, va_list args)
{
    std::fflush(stdout);
    std::fprintf(stderr, "kelpix: %s", kind);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

// Why a file cannot be opened for reading.
std::string OpenFailure(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    return "cannot be opened";
}

} // namespace

void CliError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage("", format, args);
    va_end(args);
}

void CliWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage("warning: ", format, args);
    va_end(args);
}

unsigned DeclaredRate(const CVoiceAnalysis::WaveFileInfo& info, const char* path)
{
    const unsigned rate = info.format.wf.nSamplesPerSec;
    if (rate != 0)
        return rate;
    CliWarning("%s: declares no sample rate; timing it at 44000 Hz", path);
    return 44000;
}

bool LoadWave(CVoiceAnalysis& analysis, const char* path, short* buffer, int& count,
              bool trim, CVoiceAnalysis::WaveFileInfo& info, int& rawCount)
{
    CVoiceAnalysis::WaveReadResult result;
    if (trim) {
        result = analysis.ReadWaveEx(path, buffer, count, &info);
    } else {
        result = CVoiceAnalysis::ReadWaveData(
            path, buffer, CVoiceAnalysis::MAX_WAVE_SAMPLES - CVoiceAnalysis::TRIM_ROOM, count,
            &info);
    }
    switch (result) {
    case CVoiceAnalysis::WAVE_READ_OK:
        break;
    case CVoiceAnalysis::WAVE_CANNOT_OPEN:
        CliError("%s: %s", path, OpenFailure(path).c_str());
        return false;
    case CVoiceAnalysis::WAVE_NO_RIFF:
        CliError("%s: not a WAV file (no RIFF \"WAVE\" header)", path);
        return false;
    case CVoiceAnalysis::WAVE_NO_FORMAT:
        CliError("%s: malformed WAV file: no \"fmt \" chunk", path);
        return false;
    case CVoiceAnalysis::WAVE_NO_DATA:
        CliError("%s: malformed WAV file: no \"data\" chunk after \"fmt \"", path);
        return false;
    }
    rawCount = info.samplesRead;
    const PCMWAVEFORMAT& f = info.format;
    if (f.wf.wFormatTag != WAVE_FORMAT_PCM || f.wf.nChannels != 1 || f.wBitsPerSample != 16)
        CliWarning("%s: format %u, %u channel(s), %u bits; the data is taken as 16-bit mono",
                   path, (unsigned)f.wf.wFormatTag, (unsigned)f.wf.nChannels,
                   (unsigned)f.wBitsPerSample);
    if (info.truncated)
        CliWarning("%s: data longer than %d samples; only the first %d are analysed", path,
                   rawCount, rawCount);
    else if (info.shortOfData)
        CliWarning("%s: file ends before its declared data size; using the %d samples present",
                   path, rawCount);
    return true;
}

bool CheckLongEnough(const char* path, int count, int rawCount, bool trimmed)
{
    if (count >= MIN_ANALYSIS_SAMPLES)
        return true;
    if (trimmed)
        CliError("%s: too short to analyse: %d samples, %d after trimming silence "
                 "(at least %d needed)",
                 path, rawCount, count, MIN_ANALYSIS_SAMPLES);
    else
        CliError("%s: too short to analyse: %d samples (at least %d needed)", path, count,
                 MIN_ANALYSIS_SAMPLES);
    return false;
}

bool TakeOption(int argc, char** argv, int& i, const char* name, std::string& value, bool& missing)
{
    const size_t len = std::strlen(name);
    const char* arg = argv[i];
    missing = false;
    if (std::strncmp(arg, name, len) != 0)
        return false;
    if (arg[len] == '=') {
        value = arg + len + 1;
        return true;
    }
    if (arg[len] != '\0')
        return false;
    if (i + 1 >= argc) {
        missing = true;
        return true;
    }
    value = argv[++i];
    return true;
}
