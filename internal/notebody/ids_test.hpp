// The ids the package's tests write in attachment elements.
#pragma once

#include <string>

namespace velmo::notebody {

inline const std::string kP = "01hqz3k5m7n9p1r3s5t7v9w1x3";  // a person
inline const std::string kT = "01hqz3k5m7n9p1r3s5t7v9w1x4";  // a tag

}  // namespace velmo::notebody
