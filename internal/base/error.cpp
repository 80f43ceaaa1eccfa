/*
 * Builds errors as shared nodes and matches them by node, not by text; a wrapper holds its causes'
 * own nodes, so they stay matchable through nested wrapping.
 */
#include "base/error.hpp"

namespace velmo {

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->text = std::move(text);
  return e;
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  Error e = New(std::move(text));
  e.node_->causes = std::move(causes);
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + Text().size());
  text.append(prefix).append(": ").append(Text());
  return Wrapping(std::move(text), {*this});
}

const std::string& Error::Text() const noexcept { return node_->text; }

const std::vector<Error>& Error::Causes() const noexcept { return node_->causes; }

// Two errors made separately with equal text don't match; a copy of target does.
bool Error::Is(const Error& target) const noexcept {
  return Visit([&](const Error& e) { return e.node_ == target.node_; });
}

Error::Node& Error::mut() { return *node_; }

}  // namespace velmo
