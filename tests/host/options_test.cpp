// The commands' option table: values and operands go where the table says,
// in order; every kind of bad command line is one usage error with the
// commands' wording; the help lines up each option's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cli/commands.h"
#include "host/cli/options.h"

namespace {

// A table like the commands': a flag, values into a string and an action
// that can refuse its value, a short alias, at most two operands.
struct Parsed {
  // ParseDemo's table writes to these fields through their addresses while Parse runs, so each
  // keeps its default unless the command line sets it.
  bool json = false;
  std::string png;
  // Accepted values are appended, each followed by ";", so repeats and their order stay visible:
  // "-j4 -j 5" leaves "4;5;".
  std::string jobs;
  std::vector<std::string> operands;
  int status = -1;  // -1: the command goes on
  std::string out, err;
};

const char INTRO[] = "Usage: kelpix demo [OPTIONS] A B\n\n";
// The blank lines around the option list in the help come from INTRO's end and this leading
// newline.
const char EXITS[] = "\nExit status: 0 done, 2 bad usage.\n";

// Parses `args` against the demo table and returns what was stored, printed and decided. With
// `operands` at 0 the table takes NoOperands, so the first operand is an error; otherwise it is
// the limit for Operands. The table points into the local `p`, which therefore has to be declared
// before it.
Parsed ParseDemo(std::vector<std::string> args, int operands = 2) {
  Parsed p;
  std::vector<std::string> words{"demo"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `words` is complete, as a later insertion could reallocate it and
  // leave them dangling. The reference matters too: a copy would die with each turn of the loop.
  for (std::string& w : words) argv.push_back(w.data());
  // The fourth entry of an option is the wording for a missing value, as in "option '--png' needs
  // a file name". The fifth is where a value goes: a flag, a string that is overwritten, or an
  // action.
  const OptionTable table(
      "demo", INTRO, EXITS,
      {{"--json", nullptr, nullptr, nullptr, &p.json, "print JSON"},
       {"--png", nullptr, "FILE.png", "a file name", &p.png, "draw it,\nmarked"},
       {"--jobs", "-j", "N", "a number of workers", OptionAction([&p](const std::string& v) {
          if (v == "0") {
            std::fputs("kelpix: demo: bad jobs\n", stderr);
            return false;
          }
          p.jobs += v + ";";
          return true;
        }),
        "N workers"}},
      operands ? Operands("demo", p.operands, static_cast<std::size_t>(operands)) : NoOperands("demo"));
  // Capture wraps Parse alone, so `out` and `err` hold just its output. GoogleTest allows one
  // capture per stream at a time, so ParseDemo cannot be called inside another.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::optional<int> status = table.Parse(static_cast<int>(argv.size()), argv.data());
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  // An empty optional means that the command goes on; -1 keeps that apart from EXIT_OK, which help
  // returns.
  p.status = status.value_or(-1);
  return p;
}

// The leading newline ends the message line, so an expected error is prefix, message and TRY
// joined as they are.
const char TRY[] = "\nTry 'kelpix demo --help' for more information.\n";

TEST(OptionTable, BadCommandLinesAreOneUsageErrorEach) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // after "kelpix: demo: "
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x", "a"}, "unknown option '-x'"},
      {{"--pgn", "o.png"}, "unknown option '--pgn'; did you mean '--png'?"},
      {{"--jsno"}, "unknown option '--jsno'; did you mean '--json'?"},
      {{"--jobz=3"}, "unknown option '--jobz=3'; did you mean '--jobs'?"},
      {{"--pn"}, "unknown option '--pn'; did you mean '--png'?"},  // the only one it begins
      {{"-png"}, "unknown option '-png'; did you mean '--png'?"},  // "-name" for "--name"
      {{"-hepl"}, "unknown option '-hepl'; did you mean '--help'?"},
      {{"--help=1"}, "unknown option '--help=1'; did you mean '--help'?"},
      {{"--json=yes"}, "option '--json' takes no value"},
      {{"--png"}, "option '--png' needs a file name"},
      {{"a", "--png="}, "option '--png' needs a file name"},
      {{"-j"}, "option '-j' needs a number of workers"},
      {{"--jobs"}, "option '--jobs' needs a number of workers"},
      {{"a", "b", "c", "--bogus"}, "too many arguments: 'c'"},  // in the order given
      {{"--bogus", "a", "b", "c"}, "unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = ParseDemo(c.args);
    EXPECT_EQ(p.status, EXIT_USAGE);
    // Comparing the whole text also proves that parsing stops at the first fault: "--bogus a b c"
    // has two, and a second message would fail here.
    EXPECT_EQ(p.err, "kelpix: demo: " + c.message + TRY);
    EXPECT_EQ(p.out, "");
  }
  const Parsed none = ParseDemo({"a"}, 0);
  EXPECT_EQ(none.status, EXIT_USAGE);
  EXPECT_EQ(none.err, std::string("kelpix: demo: unexpected argument 'a'") + TRY);
  // An action that refuses its value has said why; nothing is added.
  const Parsed refused = ParseDemo({"-j", "0", "--bogus"});
  // The "--bogus" after the refused value goes unreported, so the refusal ends the parse.
  EXPECT_EQ(refused.status, EXIT_USAGE);
  EXPECT_EQ(refused.err, "kelpix: demo: bad jobs\n");
}

TEST(OptionTable, ValuesAndOperandsGoWhereTheTableSays) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::string png, jobs;
    std::vector<std::string> operands;
  } cases[] = {
      {{}, false, "", "", {}},
      {{"a", "--json", "b"}, true, "", "", {"a", "b"}},
      {{"--png", "o.png", "--png=p.png"}, false, "p.png", "", {}},  // the last one counts
      {{"--png", "--json"}, false, "--json", "", {}},               // a value may look like an option
      {{"-j4", "-j", "5", "--jobs=6", "--jobs", "7"}, false, "", "4;5;6;7;", {}},
      {{"-j=2"}, false, "", "=2;", {}},  // attached: everything after "-j"
      {{"-", "--", "--json"}, false, "", "", {"-", "--json"}},
      {{"", "--"}, false, "", "", {""}},
  };
  // No row has more than two operands, since a third would be a usage error. Operands keeps an
  // empty argument, as the last row shows, whereas OneOperand passes over it.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = ParseDemo(c.args, 2);
    EXPECT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.json, c.json);
    EXPECT_EQ(p.png, c.png);
    EXPECT_EQ(p.jobs, c.jobs);
    EXPECT_EQ(p.operands, c.operands);
  }
}

