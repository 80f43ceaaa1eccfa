// The comparison form. Beyond not crashing: folding stretch by stretch gives
// what folding the whole text through utf8proc at once gives, and folding
// only the start of a text gives the cut of its fold.
//
// Input: any bytes; the first one also gives the length of the cut.
#include <string>

#include "fuzz.hpp"
#include "text/foldcap.hpp"
#include "text/text.hpp"
#include "text/wholefold.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  const std::string_view in = Input(data, size);

  const std::string folded = text::Fold(in);
  Check(folded == text::referenceFold(in), "folding by stretches gives the whole text's fold", in);
  const int n = size ? data[0] : 0;
  Check(text::FoldCap(in, n) == text::Cap(folded, n), "folding the start gives the cut of the fold", in);
  return 0;
}
