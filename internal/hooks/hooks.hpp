// The lists through which stores follow one another: a store keeps one list
// per event it reports, the stores that follow it append their reactions at
// start-up, and the store runs the list inside the transaction of the
// change, so a reaction commits or rolls back with it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmo::db {
class Tx;
}

namespace velmo::hooks {

// Reactions to one event: run in the order they were added, the first
// error ending the run.
template <class... Args>
class List {
 public:
  using Fn = std::function<Status(const db::Tx&, Args...)>;

  void Add(Fn f) { fns_.push_back(std::move(f)); }
  std::size_t size() const { return fns_.size(); }
  bool empty() const { return fns_.empty(); }

  Status Run(const db::Tx& tx, Args... args) const {
    for (const auto& f : fns_) TRY(f(tx, args...));
    return {};
  }

 private:
  std::vector<Fn> fns_;
};

// Questions to every follower, each answering yes or no.
template <class... Args>
class Asks {
 public:
  using Fn = std::function<Result<bool>(const db::Tx&, Args...)>;

  void Add(Fn f) { fns_.push_back(std::move(f)); }
  std::size_t size() const { return fns_.size(); }
  bool empty() const { return fns_.empty(); }

  // Whether any follower says yes: the first yes or error decides, and
  // the followers after it are not asked.
  Result<bool> Any(const db::Tx& tx, Args... args) const {
    for (const auto& f : fns_)
      if (TRY(f(tx, args...))) return true;
    return false;
  }

  // Asks every follower (the first error ends it); yes when any said yes.
  Result<bool> Each(const db::Tx& tx, Args... args) const {
    bool yes = false;
    for (const auto& f : fns_) yes = TRY(f(tx, args...)) || yes;
    return yes;
  }

 private:
  std::vector<Fn> fns_;
};

// The common shapes: one record's id, and several.
using ID = List<const std::string&>;
using IDs = List<const std::vector<std::string>&>;
using IDAsks = Asks<const std::string&>;

}  // namespace velmo::hooks
