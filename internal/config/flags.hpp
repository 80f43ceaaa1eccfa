// A command-line flag parser: one FlagSet per command, errors returned
// rather than exiting. Flags take one or two dashes ("-listen x",
// "--listen=x"); a switch stands alone (on) or takes "=" and a boolean word.
// Parsing stops at the first argument that is not a flag, or after "--";
// what follows are the positional arguments.
//
// A failure writes its message and the usage text to the output; -h and
// -help write the usage text and return ErrHelp().
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::config {

// "flag: help requested", compared with err.Is.
const Error& ErrHelp();

// The boolean words: 1 t T TRUE true True and 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Where messages and the usage text go; null (the default) discards them.
  void SetOutput(std::ostream* out) { out_ = out; }

  // Registers a text flag or a switch. The target gets the default now and
  // must outlive the set.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);

  Status Parse(std::span<const std::string> args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;

  // "Usage of <name>:" and every flag, in alphabetical order, with its help
  // text and its default when that is not empty or off.
  std::string UsageText() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string name, usage, def;
    std::string* text = nullptr;
    bool* on = nullptr;
    bool given = false;
  };
  Flag* Find(std::string_view name);
  Error Failure(std::string text) const;

  std::string name_;
  std::ostream* out_ = nullptr;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace velmo::config
