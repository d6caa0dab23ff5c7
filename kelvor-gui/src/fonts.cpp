#include "kelvor_gui/fonts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor_gui/glyph_collector.hpp"

namespace kelvor {
namespace {

// What every atlas holds from the start: Basic Latin, Latin-1 Supplement, Latin Extended-A,
// General Punctuation (the ellipsis) and Specials (U+FFFD, which replaces undecodable bytes).
// Everything else comes on demand.
constexpr std::array<CodePointRange, 4> kBuiltInRanges = {{
    {0x0020, 0x00FF},
    {0x0100, 0x017F},
    {0x2000, 0x206F},
    {0xFFF0, 0xFFFF},
}};

// A font file mapped into memory, read-only. Mapped rather than read, because the font
// builder touches only the tables and glyphs it needs: a CJK collection is some 20 MB, and
// reading it whole took over a second on a busy machine.
class MappedFile {
 public:
  // map: the file's contents, or nothing when it cannot be opened or is empty.
  static std::optional<MappedFile> map(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    void* address = MAP_FAILED;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      address = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (address == MAP_FAILED) return std::nullopt;
    return MappedFile(static_cast<unsigned char*>(address), static_cast<std::size_t>(info.st_size));
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  [[nodiscard]] std::span<const unsigned char> bytes() const noexcept { return {data_, size_}; }
  // The font builder takes a mutable pointer but only reads through it; a write would fault.
  [[nodiscard]] void* builder_data() const noexcept { return data_; }

 private:
  MappedFile(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  unsigned char* data_;
  std::size_t size_;
};

// add_borrowed adds a font source that reads the mapped file in place. Handed data it does
// not own, ImGui copies it for every source, which for a CJK collection at six sizes is over
// 100 MiB; handed ownership, it frees the data when cleared. So the source claims ownership
// while ImGui adds it and gives it back at once: the FontSet keeps the one mapping. With `into` set,
// the source is merged under that font.
ImFont* add_borrowed(ImFontAtlas& atlas, const MappedFile& file, int index, float pixels, ImFont* into,
                     const ImWchar* ranges) {
  ImFontConfig config;
  config.FontData = file.builder_data();
  config.FontDataSize = static_cast<int>(file.bytes().size());
  config.FontDataOwnedByAtlas = true;
  config.FontNo = index;
  config.SizePixels = pixels;
  config.MergeMode = into != nullptr;
  config.DstFont = into;
  config.GlyphRanges = ranges;
  ImFont* font = atlas.AddFont(&config);
  atlas.ConfigData.back().FontDataOwnedByAtlas = false;
  return font;
}

// em_per_height: a font face's em over the height ImGui sizes it by (ascender minus
// descender), from its 'head' and 'hhea' tables; `index` picks the face of a collection. 1
// when the tables cannot be read.
float em_per_height(std::span<const unsigned char> font, int index) {
  const auto u16 = [&](std::size_t at) -> unsigned {
    return at + 2 <= font.size() ? (unsigned{font[at]} << 8) | font[at + 1] : 0;
  };
  const auto u32 = [&](std::size_t at) -> std::size_t { return (std::size_t{u16(at)} << 16) | u16(at + 2); };
  const auto tag_at = [&](std::size_t at, const char* tag) {
    return at + 4 <= font.size() && std::equal(tag, tag + 4, font.begin() + static_cast<std::ptrdiff_t>(at));
  };
  std::size_t face = 0;
  if (tag_at(0, "ttcf")) {
    if (index < 0 || static_cast<std::size_t>(index) >= u32(8)) return 1.0f;
    face = u32(12 + 4 * static_cast<std::size_t>(index));
  }
  const auto table = [&](const char* tag) -> std::size_t {
    const unsigned count = u16(face + 4);
    for (unsigned i = 0; i < count; ++i) {
      const std::size_t record = face + 12 + std::size_t{i} * 16;
      if (tag_at(record, tag)) return u32(record + 8);
    }
    return 0;
  };
  const std::size_t head = table("head");
  const std::size_t hhea = table("hhea");
  if (head == 0 || hhea == 0) return 1.0f;
  const auto units_per_em = static_cast<float>(u16(head + 18));
  const auto ascender = static_cast<float>(static_cast<std::int16_t>(u16(hhea + 4)));
  const auto descender = static_cast<float>(static_cast<std::int16_t>(u16(hhea + 6)));
  const float height = ascender - descender;
  return units_per_em > 0 && height > 0 ? units_per_em / height : 1.0f;
}

}  // namespace

struct FontSet::State {
  State(ImFontAtlas& a, std::span<const FallbackFont> f, std::size_t max_extra)
      : atlas(&a), max_extra_glyphs(max_extra), collector(kBuiltInRanges, max_extra) {
    for (const FallbackFont& fallback : f) {
      fallbacks.push_back(
          {fallback.covers, std::vector<FontFace>(fallback.faces.begin(), fallback.faces.end())});
    }
  }

  // rebuild_ranges refills `ranges` from the collector, in ImGui's form: pairs of first and
  // last, ended by 0.
  void rebuild_ranges() {
    ranges.clear();
    for (const CodePointRange& r : collector.atlas_ranges()) {
      ranges.push_back(static_cast<ImWchar>(r.first));
      ranges.push_back(static_cast<ImWchar>(r.last));
    }
    ranges.push_back(0);
  }

