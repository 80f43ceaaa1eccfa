// Compiled by the base_nodiscard test, which expects the compiler to refuse
// each dropped call below.
#include "base/error.hpp"

velmo::Status Save();
velmo::Result<int> Count();
velmo::Error Explain();

void Caller() {
  Save();
  Count();
  Explain();
  (void)Save();  // meant: accepted
}
