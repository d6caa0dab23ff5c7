#include "velantra_pqc/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "keccak_backends.hpp"

namespace velantra_pqc::keccak {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes openssl_digest(const char* name, const Bytes& in, std::size_t out_len) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(out_len);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), static_cast<std::uint8_t>(n * 7));
  return b;
}

// Lengths around every rate boundary (72, 136, 168) and multi-block inputs.
const std::size_t kLengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 1000, 3 * 168 + 5};

TEST(Keccak, fixed_output_hashes_match_openssl) {
  for (std::size_t len : kLengths) {
    SCOPED_TRACE(len);
    const Bytes in = pattern(len);
    const auto a = sha3_256(in);
    const auto b = sha3_512(in);
    EXPECT_EQ(Bytes(a.begin(), a.end()), openssl_digest("SHA3-256", in, 32));
    EXPECT_EQ(Bytes(b.begin(), b.end()), openssl_digest("SHA3-512", in, 64));
  }
}

TEST(Keccak, xofs_match_openssl_across_output_lengths) {
  for (std::size_t len : kLengths) {
    for (std::size_t out_len : {std::size_t{1}, std::size_t{32}, std::size_t{168}, std::size_t{500}}) {
      SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(out_len));
      const Bytes in = pattern(len);
      Bytes x128(out_len), x256(out_len);
      shake128(x128, in);
      shake256(x256, in);
      EXPECT_EQ(x128, openssl_digest("SHAKE128", in, out_len));
      EXPECT_EQ(x256, openssl_digest("SHAKE256", in, out_len));
    }
  }
}

TEST(Keccak, incremental_absorb_and_squeeze_equal_one_shot) {
  const Bytes in = pattern(700);
  const Bytes expected = openssl_digest("SHAKE128", in, 1200);

  // Absorb in uneven pieces, squeeze in uneven pieces, including whole blocks.
  Shake128 x;
  std::size_t at = 0;
  for (std::size_t piece : {1u, 166u, 2u, 300u, 231u}) {
    x.absorb(std::span(in).subspan(at, piece));
    at += piece;
  }
  ASSERT_EQ(at, in.size());
  Bytes out(1200);
  x.squeeze(std::span(out).first(168 * 2));
  x.squeeze(std::span(out).subspan(336, 7));
  x.squeeze(std::span(out).subspan(343, 1200 - 343));
  EXPECT_EQ(out, expected);

  Shake128 blocks;
  blocks.absorb(in);
  Bytes by_blocks(168 * 7);
  blocks.squeeze_blocks(std::span(by_blocks).first(168 * 3));
  blocks.squeeze_blocks(std::span(by_blocks).subspan(168 * 3));
  EXPECT_EQ(by_blocks, Bytes(expected.begin(), expected.begin() + 168 * 7));
}

TEST(Keccak, reset_starts_a_new_hash) {
  Sha3_256 h;
  h.absorb(pattern(50));
  std::array<std::uint8_t, 32> ignored;
  h.squeeze(ignored);
  h.reset();
  const Bytes in = pattern(10);
  h.absorb(in);
  std::array<std::uint8_t, 32> out;
  h.squeeze(out);
  EXPECT_EQ(out, sha3_256(in));
}

// Every single-state implementation this CPU runs must equal the portable one (a vector one
// shares its rounds with the four-way code, so the hashes' agreement with OpenSSL above is not
// enough to tell which of them went wrong).
TEST(Keccak, single_permutations_equal_the_portable_one) {
  std::mt19937_64 rng(5);
  State start;
  for (auto& lane : start) lane = rng();
  const std::vector<Backend> all = backends();
  ASSERT_EQ(all.back().name, "portable");
  State want = start;
  all.back().permute(want);
  all.back().permute(want);
  for (const Backend& backend : all) {
    SCOPED_TRACE(backend.name);
    State got = start;
    backend.permute(got);
    backend.permute(got);
    EXPECT_EQ(got, want);
  }
}

// Every four-way implementation this CPU runs must equal four separate permutations.
TEST(Keccak, four_way_permutations_equal_four_single_ones) {
  std::mt19937_64 rng(7);
  StateX4 wide;
  for (auto& lane : wide.lanes) lane = rng();
  const Backend portable = backends().back();
  for (const X4Backend& backend : x4_backends()) {
    SCOPED_TRACE(backend.name);
    StateX4 got = wide;
    backend.permute(got);
    backend.permute(got);
    for (std::size_t n = 0; n < 4; ++n) {
      State one;
      for (std::size_t i = 0; i < 25; ++i) one[i] = wide.lanes[4 * i + n];
      portable.permute(one);
      portable.permute(one);
      for (std::size_t i = 0; i < 25; ++i)
        ASSERT_EQ(got.lanes[4 * i + n], one[i]) << "state " << n << " lane " << i;
    }
  }
}

