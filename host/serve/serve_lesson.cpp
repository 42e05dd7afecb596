/*
 * Builds a lesson from a path and turns it into JSON. LoadLesson empties the result, then hands a
 * folder to LoadFolder and a regular file to LoadList. Both fill the same list of sentences up to
 * kMaxSentences, with transcripts held to kMaxTranscriptBytes. When a list fails on a bad line,
 * the sentences before it are still in the result, so callers must go by the return value.
 */
#include "host/serve/serve_lesson.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "host/serve/serve_request.h"

namespace fs = std::filesystem;

namespace {

std::string Trim(std::string s) {
  // isspace may not be given a negative value, which bytes of UTF-8 text can be as plain char.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

bool EndsWithWav(const std::string& name) {
  // A bare ".wav" has no name before the ending and does not count.
  if (name.size() <= 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".wav";
}

// The transcript beside `wav`: a regular file, read up to the limit, its
// lines joined by spaces.
std::string Transcript(const fs::path& wav) {
  fs::path txt = wav;
  txt.replace_extension(".txt");
  std::error_code ec;
  if (!fs::is_regular_file(txt, ec)) return {};
  std::ifstream in(txt, std::ios::binary);
  std::string text(kMaxTranscriptBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The buffer starts at the full limit; gcount cuts it to what was really read, down to nothing
  // for an empty file.
  text.resize(static_cast<std::size_t>(in.gcount()));
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return Trim(text);
}

bool LoadFolder(const std::string& folder, Lesson& out, std::string& error) {
  std::error_code ec;
  std::vector<fs::path> wavs;
  // The error_code forms do not throw: a read error ends the loop and is reported after it.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !EndsWithWav(name) || !it->is_regular_file(ec)) continue;
    wavs.push_back(it->path());
  }
  if (ec) {
    error = "cannot read the lesson folder " + folder + ": " + ec.message();
    return false;
  }
  std::sort(wavs.begin(), wavs.end());
  // Cut only after sorting, because a directory is listed in no set order; the first names are the
  // ones kept.
  if (wavs.size() > kMaxSentences) wavs.resize(kMaxSentences);
  out.folder = folder;
  out.name = fs::path(folder).filename().string();
  for (const fs::path& wav : wavs) out.sentences.push_back({wav.stem().string(), wav.string(), Transcript(wav)});
  return true;
}

bool LoadList(const std::string& path, Lesson& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the lesson list " + path;
    return false;
  }
  out.name = fs::path(path).stem().string();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Also takes off the carriage return that CRLF files leave at the end of a line.
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    std::string url = trimmed, transcript;
    // Only the first tab separates; later ones stay in the transcript.
    if (std::size_t tab = trimmed.find('\t'); tab != std::string::npos) {
      url = Trim(trimmed.substr(0, tab));
      transcript = Trim(trimmed.substr(tab + 1));
      if (transcript.size() > kMaxTranscriptBytes) transcript.resize(kMaxTranscriptBytes);
    }
    const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    if (!web || url.find_first_of(" \"<>") != std::string::npos) {
      error = path + ":" + std::to_string(number) + ": not an http:// or https:// URL";
      return false;
    }
    // Comes after the URL check, so the first line beyond the limit must still be valid; the lines
    // after it are not read.
    if (out.sentences.size() == kMaxSentences) break;
    // For the text after the scheme, "site/a/one.wav?x=1" loses its query, then its path, then its
    // ending, and gives "one". With a slash at the end there is no last part, and the whole
    // "site/a/" stays as the name.
    std::string name = url.substr(url.find("//") + 2);
    name = name.substr(0, name.find_first_of("?#"));
    if (std::size_t slash = name.find_last_of('/'); slash != std::string::npos && slash + 1 < name.size())
      name = name.substr(slash + 1);
    if (EndsWithWav(name)) name.resize(name.size() - 4);
    out.sentences.push_back({name, url, transcript});
  }
  return true;
}

}  // namespace

bool LoadLesson(const std::string& path, Lesson& out, std::string& error) {
  out = Lesson{};
  if (std::string folder = CanonicalFolder(path); !folder.empty()) return LoadFolder(folder, out, error);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return LoadList(path, out, error);
  error = path + " is neither a folder nor a list file";
  return false;
}

nlohmann::json LessonJson(const Lesson& lesson) {
  nlohmann::json sentences = nlohmann::json::array();
  for (const Sentence& s : lesson.sentences)
    sentences.push_back({{"name", s.name}, {"reference", s.reference}, {"transcript", s.transcript}});
  return {{"name", lesson.name}, {"sentences", sentences}};
}
