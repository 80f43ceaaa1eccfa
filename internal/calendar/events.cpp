#include "base/encoding.hpp"
#include "calendar/internal.hpp"

namespace velmo::calendar {

std::string Event::String() const { return UID + "/" + RecurrenceID + " " + QuoteText(Title); }

}  // namespace velmo::calendar
