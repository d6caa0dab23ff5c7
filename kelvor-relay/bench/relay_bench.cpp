// kelvor-relay-bench: channel fan-out through a running relay, and the same shape through
// Redis pub/sub as a baseline.
//
// N subscriber connections listen to one channel; P publisher connections each send M
// messages of S bytes, keeping W of their messages in flight. A message is done when all N
// subscribers have received it; its latency runs from the moment it was handed to the
// publisher's socket until then. Delivered messages per second count every copy received
// (P x M x N over the time from the first send to the last completion).
//
// Both shapes run in one single-threaded event loop over non-blocking sockets, so the client
// side costs the same for both; only the server and its wire format differ.
//
// Publishers send far faster than the relay's flood control allows a connection: run the
// relay with --max-msg-rate 0 (scripts/bench does).
//
// With --logged the same fan-out also runs through a second relay, started with its message
// log on (the first with --history 0), and the two are compared: what keeping the log costs.
//
// With --abuse the program instead starts a relay of its own and attacks it (abuse.hpp).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include "abuse.hpp"
#include "brisel/frame.hpp"
#include "brisel/transport.hpp"
#include "kelvor_relay/decimal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using brisel::Bytes;
using brisel::ByteView;

constexpr std::uint32_t kProbe = 0xFFFFFFFF;  // sequence number of the readiness probes
// Probes are repeated because one published before a subscription is in place is not delivered to
// that subscriber.
constexpr auto kProbeEvery = std::chrono::milliseconds(20);
// The longest time without a completed message before a run is given up. The readiness phase
// completes none, so it falls under the same limit.
constexpr auto kStallLimit = std::chrono::seconds(20);

struct Shape {
  std::size_t subscribers = 10;
  std::size_t publishers = 1;
  std::size_t messages = 100'000;  // per publisher
  std::size_t size = 100;          // message body bytes
  std::size_t in_flight = 64;      // per publisher
  std::size_t channels = 1;        // each with its own subscribers and publishers
  std::string channel = "bench";   // the channel's name, or the names' stem with several

  [[nodiscard]] std::string channel_name(std::size_t k) const {
    return channels == 1 ? channel : channel + "-" + std::to_string(k);
  }
};

struct Outcome {
  double seconds = 0;
  std::uint64_t delivered = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::string error;
  Clock::time_point start{}, finish{};  // first send, last completion
  std::vector<Clock::duration> latencies;
};

// The wire format of one server: how to subscribe and publish, and how to find message
// bodies in what comes back.
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual Bytes subscribe(const std::string& channel) = 0;
  virtual void append_publish(Bytes& out, const std::string& channel, ByteView body) = 0;
  // A per-connection parser; on_body is called for every message body, and reply holds
  // anything the connection must send back (a pong).
  class Parser {
   public:
    virtual ~Parser() = default;
    // parse collects views into the parser's own storage and they are handed out afterwards. A
    // view is valid only until the next feed on the same parser, so on_body must copy whatever it
    // wants to keep.
    template <class F>
    void feed(ByteView data, Bytes& reply, F&& on_body) {
      bodies_.clear();
      parse(data, reply);
      for (ByteView b : bodies_) on_body(b);
    }

   protected:
    virtual void parse(ByteView data, Bytes& reply) = 0;
    std::vector<ByteView> bodies_;
  };
  virtual std::unique_ptr<Parser> parser() = 0;
};

