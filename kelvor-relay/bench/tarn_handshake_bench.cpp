// tarn-handshake-bench: what the Tarn secure transport costs on the relay, each figure beside a
// baseline measured in the same run.
//
// 1. Handshakes, one after another: TCP connect, full handshake, one application record each
//    way, close. Against a relay whose signing-identity pool is warm, one whose pool is empty
//    (every identity made during its handshake), and openssl s_server (TLS 1.3, X25519, ECDSA
//    P-256 self-signed certificate, TLS_AES_256_GCM_SHA384) with a libssl client that verifies
//    the certificate. The relay's reply record is the key replay a first inbox subscription
//    gets (a key announced once at the start); s_server's is its -rev echo.
// 2. Sealing 16 KiB records (the largest plaintext one record holds) through the record
//    layer, against raw EVP AES-256-GCM over the same bytes.
// 3. Channel fan-out over Tarn: 1 publisher, N subscribers, S-byte messages, W in flight. Its
//    Redis pub/sub baseline is kelvor-relay-bench, run beside it by ./scripts/bench.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <tarn/connection.hpp>
#include <tarn/init.hpp>
#include <tarn/record.hpp>

#include "brisel/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using brisel::Bytes;

struct Args {
  std::string relay_warm, relay_empty, tls, tls_ca, tls_host = "localhost", fanout;
  int handshakes = 200;
  int seals = 20'000;
  std::size_t subscribers = 10, size = 100, messages = 20'000, channels = 1, client_threads = 1;
  std::vector<std::size_t> in_flight = {64};
};

// Samples of one measurement. The us vector holds successful operations only, while seconds spans
// the whole loop including failed ones. For the handshake loops, error keeps the text of the first
// failure and failures counts them all.
struct Latencies {
  std::vector<double> us;
  double seconds = 0;
  int failures = 0;
  std::string error;

  // Sorts a copy, so us stays in arrival order, and takes the element at floor(p * n). With 10
  // samples p50 reads index 5 and p99 reads index 9; the min keeps p = 1.0 from indexing one past
  // the end. No samples gives 0.
  double percentile(double p) const {
    if (us.empty()) return 0;
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
  // Time spent on failed attempts stays in the divisor, so failures lower the rate.
  double per_second() const { return seconds > 0 ? static_cast<double>(us.size()) / seconds : 0; }
};

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Runs one coroutine to completion on io; the result, or nothing if it threw.
template <class T>
std::optional<T> run_one(asio::io_context& io, asio::awaitable<T> task) {
  // The completion handler writes to this local by reference, which holds because run() returns
  // only once io has no work left, and the handler has run by then.
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) out = std::move(value);
  });
  // A run() that ran out of work leaves io stopped, and the next run() would return at once
  // without this restart. It is what lets callers use the same io for one task after another.
  io.restart();
  io.run();
  return out;
}

// Spreads n over the first eight bytes, lowest byte first, so different numbers give different
// identities: 1000 (0x3E8) becomes E8 03 00 and so on. Callers divide up the numbers: 0 announces
// the replay key, handshakes count from 1, and fan-out subscribers count from 1000.
brisel::Identity numbered_identity(std::uint64_t n) {
  brisel::Identity id{};
  for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  id[31] = 0xBE;
  return id;
}

// ---- 1. handshakes --------------------------------------------------------------------------

// One Tarn handshake with the relay: subscribe an inbox (one record out) and take the key the
// relay replays for it (one record back).
asio::awaitable<std::string> tarn_exchange(std::string address, std::uint64_t n) {
  auto connecting = tarn::TarnConnection::connect(address);
  auto connection = co_await std::move(connecting);
  // The returned string is the status: empty means success, anything else names the step that
  // failed. tarn_handshakes() tests for exactly that.
  if (!connection) co_return "connect: " + connection.error().display();
  auto sending = connection->send(brisel::subscribe_inbox_frame(numbered_identity(n)).encode());
  if (auto sent = co_await std::move(sending); !sent) co_return "send: " + sent.error().display();
  auto receiving = connection->recv();
  auto reply = co_await std::move(receiving);
  if (!reply) co_return "recv: " + reply.error().display();
  co_return std::string();
}

