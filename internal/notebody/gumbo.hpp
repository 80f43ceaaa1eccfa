// Gumbo for HTML that is not a note body (mail): a whole document parsed
// into an arena that goes with it, within bounds that no markup passes and
// that no markup ends the program with.
#pragma once

#include <gumbo.h>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo::notebody {

class Arena;

class GumboParse {
 public:
  GumboParse();
  ~GumboParse();
  GumboParse(const GumboParse&) = delete;
  GumboParse& operator=(const GumboParse&) = delete;

  // Gumbo's tree; its texts may point into the markup parsed.
  const GumboOutput& output() const { return *out_; }

 private:
  friend std::unique_ptr<GumboParse> ParseDocument(std::string_view html, std::stop_token stop);
  std::string copy_;  // the markup gumbo read, when it is not the caller's
  std::unique_ptr<Arena> arena_;
  GumboOutput* out_ = nullptr;
};

// Parses `html` as a whole document with gumbo's default options; null when
// it holds more than kMaxOpenElements open (the document's body element
// aside), when its tree would take more than three times what a body's
// parse of its length takes (formatting elements the tree builder reopens
// over and over) or more than kMaxParse, when an element carries more
// attributes than a body's may (kMaxAttributes), when gumbo stopped on one
// of its own assertions, which some markup leads its tree builder into,
// and when `stop` is asked for before the parse ends (gumbo goes on until
// its arena wants its next chunk). The markup must outlive the result.
std::unique_ptr<GumboParse> ParseDocument(std::string_view html, std::stop_token stop = {});

}  // namespace velmo::notebody