class RelayProtocol final : public Protocol {
 public:
  Bytes subscribe(const std::string& channel) override {
    return brisel::subscribe_channel_frame(channel).encode();
  }
  void append_publish(Bytes& out, const std::string& channel, ByteView body) override {
    // The payload is the channel name, a zero byte and the body, and its length goes out in three
    // bytes, lowest first. Channel "bench" with a 1000-byte body gives 5 + 1 + 1000 = 1006,
    // written as 238, 3, 0.
    const std::size_t len = channel.size() + 1 + body.size();
    out.insert(out.end(), {brisel::kFrameVersion, static_cast<std::uint8_t>(brisel::FrameType::Msg), 0,
                           static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                           static_cast<std::uint8_t>(len >> 16)});
    out.insert(out.end(), channel.begin(), channel.end());
    out.push_back(0);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(out.size() + brisel::kFrameTrailerLen, 0);
  }
  // Cuts a byte stream into frames. A recv may end anywhere, so an incomplete frame waits in
  // buffer_ for the next call.
  class FrameParser final : public Parser {
    void parse(ByteView data, Bytes& reply) override {
      // Drop what the previous call consumed; its bodies have been handed out already.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
      consumed_ = 0;
      // The buffer may move here, but not again during this call, so the views collected below
      // stay valid until the next one.
      buffer_.insert(buffer_.end(), data.begin(), data.end());
      while (buffer_.size() - consumed_ >= brisel::kFrameHeaderLen) {
        const std::uint8_t* h = buffer_.data() + consumed_;
        // Reverses the length written by append_publish: 238, 3, 0 is 238 + 3 x 256 = 1006.
        const std::size_t len = h[3] | (h[4] << 8) | (h[5] << 16);
        const std::size_t total = len + brisel::kFrameOverhead;
        // consumed_ still points at this frame's header, so the next call starts again from there
        // with more bytes.
        if (buffer_.size() - consumed_ < total) break;
        const ByteView payload(h + brisel::kFrameHeaderLen, len);
        if (h[1] == static_cast<std::uint8_t>(brisel::FrameType::Msg)) {
          // The first zero ends the channel name. For "bench" it is at index 5 and the body starts
          // at index 6; zeros inside the body do no harm. A payload without a zero yields no body.
          const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t{0});
          if (zero != payload.end()) bodies_.push_back(payload.subspan(zero - payload.begin() + 1));
        } else if (h[1] == static_cast<std::uint8_t>(brisel::FrameType::Ping)) {
          // The pong lands in the connection's own output queue and leaves with the next flush.
          const Bytes pong = brisel::pong_frame().encode();
          reply.insert(reply.end(), pong.begin(), pong.end());
        }
        consumed_ += total;
      }
    }
    Bytes buffer_;
    std::size_t consumed_ = 0;
  };
  std::unique_ptr<Parser> parser() override { return std::make_unique<FrameParser>(); }
};

class RedisProtocol final : public Protocol {
 public:
  Bytes subscribe(const std::string& channel) override { return format("SUBSCRIBE %s", channel.c_str()); }
  void append_publish(Bytes& out, const std::string& channel, ByteView body) override {
    // %b takes a pointer and a length, which the body needs because its leading numbers usually
    // contain zero bytes; %s would stop at the first one.
    const Bytes cmd = format("PUBLISH %s %b", channel.c_str(), body.data(), body.size());
    out.insert(out.end(), cmd.begin(), cmd.end());
  }
  // Keeps the parsed replies alive between calls, since the bodies handed out point into them.
  class ReplyParser final : public Parser {
   public:
    ReplyParser() : reader_(redisReaderCreate()) {}
    ~ReplyParser() override {
      release();
      redisReaderFree(reader_);
    }