// announce_key keeps a connection that announced one key, so every later first inbox
// subscription gets exactly one record back.
asio::awaitable<std::optional<tarn::TarnConnection>> announce_key(std::string address) {
  // Returns once the send has completed, without waiting for a reply. A failed connect or send
  // becomes an empty optional, so the caller learns that it failed but not why.
  auto connecting = tarn::TarnConnection::connect(address);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::nullopt;
  const Bytes key(1568, 0x4B);
  auto sending = connection->send(brisel::publish_key_frame(numbered_identity(0), key).encode());
  if (auto sent = co_await std::move(sending); !sent) co_return std::nullopt;
  co_return std::move(*connection);
}

Latencies tarn_handshakes(const std::string& address, int count) {
  Latencies out;
  asio::io_context io;
  // Held until the function returns so that the announcing connection stays open during every
  // timed exchange. It is declared after io and therefore destroyed before it.
  auto announcer = run_one(io, announce_key(address));
  // Two layers of optional: the outer one is empty if the coroutine threw, the inner one if
  // connecting or sending failed.
  if (!announcer || !*announcer) {
    out.error = "cannot announce the replay key to " + address;
    return out;
  }
  const auto begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    // The + 1 keeps clear of identity 0, which announced the key, and gives each exchange in the
    // loop an inbox of its own.
    auto result = run_one(io, tarn_exchange(address, static_cast<std::uint64_t>(i) + 1));
    // A failed exchange adds no sample, so a quick refusal cannot pull the percentiles down. The
    // loop goes on and only the first error text is kept.
    if (!result || !result->empty()) {
      ++out.failures;
      if (out.error.empty()) out.error = result ? *result : "exception";
      continue;
    }
    out.us.push_back(micros(Clock::now() - start));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return out;
}

