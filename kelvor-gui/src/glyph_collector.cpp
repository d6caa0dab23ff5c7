/*
 * Works out which characters of drawn text need a glyph beyond the built-in ranges, and which
 * ranges the atlas has to cover. note() puts new characters into pending_, take() hands them out
 * and records them in requested_, and atlas_ranges() merges requested_ with the built-in ranges. A
 * character therefore shows up in atlas_ranges() only after take() has been called.
 */
#include "kelvor_gui/glyph_collector.hpp"

#include <algorithm>

#include "brisel/utf8.hpp"

namespace kelvor {
namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(brisel::next_code_point(text, at));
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
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = brisel::next_code_point(text, at);
    // The upper bound is tested first, so no larger value is used as an index into seen_.
    if (c > kMaxAtlasCodePoint || seen_.test(c) || is_control(c)) continue;
    // Marked before the limit is checked: a character refused for lack of room is not tried again.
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
    // The + 1 also joins ranges that merely touch: {0x41, 0x41} and {0x42, 0x42} become {0x41,
    // 0x42}.
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      // A range inside the previous one must not shorten it: {0x41, 0x41} after {0x20, 0x7E}
      // leaves the end at 0x7E.
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace kelvor
