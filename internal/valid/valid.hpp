// Validation errors: the one way an input is reported wrong. A check
// collects phrases per field, then ends with `return errs.Err();`, which is
// success when nothing was added and otherwise an error carrying `Error`:
//
//   valid::Errors errs;
//   if (title.empty()) errs.Add("title", "can't be blank");
//   if (!ok) errs.Add("base", "A closed task can't be worked on");
//   TRY(errs.Err());   // "validation failed: Title can't be blank and ..."
//
// A field is the request member as the client sent it ("deadline_on"), a
// path into it ("items[1].name"), or "base" for the input as a whole. A
// message is a phrase without a final full stop: lower case and read after
// the field's words for a field, standing alone for "base".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::valid {

// The detail of a validation failure, found with err.As<valid::Error>().
struct Error {
  // Every message as one capitalised sentence ending with a full stop, the
  // fields in the order each first got a message.
  std::string Message;
  // Each field's messages as added, without the field's words; keys sorted.
  std::map<std::string, std::vector<std::string>> Details;
};

// Turns a field name into words: "time_zone_id" is "Time zone".
std::string Humanize(std::string_view field);

class Errors {
 public:
  Errors();

  // Records a message under a field; a repeat of a recorded one is dropped.
  void Add(std::string_view field, std::string_view message);
  bool Any() const { return !fields_.empty(); }
  // Success when nothing was added; otherwise an error whose text is
  // "validation failed: " and the message, carrying an `Error` detail that
  // later Add calls leave unchanged.
  Status Err() const;
  // Each field's full phrases ("Name can't be blank"; a "base" message as
  // added); empty when nothing was added.
  std::map<std::string, std::vector<std::string>> FullDetails() const;

 private:
  std::string Phrase(const std::string& field, const std::string& message) const;

  std::vector<std::string> fields_;
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
  std::string (*human_)(std::string_view);
};

}  // namespace velmo::valid
