// Handing the C library's free heap pages back to the system.
#pragma once

namespace velmo {

// malloc_trim(0), one caller at a time: where another allocator owns the
// heap (the sanitizers'), the C library sets its own up only at the first
// trim, and two first trims at once would both set it up.
void TrimHeap();

// TrimHeap a second from now, on a thread of its own. A call meanwhile
// moves the trim a second on, so that work coming in quick succession
// keeps its pages (instead of faulting them in again each time) until it
// pauses for a second.
void TrimHeapSoon();

}  // namespace velmo
