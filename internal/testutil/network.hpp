// Tests of connections that fail for want of a network.
#pragma once

#include <functional>

namespace velmo::testutil {

// Runs f on a thread of its own inside a network namespace of its own, in
// which no interface is up and no route is set, so every connection fails
// with "Network is unreachable". False, with f not run, when this process
// may not make one (it needs CAP_SYS_ADMIN: root).
bool WithoutNetwork(const std::function<void()>& f);

}  // namespace velmo::testutil
