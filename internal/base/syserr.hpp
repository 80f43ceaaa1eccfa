// Errors of system calls, worded the way the messages quote them:
// "mkdir /srv/velmo: Permission denied". The errno stays recognisable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo {

// Detail carried by errors of system calls.
struct SysErrno {
  int code;
};
// Detail carried by errors of system calls on a path.
struct PathErrorInfo {
  std::string op;
  std::string path;
  int code;
};

// "op: <strerror>" carrying SysErrno.
Error SysError(std::string_view op, int code);
// "op path: <strerror>" carrying PathErrorInfo.
Error PathError(std::string_view op, std::string_view path, int code);
// The errno an error carries anywhere in its chain, or 0.
int ErrnoOf(const Error& e);

}  // namespace velmo