// The eight-way permutation, whichever way it runs here, must equal eight separate ones.
TEST(Keccak, eight_way_permutation_equals_eight_single_ones) {
  std::mt19937_64 rng(9);
  StateX8 wide;
  for (auto& lane : wide.lanes) lane = rng();
  StateX8 got = wide;
  permute_x8(got);
  permute_x8(got);
  const Backend portable = backends().back();
  for (std::size_t n = 0; n < 8; ++n) {
    State one;
    for (std::size_t i = 0; i < 25; ++i) one[i] = wide.lanes[8 * i + n];
    portable.permute(one);
    portable.permute(one);
    for (std::size_t i = 0; i < 25; ++i)
      ASSERT_EQ(got.lanes[8 * i + n], one[i]) << "state " << n << " lane " << i;
  }
}

// Every eight-way implementation this CPU runs must permute exactly the states its mask names,
// as eight single permutations would, and leave the other states as they were: the lane
// scheduler relies on that for a lane that waits for its input.
TEST(Keccak, eight_way_permutations_change_only_the_named_states) {
  std::mt19937_64 rng(11);
  StateX8 wide;
  for (auto& lane : wide.lanes) lane = rng();
  const Backend portable = backends().back();
  const std::vector<X8Backend> all = x8_backends();
  ASSERT_EQ(all.back().name, "portable");
  for (const unsigned mask : {kAllLanesX8, 0x01u, 0x7Fu, 0xA5u}) {
    for (const X8Backend& backend : all) {
      SCOPED_TRACE(testing::Message() << backend.name << " mask " << mask);
      StateX8 got = wide;
      backend.permute(got, mask);
      backend.permute(got, mask);
      for (std::size_t n = 0; n < 8; ++n) {
        State one;
        for (std::size_t i = 0; i < 25; ++i) one[i] = wide.lanes[8 * i + n];
        if ((mask >> n & 1) != 0) {
          portable.permute(one);
          portable.permute(one);
        }
        for (std::size_t i = 0; i < 25; ++i)
          ASSERT_EQ(got.lanes[8 * i + n], one[i]) << "state " << n << " lane " << i;
      }
    }
  }
}

// The four-way sponges give each input the stream its single sponge gives, for inputs around
// the rate and across several squeezed blocks.
TEST(Keccak, four_way_sponges_equal_single_ones) {
  for (const std::size_t len : {std::size_t{0}, std::size_t{33}, std::size_t{135}, std::size_t{136},
                                std::size_t{168}, std::size_t{400}}) {
    SCOPED_TRACE(len);
    std::array<Bytes, 4> in;
    for (std::size_t n = 0; n < 4; ++n) in[n] = pattern(len + n * 1000);  // distinct contents
    for (auto& m : in) m.resize(len);
    for (std::size_t n = 1; n < 4 && len > 0; ++n) in[n][0] = static_cast<std::uint8_t>(n);

    Shake128X4 x128;
    Shake256X4 x256;
    x128.absorb_once({in[0], in[1], in[2], in[3]});
    x256.absorb_once({in[0], in[1], in[2], in[3]});
    std::array<Bytes, 4> out128, out256;
    for (std::size_t n = 0; n < 4; ++n) {
      out128[n].resize(3 * 168);
      out256[n].resize(3 * 136);
    }
    // One block, then two more, as the samplers squeeze.
    x128.squeeze_blocks({std::span(out128[0]).first(168), std::span(out128[1]).first(168),
                         std::span(out128[2]).first(168), std::span(out128[3]).first(168)});
    x128.squeeze_blocks({std::span(out128[0]).subspan(168), std::span(out128[1]).subspan(168),
                         std::span(out128[2]).subspan(168), std::span(out128[3]).subspan(168)});
    x256.squeeze_blocks({out256[0], out256[1], out256[2], out256[3]});
    for (std::size_t n = 0; n < 4; ++n) {
      EXPECT_EQ(out128[n], openssl_digest("SHAKE128", in[n], 3 * 168)) << n;
      EXPECT_EQ(out256[n], openssl_digest("SHAKE256", in[n], 3 * 136)) << n;
    }
  }
}

