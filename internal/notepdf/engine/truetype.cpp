// Reading a TrueType font's tables and writing a cut-down copy of it.
#include "notepdf/engine/truetype.hpp"

#include "notepdf/internal.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace velmo::notepdf {

namespace {

void put16(std::string& s, std::uint32_t v) { s += char(v >> 8 & 0xFF), s += char(v & 0xFF); }
void put32(std::string& s, std::uint32_t v) { put16(s, v >> 16), put16(s, v & 0xFFFF); }
void set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; k++) s[at + std::size_t(k)] = char(v >> (24 - 8 * k) & 0xFF);
}

std::uint32_t checksum(std::string_view t) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < t.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; k++)
      v = v << 8 | (i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u);
    sum += v;
  }
  return sum;
}

std::string cleanName(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c > 0x20 && c < 0x7F && std::string_view("()<>[]{}/%#").find(c) == std::string_view::npos) out += c;
  return out;
}

// Name 6 (the PostScript name), from a Windows or a Macintosh record.
std::string readPostScriptName(std::string_view name) {
  fontReader t{name};
  std::uint32_t count = t.u16(2), strings = t.u16(4);
  std::string mac;
  for (std::uint32_t i = 0; i < count && !t.bad; i++) {
    std::size_t rec = 6 + 12 * std::size_t(i);
    std::uint32_t pid = t.u16(rec), id = t.u16(rec + 6), len = t.u16(rec + 8), off = t.u16(rec + 10);
    if (t.bad || id != 6 || std::size_t(strings) + off + len > name.size()) continue;
    std::string_view s = name.substr(std::size_t(strings) + off, len);
    if (pid == 3 || pid == 0) {
      std::string ascii;
      for (std::size_t k = 0; k + 1 < s.size(); k += 2)
        if (s[k] == 0) ascii += s[k + 1];
      if (auto c = cleanName(ascii); !c.empty()) return c;
    } else if (pid == 1 && mac.empty()) {
      mac = cleanName(s);
    }
  }
  return mac;
}

// The glyphs a composite glyph is built of.
void components(std::string_view glyph, std::vector<std::uint16_t>& out) {
  fontReader t{glyph};
  if (glyph.size() < 10 || t.i16(0) >= 0) return;
  std::size_t at = 10;
  for (int guard = 0; guard < 1024; guard++) {
    std::uint32_t flags = t.u16(at), g = t.u16(at + 2);
    if (t.bad) return;
    out.push_back(std::uint16_t(g));
    at += 4 + ((flags & 0x1) ? 4 : 2);
    if (flags & 0x8) at += 2;
    else if (flags & 0x40) at += 4;
    else if (flags & 0x80) at += 8;
    if (!(flags & 0x20)) return;
  }
}

}  // namespace

Result<trueType> trueType::Parse(std::string_view data) {
  fontReader t{data};
  auto head = t.tableBytes("head"), hhea = t.tableBytes("hhea"), maxp = t.tableBytes("maxp"), hmtx = t.tableBytes("hmtx");
  if (data.size() < 12 || !head || !hhea || !maxp || !hmtx || !t.tableBytes("loca") || !t.tableBytes("glyf"))
    return Fail("not a TrueType font with outlines");
  trueType f;
  f.data = data;
  fontReader h{*head}, hh{*hhea}, m{*maxp}, mx{*hmtx};
  f.unitsPerEm = h.u16(18);
  if (f.unitsPerEm <= 0) f.unitsPerEm = 1000;
  f.xMin = h.i16(36), f.yMin = h.i16(38), f.xMax = h.i16(40), f.yMax = h.i16(42);
  f.ascent = hh.i16(4), f.descent = hh.i16(6);
  f.numGlyphs = std::uint16_t(m.u16(4));
  std::uint32_t metrics = hh.u16(34);
  if (h.bad || hh.bad || m.bad || metrics == 0) return Fail("damaged font header");
  f.advances.resize(f.numGlyphs);
  for (std::uint32_t g = 0; g < f.numGlyphs; g++) f.advances[g] = std::uint16_t(mx.u16(4 * std::size_t(std::min(g, metrics - 1))));
  if (mx.bad) return Fail("damaged horizontal metrics");
  f.capHeight = f.ascent;
  if (auto os2 = t.tableBytes("OS/2")) {
    fontReader o{*os2};
    if (o.u16(0) >= 2 && os2->size() >= 90) f.capHeight = o.i16(88);
  }
  if (auto post = t.tableBytes("post")) {
    fontReader p{*post};
    f.fixedPitch = p.u32(12) != 0 && !p.bad;
  }
  if (auto name = t.tableBytes("name")) f.postScriptName = readPostScriptName(*name);
  return f;
}

