#pragma once

// Finding text in the conversations: a filter of one conversation, hits across all of them,
// and the quick switcher's list. Matching ignores ASCII case and compares everything else byte
// for byte, which keeps UTF-8 whole: a multibyte character only ever matches itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/chat.hpp"
#include "kelvor/history.hpp"

namespace kelvor {

// How many hits a search across all conversations lists at most.
inline constexpr std::size_t kMaxSearchHits = 200;

// contains_text: needle occurs in text, ASCII letters compared without case. An empty needle
// occurs everywhere.
[[nodiscard]] bool contains_text(std::string_view text, std::string_view needle) noexcept;

// matching_rows: the positions in messages of those whose text contains the needle, in order.
[[nodiscard]] std::vector<std::size_t> matching_rows(const History::Messages& messages, std::string_view needle);

struct SearchHit {
  std::string conversation;
  std::size_t row = 0;  // position in the conversation's messages
  std::string text;     // the message's text
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// search_all: the messages containing the needle in every conversation of the list, in list
// order and message order, at most kMaxSearchHits; nothing for an empty needle.
[[nodiscard]] std::vector<SearchHit> search_all(const History& history, const std::vector<Channel>& channels,
                                                std::string_view needle);

}  // namespace kelvor
