/*
 * Finds messages that contain a text, ignoring case for ASCII letters only. matching_rows searches
 * one conversation and search_all the listed channels in their order, both from the oldest message
 * on and both through contains_text. Row numbers are positions in the history as it stands, so
 * they shift when old messages are dropped.
 */
#include "kelvor/search.hpp"

#include <algorithm>

namespace kelvor {
namespace {

char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool contains_text(std::string_view text, std::string_view needle) noexcept {
  // An empty needle matches any text, but in an empty text search returns end, hence the extra
  // test.
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return fold(a) == fold(b); }) != text.end() ||
         needle.empty();
}

std::vector<std::size_t> matching_rows(const History::Messages& messages, std::string_view needle) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (contains_text(messages[i].text, needle)) rows.push_back(i);
  }
  return rows;
}

std::vector<SearchHit> search_all(const History& history, const std::vector<Channel>& channels,
                                  std::string_view needle) {
  std::vector<SearchHit> hits;
  // Unlike in matching_rows, an empty needle finds nothing here.
  if (needle.empty()) return hits;
  for (const Channel& channel : channels) {
    const History::Messages* messages = history.find(channel.name);
    if (messages == nullptr) continue;
    for (std::size_t i = 0; i < messages->size(); ++i) {
      if (!contains_text((*messages)[i].text, needle)) continue;
      if (hits.size() == kMaxSearchHits) return hits;
      hits.push_back({channel.name, i, (*messages)[i].text});
    }
  }
  return hits;
}

}  // namespace kelvor