Result<std::string> trueType::Subset(const std::set<std::uint16_t>& keep) const {
  fontReader t{data};
  auto head = t.tableBytes("head"), loca = t.tableBytes("loca"), glyf = t.tableBytes("glyf");
  if (!head || !loca || !glyf || head->size() < 54) return Fail("not a TrueType font with outlines");
  bool longLoca = fontReader{*head}.i16(50) != 0;
  fontReader l{*loca};
  auto glyph = [&](std::uint32_t g) -> std::string_view {
    if (g >= numGlyphs) return {};
    std::size_t a = longLoca ? l.u32(4 * g) : 2 * std::size_t(l.u16(2 * g)),
                b = longLoca ? l.u32(4 * (g + 1)) : 2 * std::size_t(l.u16(2 * (g + 1)));
    if (l.bad || b < a || b > glyf->size()) return {};
    return glyf->substr(a, b - a);
  };
  // Glyph 0 and the wanted glyphs, then whatever composites use.
  std::vector<bool> kept(numGlyphs, false);
  std::vector<std::uint16_t> todo(keep.begin(), keep.end());
  todo.push_back(0);
  while (!todo.empty()) {
    std::uint16_t g = todo.back();
    todo.pop_back();
    if (g >= numGlyphs || kept[g]) continue;
    kept[g] = true;
    components(glyph(g), todo);
  }
  std::string newGlyf, newLoca;
  for (std::uint32_t g = 0; g < numGlyphs; g++) {
    put32(newLoca, std::uint32_t(newGlyf.size()));
    if (!kept[g]) continue;
    newGlyf += glyph(g);
    while (newGlyf.size() % 4) newGlyf += '\0';
  }
  put32(newLoca, std::uint32_t(newGlyf.size()));
  std::string newHead(*head);
  set32(newHead, 8, 0);  // checkSumAdjustment, set below
  newHead[50] = 0, newHead[51] = 1;  // long offsets

  std::map<std::string, std::string> tables;  // by tag, sorted as the directory wants
  tables["head"] = newHead;
  tables["loca"] = std::move(newLoca);
  tables["glyf"] = std::move(newGlyf);
  for (const char* tag : {"hhea", "maxp", "hmtx", "cvt ", "fpgm", "prep"})
    if (auto tb = t.tableBytes(tag)) tables[tag] = std::string(*tb);
  if (!tables.contains("hhea") || !tables.contains("maxp") || !tables.contains("hmtx"))
    return Fail("not a TrueType font with outlines");

  std::uint16_t n = std::uint16_t(tables.size()), pow = 1, log = 0;
  while (pow * 2 <= n) pow *= 2, log++;
  std::string out;
  put32(out, 0x00010000);
  put16(out, n), put16(out, pow * 16u), put16(out, log), put16(out, n * 16u - pow * 16u);
  std::size_t offset = 12 + 16 * std::size_t(n), headAt = 0;
  for (const auto& [tag, body] : tables) {
    out += tag;
    put32(out, checksum(body));
    put32(out, std::uint32_t(offset));
    put32(out, std::uint32_t(body.size()));
    if (tag == "head") headAt = offset;
    offset += (body.size() + 3) / 4 * 4;
  }
  for (const auto& [_, body] : tables) {
    out += body;
    while (out.size() % 4) out += '\0';
  }
  set32(out, headAt + 8, 0xB1B0AFBA - checksum(out));
  return out;
}

}  // namespace velmo::notepdf
