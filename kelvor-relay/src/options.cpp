#include "kelvor_relay/options.hpp"

#include <charconv>
#include <optional>

#include "brisel/frame.hpp"

namespace kelvor_relay {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::unexpected<std::string> bad(std::string_view flag, std::string_view what) {
  return std::unexpected(std::string(flag) + ": " + std::string(what));
}

// A numeric flag, its accepted range and where its value goes.
struct NumberFlag {
  std::string_view name;
  std::uint64_t min;
  std::uint64_t max;
  std::uint64_t* slot;
};

// parse_endpoint reads "HOST:PORT" or "[V6ADDR]:PORT".
std::optional<RedisEndpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  const auto port = parse_number(text.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return RedisEndpoint{std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args) {
  CommandLine out;
  Options& o = out.options;
  std::uint64_t tcp = o.tcp_port, tarn = o.tarn_port.value_or(0), frame = o.limits.max_frame_payload,
                queue = o.limits.max_send_queue, conns = o.limits.max_connections,
                subs = o.limits.max_subscriptions, keys = o.limits.max_keys, name = o.limits.max_channel_name,
                ping_ms = static_cast<std::uint64_t>(o.ping_interval.count()), threads = o.threads,
                handshake_s = static_cast<std::uint64_t>(o.tarn.handshake_timeout.count() / 1000),
                handshakes = o.tarn.max_handshakes, per_ip = o.tarn.max_handshakes_per_ip,
                pool = o.tarn.identity_pool,
                msg_rate = o.flood.max_msg_rate, msg_burst = o.flood.max_msg_burst,
                grace_s = static_cast<std::uint64_t>(o.flood.flood_grace.count() / 1000),
                proof_s = static_cast<std::uint64_t>(o.proofs.timeout.count() / 1000),
                lease_ms = static_cast<std::uint64_t>(o.cluster.lease.count()), metrics = 0;
  const NumberFlag numbers[] = {
      {"--tcp-port", 0, 65535, &tcp},
      {"--tarn-port", 0, 65535, &tarn},
      {"--tarn-handshake-timeout", 1, 3600, &handshake_s},
      {"--max-handshakes", 1, 100'000, &handshakes},
      {"--max-handshakes-per-ip", 1, 100'000, &per_ip},
      {"--falcon-pool", 0, 4096, &pool},
      {"--max-frame", 64, brisel::kMaxFramePayload, &frame},
      {"--max-send-queue", 4096, std::uint64_t{1} << 32, &queue},
      {"--max-connections", 1, 1'000'000, &conns},
      {"--max-subscriptions", 1, 1'000'000, &subs},
      {"--max-keys", 1, 1'000'000, &keys},
      {"--max-channel-name", 1, brisel::kMaxFramePayload, &name},
      {"--ping-interval-ms", 10, 24ull * 3600 * 1000, &ping_ms},
      {"--threads", 1, 64, &threads},
      {"--max-msg-rate", 0, 1'000'000, &msg_rate},
      {"--max-msg-burst", 1, 10'000'000, &msg_burst},
      {"--flood-grace", 1, 24 * 3600, &grace_s},
      {"--proof-timeout", 1, 3600, &proof_s},
      {"--redis-lease-ms", 300, 3600 * 1000, &lease_ms},
      {"--metrics-port", 1, 65535, &metrics},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") {
      out.help = true;
      continue;
    }
    if (flag == "--version") {
      out.version = true;
      continue;
    }
    std::optional<std::string_view> inline_value;
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };

    if (flag == "--host") {
      const auto v = value();
      if (!v || v->empty()) return bad(flag, "needs a host name or address");
      o.host = std::string(*v);
      continue;
    }
    if (flag == "--identity-proof") {
      const auto v = value();
      if (v == "optional") {
        o.proofs.policy = ProofPolicy::Optional;
      } else if (v == "required") {
        o.proofs.policy = ProofPolicy::Required;
      } else {
        return bad(flag, "expects optional or required" + (v ? ", not '" + std::string(*v) + "'" : std::string()));
      }
      continue;
    }
    if (flag == "--identity-key" || flag == "--create-identity-key") {
      const auto v = value();
      if (!v || v->empty()) return bad(flag, "needs a file name");
      if (flag == "--identity-key") {
        o.tarn.identity_key_file = std::string(*v);
      } else {
        out.create_identity_key = std::string(*v);
      }
      continue;
    }
    if (flag == "--fingerprint") {
      if (inline_value) return bad(flag, "takes no value");
      out.fingerprint = true;
      continue;
    }
    if (flag == "--metrics-host") {
      const auto v = value();
      if (!v || v->empty()) return bad(flag, "needs a host name or address");
      o.metrics_host = std::string(*v);
      continue;
    }
    if (flag == "--redis") {
      const auto v = value();
      const auto endpoint = v ? parse_endpoint(*v) : std::nullopt;
      if (!endpoint) return bad(flag, "needs HOST:PORT of the cluster's Redis");
      o.cluster.redis = *endpoint;
      continue;
    }
    const NumberFlag* number = nullptr;
    for (const NumberFlag& n : numbers) {
      if (n.name == flag) number = &n;
    }
    if (number == nullptr) return std::unexpected("unknown option: " + std::string(args[i]));
    const auto v = value();
    if (!v) return bad(flag, "needs a value");
    const auto n = parse_number(*v);
    if (!n || *n < number->min || *n > number->max) {
      return bad(flag, "expects a whole number from " + std::to_string(number->min) + " to " +
                           std::to_string(number->max) + ", not '" + std::string(*v) + "'");
    }
    *number->slot = *n;
  }
  o.tcp_port = static_cast<std::uint16_t>(tcp);
  o.tarn_port = tarn == 0 ? std::nullopt : std::optional(static_cast<std::uint16_t>(tarn));
  o.tarn.handshake_timeout = std::chrono::seconds(handshake_s);
  o.tarn.max_handshakes = static_cast<std::size_t>(handshakes);
  o.tarn.max_handshakes_per_ip = static_cast<std::size_t>(per_ip);
  o.tarn.identity_pool = static_cast<std::size_t>(pool);
  o.limits.max_frame_payload = static_cast<std::size_t>(frame);
  o.limits.max_send_queue = static_cast<std::size_t>(queue);
  o.limits.max_connections = static_cast<std::size_t>(conns);
  o.limits.max_subscriptions = static_cast<std::size_t>(subs);
  o.limits.max_keys = static_cast<std::size_t>(keys);
  o.limits.max_channel_name = static_cast<std::size_t>(name);
  o.ping_interval = std::chrono::milliseconds(ping_ms);
  o.threads = static_cast<unsigned>(threads);
  o.flood.max_msg_rate = static_cast<std::uint32_t>(msg_rate);
  o.flood.max_msg_burst = static_cast<std::uint32_t>(msg_burst);
  o.flood.flood_grace = std::chrono::seconds(grace_s);
  o.proofs.timeout = std::chrono::seconds(proof_s);
  o.cluster.lease = std::chrono::milliseconds(lease_ms);
  if (metrics != 0) o.metrics_port = static_cast<std::uint16_t>(metrics);

  if (out.fingerprint && o.tarn.identity_key_file.empty()) {
    return std::unexpected(std::string("--fingerprint needs --identity-key FILE"));
  }
  // A queue smaller than one frame would close every client that is sent a large frame.
  if (o.limits.max_send_queue < o.limits.max_frame_payload + brisel::kFrameOverhead) {
    return std::unexpected("--max-send-queue must hold at least one frame of --max-frame bytes (" +
                           std::to_string(o.limits.max_frame_payload + brisel::kFrameOverhead) + ")");
  }
  return out;
}

std::string usage_text(std::string_view program) {
  std::string p(program);
  return "usage: " + p + R"( [options]

Relays frames between chat clients: channel messages to the channel's other subscribers,
direct messages to the addressed inbox, key announcements to everyone.

  --host ADDR               address to listen on (default 127.0.0.1)
  --tcp-port N              plain TCP port (default 7780; 0 picks a free port, shown in the log)
  --tarn-port N             Tarn secure transport port (default 4433; 0 turns it off)
  --tarn-handshake-timeout S
                            seconds a Tarn client has to finish its handshake before it is
                            closed (default 10)
  --max-handshakes N        Tarn handshakes in progress at once; further connections wait
                            unaccepted until one ends (default 64)
  --max-handshakes-per-ip N Tarn handshakes in progress from one source address; a further
                            connection from it is closed at once (default 8)
  --falcon-pool N           Falcon-512 signing identities made ahead of time by a background
                            thread, each used for one handshake only (default 8; 0 makes each
                            one when its handshake starts)
  --max-frame BYTES         largest payload accepted from a client (default 65536)
  --max-send-queue BYTES    bytes waiting for one client before it is closed as too slow
                            (default 4194304)
  --max-connections N       simultaneous connections on both ports, handshakes included
                            (default 1024)
  --max-subscriptions N     channels and inboxes per connection (default 256)
  --max-keys N              key owners one connection may announce (default 4)
  --max-channel-name BYTES  longest channel name a subscription may carry (default 1024)
  --ping-interval-ms N      time between pings; two unanswered pings close the connection
                            (default 30000)
  --threads N               event-loop threads (default 1)
  --max-msg-rate N          channel and direct messages per second one connection may keep
                            sending (default 50; 0 turns flood control off). A faster sender
                            is slowed: nothing more is read from it until its allowance
                            returns, so only its own messages wait
  --max-msg-burst N         messages a connection may send at once before the rate applies
                            (default 500)
  --flood-grace SECONDS     a connection that stays over its rate this long is closed
                            (default 10)
  --identity-proof optional|required
                            optional (default): a connection that proves its identity holds
                            it, and nobody else may announce a key, subscribe to the inbox or
                            send in its name; connections that prove nothing work as before.
                            required: key announcements, inbox subscriptions and direct
                            messages need a proof of the identity they name
  --proof-timeout SECONDS   time a connection has to answer the identity challenge; then it
                            counts as unproven, and is closed when proofs are required
                            (default 10)
  --identity-key FILE       prove the relay's identity in every Tarn handshake with the
                            Falcon-512 key pair in FILE (refused if its group or others may
                            read it); the log shows the key's fingerprint, which clients pin
                            (kelvor-cli --relay-pin, VELANTRA_RELAY_PIN). Clients that pin
                            nothing connect as before
  --create-identity-key FILE
                            make a new identity key in FILE (created with mode 0600, never
                            over an existing file), print its fingerprint and end
  --fingerprint             with --identity-key: print the key's fingerprint (64 hex digits,
                            SHA-256 of the public key) and end
  --redis HOST:PORT         join the relay nodes that share this Redis: their clients and
                            this node's see one relay (default: none, the relay stands alone).
                            A Redis that cannot be reached is retried while the node serves
                            its own clients
  --redis-lease-ms N        how long another node waits before it may take an identity whose
                            node died (default 15000)
  --metrics-port N          serve Prometheus metrics over HTTP at /metrics on this port
                            (default: not served)
  --metrics-host ADDR       address the metrics are served on (default 127.0.0.1)
  --version                 show the version
  --help                    show this text

Log lines go to standard error. SIGINT or SIGTERM stops the relay.
)";
}

}  // namespace kelvor_relay
