#include "falcon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "falcon_fft.hpp"
#include "falcon_internal.hpp"
#include "falcon_modq.hpp"
#include "falcon_sampler.hpp"
#include "velantra_pqc/keccak.hpp"

namespace velantra_pqc::falcon {
namespace {

std::array<std::uint8_t, kSeedBytes> seed_from(std::uint32_t label) {
  std::array<std::uint8_t, kSeedBytes> seed{};
  const std::array<std::uint8_t, 4> in = {
      static_cast<std::uint8_t>(label), static_cast<std::uint8_t>(label >> 8),
      static_cast<std::uint8_t>(label >> 16), static_cast<std::uint8_t>(label >> 24)};
  keccak::shake256(seed, in);
  return seed;
}

std::array<std::uint8_t, kNonceBytes> nonce_from(std::uint32_t label) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  const auto seed = seed_from(label ^ 0x5a5a5a5au);
  std::copy_n(seed.begin(), kNonceBytes, nonce.begin());
  return nonce;
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Key generation, signing and verification

class FalconDegree : public ::testing::TestWithParam<unsigned> {};

TEST_P(FalconDegree, generated_keys_satisfy_the_ntru_equation_and_the_public_key) {
  const unsigned logn = GetParam();
  const Params& p = *params_for(logn);
  for (std::uint32_t label = 0; label < 3; ++label) {
    SCOPED_TRACE(label);
    const auto seed = seed_from(label + 100 * logn);
    auto kp = keygen(logn, seed);
    ASSERT_TRUE(kp.has_value());
    ASSERT_EQ(kp->public_key.size(), p.public_key_bytes);
    ASSERT_EQ(kp->private_key.size(), p.private_key_bytes);

    PrivateKey key;
    ASSERT_TRUE(decode_private_key(logn, kp->private_key.view(), key));
    // f G - g F = q over Z[x]/(x^n + 1), computed exactly (schoolbook, small coefficients).
    const std::size_t n = p.n;
    std::vector<std::int64_t> acc(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t v = std::int64_t{key.f[i]} * key.big_g[j] - std::int64_t{key.g[i]} * key.big_f[j];
        if (i + j < n) {
          acc[i + j] += v;
        } else {
          acc[i + j - n] -= v;
        }
      }
    }
    EXPECT_EQ(acc[0], static_cast<std::int64_t>(kQ));
    for (std::size_t i = 1; i < n; ++i) ASSERT_EQ(acc[i], 0) << "coefficient " << i;

    // h f = g mod q.
    std::array<std::uint16_t, 1024> h{};
    ASSERT_TRUE(decode_public_key(logn, kp->public_key, h));
    std::vector<std::uint32_t> hf(n), ff(n), hh(n);
    for (std::size_t i = 0; i < n; ++i) {
      hh[i] = h[i];
      ff[i] = to_modq(key.f[i]);
    }
    ntt_modq(hh.data(), logn);
    ntt_modq(ff.data(), logn);
    for (std::size_t i = 0; i < n; ++i) hf[i] = mq_mul(hh[i], ff[i]);
    intt_modq(hf.data(), logn);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(centered(hf[i]), key.g[i]) << "coefficient " << i;

    auto again = public_key_from_private(logn, kp->private_key.view());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, kp->public_key);
  }
}

TEST_P(FalconDegree, signatures_verify_and_tampering_fails) {
  const unsigned logn = GetParam();
  const Params& p = *params_for(logn);
  const auto seed = seed_from(7 + logn);
  auto kp = keygen(logn, seed);
  ASSERT_TRUE(kp.has_value());
  for (std::uint32_t label = 0; label < 8; ++label) {
    SCOPED_TRACE(label);
    const Bytes msg(label * 13, static_cast<std::uint8_t>(label));
    const auto rng = seed_from(1000 + label);
    const auto nonce = nonce_from(label);
    auto sig = sign(logn, kp->private_key.view(), msg, rng, nonce);
    ASSERT_TRUE(sig.has_value());
    ASSERT_EQ(sig->size(), p.signature_bytes);
    EXPECT_TRUE(verify(logn, kp->public_key, msg, *sig));
    Bytes other = msg;
    other.push_back(1);
    EXPECT_FALSE(verify(logn, kp->public_key, other, *sig));
  }
}

INSTANTIATE_TEST_SUITE_P(Falcon, FalconDegree, ::testing::Values(9u, 10u),
                         [](const auto& info) { return info.param == 9 ? "Falcon512" : "Falcon1024"; });

// ---------------------------------------------------------------------------------------------
// Known answers

std::vector<std::map<std::string, std::string>> read_records(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      const auto eq2 = line.find(" =");
      if (eq2 != std::string::npos) cur[line.substr(0, eq2)] = "";
      continue;
    }
    cur[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

TEST(FalconVectors, keypair_and_verify_records) {
  const auto records = read_records(std::string(VELANTRA_TEST_DATA_DIR) + "/falcon.rsp");
  ASSERT_EQ(records.size(), 42u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.at("alg") + " " + r.at("op") + " " + r.at("count"));
    const unsigned logn = r.at("alg") == "Falcon-512" ? 9 : 10;
    if (r.at("op") == "falcon-keypair") {
      auto pk = public_key_from_private(logn, from_hex(r.at("sk")));
      ASSERT_TRUE(pk.has_value());
      EXPECT_EQ(*pk, from_hex(r.at("pk")));
    } else {
      EXPECT_EQ(verify(logn, from_hex(r.at("pk")), from_hex(r.at("msg")), from_hex(r.at("sig"))),
                r.at("valid") == "1");
    }
  }
}

}  // namespace
}  // namespace velantra_pqc::falcon
