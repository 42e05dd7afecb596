// A command's options as one table: each option's names, whether it takes a
// value, where the value goes and its line of help. The table reads the
// command line ("--name VALUE", "--name=VALUE", "-jN", flags, "--" ending
// the options, "-" as an operand), reports what is wrong with it as a usage
// error, and prints the command's --help around its option lines.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Takes an option's value (empty for a flag) or an operand; false after
// reporting a usage error.
using OptionAction = std::function<bool(const std::string& value)>;

struct CliOption {
  const char* name;       // "--jobs"
  const char* shortName;  // "-j", or null
  const char* metavar;    // the value as the help shows it ("N"); null: a flag
  const char* needs;      // the value as messages name it ("a number of workers")
  // Where it goes: a flag sets the bool; a value is copied to the string or
  // handed to the action.
  std::variant<bool*, std::string*, OptionAction> into;
  const char* help;  // its help; each '\n' starts a line under the first
};

// Operands into `into`; past `most` of them, "too many arguments: 'X'".
OptionAction Operands(const char* command, std::vector<std::string>& into, std::size_t most);
// One operand into `slot`; another when it is filled: "too many arguments".
// (An empty operand leaves the slot free.)
OptionAction OneOperand(const char* command, std::string& slot);
// No operands: "unexpected argument 'X'".
OptionAction NoOperands(const char* command);

class OptionTable {
 public:
  // `intro`: the help up to the options (usage line, description, blank
  // line); `exits`: the help after them (the exit statuses). The options'
  // help starts at `column` (0: two spaces after the longest name).
  OptionTable(const char* command, const char* intro, const char* exits, std::vector<CliOption> options,
              OptionAction operands, int column = 0);

  // Reads argv[1..argc-1] in order, each option and operand going where the
  // table says. nullopt when the command goes on; else the status it exits
  // with: EXIT_OK after printing the help for -h/--help, EXIT_USAGE after a
  // usage error.
  std::optional<int> Parse(int argc, char** argv) const;

  // The help: intro, an aligned line (or lines) per option, "-h, --help", exits.
  std::string Help() const;

 private:
  const char* command_;
  const char* intro_;
  const char* exits_;
  std::vector<CliOption> options_;
  OptionAction operands_;
  int column_;
};
