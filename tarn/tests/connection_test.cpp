/*
 * Runs client and responder against each other over loopback TCP in one io_context, so both ends
 * of a handshake advance as coroutines side by side. The responder is either a full
 * TarnConnection, from accept_one, or a bare transport, from accept_raw, when a test has to look
 * at record headers or send record types a connection would not. Most tests first complete a
 * handshake and assert both results, then exchange data on the same context. The rest cover
 * failures: bad addresses, peers that hang up or stay silent, deadlines, and a failing identity
 * source.
 */
#include "tarn/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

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

// Makes an awaited operation return its error code as a value instead of throwing it, so the
// helpers can check it with EXPECT_FALSE or pass it on.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A listener on an ephemeral loopback port; `address` is what connect is given.
class ConnectionTest : public testing::Test {
 protected:
  // The port is known only after binding, so it is read back from the acceptor. This works only
  // while the acceptor is open: local_endpoint throws on a closed one.
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // accept_one waits for one client and runs the responder's handshake on it.
  asio::awaitable<Result<TarnConnection>> accept_one(AcceptOptions options = {}) {
    // A failed accept is only recorded here, not fatal: the coroutine goes on with the socket it
    // got, and the handshake result then decides what the caller sees.
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    EXPECT_FALSE(ec) << ec.message();
    auto handshake = TarnConnection::accept(std::move(socket), std::move(options));
    co_return co_await std::move(handshake);
  }

  // accept_raw waits for one client and runs the responder's handshake through the driver
  // directly, keeping the transport so the test can see and forge records afterwards.
  asio::awaitable<Result<std::shared_ptr<TarnTransport>>> accept_raw() {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    EXPECT_FALSE(ec) << ec.message();
    auto transport = TarnTransport::create(std::move(socket));
    auto handshake = core::Handshake::responder({});
    // The handshake object lives in this coroutine's frame and is passed by name, so the driver
    // has to be awaited here, before the frame ends. The transport is shared and outlives it.
    auto driving = drive_handshake(transport, handshake);
    auto done = co_await std::move(driving);
    if (!done) co_return std::unexpected(done.error());
    co_return transport;
  }

  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(ConnectionTest, connect_and_accept_agree_and_carry_data_both_ways) {
  // The two sides have to run together: connect finishes only with the responder's answers, so
  // running one to its end before starting the other would hang.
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
        // One recv per message, so two sends merged into one message would leave the second recv
        // waiting instead of passing unnoticed.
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

  // The opposite direction uses the other key pair of the transports, the server's sending and the
  // client's receiving key, which the two messages above did not touch.
  auto [reply_sent, reply] = test::run_both(ctx_, server->send(text_bytes("reply")), client->recv());
  ASSERT_TRUE(reply_sent.has_value()) << failure_of(reply_sent);
  ASSERT_TRUE(reply.has_value()) << failure_of(reply);
  EXPECT_EQ(*reply, text_bytes("reply"));
}

TarnRecord record_of(RecordType type, Bytes payload) {
  // Braces evaluate their parts from left to right, so the size is read before the payload is
  // moved away. The cast keeps 16 bits: a payload above 65535 bytes would get a wrong length.
  return TarnRecord{{type, kRecordVersion, static_cast<std::uint16_t>(payload.size())}, std::move(payload)};
}

// Both ends name the connection alike, and no other connection the same way: a signature over
// the digest is good on this connection only.
TEST_F(ConnectionTest, both_ends_agree_on_a_transcript_digest_of_their_own) {
  std::vector<Bytes> digests;
  for (int round = 0; round < 2; ++round) {
    auto [client, server] = test::run_both(ctx_, TarnConnection::connect(address()), accept_one());
    ASSERT_TRUE(client.has_value()) << failure_of(client);
    ASSERT_TRUE(server.has_value()) << failure_of(server);
    const ByteView mine = client->transcript_digest();
    // 384 bits are 48 bytes.
    EXPECT_EQ(mine.size(), 48u);  // SHA-384, the suite's hash
    // The form of std::equal with both ends given also compares the lengths, so a shorter digest
    // on the server fails the test rather than being read past its end.
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), server->transcript_digest().begin(),
                           server->transcript_digest().end()));
    // Copied, because the view must not be used after the client goes at the end of this round.
    digests.emplace_back(mine.begin(), mine.end());
  }
  // Both rounds use the same options, so a digest that covered nothing particular to one
  // connection would come out equal here.
  EXPECT_NE(digests[0], digests[1]);
}

