// Writes the seed corpora of the handshake fuzz targets from one real handshake at the fuzz
// targets' fixed instant: what the initiator sent (the responder target's input) and what the
// responder sent (the initiator target's), each whole and cut after every record, so the
// fuzzer starts from every stage of the exchange.
//
//   handshake_seeds <responder corpus dir> <initiator corpus dir>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "handshake_driver.hpp"

namespace {

using asio::ip::tcp;
using Stream = std::vector<std::uint8_t>;
// Completion errors come back as the first tuple element instead of being thrown, so the end of a
// stream is an ordinary loop exit in tap.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// tap copies records from `from` to `to` until the stream ends, keeping each one's bytes.
asio::awaitable<void> tap(tcp::socket& from, tcp::socket& to, std::vector<Stream>& records) {
  for (;;) {
    Stream record(tarn::kRecordHeaderLen);
    auto [ec, n] = co_await asio::async_read(from, asio::buffer(record), kAwait);
    if (ec) break;
    // The payload length sits in header bytes 3 and 4, high byte first: 0x01 and 0x2C give 300.
    const std::size_t length = (std::size_t{record[3]} << 8) | record[4];
    // Growing the buffer keeps the header in front, so the record is forwarded and stored whole,
    // as a fuzz target will read it.
    record.resize(tarn::kRecordHeaderLen + length);
    auto [ec2, n2] = co_await asio::async_read(from, asio::buffer(record.data() + tarn::kRecordHeaderLen, length),
                                               kAwait);
    if (ec2) break;
    auto [ec3, n3] = co_await asio::async_write(to, asio::buffer(record), kAwait);
    if (ec3) break;
    // The move must follow the write, which still reads from this buffer; a record that was not
    // forwarded is not kept.
    records.push_back(std::move(record));
  }
  asio::error_code ignored;
  // Passes the end of the stream on while leaving the opposite direction open for the other tap.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The socket takes over the descriptor, and this form of assign throws if it cannot.
tcp::socket adopt(asio::io_context& io, int fd) {
  tcp::socket s(io);
  s.assign(tcp::v4(), fd);
  return s;
}

// File i holds records 1 to i joined together, so three records give records_1_of_3 to
// records_3_of_3, the last being the whole stream. The directory must already exist, as opening a
// file does not create it.
bool write_prefixes(const std::string& dir, const std::vector<Stream>& records) {
  Stream sofar;
  for (std::size_t i = 0; i < records.size(); ++i) {
    sofar.insert(sofar.end(), records[i].begin(), records[i].end());
    const std::string path = dir + "/records_" + std::to_string(i + 1) + "_of_" + std::to_string(records.size());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sofar.data()), static_cast<std::streamsize>(sofar.size()));
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RESPONDER_CORPUS INITIATOR_CORPUS\n", argv[0]);
    return 2;
  }
  int a[2], b[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0) {
    return 1;
  }
  asio::io_context io;
  // Each side talks to its own socket pair, and the two taps bridge the pairs, so every record
  // passes through this program in both directions.
  tcp::socket initiator_end = adopt(io, a[0]), initiator_tap = adopt(io, a[1]);
  tcp::socket responder_end = adopt(io, b[0]), responder_tap = adopt(io, b[1]);
  std::vector<Stream> from_initiator, from_responder;
  // The taps hold references to these sockets and vectors, which must therefore outlive io.run().
  asio::co_spawn(io, tap(initiator_tap, responder_tap, from_initiator), asio::detached);
  asio::co_spawn(io, tap(responder_tap, initiator_tap, from_responder), asio::detached);

  auto initiator = tarn::TarnTransport::create(std::move(initiator_end));
  auto responder = tarn::TarnTransport::create(std::move(responder_end));
  bool client_done = false, server_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tarn::core::HandshakeContext context(false, initiator, tarn::fuzz::fuzz_options());
        auto done = co_await context.handshake();
        client_done = done.has_value();
        if (!done) std::fprintf(stderr, "initiator: %s\n", done.error().display().c_str());
        // Closing on success and failure alike gives the tap its end of stream; main still holds
        // the transport, so without this the tap would wait forever and io.run() would not return.
        initiator->close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tarn::core::HandshakeContext context(true, responder, tarn::fuzz::fuzz_options());
        auto done = co_await context.handshake();
        server_done = done.has_value();
        if (!done) std::fprintf(stderr, "responder: %s\n", done.error().display().c_str());
        responder->close();
      },
      asio::detached);
  io.run();
  // A failed handshake leaves only part of the exchange, so no seed is written unless both sides
  // completed.
  if (!client_done || !server_done) return 1;
  if (!write_prefixes(argv[1], from_initiator) || !write_prefixes(argv[2], from_responder)) return 1;
  std::printf("%zu records from the initiator, %zu from the responder\n", from_initiator.size(),
              from_responder.size());
  return 0;
}
