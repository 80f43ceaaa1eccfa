/*
 * Builds errors whose text ends in the strerror wording of an errno and whose typed detail keeps
 * the number, which ErrnoOf reads back.
 */
#include "base/syserr.hpp"

#include <cstring>

#include <fmt/format.h>

namespace velmo {

Error SysError(std::string_view op, int code) {
  return Error::WithDetail(fmt::format("{}: {}", op, std::strerror(code)), SysErrno{code});
}

Error PathError(std::string_view op, std::string_view path, int code) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path, std::strerror(code)),
                           PathErrorInfo{std::string(op), std::string(path), code});
}

// Tries SysErrno first; an error with neither detail gives 0.
int ErrnoOf(const Error& e) {
  if (const SysErrno* s = e.As<SysErrno>()) return s->code;
  if (const PathErrorInfo* p = e.As<PathErrorInfo>()) return p->code;
  return 0;
}

}  // namespace velmo