TEST_F(ConnectionTest, empty_data_is_one_sealed_record_of_28_bytes) {
  auto [client, server] = test::run_both(ctx_, TarnConnection::connect(address()), accept_raw());
  ASSERT_TRUE(client.has_value()) << failure_of(client);
  ASSERT_TRUE(server.has_value()) << failure_of(server);
  auto& raw = *server;

  // Sent by a connection but received on the raw transport, because recv on a connection returns
  // only the data and hides the record's header.
  auto [sent, at_server] = test::run_both(ctx_, client->send({}), raw->recv_record());
  ASSERT_TRUE(sent.has_value()) << failure_of(sent);
  ASSERT_TRUE(at_server.has_value()) << failure_of(at_server);
  EXPECT_EQ(at_server->header.record_type, RecordType::ApplicationData);
  // The header still carries the length that was on the wire, while the payload beside it has
  // already been opened; that is why 28 and an empty payload belong to the same record.
  EXPECT_EQ(at_server->header.length, 28) << "nonce and tag around nothing";
  EXPECT_TRUE(at_server->payload.empty());

  // The way back: an empty record has to reach the caller as a successful, empty message, not as
  // an error or an end of stream.
  auto [echoed, at_client] =
      test::run_both(ctx_, raw->send_record(record_of(RecordType::ApplicationData, {})), client->recv());
  ASSERT_TRUE(at_client.has_value()) << failure_of(at_client);
  EXPECT_TRUE(at_client->empty());
}

// send_all and recv_some carry the same records as send and recv one by one: several
// messages in one go arrive as separate records in order, and a record of the wrong type
// behind good ones costs none of them but fails the next receive.
TEST_F(ConnectionTest, batched_sends_and_receives_keep_records_apart) {
  auto [client, server] = test::run_both(ctx_, TarnConnection::connect(address()), accept_raw());
  ASSERT_TRUE(client.has_value()) << failure_of(client);
  ASSERT_TRUE(server.has_value()) << failure_of(server);
  auto& raw = *server;

  const Bytes one = text_bytes("one"), two = text_bytes("two"), empty;
  // The empty message sits in the middle on purpose: were it dropped, the second receive below
  // would return "two" and the third would find nothing to read.
  auto [sent, first] = test::run_both(ctx_, client->send_all({one, empty, two}), raw->recv_record());
  ASSERT_TRUE(sent.has_value()) << failure_of(sent);
  // value() throws if the receive failed, which ends the test here rather than comparing a payload
  // that does not exist.
  EXPECT_EQ(first.value().payload, one);
  EXPECT_EQ(test::run_task(ctx_, raw->recv_record()).value().payload, empty);
  EXPECT_EQ(test::run_task(ctx_, raw->recv_record()).value().payload, two);

  // All written before the client reads, so they arrive together.
  ASSERT_TRUE(test::run_task(ctx_, raw->send_records(RecordType::ApplicationData, {one, two})).has_value());
  // A separate call, since send_records seals its whole batch under one record type.
  ASSERT_TRUE(test::run_task(ctx_, raw->send_record(record_of(RecordType::Alert, {2, 40}))).has_value());
  // The transport hands over what it has buffered in one go, the Alert included. The connection
  // has to split that into the two messages returned now and the refusal kept for later.
  auto got = test::run_task(ctx_, client->recv_some());
  ASSERT_TRUE(got.has_value()) << failure_of(got);
  EXPECT_EQ(*got, (std::vector<Bytes>{one, two}));
  // The Alert has already left the socket with the records before it, so its error must have been
  // remembered. If it had been dropped, this call would wait for a record that never comes.
  EXPECT_EQ(test::run_task(ctx_, client->recv_some()),
            std::unexpected(TarnError::protocol("Expected application data")));
}

