// Character sets by the labels of the WHATWG Encoding Standard, as HTML
// reads them, each decoded by an ICU converter.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

// Turns text in a labelled character set into UTF-8. A label is trimmed, put in lower case and
// looked up by binary search in a table that gives an encoding name; a second table maps that name
// to an ICU converter. UTF-8, the replacement encoding and x-user-defined are decoded here without
// ICU. A failure at any step comes back as an empty optional, and toUTF8 then falls back to the
// bytes it was given. No state is shared between calls: both tables are constants, and converters
// are opened and closed within one decode.
struct Label {
  // The key of a row. In kLabels it is a lower-case charset label, in kConverters the encoding
  // name exactly as kLabels spells it.
  std::string_view label;
  // The value of a row: the encoding name in kLabels, the name passed to ucnv_open in kConverters.
  std::string_view encoding;
};

// Every label of the standard with the name of its encoding, sorted by label.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// Compares each label with the one before it by byte value. The comparison is strict, so a
// duplicated label fails as well as a misplaced one. Byte order can surprise when adding rows:
// "iso-8859-10" comes before "iso-8859-2", and "gb2312" before "gb_2312" because '2' is below '_'.
constexpr bool sorted() {
  for (size_t i = 1; i < std::size(kLabels); ++i) {
    if (!(kLabels[i - 1].label < kLabels[i].label)) return false;
  }
  return true;
}
// The binary search in encodingOf misses labels in a table out of order, so a wrong insertion
// stops the build instead of losing charsets at run time.
static_assert(sorted(), "the label table must stay sorted");

// The ICU converter that decodes each encoding as the standard does: GBK
// is read by the gb18030 decoder, Big5 is Big5-HKSCS, EUC-KR is windows-949
// and Shift_JIS is windows-31j.
constexpr Label kConverters[] = {
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"EUC-KR", "windows-949"},
    {"GBK", "GB18030"},
    {"IBM866", "IBM866"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"Shift_JIS", "windows-31j"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
    {"gb18030", "GB18030"},
    {"macintosh", "macintosh"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-874", "windows-874-2000"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
};

// A linear scan with an exact, case-sensitive match, so kConverters needs no order. It yields an
// empty view for a name without a row. The encodings without one, UTF-8, replacement and
// x-user-defined, are handled by decodeCharset before it gets here; a new encoding in kLabels
// needs either a row or such a branch.
std::string_view converterOf(std::string_view encoding) {
  for (const auto& c : kConverters) {
    if (c.label == encoding) return c.encoding;
  }
  return {};
}

// Lets unique_ptr close a converter on every return path of icuDecode.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Converts the whole input in one call, from the named converter through UTF-16 to UTF-8. The
// result is empty when ICU can't open the converter, as happens when its data leaves one out, or
// when the conversion itself reports a failure.
std::optional<std::string> icuDecode(std::string_view data, std::string_view converter) {
  // ICU functions read this status as well as write it and do nothing when it already holds a
  // failure, so it must start at zero. Warnings don't count as failures for U_FAILURE.
  UErrorCode err = U_ZERO_ERROR;
  // ucnv_open wants a string ending in NUL, which a string_view doesn't promise, hence the copy.
  // It lives until the end of the statement, long enough for the call.
  std::unique_ptr<UConverter, ConverterCloser> from(ucnv_open(std::string(converter).c_str(), &err));
  if (U_FAILURE(err)) return std::nullopt;
  std::unique_ptr<UConverter, ConverterCloser> to(ucnv_open("UTF-8", &err));
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  // Every byte becomes at most one UTF-16 unit, each at most three UTF-8 bytes.
  out.resize(data.size() * 3 + 16);
  // ICU advances target and source as it works. With the size above, 4 input bytes get 28 bytes of
  // room; should the room ever run out, ICU reports an overflow, which ends in the empty result
  // below.
  char* target = out.data();
  const char* source = data.data();
  // The UTF-16 stage between the two converters. ICU refills it as often as needed, so its size
  // doesn't limit the input. Both pivot pointers start at its beginning, which marks it as empty.
  UChar pivot[1024];
  UChar* pivotSource = pivot;
  UChar* pivotTarget = pivot;
  // The two flags are reset and flush: start both converters from their initial state, and treat
  // the end of the data as the end of the text, so an incomplete sequence there isn't held back
  // for a later call.
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source,
                 data.data() + data.size(), pivot, &pivotSource, &pivotTarget, pivot + std::size(pivot),
                 true, true, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // The target pointer now stands just past the last byte written, so this cuts off the unused
  // room.
  out.resize(static_cast<size_t>(target - out.data()));
  return out;
}

// Writes one code point as one, two or three bytes of UTF-8. There is no four-byte form, so c must
// be below 0x10000; the caller in decodeCharset goes no higher than 0xF7FF. For 0xF780 the three
// bytes are 0xE0|0xF, 0x80|0x1E and 0x80|0, that is EF 9E 80.
void appendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// The view returned points into the constant table and so outlives the label passed in. It is
// empty for an unknown label.
std::string_view encodingOf(std::string_view label) {
  std::string key = lowerASCII(trim(label));
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                             [](const Label& l, const std::string& k) { return l.label < k; });
  // lower_bound finds the first label not below the key, which may be a mere neighbour: "latin7"
  // lands on "logical". Only an exact match counts.
  if (it == std::end(kLabels) || it->label != key) return {};
  return it->encoding;
}

// An empty optional means that the label is unknown or ICU failed, while an empty string is a
// valid decoding of empty data. Callers must keep the two apart.
std::optional<std::string> decodeCharset(std::string_view data, std::string_view label) {
  std::string_view enc = encodingOf(label);
  if (enc.empty()) return std::nullopt;
  // The bytes are copied unchecked, so invalid sequences survive here; toUTF8 passes the result
  // through validUTF8.
  if (enc == "UTF-8") return std::string(data);
  if (enc == "replacement") {
    // The standard's guard against encodings that smuggle markup: the whole
    // text reads as one replacement character.
    if (data.empty()) return std::string();
    return std::string("\xEF\xBF\xBD");
  }
  if (enc == "x-user-defined") {
    std::string out;
    out.reserve(data.size());
    // Bytes from 0x80 move to the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    // The loop variable must be unsigned, since a signed char would make those bytes negative and
    // send them down the ASCII branch.
    for (unsigned char c : data) appendCodePoint(out, c < 0x80 ? c : 0xF780 + c - 0x80);
    return out;
  }
  return icuDecode(data, converterOf(enc));
}

// Unlike decodeCharset this has no failure result: whatever the label, the caller gets text that
// went through validUTF8.
std::string toUTF8(std::string_view data, std::string_view label) {
  std::string l = lowerASCII(trim(label));
  // A missing label and us-ascii are read as UTF-8 before the table is asked. The table would make
  // us-ascii windows-1252, and the UTF-8 bytes C3 A9 would then come out as two characters instead
  // of one é.
  if (l.empty() || l == "utf-8" || l == "us-ascii") return validUTF8(data);
  std::optional<std::string> decoded = decodeCharset(data, l);
  // Without a decoding the original bytes are used, so an unknown charset still shows its ASCII
  // part: "caf\xE9 ok" gives "caf ok".
  return validUTF8(decoded ? *decoded : data);
}

}  // namespace velmo::emails
