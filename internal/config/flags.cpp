/*
 * Keeps one record per flag, each pointing at a caller's variable, then walks the arguments and
 * writes values through those pointers. Parse looks names up with Find, and its errors other than
 * help pass through Failure, which prints the message and UsageText before returning the error.
 * Registration has to come before Parse, because an unknown name is refused. Values are stored as
 * they are met, so a failed Parse keeps what earlier arguments already set.
 */
#include "config/flags.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace velmo::config {

const Error& ErrHelp() {
  // Allocated once and never deleted, so the reference stays usable even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("flag: help requested"));
  return e;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  // def is moved away here, so the target must have received its copy before. A null switch
  // pointer marks a text flag for Parse and UsageText.
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(def), target, nullptr});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), def ? "true" : "false", nullptr, target});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  // With a name registered twice the first record wins, and the second target just keeps its
  // default.
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  return std::any_of(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name && f.given; });
}

Error FlagSet::Failure(std::string text) const {
  if (out_) *out_ << text << '\n' << UsageText() << std::flush;
  return Error::New(std::move(text));
}

Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // The dashes are already cut off, so "---dev" arrives as "-dev" and "-=x" as "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failure(fmt::format("bad flag syntax: {}", s)));
    ++i;

    std::optional<std::string_view> value;
    // The first '=' splits, so "-a=b=c" gives a the value "b=c".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = Find(name);
    if (!f) {
      // Tried after Find, so a registered "help" or "h" flag takes precedence.
      if (name == "help" || name == "h") {
        if (out_) *out_ << UsageText() << std::flush;
        return Fail(ErrHelp());
      }
      return Fail(Failure(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (f->on) {
      bool v = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return Fail(Failure(fmt::format("invalid boolean value {:?} for -{}: parse error", *value, name)));
        v = *b;
      }
      *f->on = v;
    } else {
      if (!value) {
        if (i == args.size()) return Fail(Failure(fmt::format("flag needs an argument: -{}", name)));
        value = args[i++];
      }
      *f->text = std::string(*value);
    }
    f->given = true;
  }
  // Reached on success alone; a failed Parse leaves the earlier positional arguments in place.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::UsageText() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = fmt::format("  -{}", f->name);
    if (f->text) line += " string";
    // "  -x" is four characters, so a one-letter switch has its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (f->text && !f->def.empty()) line += fmt::format(" (default {:?})", f->def);
    if (f->on && f->def == "true") line += " (default true)";
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace velmo::config
