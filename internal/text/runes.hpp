// Classes of single code points.
#pragma once

namespace velmo::text {

// A letter or a number of any kind (the Unicode categories L and N).
bool IsLetterOrNumber(char32_t r);

}  // namespace velmo::text
