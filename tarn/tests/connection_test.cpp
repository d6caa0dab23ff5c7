#include "tarn/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string>

#include "loopback.hpp"
#include "tarn/core/handshake.hpp"
#include "tarn/transport.hpp"
#include "test_support.hpp"

namespace tarn {
namespace {

using asio::ip::tcp;
using crypto::CipherSuite;
using test::failure_of;
using test::text_bytes;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A listener on an ephemeral loopback port; `address` is what connect is given.
class ConnectionTest : public testing::Test {
 protected:
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // accept_one waits for one client and runs the responder's handshake on it.
  asio::awaitable<Result<TarnConnection>> accept_one(AcceptOptions options = {}) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return co_await TarnConnection::accept(std::move(socket), std::move(options));
  }

  // accept_raw waits for one client and runs the responder's handshake through the context
  // directly, keeping the transport so the test can see and forge records afterwards.
  asio::awaitable<Result<std::shared_ptr<TarnTransport>>> accept_raw() {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    EXPECT_FALSE(ec) << ec.message();
    auto transport = TarnTransport::create(std::move(socket));
    core::HandshakeContext context(true, transport);
    auto done = co_await context.handshake();
    if (!done) co_return std::unexpected(done.error());
    co_return transport;
  }

  asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

struct Pair {
  Result<TarnConnection> client;
  Result<TarnConnection> server;
};

TEST_F(ConnectionTest, connect_and_accept_agree_and_carry_data_both_ways) {
  auto [client, server] = test::run_both(ctx_, TarnConnection::connect(address()), accept_one());
  ASSERT_TRUE(client.has_value()) << failure_of(client);
  ASSERT_TRUE(server.has_value()) << failure_of(server);
  EXPECT_EQ(client->state(), core::HandshakeState::Established);
  EXPECT_EQ(server->state(), core::HandshakeState::Established);
  EXPECT_EQ(client->cipher_suite(), CipherSuite::Kyber768Falcon512Aes256);
  EXPECT_EQ(server->cipher_suite(), CipherSuite::Kyber768Falcon512Aes256);

  // Two sends in a row arrive in order: the second opens only under sequence number 1.
  auto [sent, received] = test::run_both(
      ctx_,
      [](TarnConnection& c) -> asio::awaitable<Result<void>> {
        // Named before awaiting: GCC 12 destroys temporaries inside a co_await twice.
        auto send_first = c.send(text_bytes("first"));
        auto first = co_await std::move(send_first);
        if (!first) co_return first;
        auto send_second = c.send(text_bytes("second"));
        co_return co_await std::move(send_second);
      }(*client),
      [](TarnConnection& s) -> asio::awaitable<Result<std::vector<Bytes>>> {
        std::vector<Bytes> out;
        for (int i = 0; i < 2; ++i) {
          auto data = co_await s.recv();
          if (!data) co_return std::unexpected(data.error());
          out.push_back(std::move(*data));
        }
        co_return out;
      }(*server));
  ASSERT_TRUE(sent.has_value()) << failure_of(sent);
  ASSERT_TRUE(received.has_value()) << failure_of(received);
  EXPECT_EQ(*received, (std::vector<Bytes>{text_bytes("first"), text_bytes("second")}));

  auto [reply_sent, reply] = test::run_both(ctx_, server->send(text_bytes("reply")), client->recv());
  ASSERT_TRUE(reply_sent.has_value()) << failure_of(reply_sent);
  ASSERT_TRUE(reply.has_value()) << failure_of(reply);
  EXPECT_EQ(*reply, text_bytes("reply"));
}

}  // namespace
}  // namespace tarn
