/*
 * Returns the VELMO_VERSION macro, which has to be defined when this is compiled.
 */
#include "base/version.hpp"

namespace velmo {

std::string_view BuildVersion() { return VELMO_VERSION; }

}  // namespace velmo
