#include "kelvor/glyph_collector.hpp"

#include <algorithm>

namespace kelvor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes one character at the start of `bytes` (not empty): the code point and how many
// bytes it took, or U+FFFD and 1 for an ill-formed start.
std::pair<char32_t, std::size_t> decode_one(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t lowest = 0;  // the smallest value this length may encode: anything less is overlong
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, lowest = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (bytes.size() < length) return {kReplacement, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(byte)) return {kReplacement, 1};
    value = (value << 6) | (byte & 0x3F);
  }
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (value < lowest || surrogate || value > 0x10FFFF) return {kReplacement, 1};
  return {value, length};
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [c, used] = decode_one(text);
    out.push_back(c);
    text.remove_prefix(used);
  }
  return out;
}

GlyphCollector::GlyphCollector(std::span<const CodePointRange> built_in, std::size_t max_extra)
    : built_in_(built_in.begin(), built_in.end()), max_extra_(max_extra) {
  std::sort(built_in_.begin(), built_in_.end(),
            [](const CodePointRange& a, const CodePointRange& b) { return a.first < b.first; });
}

bool GlyphCollector::is_built_in(char32_t c) const noexcept {
  return std::any_of(built_in_.begin(), built_in_.end(),
                     [c](const CodePointRange& r) { return c >= r.first && c <= r.last; });
}

void GlyphCollector::note(std::string_view text) {
  // Most of what the window draws is ASCII, which the atlas always holds; this runs for every
  // label of every frame.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return;
  }
  // Decoded in place: this runs for every non-ASCII label of every frame.
  while (!text.empty()) {
    const auto [c, used] = decode_one(text);
    text.remove_prefix(used);
    if (c > kMaxAtlasCodePoint || seen_.test(c) || is_control(c)) continue;
    seen_.set(c);
    if (is_built_in(c)) continue;
    if (requested_.size() + pending_.size() >= max_extra_) {
      overflowed_ = true;
      continue;
    }
    pending_.push_back(c);
  }
}

std::vector<char32_t> GlyphCollector::take() {
  std::vector<char32_t> taken = std::move(pending_);
  pending_.clear();
  requested_.insert(requested_.end(), taken.begin(), taken.end());
  std::sort(requested_.begin(), requested_.end());
  return taken;
}

std::vector<CodePointRange> GlyphCollector::atlas_ranges() const {
  std::vector<CodePointRange> all = built_in_;
  for (const char32_t c : requested_) all.push_back({c, c});
  std::sort(all.begin(), all.end(),
            [](const CodePointRange& a, const CodePointRange& b) { return a.first < b.first; });
  std::vector<CodePointRange> merged;
  for (const CodePointRange& r : all) {
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace kelvor
