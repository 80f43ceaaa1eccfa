// Folding the start of long texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::text {

// Cap(Fold(s), n), folding only as much of s as the cut needs: Fold of a
// text cut before a blank is the start of Fold of the whole.
std::string FoldCap(std::string_view s, int n);

// FoldCap(s, n) of every text s that begins with `start`, when `start`
// settles it; nothing when the cut needs more of the text.
std::optional<std::string> FoldCapOfStart(std::string_view start, int n);

}  // namespace velmo::text