// The text column follows the widest entry: "  --png FILE.png" is 16 characters, plus a gap of two
// makes 18. The second line of a text is indented to the same column.
TEST(OptionTable, HelpLinesUpTheOptionsAndEndsTheParse) {
  const std::string help =
      "Usage: kelpix demo [OPTIONS] A B\n"
      "\n"
      "  --json          print JSON\n"
      "  --png FILE.png  draw it,\n"
      "                  marked\n"
      "  -j, --jobs N    N workers\n"
      "  -h, --help      show this help\n"
      "\n"
      "Exit status: 0 done, 2 bad usage.\n";
  for (const char* flag : {"-h", "--help"}) {
    // What follows the help flag would be an unknown option and one operand too many; the empty
    // `err` shows that neither is looked at.
    const Parsed p = ParseDemo({"--json", flag, "--bogus", "a", "b", "c"});
    EXPECT_EQ(p.status, EXIT_OK);
    EXPECT_EQ(p.out, help);
    EXPECT_EQ(p.err, "");
  }
  // After "--", "--help" is an operand.
  const Parsed operand = ParseDemo({"--", "--help"});
  EXPECT_EQ(operand.status, -1);
  EXPECT_EQ(operand.operands, std::vector<std::string>{"--help"});

  // A fixed column, and one a name overruns.
  const OptionTable wide("demo", "", "", {{"--compare", nullptr, "REFERENCE", "a file", OptionAction(), "against it"}},
                         NoOperands("demo"), 14);
  // With the column at 14, "  -h, --help" (12 characters) fits with its gap of two. "  --compare
  // REFERENCE" takes 21, so its text starts two spaces later, on the same line.
  EXPECT_EQ(wide.Help(),
            "  --compare REFERENCE  against it\n"
            "  -h, --help  show this help\n");
}

TEST(OptionTable, OneOperandTakesTheFirstThatIsNotEmpty) {
  struct Case {
    std::vector<std::string> args;
    std::string slot, err;
  } cases[] = {
      {{"a"}, "a", ""},
      {{"", "a"}, "a", ""},
      {{"a", "b"}, "a", std::string("kelpix: demo: too many arguments: 'b'") + TRY},
  };
  for (const Case& c : cases) {
    // A fresh slot for each case, because a value left from the case before would count as the
    // operand already taken.
    std::string slot;
    std::vector<std::string> words{"demo"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    const OptionTable table("demo", "", "", {}, OneOperand("demo", slot));
    testing::internal::CaptureStderr();
    const std::optional<int> status = table.Parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // A status has to come exactly when a message does; which status it is goes unchecked here.
    EXPECT_EQ(status.has_value(), !c.err.empty());
    // Holds after an error as well: the refused "b" does not replace "a".
    EXPECT_EQ(slot, c.slot);
  }
}

}  // namespace
