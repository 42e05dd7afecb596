/*
 * Reads a command line against a table of options and prints the same table as help. Parse walks
 * the arguments once, passing operands to the operand action and options through Find to Take,
 * which stores the value or calls the option's action. A usage error is reported where it is found
 * and travels back as false or EXIT_USAGE. Nothing is rolled back: values stored before the error
 * stay in the caller's variables, which must outlive the parsing.
 */
#include "host/cli/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/cli/cli.h"
#include "host/cli/commands.h"

namespace {

// The option of `options` that `given` names (its long or short name).
const CliOption* Find(const std::vector<CliOption>& options, const std::string& given) {
  // The result points into `options`, so it is good only while that vector is unchanged.
  for (const CliOption& o : options)
    if (given == o.name || (o.shortName && given == o.shortName)) return &o;
  return nullptr;
}

// Hands `value` to where the option goes.
bool Take(const CliOption& o, const std::string& value) {
  // get_if gives a pointer to the stored pointer, hence the double dereference to reach the
  // caller's variable.
  if (bool* const* flag = std::get_if<bool*>(&o.into)) {
    **flag = true;
    return true;
  }
  if (std::string* const* text = std::get_if<std::string*>(&o.into)) {
    **text = value;
    return true;
  }
  return std::get<OptionAction>(o.into)(value);
}

// "--jobs N", "-j, --jobs N", "--no-trim".
std::string Label(const CliOption& o) {
  std::string label = o.shortName ? std::string(o.shortName) + ", " + o.name : o.name;
  if (o.metavar) label.append(" ").append(o.metavar);
  return label;
}

}  // namespace

OptionAction Operands(const char* command, std::vector<std::string>& into, std::size_t most) {
  // `into` is captured by reference, so the vector must outlive the returned action.
  return [command, &into, most](const std::string& value) {
    if (into.size() >= most) {
      UsageError(command, "too many arguments: '%s'", value.c_str());
      return false;
    }
    into.push_back(value);
    return true;
  };
}

OptionAction OneOperand(const char* command, std::string& slot) {
  return [command, &slot](const std::string& value) {
    if (!slot.empty()) {
      UsageError(command, "too many arguments: '%s'", value.c_str());
      return false;
    }
    slot = value;
    return true;
  };
}

OptionAction NoOperands(const char* command) {
  return [command](const std::string& value) {
    UsageError(command, "unexpected argument '%s'", value.c_str());
    return false;
  };
}

OptionTable::OptionTable(const char* command, const char* intro, const char* exits, std::vector<CliOption> options,
                         OptionAction operands, int column)
    : command_(command),
      intro_(intro),
      exits_(exits),
      options_(std::move(options)),
      operands_(std::move(operands)),
      column_(column) {
  if (column_ == 0) {
    // Reads options_, as the parameter has been moved from. The 4 is two spaces of indent plus two
    // of gap: a longest label "--contours FILE.csv" of 19 characters puts the help at column 23.
    std::size_t widest = std::strlen("-h, --help");
    for (const CliOption& o : options_) widest = std::max(widest, Label(o).size());
    column_ = static_cast<int>(widest) + 4;
  }
}

std::optional<int> OptionTable::Parse(int argc, char** argv) const {
  bool operandsOnly = false;
  // The index moves on inside the body because an option may use up two arguments.
  for (int i = 1; i < argc;) {
    const std::string arg = argv[i++];
    if (operandsOnly || arg == "-" || arg.empty() || arg[0] != '-') {
      if (!operands_(arg)) return EXIT_USAGE;
      continue;
    }
    if (arg == "--") {
      operandsOnly = true;
      continue;
    }
    // Acts at once: arguments before it have already taken effect or failed, and those after it
    // are not looked at.
    if (arg == "-h" || arg == "--help") {
      std::fputs(Help().c_str(), stdout);
      return EXIT_OK;
    }
    // Splits at the first '=', so "--contours=a=b.csv" keeps "a=b.csv" as its value. Without '='
    // the whole argument is the name.
    const std::size_t eq = arg.find('=');
    const std::string given = arg.substr(0, eq);
    // A short option with its value attached: "-j4".
    const CliOption* attached = nullptr;
    // "-j4" yields "4" here. A bare "-j" is too short to match and goes on to Find, which lets it
    // take the next argument.
    for (const CliOption& o : options_)
      if (!attached && o.metavar && o.shortName && std::strlen(o.shortName) == 2 && o.shortName[1] != '-' &&
          arg.size() > 2 && arg[1] != '-' && arg.compare(0, 2, o.shortName) == 0)
        attached = &o;
    if (attached) {
      if (!Take(*attached, arg.substr(2))) return EXIT_USAGE;
      continue;
    }
    if (const CliOption* o = Find(options_, given)) {
      std::string value;
      if (!o->metavar) {
        if (eq != std::string::npos) return UsageError(command_, "option '%s' takes no value", given.c_str());
      } else if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i < argc) {
        // The next argument is taken whatever it looks like, so "--batch -" works, and "--batch
        // --jobs" makes "--jobs" the value.
        value = argv[i++];
      }
      // Catches a missing last argument as well as "--batch=". Commands can therefore read an
      // empty string as "option not given".
      if (o->metavar && value.empty()) return UsageError(command_, "option '%s' needs %s", given.c_str(), o->needs);
      if (!Take(*o, value)) return EXIT_USAGE;
      continue;
    }
    std::vector<std::string> names{"--help"};
    for (const CliOption& o : options_) {
      if (o.shortName) names.push_back(o.shortName);
      names.push_back(o.name);
    }
    // "-name" is taken for "--name" when a long option is near.
    const std::string asLong = given.compare(0, 2, "--") == 0 ? given : given.size() > 2 ? "-" + given : "";
    const std::string near = asLong.empty() ? std::string() : Nearest(asLong, names);
    if (!near.empty())
      return UsageError(command_, "unknown option '%s'; did you mean '%s'?", arg.c_str(), near.c_str());
    return UsageError(command_, "unknown option '%s'", arg.c_str());
  }
  return std::nullopt;
}

std::string OptionTable::Help() const {
  std::string help = intro_;
  auto line = [&](const std::string& label, const char* text) {
    std::string row = "  " + label;
    const std::size_t column = static_cast<std::size_t>(column_);
    // With column 23, "  -j, --jobs N" is 14 long and gets 9 spaces; a label too long for the
    // column gets 2.
    row.append(row.size() + 2 <= column ? column - row.size() : 2, ' ');
    for (const char* p = text; *p; ++p) {
      row += *p;
      // Indents only when more text follows, so a final newline leaves no row of blanks.
      if (*p == '\n' && p[1]) row.append(column, ' ');
    }
    if (row.back() != '\n') row += '\n';
    help += row;
  };
  for (const CliOption& o : options_) line(Label(o), o.help);
  line("-h, --help", "show this help");
  return help + exits_;
}