// Lanes left out of the mask, from the start or once their stream is long enough, never
// disturb the ones still wanted, whichever permutation runs (the portable one skips them).
TEST(Keccak, four_way_sponge_lanes_dropped_by_mask_leave_the_others_exact) {
  struct Case {
    unsigned absorb_mask;
    unsigned second_mask;  // for the second and third blocks
  };
  for (const Case c :
       {Case{0b0001, 0b0001}, Case{0b0101, 0b0100}, Case{0b1110, 0b1000}, Case{0b1111, 0b0010}}) {
    SCOPED_TRACE(testing::Message() << c.absorb_mask << "/" << c.second_mask);
    std::array<Bytes, 4> in;
    for (std::size_t n = 0; n < 4; ++n) in[n] = pattern(200 + n * 1000);
    for (std::size_t n = 0; n < 4; ++n) in[n].resize(200);
    Shake128X4 x;
    x.absorb_once({in[0], in[1], in[2], in[3]}, c.absorb_mask);
    constexpr std::uint8_t kUntouched = 0xA5;
    std::array<Bytes, 4> out;
    for (auto& o : out) o.assign(3 * 168, kUntouched);
    x.squeeze_blocks({std::span(out[0]).first(168), std::span(out[1]).first(168),
                      std::span(out[2]).first(168), std::span(out[3]).first(168)});
    x.squeeze_blocks({std::span(out[0]).subspan(168), std::span(out[1]).subspan(168),
                      std::span(out[2]).subspan(168), std::span(out[3]).subspan(168)},
                     c.second_mask);
    for (std::size_t n = 0; n < 4; ++n) {
      const Bytes want = openssl_digest("SHAKE128", in[n], 3 * 168);
      const bool first = (c.absorb_mask >> n & 1) != 0;
      const bool rest = first && (c.second_mask >> n & 1) != 0;
      for (std::size_t i = 0; i < out[n].size(); ++i) {
        const bool wanted = i < 168 ? first : rest;
        ASSERT_EQ(out[n][i], wanted ? want[i] : kUntouched) << "state " << n << " byte " << i;
      }
    }
  }
}

// A lane job whose input appears bit by bit waits, its state kept aside while the other lanes
// are permuted, and must still hash exactly its input: whether it is queued first (waiting
// from the start), among the others, or last, and whatever the backend the CPU runs.
TEST(Keccak, lane_jobs_that_wait_for_input_hash_it_unchanged) {
  struct Feeder {
    Bytes input;
    Bytes out;
    std::size_t* shown;
    static bool take(void* context, std::span<const std::uint8_t> block) noexcept {
      auto& self = *static_cast<Feeder*>(context);
      self.out.insert(self.out.end(), block.begin(), block.end());
      *self.shown += 90;  // each block taken reveals more of the waiting job's input
      return self.out.size() >= 3 * 168;
    }
  };
  struct Waiter {
    Bytes out;
    std::size_t* shown;
    std::size_t size;
    static bool take(void* context, std::span<const std::uint8_t> block) noexcept {
      static_cast<Waiter*>(context)->out.assign(block.begin(), block.begin() + 32);
      return true;
    }
    static std::size_t available(void* context) noexcept {
      const auto& self = *static_cast<Waiter*>(context);
      return std::min(*self.shown, self.size);
    }
  };
  // Every scheduler: four lanes, and eight on each eight-way permutation the CPU runs.
  struct Runner {
    std::string name;
    std::function<void(std::span<const LaneJob>)> run;
  };
  std::vector<Runner> runners = {{"four lanes", [](std::span<const LaneJob> jobs) { run_lane_jobs(jobs); }},
                                 {"wide", [](std::span<const LaneJob> jobs) { run_lane_jobs_wide(jobs); }}};
  for (const X8Backend& backend : x8_backends()) {
    runners.push_back(
        {"eight lanes " + std::string(backend.name),
         [fn = backend.permute](std::span<const LaneJob> jobs) { run_lane_jobs_x8(jobs, fn); }});
  }
  const Bytes message = pattern(1000);
  for (const Runner& runner : runners) {
    for (const std::size_t position : {0u, 3u, 7u}) {
      SCOPED_TRACE(runner.name + " at " + std::to_string(position));
      std::size_t shown = 0;
      std::vector<Feeder> feeders(7);
      for (std::size_t n = 0; n < feeders.size(); ++n) feeders[n] = {pattern(30 + n), {}, &shown};
      Waiter waiter{{}, &shown, message.size()};
      std::vector<LaneJob> jobs;
      for (std::size_t n = 0; n <= feeders.size(); ++n) {
        if (n == position) {
          jobs.push_back({message, Sha3_256::kRate, 0x06, Waiter::take, &waiter, Waiter::available});
        }
        if (n < feeders.size())
          jobs.push_back({feeders[n].input, Shake128::kRate, 0x1F, Feeder::take, &feeders[n]});
      }
      // Seven feeders reveal 7·3·90 bytes, more than the message, before they all finish.
      runner.run(jobs);
      const auto want = sha3_256(message);
      EXPECT_EQ(waiter.out, Bytes(want.begin(), want.end()));
      for (const Feeder& f : feeders) EXPECT_EQ(f.out, openssl_digest("SHAKE128", f.input, 3 * 168));
    }
  }
}

}  // namespace
}  // namespace velantra_pqc::keccak