   private:
    void release() {
      for (void* r : replies_) freeReplyObject(r);
      replies_.clear();
    }
    void parse(ByteView data, Bytes&) override {
      release();  // the bodies of the previous call have been handed out
      redisReaderFeed(reader_, reinterpret_cast<const char*>(data.data()), data.size());
      for (;;) {
        void* raw = nullptr;
        // REDIS_OK with a null reply means that the rest has not arrived yet. The reader keeps the
        // partial reply for the next call.
        if (redisReaderGetReply(reader_, &raw) != REDIS_OK || raw == nullptr) break;
        replies_.push_back(raw);
        const auto* reply = static_cast<const redisReply*>(raw);
        // A published message arrives as three elements: "message", the channel and the body.
        // Subscription confirmations begin with another word, and the replies to PUBLISH are
        // integers, so neither is taken for a body.
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
            reply->element[0]->type == REDIS_REPLY_STRING &&
            std::string_view(reply->element[0]->str) == "message") {
          const redisReply* body = reply->element[2];
          bodies_.push_back(ByteView(reinterpret_cast<const std::uint8_t*>(body->str), body->len));
        }
      }
    }
    redisReader* reader_;
    std::vector<void*> replies_;
  };
  std::unique_ptr<Parser> parser() override { return std::make_unique<ReplyParser>(); }

 private:
  template <class... Args>
  static Bytes format(const char* fmt, Args... args) {
    char* cmd = nullptr;
    const int len = redisFormatCommand(&cmd, fmt, args...);
    // A failed format returns a negative length and leaves cmd null; the clamp to 0 turns that
    // into an empty result.
    Bytes out(cmd, cmd + std::max(len, 0));
    redisFreeCommand(cmd);
    return out;
  }
};

struct Conn {
  int fd = -1;
  bool publisher = false;
  std::size_t index = 0;    // among publishers or subscribers
  std::size_t channel = 0;  // the one it publishes or listens to
  Bytes out;
  std::size_t out_sent = 0;
  bool want_write = false;
  std::unique_ptr<Protocol::Parser> parser;
};

// sent_at and received are indexed by sequence number. The copy count has 16 bits, which is why
// main keeps the number of subscribers below 65535.
struct Publisher {
  std::vector<Clock::time_point> sent_at;
  std::vector<std::uint16_t> received;  // copies received of each message
  std::size_t next = 0;                 // next sequence number to send
  // Messages published but not yet received by every subscriber; top_up holds this at or below the
  // window.
  std::size_t outstanding = 0;
};

std::optional<std::string> connect_to(const std::string& address, int& fd_out) {
  auto hp = brisel::split_host_port(address);
  if (!hp) return hp.error().message;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list) != 0 || list == nullptr) {
    return "cannot resolve " + address;
  }
  const int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The connect is still blocking, so the socket is ready on return; it becomes non-blocking only
  // afterwards, for the epoll loop.
  const bool ok = fd >= 0 && ::connect(fd, list->ai_addr, list->ai_addrlen) == 0;
  freeaddrinfo(list);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return "cannot connect to " + address + ": " + std::strerror(errno);
  }
  // Turns off the delaying of small segments, which would otherwise show up in the measured
  // latencies.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_out = fd;
  return std::nullopt;
}

