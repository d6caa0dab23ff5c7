/*
 * Checks batch_length against a table of waiting frame sizes under a limit of 100, each row naming
 * how many leading frames one write takes.
 */
#include "kelvor_relay/write_batch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvor_relay {
namespace {

TEST(WriteBatch, takes_what_fits_and_never_nothing) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t expected;
  };
  const Row rows[] = {
      {"nothing waiting", {}, 0},
      {"one small frame", {10}, 1},
      {"all fit", {30, 30, 40}, 3},
      {"exactly full stops there", {60, 40, 1}, 2},
      {"next would overflow", {60, 41, 1}, 1},
      {"oversized frame goes alone", {250, 1}, 1},
      {"oversized frame waits for the next write", {10, 250}, 1},
      {"a small frame after an overflow is not pulled forward", {90, 20, 5}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The at() call throws on an index past the row's end, so a batch_length that asks for too
    // many sizes fails here.
    const auto size_of = [&](std::size_t i) { return row.sizes.at(i); };
    EXPECT_EQ(batch_length(row.sizes.size(), size_of, 100), row.expected);
  }
}

}  // namespace
}  // namespace kelvor_relay