  // load_fallbacks merges each fallback's first readable face under every size, the first
  // time a character beyond Latin shows up: most sessions never need the CJK font, and
  // reading it (some 20 MB) would slow every start. The order of `fallbacks` is the order of
  // preference when two of them have a character.
  void load_fallbacks() {
    fallbacks_loaded = true;
    for (const auto& [covers, faces] : fallbacks) {
      const FontFace* found = nullptr;
      for (const FontFace& face : faces) {
        if (auto file = MappedFile::map(face.path)) {
          files.push_back(std::move(*file));
          found = &face;
          break;
        }
      }
      if (found == nullptr) {
        std::string tried;
        for (const FontFace& face : faces) tried += (tried.empty() ? "" : ", ") + std::string(face.path);
        std::fprintf(stderr, "no font for %s (looked for %s); they are drawn as boxes\n", covers.c_str(),
                     tried.c_str());
        continue;
      }
      ++fallbacks_found;
      // Sized to the text font's em, so that an ideograph is as wide as an em of the text
      // font rather than squeezed into the text font's line height.
      const float scale = text_em / em_per_height(files.back().bytes(), found->index);
      for (const auto& [font, pixels] : sizes) {
        add_borrowed(*atlas, files.back(), found->index, pixels * scale, font, ranges.data());
      }
    }
  }

  ImFontAtlas* atlas;
  std::size_t max_extra_glyphs;
  std::vector<std::pair<std::string, std::vector<FontFace>>> fallbacks;
  bool fallbacks_loaded = false;
  std::size_t fallbacks_found = 0;
  // Each size's font and its size in pixels.
  std::vector<std::pair<ImFont*, float>> sizes;
  // The text font's em over its line height (1 for the built-in font).
  float text_em = 1.0f;
  // The font files; every font source of the atlas reads from them.
  std::vector<MappedFile> files;
  GlyphCollector collector;
  // The atlas reads this when it builds; it is replaced only right before a rebuild.
  std::vector<ImWchar> ranges;
  bool overflow_logged = false;
};

FontSet FontSet::load(ImFontAtlas& atlas, const char* ttf_path, std::span<const FallbackFont> fallbacks,
                      std::size_t max_extra_glyphs, float ui_scale) {
  FontSet set;
  set.state_ = std::make_shared<State>(atlas, fallbacks, max_extra_glyphs);
  // Glyphs of other scripts make the texture tall; rounding its height up to a power of two
  // could nearly double it.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  State& state = *set.state_;
  state.rebuild_ranges();

  std::optional<MappedFile> text_font = ttf_path != nullptr ? MappedFile::map(ttf_path) : std::nullopt;
  set.from_file_ = text_font.has_value();
  if (!set.from_file_) {
    std::fprintf(stderr, "font %s not readable; using the built-in font, which lacks \u2026 and U+FFFD\n",
                 ttf_path == nullptr ? "(none)" : ttf_path);
  } else {
    state.files.push_back(std::move(*text_font));
    state.text_em = em_per_height(state.files.front().bytes(), 0);
  }

  // The body size goes in first: the atlas's first font is ImGui's default.
  std::array<int, kTextSizes.size()> order{};
  order[0] = kBodySize;
  std::copy_if(kTextSizes.begin(), kTextSizes.end(), order.begin() + 1, [](int s) { return s != kBodySize; });
  for (const int size : order) {
    // Rasterised at the size it is shown at, so that scaled text stays sharp.
    const auto pixels = static_cast<float>(size) * ui_scale;
    ImFont* font = nullptr;
    if (set.from_file_) {
      font = add_borrowed(atlas, state.files.front(), 0, pixels, nullptr, state.ranges.data());
    } else {
      ImFontConfig config;
      config.SizePixels = pixels;
      font = atlas.AddFontDefault(&config);
    }
    state.sizes.emplace_back(font, pixels);
    const auto slot = std::find(kTextSizes.begin(), kTextSizes.end(), size) - kTextSizes.begin();
    set.fonts_[static_cast<std::size_t>(slot)] = font;
  }
  return set;
}

ImFont* FontSet::at(int size) const {
  const auto slot = std::find(kTextSizes.begin(), kTextSizes.end(), size);
  const auto body = std::find(kTextSizes.begin(), kTextSizes.end(), kBodySize);
  return fonts_[static_cast<std::size_t>((slot != kTextSizes.end() ? slot : body) - kTextSizes.begin())];
}

std::size_t FontSet::fallbacks_found() const noexcept {
  return state_ ? state_->fallbacks_found : 0;
}

std::size_t FontSet::extra_glyphs() const noexcept {
  return state_ ? state_->collector.requested().size() : 0;
}

void FontSet::note(std::string_view text) const {
  if (state_) state_->collector.note(text);
}

bool FontSet::refresh() const {
  if (!state_) return false;
  State& state = *state_;
  if (state.collector.overflowed() && !state.overflow_logged) {
    state.overflow_logged = true;
    std::fprintf(stderr,
                 "font atlas full (%zu characters beyond Latin); further new characters are drawn as boxes\n",
                 state.max_extra_glyphs);
  }
  if (!state.collector.has_pending()) return false;
  (void)state.collector.take();
  if (!state.fallbacks_loaded) state.load_fallbacks();
  state.rebuild_ranges();
  // Every source of every size draws from the same list; a source that lacks a character
  // leaves it to the next one (the text font comes first, so Latin keeps its look).
  for (ImFontConfig& config : state.atlas->ConfigData) {
    if (config.FontDataOwnedByAtlas) continue;  // ImGui's built-in font, which keeps its ranges
    config.GlyphRanges = state.ranges.data();
  }
  state.atlas->Build();
  return true;
}

}  // namespace kelvor
