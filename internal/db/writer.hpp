// Whether the calling thread holds some handle's writer connection: inside
// a write transaction, or a statement run on the writer directly. Work that
// would wait for the writer (a report of a crash inside a transaction) must
// not start it on such a thread.
#pragma once

namespace velmo::db {

bool HoldsWriter();

}  // namespace velmo::db