TEST_F(ConnectionTest, recv_refuses_every_record_but_application_data) {
  // A new connection for each type, so an error left behind by one record cannot be mistaken for
  // the refusal of the next.
  for (const RecordType type : {RecordType::Alert, RecordType::Handshake, RecordType::ChangeCipherSpec}) {
    SCOPED_TRACE(record_type_name(type));
    auto [client, server] = test::run_both(ctx_, TarnConnection::connect(address()), accept_raw());
    ASSERT_TRUE(client.has_value()) << failure_of(client);
    ASSERT_TRUE(server.has_value()) << failure_of(server);
    auto [sent, received] =
        test::run_both(ctx_, (*server)->send_record(record_of(type, {2, 40})), client->recv());
    ASSERT_TRUE(sent.has_value()) << failure_of(sent);
    // The record is sealed under the right keys and opens correctly, so its type is the only
    // ground for refusing it.
    EXPECT_EQ(received, std::unexpected(TarnError::protocol("Expected application data")));
  }
}

TEST_F(ConnectionTest, peer_that_closes_ends_a_waiting_recv_with_early_eof) {
  auto [client, server] = test::run_both(ctx_, TarnConnection::connect(address()), accept_one());
  ASSERT_TRUE(client.has_value()) << failure_of(client);
  ASSERT_TRUE(server.has_value()) << failure_of(server);
  auto received =
      test::run_task(ctx_, [](TarnConnection& c, TarnConnection peer) -> asio::awaitable<Result<Bytes>> {
        // Creating the awaitable does not start it: the receive runs from the co_await below, when
        // the peer has already been let go.
        auto waiting = c.recv();
        { TarnConnection gone = std::move(peer); }  // the last holder lets go: the socket closes
        co_return co_await std::move(waiting);
      }(*client, std::move(*server)));
  ASSERT_FALSE(received.has_value());
  // io_error() is null for errors of another kind, so this has to stop the test before the next
  // line dereferences it.
  ASSERT_NE(received.error().io_error(), nullptr) << received.error().display();
  // This text comes from ReadBuffer::fill: the stream ends with no bytes buffered while a record
  // header is wanted.
  EXPECT_EQ(*received.error().io_error(), (IoError{IoErrorKind::UnexpectedEof, "early eof"}));
}

TEST_F(ConnectionTest, connect_reports_why_no_connection_was_made) {
  // Taken before the acceptor closes, both because the port cannot be asked for afterwards and
  // because a port just given up is one where nothing listens.
  const std::string closed_port = address();
  acceptor_.close();
  // Rows match on the kind and on part of the message. Error 111 is ECONNREFUSED on Linux, so the
  // first row holds on that platform only; the other three fail before any connection is tried.
  const struct {
    const char* name;
    std::string address;
    IoErrorKind kind;
    std::string message;  // a part of the message
  } rows[] = {
      {"nothing listens", closed_port, IoErrorKind::ConnectionRefused, "(os error 111)"},
      {"no port", "127.0.0.1", IoErrorKind::InvalidInput, "could not resolve to any address"},
      {"empty port", "127.0.0.1:", IoErrorKind::InvalidInput, "could not resolve to any address"},
      {"not a port", "127.0.0.1:port", IoErrorKind::InvalidInput, "could not resolve to any address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto connection = test::run_task(ctx_, TarnConnection::connect(row.address));
    ASSERT_FALSE(connection.has_value());
    const IoError* io = connection.error().io_error();
    ASSERT_NE(io, nullptr) << connection.error().display();
    EXPECT_EQ(io->kind, row.kind);
    EXPECT_NE(io->message.find(row.message), std::string::npos) << io->message;
  }
}

TEST_F(ConnectionTest, connect_tries_each_address_of_a_name_in_turn) {
  // The listener is on IPv4 only; "localhost" may resolve to ::1 first, which refuses.
  const std::string port = std::to_string(acceptor_.local_endpoint().port());
  // Were connect to stop at the first refused address, accept_one would be left waiting for a
  // client that never arrives.
  auto [client, server] = test::run_both(ctx_, TarnConnection::connect("localhost:" + port), accept_one());
  ASSERT_TRUE(client.has_value()) << failure_of(client);
  EXPECT_TRUE(server.has_value()) << failure_of(server);
}

TEST_F(ConnectionTest, connect_returns_the_handshake_error_unchanged) {
  // A peer that reads the ClientHello and hangs up.
  auto hang_up = [](tcp::acceptor& acceptor) -> asio::awaitable<int> {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    // Filled completely before the socket closes, so that no bytes stay unread: Linux answers a
    // close over unread data with a reset, and the client would then report that instead of an
    // early end of stream.
    std::array<std::uint8_t, kRecordHeaderLen + 99> hello{};
    auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(hello), kAsTuple);
    // The condition covers both errors, giving 1 if either step failed. The socket is destroyed
    // with this coroutine's frame, and that is the hang-up.
    co_return ec || read_error ? 1 : 0;
  };
  auto [client, accepted] = test::run_both(ctx_, TarnConnection::connect(address()), hang_up(acceptor_));
  // Shows that the whole hello arrived, so the client's error below belongs to the wait for an
  // answer and not to a failed send.
  EXPECT_EQ(accepted, 0);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), TarnError::io(IoErrorKind::UnexpectedEof, "early eof"))
      << client.error().display();
}

