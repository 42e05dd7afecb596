// Lessons of kelpix serve: sentences to practise, from a folder of WAV files
// (each with its transcript when a .txt of the same name lies beside it) or
// from a list file of URLs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct Sentence {
  std::string name;        // the file's name without ".wav", or the URL's last part
  std::string reference;   // absolute path or URL, as the page names it to the control
  std::string transcript;  // empty when there is none
};

struct Lesson {
  std::string name;    // the folder's or list file's name
  std::string folder;  // the resolved folder of a folder lesson (a served folder); empty for a list
  std::vector<Sentence> sentences;
};

// Longest transcript read, and most sentences of a lesson.
constexpr std::size_t kMaxTranscriptBytes = 4096;
constexpr std::size_t kMaxSentences = 1000;

// Reads a lesson from a folder (its *.wav files, in name order) or from a
// list file: one http:// or https:// URL a line, optionally followed by a
// tab and the transcript; blank lines and lines starting with # are skipped.
// False with `error` set when the path is neither, or the list has a line
// that is no URL.
bool LoadLesson(const std::string& path, Lesson& out, std::string& error);

// {name, sentences: [{name, reference, transcript}]}
nlohmann::json LessonJson(const Lesson& lesson);
