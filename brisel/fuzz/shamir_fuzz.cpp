// Fuzzes Shamir sharing. Mode 0 hands arbitrary shares to reconstruct, which must fail exactly
// as documented (no shares, lengths that differ, a repeated x) and otherwise rebuild a value of
// the shares' length. Mode 1 splits a fuzzer-chosen secret with fuzzer-chosen coefficients and
// checks that every chosen set of k shares, and all n, rebuild it.

#include <string>
#include <vector>

#include "brisel/shamir.hpp"
#include "velantra_testing/fuzz.hpp"

namespace {

using brisel::shamir::Share;
using velantra_testing::fuzz::require;

void arbitrary_shares(velantra_testing::fuzz::Input& in) {
  std::vector<Share> shares(in.u8() % 9);
  for (Share& s : shares) {
    s.x = in.u8();
    s.y = in.vec(in.u8() % 33);
  }
  bool same_length = true;
  bool distinct = true;
  for (std::size_t j = 0; j < shares.size(); ++j) {
    same_length = same_length && shares[j].y.size() == shares.front().y.size();
    for (std::size_t m = 0; m < j; ++m) distinct = distinct && shares[j].x != shares[m].x;
  }
  const auto rebuilt = brisel::shamir::reconstruct(shares);
  if (shares.empty()) {
    require(!rebuilt && rebuilt.error().message == "no shares", "empty share list");
  } else if (!same_length) {
    require(!rebuilt && rebuilt.error().message == "share length mismatch", "shares of different lengths");
  } else if (!distinct) {
    require(!rebuilt && rebuilt.error().message == "no inverse of 0 in GF(256)", "a repeated x");
  } else {
    require(rebuilt && rebuilt->size() == shares.front().y.size(), "valid shares do not rebuild");
    if (shares.size() == 1) require(*rebuilt == shares.front().y, "one share rebuilds to its y");
  }
}

void split_and_rebuild(velantra_testing::fuzz::Input& in) {
  const std::uint8_t k = static_cast<std::uint8_t>(2 + in.u8() % 7);
  const std::uint8_t n = static_cast<std::uint8_t>(k + in.u8() % 4);
  const brisel::Bytes secret = in.vec(in.u8() % 17);
  brisel::Bytes coefficients = in.vec(secret.size() * (k - 1u));
  coefficients.resize(secret.size() * (k - 1u), 0);
  const auto shares = brisel::shamir::split_with_coefficients(secret, k, n, coefficients);
  require(shares && shares->size() == n, "split refuses valid parameters");

  const auto all = brisel::shamir::reconstruct(*shares);
  require(all && *all == secret, "all shares do not rebuild the secret");
  // k distinct shares picked by the fuzzer, in the order it picks them.
  std::vector<Share> chosen;
  std::vector<bool> used(n, false);
  while (chosen.size() < k) {
    std::size_t i = in.u8() % n;
    while (used[i]) i = (i + 1) % n;
    used[i] = true;
    chosen.push_back((*shares)[i]);
  }
  const auto some = brisel::shamir::reconstruct(chosen);
  require(some && *some == secret, "k shares do not rebuild the secret");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velantra_testing::fuzz::Input in(data, size);
  if (in.u8() % 2 == 0) {
    arbitrary_shares(in);
  } else {
    split_and_rebuild(in);
  }
  return 0;
}