// Takes a numeric IPv4 address and a port, split at the last colon. Host names are not resolved:
// inet_pton rejects them and the result is -1. On success the caller owns the descriptor and has
// to close it.
int tcp_connect(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // TCP_NODELAY sends small writes at once; otherwise Nagle's algorithm could hold one back for an
  // acknowledgement and that wait would count as handshake latency.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reports the oldest queued OpenSSL error and then empties the queue, so that a later failure is
// not explained by a stale entry. The text is empty if OpenSSL queued nothing, as when the TCP
// connect itself failed.
std::string ssl_errors() {
  char text[256] = "";
  if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// One context serves all connections, but each gets a new SSL object and no saved session is ever
// set on it, so every handshake is a full one rather than a resumption.
Latencies tls_handshakes(const Args& args) {
  Latencies out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384");
  SSL_CTX_set1_groups_list(ctx, "X25519");
  // With SSL_VERIFY_PEER a certificate that does not chain to the tls_ca file makes SSL_connect
  // fail, so the cost of verification is part of every successful sample.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, args.tls_ca.c_str(), nullptr) != 1) {
    out.error = "cannot load " + args.tls_ca + ": " + ssl_errors();
    SSL_CTX_free(ctx);
    return out;
  }
  const auto begin = Clock::now();
  for (int i = 0; i < args.handshakes; ++i) {
    const auto start = Clock::now();
    const int fd = tcp_connect(args.tls);
    SSL* ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
    bool ok = ssl != nullptr;
    if (ok) {
      SSL_set_fd(ssl, fd);
      // This call only sends the name to the server (SNI). The next one makes OpenSSL check the
      // certificate against it, so tls_host has to match a name in the certificate.
      SSL_set_tlsext_host_name(ssl, args.tls_host.c_str());
      SSL_set1_host(ssl, args.tls_host.c_str());
      // The newline matters: s_server -rev answers line by line, so without it SSL_read would wait
      // for a reply that does not come. The terminating zero byte is not sent.
      static constexpr char kLine[] = "ping\n";
      char reply[64];
      ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK &&
           SSL_write(ssl, kLine, sizeof kLine - 1) == sizeof kLine - 1 &&
           SSL_read(ssl, reply, sizeof reply) > 0;
    }
    // The sample ends before SSL_free and close; their time counts only towards seconds.
    if (ok) {
      out.us.push_back(micros(Clock::now() - start));
    } else {
      ++out.failures;
      if (out.error.empty()) out.error = "TLS exchange failed: " + ssl_errors();
    }
    if (ssl != nullptr) SSL_free(ssl);
    // SSL_set_fd does not hand over ownership, so SSL_free leaves the descriptor open and it is
    // closed here. This also covers the case where SSL_new failed after a successful connect.
    if (fd >= 0) ::close(fd);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  SSL_CTX_free(ctx);
  return out;
}

// ---- 2. sealing -----------------------------------------------------------------------------

constexpr std::size_t kSealPlaintext = tarn::kMaxRecordPayload - tarn::kSealOverhead;

// Sealed as the relay's writer seals, into one buffer kept from write to write.
double seal_mb_per_s(int count) {
  tarn::RecordSealer sealer;
  velantra_pqc::SecretBytes key_bytes(32);
  RAND_bytes(key_bytes.data(), 32);
  auto key = tarn::crypto::SymmetricKey::create(tarn::crypto::AeadAlgorithm::Aes256Gcm, std::move(key_bytes));
  if (!key) return 0;
  sealer.set_key(std::move(*key));
  const tarn::RecordHeader header{tarn::RecordType::ApplicationData, tarn::kRecordVersion, 0};
  const Bytes plaintext(kSealPlaintext, 0x5A);
  Bytes wire;
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    wire.clear();
    if (!sealer.seal_append(header, plaintext, wire)) return 0;
    sink += wire.size();
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(sink > 0 ? kSealPlaintext * static_cast<std::size_t>(count) : 0) / s / 1e6;
}

// The baseline does what a record needs and nothing else: a fresh random nonce, 13 bytes of
// associated data, the ciphertext and the tag, with a context made once.
// nonces_per_draw: how many nonces one call to the random generator draws. The record layer
// draws 64 at a time; a baseline drawing one per record also measures the generator.
double evp_mb_per_s(int count, int nonces_per_draw) {
  unsigned char key[32], aad[13] = {23, 0x54, 0x10}, tag[16];
  std::vector<unsigned char> nonces(12 * static_cast<std::size_t>(nonces_per_draw));
  RAND_bytes(key, sizeof key);
  std::vector<unsigned char> in(kSealPlaintext, 0x5A), out(kSealPlaintext + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int len = 0;
    const int slot = i % nonces_per_draw;
    if (slot == 0) RAND_bytes(nonces.data(), static_cast<int>(nonces.size()));
    aad[12] = static_cast<unsigned char>(i);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonces.data() + 12 * slot);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  EVP_CIPHER_CTX_free(ctx);
  return static_cast<double>(kSealPlaintext) * count / s / 1e6;
}

// ---- 3. fan-out -----------------------------------------------------------------------------

// no_delay_everywhere turns Nagle's delay off on every TCP socket of this process. The Tarn
// connections here are made by TarnConnection::connect, which keeps its socket to itself; a
// client that waits for the acknowledgement of one small record before sending the next
// would measure the delayed-ACK timer, not the relay.
void no_delay_everywhere() {
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// One client thread's share of the fan-out: `channels` channels, each with its publisher and
// args.subscribers subscribers, all on one event loop of its own.
struct Fanout {
  struct Channel {
    std::string name;
    std::optional<tarn::TarnConnection> publisher;
    std::vector<Clock::time_point> sent_at;
    std::vector<std::uint16_t> copies;
    std::size_t in_flight = 0;
    std::unique_ptr<asio::steady_timer> window;  // the publisher waits on it for room
  };

  const Args& args;
  const std::size_t in_flight_limit;
  asio::io_context io;
  std::vector<Channel> channels;
  std::vector<tarn::TarnConnection> subscribers;  // channel k's are k*N .. k*N+N-1
  std::size_t completed = 0, delivered = 0;
  Clock::time_point start{}, finish{};
  Latencies result;

  Fanout(const Args& a, std::size_t in_flight, const std::vector<std::string>& names)
      : args(a), in_flight_limit(in_flight) {
    for (const std::string& name : names) {
      Channel c;
      c.name = name;
      c.window = std::make_unique<asio::steady_timer>(io);
      channels.push_back(std::move(c));
    }
  }

  asio::awaitable<std::string> connect_all() {
    for (std::size_t k = 0; k < channels.size(); ++k) {
      for (std::size_t i = 0; i <= args.subscribers; ++i) {
        auto connecting = tarn::TarnConnection::connect(args.fanout);
        auto c = co_await std::move(connecting);
        if (!c) co_return "connect: " + c.error().display();
        no_delay_everywhere();
        if (i == args.subscribers) {
          channels[k].publisher = std::move(*c);
          break;
        }
        // Subscribed once a direct message to the own inbox comes back: the relay handles a
        // connection's frames in order.
        const brisel::Identity me = numbered_identity(1000 + subscribers.size());
        for (const brisel::Frame& f :
             {brisel::subscribe_channel_frame(channels[k].name), brisel::subscribe_inbox_frame(me),
              brisel::dm_frame(me, me, Bytes{1})}) {
          auto sending = c->send(f.encode());
          if (auto sent = co_await std::move(sending); !sent)
            co_return "subscribe: " + sent.error().display();
        }
        auto receiving = c->recv();
        if (auto echo = co_await std::move(receiving); !echo) co_return "sync: " + echo.error().display();
        subscribers.push_back(std::move(*c));
      }
    }
    co_return std::string();
  }

  std::size_t total() const { return channels.size() * args.messages; }

  asio::awaitable<void> subscribe_loop(std::size_t i) {
    Channel& channel = channels[i / args.subscribers];
    for (;;) {
      auto receiving = subscribers[i].recv_some();
      auto records = co_await std::move(receiving);
      if (!records) co_return;
      for (const Bytes& record : *records) {
        // Read in place, as kelvor-relay-bench's TCP parser reads its frames: the channel name
        // up to its zero byte, then the sequence number the body starts with.
        if (record.size() < brisel::kFrameOverhead ||
            record[1] != static_cast<std::uint8_t>(brisel::FrameType::Msg)) {
          continue;
        }
        const auto payload_end = record.end() - static_cast<std::ptrdiff_t>(brisel::kFrameTrailerLen);
        const auto zero =
            std::find(record.begin() + static_cast<std::ptrdiff_t>(brisel::kFrameHeaderLen), payload_end, 0);
        if (payload_end - zero < 5) continue;
        std::uint32_t seq = 0;
        std::memcpy(&seq, &*(zero + 1), 4);
        ++delivered;
        if (seq < channel.copies.size() && ++channel.copies[seq] == args.subscribers) {
          finish = Clock::now();
          result.us.push_back(micros(finish - channel.sent_at[seq]));
          ++completed;
          --channel.in_flight;
          channel.window->cancel();
        }
      }
      if (completed == total()) co_return;
    }
  }

  // publish_loop fills the window whenever there is room and sends what it added in one go,
  // one record per message, as kelvor-relay-bench's TCP publisher sends its window with one
  // write: both benchmarks then load the relay the same way.
  asio::awaitable<void> publish_loop(std::size_t k) {
    Channel& channel = channels[k];
    Bytes body(args.size, 'm');
    std::vector<Bytes> frames;
    std::vector<brisel::ByteView> views;
    for (std::uint32_t seq = 0; seq < args.messages;) {
      while (channel.in_flight >= in_flight_limit) {
        channel.window->expires_at(asio::steady_timer::time_point::max());
        co_await channel.window->async_wait(kAwait);
      }
      frames.clear();
      const auto now = Clock::now();
      for (; channel.in_flight < in_flight_limit && seq < args.messages; ++seq) {
        std::memcpy(body.data(), &seq, 4);
        channel.sent_at[seq] = now;
        ++channel.in_flight;
        frames.push_back(brisel::msg_frame(std::string_view(channel.name), body).encode());
      }
      views.assign(frames.begin(), frames.end());
      auto sending = channel.publisher->send_all(views);
      if (auto sent = co_await std::move(sending); !sent) {
        result.error = "publish: " + sent.error().display();
        co_return;
      }
    }
  }

  // connect runs the handshakes and subscriptions; measure then runs the traffic.
  bool connect() {
    if (auto e = run_one(io, connect_all()); !e || !e->empty()) {
      result.error = e ? *e : "exception";
      return false;
    }
    return true;
  }

  void measure() {
    for (Channel& c : channels) {
      c.sent_at.resize(args.messages);
      c.copies.assign(args.messages, 0);
    }
    for (std::size_t i = 0; i < subscribers.size(); ++i)
      asio::co_spawn(io, subscribe_loop(i), asio::detached);
    for (std::size_t k = 0; k < channels.size(); ++k) asio::co_spawn(io, publish_loop(k), asio::detached);
    start = Clock::now();
    io.restart();
    // Subscribers that finished leave their connections idle; the loop ends with the last.
    while (completed < total() && result.error.empty()) {
      if (io.run_one_for(std::chrono::seconds(20)) == 0) {
        result.error = "stalled after " + std::to_string(completed) + " messages";
        break;
      }
    }
    result.seconds = std::chrono::duration<double>(finish - start).count();
  }
};

struct FanoutResult {
  double per_second = 0;  // copies delivered
  Latencies latencies;    // per message, until its last copy arrived
  std::string error;
};

// fan_out runs args.channels channels over args.client_threads client threads, all connected
// before any traffic starts; the rate counts every copy from the first send to the last copy.
FanoutResult fan_out(const Args& args, std::size_t in_flight, std::size_t round) {
  const std::size_t threads = std::max<std::size_t>(1, std::min(args.client_threads, args.channels));
  std::vector<std::unique_ptr<Fanout>> parts;
  for (std::size_t t = 0; t < threads; ++t) {
    std::vector<std::string> names;
    for (std::size_t k = t; k < args.channels; k += threads) {
      names.push_back("bench-" + std::to_string(round) + "-" + std::to_string(k));
    }
    parts.push_back(std::make_unique<Fanout>(args, in_flight, names));
  }
  FanoutResult out;
  for (auto& p : parts) {
    if (!p->connect()) {
      out.error = p->result.error;
      return out;
    }
  }
  {
    std::vector<std::jthread> running;
    for (auto& p : parts) running.emplace_back([&p] { p->measure(); });
  }
  Clock::time_point start{}, finish{};
  std::size_t delivered = 0;
  for (auto& p : parts) {
    if (!p->result.error.empty()) out.error = p->result.error;
    start = start == Clock::time_point{} ? p->start : std::min(start, p->start);
    finish = std::max(finish, p->finish);
    delivered += p->delivered;
    out.latencies.us.insert(out.latencies.us.end(), p->result.us.begin(), p->result.us.end());
  }
  out.latencies.seconds = std::chrono::duration<double>(finish - start).count();
  out.per_second = out.latencies.seconds > 0 ? static_cast<double>(delivered) / out.latencies.seconds : 0;
  return out;
}

// ---- output ---------------------------------------------------------------------------------

void print_handshakes(const char* name, const Latencies& l) {
  // Prints the failure line only if nothing succeeded. A partly failed run still shows its
  // figures, followed by the failure count and the first error.
  if (!l.error.empty() && l.us.empty()) {
    std::printf("%-34s  failed: %s\n", name, l.error.c_str());
    return;
  }
  std::printf("%-34s  %8.0f  %8.0f  %10.1f  %zu ok, %d failed%s%s\n", name, l.percentile(0.5),
              l.percentile(0.99), l.per_second(), l.us.size(), l.failures,
              l.error.empty() ? "" : " - first: ", l.error.c_str());
}

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--relay-warm")
      a.relay_warm = value;
    else if (flag == "--relay-empty")
      a.relay_empty = value;
    else if (flag == "--tls")
      a.tls = value;
    else if (flag == "--tls-ca")
      a.tls_ca = value;
    else if (flag == "--tls-host")
      a.tls_host = value;
    else if (flag == "--fanout")
      a.fanout = value;
    else if (flag == "--handshakes")
      a.handshakes = std::stoi(value);
    else if (flag == "--seals")
      a.seals = std::stoi(value);
    else if (flag == "--subscribers")
      a.subscribers = std::stoul(value);
    else if (flag == "--size")
      a.size = std::max<std::size_t>(4, std::stoul(value));
    else if (flag == "--in-flight") {
      a.in_flight.clear();
      for (std::string_view list = value; !list.empty();) {
        const auto comma = list.find(',');
        a.in_flight.push_back(std::max<std::size_t>(1, std::stoul(std::string(list.substr(0, comma)))));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    } else if (flag == "--channels")
      a.channels = std::max<std::size_t>(1, std::stoul(value));
    else if (flag == "--client-threads")
      a.client_threads = std::max<std::size_t>(1, std::stoul(value));
    else if (flag == "--messages")
      a.messages = std::stoul(value);
    else
      return false;
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, args)) {
    std::fprintf(
        stderr,
        "usage: %s [--relay-warm H:P] [--relay-empty H:P] [--tls H:P --tls-ca PEM [--tls-host NAME]]\n"
        "          [--handshakes N] [--seals N] [--fanout H:P [--subscribers N] [--size BYTES]\n"
        "          [--in-flight W[,W...]] [--messages M] [--channels C] [--client-threads T]]\n"
        "M messages per channel, each to N subscribers; T client threads share the C channels.\n"
        "Each fan-out line ends in a machine-readable 'fanout tarn W copies/s p50_us p99_us'.\n",
        argv[0]);
    return 2;
  }
  if (!tarn::init()) return 1;

  std::printf("== handshakes, one after another (TCP connect, handshake, one record each way)\n");
  std::printf("%-34s  %8s  %8s  %10s\n", "", "p50 us", "p99 us", "per second");
  std::optional<Latencies> warm, empty, tls;
  if (!args.relay_warm.empty()) {
    warm = tarn_handshakes(args.relay_warm, args.handshakes);
    print_handshakes("tarn, relay, warm identity pool", *warm);
  }
  if (!args.relay_empty.empty()) {
    empty = tarn_handshakes(args.relay_empty, args.handshakes);
    print_handshakes("tarn, relay, empty identity pool", *empty);
  }
  if (!args.tls.empty()) {
    tls = tls_handshakes(args);
    print_handshakes("TLS 1.3, openssl s_server", *tls);
  }
  if (tls && tls->per_second() > 0) {
    for (const auto& [name, l] : {std::pair{"warm", warm}, std::pair{"empty", empty}}) {
      if (!l || l->us.empty()) continue;
      std::printf("ratio tarn %s / TLS: p50 %.2fx, p99 %.2fx, handshakes/s %.2fx\n", name,
                  l->percentile(0.5) / tls->percentile(0.5), l->percentile(0.99) / tls->percentile(0.99),
                  l->per_second() / tls->per_second());
    }
  }

  if (args.seals > 0) {
    // Three rounds taken in turns, the best of each kept, so a slow moment of the machine
    // (or the clock speeding up) does not fall on one side only.
    double tarn_mb = 0, evp_mb = 0, evp_batched_mb = 0;
    for (int round = 0; round < 3; ++round) {
      tarn_mb = std::max(tarn_mb, seal_mb_per_s(args.seals));
      evp_mb = std::max(evp_mb, evp_mb_per_s(args.seals, 1));
      evp_batched_mb = std::max(evp_batched_mb, evp_mb_per_s(args.seals, 64));
    }
    std::printf("\n== sealing %zu-byte records (AES-256-GCM)\n", kSealPlaintext);
    std::printf(
        "tarn record layer   %8.0f MB/s\nraw EVP AES-256-GCM %8.0f MB/s (a nonce drawn per record)\n"
        "raw EVP AES-256-GCM %8.0f MB/s (nonces drawn 64 at a time, as the record layer does)\n"
        "ratio tarn / EVP    %8.2fx\nratio tarn / EVP, nonces drawn alike %8.2fx\n",
        tarn_mb, evp_mb, evp_batched_mb, evp_mb > 0 ? tarn_mb / evp_mb : 0.0,
        evp_batched_mb > 0 ? tarn_mb / evp_batched_mb : 0.0);
  }

  if (!args.fanout.empty()) {
    std::printf(
        "\n== fan-out over tarn: %zu channel(s) over %zu client thread(s), 1 publisher and %zu "
        "subscribers each, %zu-byte messages\n",
        args.channels, std::min(args.client_threads, args.channels), args.subscribers, args.size);
    std::size_t round = 0;
    for (const std::size_t w : args.in_flight) {
      const FanoutResult f = fan_out(args, w, round++);
      if (!f.error.empty()) {
        std::printf("in flight %zu: error: %s\n", w, f.error.c_str());
        continue;
      }
      std::printf("in flight %3zu: %zu messages, %.0f delivered/s, p50 %.0f us, p99 %.0f us\n", w,
                  f.latencies.us.size(), f.per_second, f.latencies.percentile(0.5),
                  f.latencies.percentile(0.99));
      std::printf("fanout tarn %zu %.0f %.1f %.1f\n", w, f.per_second, f.latencies.percentile(0.5),
                  f.latencies.percentile(0.99));
    }
  }
  return 0;
}
