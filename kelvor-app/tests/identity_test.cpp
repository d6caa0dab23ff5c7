#include "kelvor/identity.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <gtest/gtest.h>

#include "text_checks.hpp"

namespace kelvor {
namespace {

TEST(Identity, is_a_fresh_valid_x_only_key_each_time) {
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const brisel::Identity first = make_identity();
  const brisel::Identity second = make_identity();
  EXPECT_NE(first, second);
  for (const brisel::Identity& identity : {first, second}) {
    secp256k1_xonly_pubkey parsed;
    EXPECT_EQ(secp256k1_xonly_pubkey_parse(context, &parsed, identity.data()), 1);
    EXPECT_TRUE(test::is_lower_hex(identity_text(identity), 64));
  }
  secp256k1_context_destroy(context);
}

}  // namespace
}  // namespace kelvor