class Run {
 public:
  Run(Protocol& protocol, const Shape& shape) : protocol_(protocol), shape_(shape) {}
  ~Run() {
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  // go connects subscriber i to addresses[i % n] and every publisher to addresses[0]: with
  // several relay nodes, the subscribers spread over them and the publisher sits on the first.
  Outcome go(const std::vector<std::string>& addresses) {
    Outcome outcome;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Every subscriber of every channel first, then every publisher; channel k's come in a
    // block of their own in each part.
    conns_.resize(subscribers_ + publishers_total_);
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      const bool publisher = i >= subscribers_;
      const std::string& address = publisher ? addresses.front() : addresses[i % addresses.size()];
      if (auto err = connect_to(address, c.fd)) {
        outcome.error = *err;
        return outcome;
      }
      c.publisher = publisher;
      c.index = c.publisher ? i - subscribers_ : i;
      c.channel = c.publisher ? c.index / shape_.publishers : c.index / shape_.subscribers;
      c.parser = protocol_.parser();
      epoll_event ev{EPOLLIN, {.u64 = i}};
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
      if (!c.publisher) queue(c, protocol_.subscribe(shape_.channel_name(c.channel)));
    }
    publishers_.resize(publishers_total_);
    for (Publisher& p : publishers_) {
      p.sent_at.resize(shape_.messages);
      p.received.assign(shape_.messages, 0);
    }
    ready_.assign(subscribers_, false);
    body_.assign(shape_.size, 'x');

    // Until every subscriber has heard a probe, the subscriptions may not be in place yet.
    Clock::time_point last_probe{};
    std::size_t ready = 0;
    const std::uint64_t total = static_cast<std::uint64_t>(publishers_total_) * shape_.messages;
    Clock::time_point last_progress = Clock::now();
    std::uint64_t completed_seen = 0;
    while (completed_ < total) {
      const auto now = Clock::now();
      if (!measuring_) {
        ready = static_cast<std::size_t>(std::count(ready_.begin(), ready_.end(), true));
        if (ready == subscribers_) {
          measuring_ = true;
          start_ = Clock::now();
          for (std::size_t p = 0; p < publishers_.size(); ++p) top_up(p);
        } else if (now - last_probe > kProbeEvery) {
          last_probe = now;
          for (std::size_t k = 0; k < shape_.channels; ++k) {
            publish(conns_[subscribers_ + k * shape_.publishers], 0, kProbe);
          }
        }
      }
      flush_all();
      if (completed_ != completed_seen) {
        completed_seen = completed_;
        last_progress = now;
      } else if (now - last_progress > kStallLimit) {
        outcome.error = "stalled: " + std::to_string(completed_) + " of " + std::to_string(total) +
                        " messages done, " + std::to_string(ready) + " subscribers ready";
        return outcome;
      }
      epoll_event events[64];
      const int n = ::epoll_wait(epoll_, events, 64, 5);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u64];
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          if (!read_from(c)) {
            outcome.error = "connection closed by the server";
            return outcome;
          }
        }
        if (events[i].events & EPOLLOUT) flush(c);
      }
    }
    outcome.seconds = std::chrono::duration<double>(finish_ - start_).count();
    outcome.start = start_;
    outcome.finish = finish_;
    outcome.delivered = total * shape_.subscribers;
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double q) {
      const auto i = static_cast<std::size_t>(q * static_cast<double>(latencies_.size() - 1));
      return std::chrono::duration<double, std::micro>(latencies_[i]).count();
    };
    outcome.p50_us = pct(0.50);
    outcome.p99_us = pct(0.99);
    outcome.latencies = std::move(latencies_);
    return outcome;
  }

 private:
  void queue(Conn& c, ByteView bytes) { c.out.insert(c.out.end(), bytes.begin(), bytes.end()); }

  void publish(Conn& c, std::uint32_t publisher, std::uint32_t seq) {
    std::memcpy(body_.data(), &publisher, 4);
    std::memcpy(body_.data() + 4, &seq, 4);
    protocol_.append_publish(c.out, shape_.channel_name(c.channel), body_);
  }

  // top_up keeps the publisher's window full.
  void top_up(std::size_t p) {
    Publisher& pub = publishers_[p];
    Conn& c = conns_[subscribers_ + p];
    const auto now = Clock::now();
    while (pub.outstanding < shape_.in_flight && pub.next < shape_.messages) {
      pub.sent_at[pub.next] = now;
      publish(c, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(pub.next));
      ++pub.next;
      ++pub.outstanding;
    }
  }

  bool read_from(Conn& c) {
    std::uint8_t buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) return false;
      // An empty or interrupted read is normal on a non-blocking socket; other errors end the run,
      // as end of stream does.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      const auto now = Clock::now();
      c.parser->feed(ByteView(buf, static_cast<std::size_t>(n)), c.out, [&](ByteView body) {
        // Publishers' input still passes through the parser, so their pings are answered, but
        // bodies are counted only on subscribers.
        if (c.publisher || body.size() < 8) return;
        std::uint32_t p = 0, seq = 0;
        std::memcpy(&p, body.data(), 4);
        std::memcpy(&seq, body.data() + 4, 4);
        if (seq == kProbe) {
          ready_[c.index] = true;
          return;
        }
        // Ignores real messages before measuring starts and numbers outside this run, which would
        // otherwise index past the vectors.
        if (!measuring_ || p >= publishers_.size() || seq >= shape_.messages) return;
        Publisher& pub = publishers_[p];
        // Equality makes a message complete once, at its Nth copy; a further copy would not
        // complete it again or lower outstanding twice.
        if (++pub.received[seq] == shape_.subscribers) {
          // `now` was taken once after recv, so messages that arrived in the same read share an
          // arrival time.
          latencies_.push_back(now - pub.sent_at[seq]);
          --pub.outstanding;
          ++completed_;
          finish_ = now;
          // Refills the window from inside the parser's callback. This only appends to the
          // publisher's queue, and the sending is left to the next flush_all.
          top_up(p);
        }
      });
      // A read that did not fill the buffer has most likely emptied the socket, which saves one
      // recv. Anything that arrives afterwards is not lost, because epoll here reports a socket
      // for as long as it has data.
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
    }
  }

  void flush(Conn& c) {
    while (c.out_sent < c.out.size()) {
      // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
      // SIGPIPE that would end the program.
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n < 0) break;
      c.out_sent += static_cast<std::size_t>(n);
    }
    // After a partial send the queue stays as it is and out_sent marks where to resume: with 1000
    // of 3000 bytes taken, the next call sends from byte 1000.
    if (c.out_sent == c.out.size()) {
      c.out.clear();
      c.out_sent = 0;
    }
    // Writability is watched only while bytes are waiting. An idle socket is nearly always
    // writable, so leaving EPOLLOUT on would wake every epoll_wait at once. The system call is
    // made only when the wish changes.
    const bool want = !c.out.empty();
    if (want != c.want_write) {
      c.want_write = want;
      epoll_event ev{EPOLLIN | (want ? EPOLLOUT : 0u),
                     {.u64 = static_cast<std::uint64_t>(&c - conns_.data())}};
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    }
  }
  void flush_all() {
    for (Conn& c : conns_) {
      if (!c.out.empty()) flush(c);
    }
  }

  Protocol& protocol_;
  const Shape shape_;
  const std::size_t subscribers_ = shape_.subscribers * shape_.channels;
  const std::size_t publishers_total_ = shape_.publishers * shape_.channels;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  std::vector<Publisher> publishers_;
  std::vector<bool> ready_;
  Bytes body_;
  bool measuring_ = false;
  std::uint64_t completed_ = 0;
  Clock::time_point start_{}, finish_{};
  std::vector<Clock::duration> latencies_;
};

