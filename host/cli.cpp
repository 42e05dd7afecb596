/*
 * Gives the subcommands one way to report problems, load a wave file and read options. LoadWave
 * lets CVoiceAnalysis do the reading, then turns its result code into one error line, or into
 * warnings about a file that is odd but usable. CheckLongEnough is meant for the counts LoadWave
 * fills in, and DeclaredRate for its file information. Messages go to standard error, and failure
 * is passed back as a bool, so the caller decides on the exit status.
 */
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
    // Standard output is flushed first so that results and messages keep their order when both go
    // to the same terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "kelpix: %s", kind);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

// Why a file cannot be opened for reading (never blocking on it).
std::string OpenFailure(const char* path)
{
    // The reader's result code carries no errno, so the path is examined again to find the reason.
    // A file that has changed in the meantime may give a different answer from the first attempt.
    struct stat st;
    if (stat(path, &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    // O_NONBLOCK matters if the path has become a pipe since the stat above: a plain open would
    // wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    // The open worked this time, so no errno describes the earlier failure and only a general text
    // is left.
    return "cannot be opened";
}

const char* FileKind(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return "not a regular file";
    if (S_ISDIR(st.st_mode))
        return "is a directory, not a WAV file";
    if (S_ISFIFO(st.st_mode))
        return "is a pipe (FIFO), not a WAV file";
    if (S_ISSOCK(st.st_mode))
        return "is a socket, not a WAV file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "is a device, not a WAV file";
    return "not a regular file";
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
    (void)path;   // LoadWave has warned about a rate that is not used
    // The fallback must stay equal to the 44000 Hz that LoadWave's warning announces.
    const unsigned rate = info.format.wf.nSamplesPerSec;
    return CVoiceAnalysis::PlausibleRate(rate) ? rate : 44000;
}

bool LoadWave(CVoiceAnalysis& analysis, const char* path, short* buffer, int& count,
              bool trim, CVoiceAnalysis::WaveFileInfo& info, int& rawCount)
{
    CVoiceAnalysis::WaveReadResult result;
    if (trim) {
        result = analysis.ReadWaveEx(path, buffer, count, &info);
    } else {
        // Without trimming, the limit still leaves TRIM_ROOM entries at the end of the buffer
        // unfilled.
        result = CVoiceAnalysis::ReadWaveData(
            path, buffer, CVoiceAnalysis::MAX_WAVE_SAMPLES - CVoiceAnalysis::TRIM_ROOM, count,
            &info);
    }
    // There is no default case, so a new result code needs its own case here or it would pass as
    // success.
    switch (result) {
    case CVoiceAnalysis::WAVE_READ_OK:
        break;
    case CVoiceAnalysis::WAVE_CANNOT_OPEN:
        CliError("%s: %s", path, OpenFailure(path).c_str());
        return false;
    case CVoiceAnalysis::WAVE_NOT_A_FILE:
        CliError("%s: %s", path, FileKind(path));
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
    // Taken from the file information because `count` may already be the smaller, trimmed number.
    // On the error returns above, rawCount is left as it was.
    rawCount = info.samplesRead;
    const PCMWAVEFORMAT& f = info.format;
    // The checks from here on only warn, and one file can trigger several of them.
    if (f.wf.wFormatTag != WAVE_FORMAT_PCM || f.wf.nChannels != 1 || f.wBitsPerSample != 16)
        CliWarning("%s: format %u, %u channel(s), %u bits; the data is taken as 16-bit mono",
                   path, (unsigned)f.wf.wFormatTag, (unsigned)f.wf.nChannels,
                   (unsigned)f.wBitsPerSample);
    if (!CVoiceAnalysis::PlausibleRate(f.wf.nSamplesPerSec))
        CliWarning("%s: declares a sample rate of %u Hz, which no recording has (%u to %u); "
                   "the analysis does not use it, times are given at 44000 Hz",
                   path, (unsigned)f.wf.nSamplesPerSec, (unsigned)CVoiceAnalysis::MIN_PLAUSIBLE_RATE,
                   (unsigned)CVoiceAnalysis::MAX_PLAUSIBLE_RATE);
    if (info.shortOfData) {
        // With this size the header states no real length, so quoting it as a declared byte count
        // would mislead.
        if (info.dataSize == 0xFFFFFFFFu)
            CliWarning("%s: the header gives no length for the sound (as a recording still "
                       "being written may); using the %u bytes the file holds",
                       path, (unsigned)info.dataPresent);
        else
            CliWarning("%s: the file is cut short: its header declares %u bytes of sound, "
                       "the file holds %u; using those",
                       path, (unsigned)info.dataSize, (unsigned)info.dataPresent);
    }
    // A 16-bit sample takes two bytes, so 1,000 bytes present are reported as 500 samples.
    if (info.truncated)
        CliWarning("%s: longer than the analysis holds (%u samples); only the first %d are "
                   "analysed",
                   path, (unsigned)(info.dataPresent / 2), rawCount);
    return true;
}

bool CheckLongEnough(const char* path, int count, int rawCount, bool trimmed)
{
    // Exactly 440 samples pass and 439 fail. After trimming, both counts are reported, to show
    // when silence and not the recording's length is the cause.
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
    // For the name "--rate", "--rate=8" gives "8" and "--rate=" gives an empty value that does not
    // count as missing.
    if (arg[len] == '=') {
        value = arg + len + 1;
        return true;
    }
    // The argument merely starts with the name, as "--rates" does for "--rate", so it is another
    // option.
    if (arg[len] != '\0')
        return false;
    // Still returns true, because the option was recognised; callers must test `missing` before
    // using `value`, which is unchanged.
    if (i + 1 >= argc) {
        missing = true;
        return true;
    }
    // The next argument is taken whatever it looks like, even with a leading dash. i now rests on
    // it, so the caller's loop increment moves past it.
    value = argv[++i];
    return true;
}