// connect has no deadline of its own; its caller races it against a timer and abandons it.
TEST_F(ConnectionTest, connect_gives_way_to_a_racing_deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Nobody accepts: the kernel completes the TCP handshake, and the ClientHello goes unanswered.
  auto race = [](std::string to) -> asio::awaitable<std::size_t> {
    // The 100 ms count from here, before connect starts, and the timer shares the executor of the
    // coroutine that awaits it.
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto connecting = TarnConnection::connect(std::move(to));
    auto waiting = deadline.async_wait(asio::use_awaitable);
    // The operator cancels the loser and waits until it has finished, so this also needs connect
    // to react to cancellation: one that ignored it would hang the test. Index 0 stands for
    // connect, even if it returned an error, and 1 for the timer.
    auto winner = co_await (std::move(connecting) || std::move(waiting));
    co_return winner.index();
  };
  EXPECT_EQ(test::run_task(ctx_, race(address())), 1u) << "the deadline won";
}

TEST_F(ConnectionTest, accept_gives_up_on_a_silent_peer) {
  tcp::socket silent(ctx_);
  // A blocking connect works although nobody has accepted yet, because the kernel completes it
  // from the listen backlog. The client then sends nothing.
  silent.connect(acceptor_.local_endpoint());
  AcceptOptions options;
  options.handshake_timeout = std::chrono::milliseconds(100);
  auto accepted = test::run_task(ctx_, accept_one(std::move(options)));
  EXPECT_EQ(accepted, std::unexpected(TarnError::timeout())) << failure_of(accepted);

  // The responder closed its end: the silent peer reads the end of the stream.
  std::array<std::uint8_t, 1> byte{};
  asio::error_code ec;
  // Blocks until the stream ends, so a responder that kept its socket open after the timeout would
  // hang the test here.
  asio::read(silent, asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ConnectionTest, a_connection_accepted_in_time_outlives_its_deadline) {
  AcceptOptions options;
  // Long enough for a handshake on loopback, and short enough for the test to wait past it.
  options.handshake_timeout = std::chrono::milliseconds(1000);
  auto [client, server] =
      test::run_both(ctx_, TarnConnection::connect(address()), accept_one(std::move(options)));
  ASSERT_TRUE(client.has_value()) << failure_of(client);
  ASSERT_TRUE(server.has_value()) << failure_of(server);
  // Once the deadline has passed, the connection still carries data.
  asio::steady_timer past_deadline(ctx_, std::chrono::milliseconds(1100));
  // Keeps the context running for 1100 ms after the handshake, so a deadline still armed at 1000
  // ms would fire during this wait and break the connection. The timer is a parameter because a
  // coroutine's frame keeps its parameters, not its lambda's captures.
  test::run_task(ctx_, [](asio::steady_timer& t) -> asio::awaitable<int> {
    co_await t.async_wait(asio::use_awaitable);
    co_return 0;
  }(past_deadline));
  auto [sent, received] = test::run_both(ctx_, client->send(text_bytes("still here")), server->recv());
  ASSERT_TRUE(received.has_value()) << failure_of(received);
  EXPECT_EQ(*received, text_bytes("still here"));
}

TEST_F(ConnectionTest, accept_presents_a_ready_made_identity) {
  auto identity = make_signing_identity();
  ASSERT_TRUE(identity.has_value()) << failure_of(identity);
  AcceptOptions options;
  options.identity = std::move(*identity);
  // The client is given nothing but the address, so the handshake has to succeed without its
  // knowing the identity beforehand.
  auto [client, server] =
      test::run_both(ctx_, TarnConnection::connect(address()), accept_one(std::move(options)));
  ASSERT_TRUE(client.has_value()) << failure_of(client);
  EXPECT_TRUE(server.has_value()) << failure_of(server);
}

// A responder asks for its key pair only once a peer's hello has been read: garbage costs no
// key generation, a real client exactly one, and a source that fails fails the handshake.
TEST_F(ConnectionTest, accept_asks_its_identity_source_only_after_a_valid_hello) {
  // Both variables are captured by reference in the options built below, so they stand outside the
  // lambda and change what a source does when it is called, not when it is made.
  int asked = 0;
  bool fail = false;
  auto counting_options = [&] {
    AcceptOptions options;
    options.handshake_timeout = std::chrono::milliseconds(2000);
    // This coroutine uses captures, which live in the function object stored in the options. The
    // options therefore have to stay alive until the awaited source has finished.
    options.identity_source = [&]() -> asio::awaitable<Result<SigningIdentity>> {
      // Counted before the failure check, so a call that fails counts too.
      ++asked;
      if (fail) co_return std::unexpected(TarnError::crypto("no identity for this test"));
      co_return make_signing_identity();
    };
    return options;
  };

  {
    tcp::socket garbage(ctx_);
    garbage.connect(acceptor_.local_endpoint());
    const std::array<std::uint8_t, 16> junk{0x17, 0x03, 0x03, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    asio::write(garbage, asio::buffer(junk));
    // Closes only the sending half: a responder that wants more than these 16 bytes meets the end
    // of the stream at once instead of waiting out its 2000 ms.
    garbage.shutdown(tcp::socket::shutdown_send);
    auto accepted = test::run_task(ctx_, accept_one(counting_options()));
    EXPECT_FALSE(accepted.has_value());
    EXPECT_EQ(asked, 0) << "garbage before any hello cost a key pair";
  }

  auto [client, server] = test::run_both(ctx_, TarnConnection::connect(address()), accept_one(counting_options()));
  ASSERT_TRUE(client.has_value()) << failure_of(client);
  ASSERT_TRUE(server.has_value()) << failure_of(server);
  // The garbage round left the count at 0, so the one call belongs to this handshake.
  EXPECT_EQ(asked, 1);

  fail = true;
  auto [refused_client, refused] =
      test::run_both(ctx_, TarnConnection::connect(address()), accept_one(counting_options()));
  // The client is only required to fail: the exact error from the source is checked on the
  // responder, where it has to come back unchanged.
  EXPECT_FALSE(refused_client.has_value());
  EXPECT_EQ(refused, std::unexpected(TarnError::crypto("no identity for this test")));
  EXPECT_EQ(asked, 2);
}

TEST_F(ConnectionTest, a_connection_without_handshake_refuses_data) {
  TarnConnection never_connected;
  EXPECT_EQ(never_connected.state(), core::HandshakeState::Init);
  EXPECT_EQ(never_connected.cipher_suite(), std::nullopt);
  EXPECT_TRUE(never_connected.transcript_digest().empty());
  // One value serves both checks below, although send and recv have different result types,
  // because comparing a result with std::unexpected looks only at the error.
  const auto not_complete = std::unexpected(TarnError::protocol("Handshake not complete"));
  EXPECT_EQ(test::run_task(ctx_, never_connected.send(text_bytes("x"))), not_complete);
  EXPECT_EQ(test::run_task(ctx_, never_connected.recv()), not_complete);
}

}  // namespace
}  // namespace tarn