struct Target {
  std::string name;                    // "kelvor-relay", "cluster" or "redis"
  std::vector<std::string> addresses;  // host:port of each node
  std::unique_ptr<Protocol> protocol;
};

struct Row {
  std::string target;
  std::size_t in_flight = 0;
  Outcome outcome;
};
// Filled while the benchmarks run and read by the ratio tables in main afterwards, as the
// benchmark library does not hand the results back.
std::vector<Row> g_rows;

// With several client threads, each drives its own share of the channels in a loop of its
// own, so the client side can keep up with a relay on several cores; the figures are taken
// over all of them: copies over the time from the first send to the last completion.
std::size_t g_client_threads = 1;

Outcome run_shape(Target& target, const Shape& shape) {
  if (g_client_threads == 1) {
    Run run(*target.protocol, shape);
    return run.go(target.addresses);
  }
  std::vector<Outcome> parts(g_client_threads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < g_client_threads; ++t) {
      threads.emplace_back([&, t] {
        Shape mine = shape;
        mine.channels = shape.channels / g_client_threads + (t < shape.channels % g_client_threads ? 1 : 0);
        mine.channel = shape.channel + "-t" + std::to_string(t);
        // Each thread's parser is its own: the protocol objects hold none of a run's state.
        Run run(*target.protocol, mine);
        parts[t] = run.go(target.addresses);
      });
    }
  }
  Outcome all;
  for (Outcome& o : parts) {
    if (!o.error.empty()) return o;
    all.delivered += o.delivered;
    all.start = all.start == Clock::time_point{} ? o.start : std::min(all.start, o.start);
    all.finish = std::max(all.finish, o.finish);
    all.latencies.insert(all.latencies.end(), o.latencies.begin(), o.latencies.end());
  }
  all.seconds = std::chrono::duration<double>(all.finish - all.start).count();
  std::sort(all.latencies.begin(), all.latencies.end());
  const auto pct = [&](double q) {
    if (all.latencies.empty()) return 0.0;
    const auto i = static_cast<std::size_t>(q * static_cast<double>(all.latencies.size() - 1));
    return std::chrono::duration<double, std::micro>(all.latencies[i]).count();
  };
  all.p50_us = pct(0.50);
  all.p99_us = pct(0.99);
  return all;
}

void run_benchmark(benchmark::State& state, Target* target, Shape shape) {
  for (auto _ : state) {
    const Outcome o = run_shape(*target, shape);
    if (!o.error.empty()) {
      state.SkipWithError(o.error.c_str());
      return;
    }
    state.SetIterationTime(o.seconds);
    state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(o.delivered) / o.seconds);
    state.counters["p50_us"] = o.p50_us;
    state.counters["p99_us"] = o.p99_us;
    g_rows.push_back(Row{target->name, shape.in_flight, o});
  }
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --relay HOST:PORT [--logged HOST:PORT] [--redis HOST:PORT]\n"
               "          [--cluster HOST:PORT,HOST:PORT...]\n"
               "          [--subscribers N] [--publishers P] [--channels C] [--client-threads T]\n"
               "          [--messages M] [--size S] [--in-flight W[,W...]] [benchmark flags]\n"
               "M is per publisher; S (at least 8) is the message body size; each W is one run.\n"
               "N subscribers and P publishers per channel; T client threads share the C channels.\n"
               "       %s --abuse [--connections N] [--seconds S] ...: the relay under attack\n",
               program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--abuse") return kelvor_abuse::main_abuse(argc, argv);
  }
  Shape shape;
  std::string relay, redis, logged;
  std::vector<std::string> cluster;
  std::vector<std::size_t> windows = {1, 64};
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (!flag.starts_with("--") || flag.starts_with("--benchmark_")) {
      rest.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) return usage(argv[0]);
    const std::string_view value = argv[++i];
    std::optional<std::size_t> n = kelvor_relay::parse_decimal(value);
    if (flag == "--relay") {
      relay = value;
    } else if (flag == "--redis") {
      redis = value;
    } else if (flag == "--logged") {
      logged = value;
    } else if (flag == "--cluster") {
      for (std::string_view list = value; !list.empty();) {
        const auto comma = list.find(',');
        cluster.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    } else if (flag == "--in-flight") {
      windows.clear();
      for (std::string_view list = value; !list.empty();) {
        const auto comma = list.find(',');
        const auto w = kelvor_relay::parse_decimal(list.substr(0, comma));
        if (!w || *w == 0) return usage(argv[0]);
        windows.push_back(*w);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    } else if (n && *n > 0 && flag == "--subscribers" && *n < 65535) {
      shape.subscribers = *n;
    } else if (n && *n > 0 && flag == "--channels" && *n < 65535) {
      shape.channels = *n;
    } else if (n && *n > 0 && flag == "--client-threads" && *n <= 64) {
      g_client_threads = *n;
    } else if (n && *n > 0 && flag == "--publishers") {
      shape.publishers = *n;
    } else if (n && *n > 0 && flag == "--messages" && *n < kProbe) {
      shape.messages = *n;
    } else if (n && *n >= 8 && flag == "--size" && *n < 1'000'000) {
      shape.size = *n;
    } else {
      return usage(argv[0]);
    }
  }
  if (relay.empty()) return usage(argv[0]);

  std::vector<std::unique_ptr<Target>> targets;
  targets.push_back(
      std::make_unique<Target>(Target{"kelvor-relay", {relay}, std::make_unique<RelayProtocol>()}));
  if (!logged.empty()) {
    targets.push_back(std::make_unique<Target>(Target{"logged", {logged}, std::make_unique<RelayProtocol>()}));
  }
  if (!cluster.empty()) {
    targets.push_back(
        std::make_unique<Target>(Target{"cluster", cluster, std::make_unique<RelayProtocol>()}));
  }
  if (!redis.empty()) {
    targets.push_back(std::make_unique<Target>(Target{"redis", {redis}, std::make_unique<RedisProtocol>()}));
  }
  // Per window, the relay then Redis, so the two figures of one shape are taken close together.
  for (const std::size_t w : windows) {
    for (auto& t : targets) {
      Shape s = shape;
      s.in_flight = w;
      const std::string name = t->name + (s.channels > 1 ? "/channels:" + std::to_string(s.channels) : "") +
                               "/pub:" + std::to_string(s.publishers) +
                               "/sub:" + std::to_string(s.subscribers) + "/bytes:" + std::to_string(s.size) +
                               "/in_flight:" + std::to_string(w);
      benchmark::RegisterBenchmark(name.c_str(), run_benchmark, t.get(), s)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return usage(argv[0]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // ratio_table prints, per window, one target against the single relay measured beside it.
  const auto ratio_table = [&](const std::string& other) {
    std::printf("\n%-10s %16s %16s %8s %12s %12s %12s %12s\n", "in flight", "relay msg/s",
                (other + " msg/s").c_str(), "ratio", "relay p50us", (other + " p50us").c_str(), "relay p99us",
                (other + " p99us").c_str());
    for (const std::size_t w : windows) {
      const Row* ours = nullptr;
      const Row* theirs = nullptr;
      for (const Row& r : g_rows) {
        if (r.in_flight != w) continue;
        if (r.target == "kelvor-relay") ours = &r;
        if (r.target == other) theirs = &r;
      }
      if (ours == nullptr || theirs == nullptr) continue;
      const double a = static_cast<double>(ours->outcome.delivered) / ours->outcome.seconds;
      const double b = static_cast<double>(theirs->outcome.delivered) / theirs->outcome.seconds;
      std::printf("%-10zu %16.0f %16.0f %8.2f %12.1f %12.1f %12.1f %12.1f\n", w, a, b, b / a,
                  ours->outcome.p50_us, theirs->outcome.p50_us, ours->outcome.p99_us, theirs->outcome.p99_us);
    }
  };
  if (!logged.empty()) ratio_table("logged");
  // One machine-readable line per run, for scripts: target, window, copies/s, p50, p99.
  std::printf("\n");
  for (const Row& r : g_rows) {
    std::printf("fanout %s %zu %.0f %.1f %.1f\n", r.target == "kelvor-relay" ? "tcp" : r.target.c_str(), r.in_flight,
                static_cast<double>(r.outcome.delivered) / r.outcome.seconds, r.outcome.p50_us, r.outcome.p99_us);
  }
  if (!cluster.empty()) ratio_table("cluster");
  if (!redis.empty()) {
    std::printf("\n%-10s %16s %16s %8s %12s %12s %12s %12s\n", "in flight", "relay msg/s", "redis msg/s",
                "ratio", "relay p50us", "redis p50us", "relay p99us", "redis p99us");
    for (const std::size_t w : windows) {
      const Row* ours = nullptr;
      const Row* theirs = nullptr;
      for (const Row& r : g_rows) {
        if (r.in_flight != w) continue;
        if (r.target == "kelvor-relay") ours = &r;
        if (r.target == "redis") theirs = &r;
      }
      if (ours == nullptr || theirs == nullptr) continue;
      const double a = static_cast<double>(ours->outcome.delivered) / ours->outcome.seconds;
      const double b = static_cast<double>(theirs->outcome.delivered) / theirs->outcome.seconds;
      std::printf("%-10zu %16.0f %16.0f %8.2f %12.1f %12.1f %12.1f %12.1f\n", w, a, b, a / b,
                  ours->outcome.p50_us, theirs->outcome.p50_us, ours->outcome.p99_us, theirs->outcome.p99_us);
    }
  }
  return 0;
}
