/*
 * Turns the command line into a CommandLine, or into one error text for the user. A single loop
 * walks the arguments: flags with a text value or none have branches of their own, while the
 * numeric ones share a table of name, range and setter. Rules that tie several flags together are
 * checked after the loop, so the order of the flags does not matter to them. No file or connection
 * is opened here; the result tells the caller what was asked for.
 */
#include "kelvor_relay/options.hpp"

#include <algorithm>
#include <optional>

#include "brisel/frame.hpp"
#include "kelvor_relay/decimal.hpp"

namespace kelvor_relay {
namespace {

// Builds the error as "flag: what", for example "--max-keys: needs a value". It converts to the
// return type of parse_command_line, so a branch can return it directly.
std::unexpected<std::string> bad(std::string_view flag, std::string_view what) {
  return std::unexpected(std::string(flag) + ": " + std::string(what));
}

// A numeric flag, its accepted range and how its value goes into the options.
struct NumberFlag {
  // The full flag with its dashes, compared after any "=value" has been cut off.
  std::string_view name;
  // Both bounds are inclusive and are printed in the error when a value lies outside them.
  std::uint64_t min;
  std::uint64_t max;
  // A plain function pointer, so the lambdas in the table must capture nothing; that is also what
  // lets the table be constexpr.
  void (*set)(Options&, std::uint64_t);
};

// Casts without a check and relies on the range of the flag's row. The max of a row must therefore
// fit its T: 65536 passed as std::uint16_t would silently become 0.
template <class T>
constexpr T narrow(std::uint64_t value) noexcept {
  return static_cast<T>(value);
}

// Every numeric flag; each value has been checked against its range before it is set.
constexpr NumberFlag kNumberFlags[] = {
    {"--tcp-port", 0, 65535, [](Options& o, std::uint64_t v) { o.tcp_port = narrow<std::uint16_t>(v); }},
    {"--tarn-port", 0, 65535,
     [](Options& o, std::uint64_t v) {
       // Zero means no Tarn port at all and is stored as an empty optional, unlike --tcp-port,
       // where zero is kept as a port number.
       o.tarn_port = v == 0 ? std::nullopt : std::optional(narrow<std::uint16_t>(v));
     }},
    {"--tarn-handshake-timeout", 1, 3600,
     [](Options& o, std::uint64_t v) { o.tarn.handshake_timeout = std::chrono::seconds(v); }},
    {"--max-handshakes", 1, 100'000,
     [](Options& o, std::uint64_t v) { o.tarn.max_handshakes = narrow<std::size_t>(v); }},
    {"--max-handshakes-per-ip", 1, 100'000,
     [](Options& o, std::uint64_t v) { o.tarn.max_handshakes_per_ip = narrow<std::size_t>(v); }},
    {"--tarn-hello-timeout-ms", 100, 3600 * 1000,
     [](Options& o, std::uint64_t v) { o.tarn.hello_timeout = std::chrono::milliseconds(v); }},
    {"--falcon-pool", 0, 4096, [](Options& o, std::uint64_t v) { o.tarn.identity_pool = narrow<std::size_t>(v); }},
    {"--max-frame", 64, brisel::kMaxFramePayload,
     [](Options& o, std::uint64_t v) { o.limits.max_frame_payload = narrow<std::size_t>(v); }},
    {"--max-send-queue", 4096, std::uint64_t{1} << 32,
     [](Options& o, std::uint64_t v) { o.limits.max_send_queue = narrow<std::size_t>(v); }},
    {"--max-connections", 1, 1'000'000,
     [](Options& o, std::uint64_t v) { o.limits.max_connections = narrow<std::size_t>(v); }},
    {"--max-connections-per-ip", 1, 1'000'000,
     [](Options& o, std::uint64_t v) { o.limits.max_connections_per_ip = narrow<std::size_t>(v); }},
    {"--max-connections-per-net", 1, 1'000'000,
     [](Options& o, std::uint64_t v) { o.limits.max_connections_per_net = narrow<std::size_t>(v); }},
    {"--max-subscriptions", 1, 1'000'000,
     [](Options& o, std::uint64_t v) { o.limits.max_subscriptions = narrow<std::size_t>(v); }},
    {"--max-keys", 1, 1'000'000, [](Options& o, std::uint64_t v) { o.limits.max_keys = narrow<std::size_t>(v); }},
    {"--max-connection-memory", 1024, std::uint64_t{1} << 32,
     [](Options& o, std::uint64_t v) { o.limits.max_connection_memory = narrow<std::size_t>(v); }},
    {"--key-change-interval-ms", 0, 24ull * 3600 * 1000,
     [](Options& o, std::uint64_t v) { o.limits.key_change_interval = std::chrono::milliseconds(v); }},
    {"--proven-hold-ms", 0, 24ull * 3600 * 1000,
     [](Options& o, std::uint64_t v) { o.limits.proven_hold = std::chrono::milliseconds(v); }},
    {"--max-channel-name", 1, brisel::kMaxFramePayload,
     [](Options& o, std::uint64_t v) { o.limits.max_channel_name = narrow<std::size_t>(v); }},
    {"--ping-interval-ms", 10, 24ull * 3600 * 1000,
     [](Options& o, std::uint64_t v) { o.ping_interval = std::chrono::milliseconds(v); }},
    {"--threads", 1, 64, [](Options& o, std::uint64_t v) { o.threads = narrow<unsigned>(v); }},
    {"--max-msg-rate", 0, 1'000'000,
     [](Options& o, std::uint64_t v) { o.flood.max_msg_rate = narrow<std::uint32_t>(v); }},
    {"--max-msg-burst", 1, 10'000'000,
     [](Options& o, std::uint64_t v) { o.flood.max_msg_burst = narrow<std::uint32_t>(v); }},
    {"--flood-grace", 1, 24 * 3600, [](Options& o, std::uint64_t v) { o.flood.flood_grace = std::chrono::seconds(v); }},
    {"--proof-timeout", 1, 3600, [](Options& o, std::uint64_t v) { o.proofs.timeout = std::chrono::seconds(v); }},
    {"--redis-lease-ms", 300, 3600 * 1000,
     [](Options& o, std::uint64_t v) { o.cluster.lease = std::chrono::milliseconds(v); }},
    {"--history", 0, 1'000'000,
     [](Options& o, std::uint64_t v) { o.history.messages = narrow<std::size_t>(v); }},
    {"--history-age", 1, 30ull * 24 * 3600,
     [](Options& o, std::uint64_t v) { o.history.age = std::chrono::seconds(v); }},
    {"--history-bytes", 0, std::uint64_t{1} << 40,
     [](Options& o, std::uint64_t v) { o.history.bytes = narrow<std::size_t>(v); }},
    {"--inbox-retention", 1, 365ull * 24 * 3600,
     [](Options& o, std::uint64_t v) { o.inbox_store.limits.retention = std::chrono::seconds(v); }},
    {"--inbox-bytes", 1024, std::uint64_t{1} << 32,
     [](Options& o, std::uint64_t v) { o.inbox_store.limits.inbox_bytes = narrow<std::size_t>(v); }},
    {"--inbox-store-bytes", 1024, std::uint64_t{1} << 44,
     [](Options& o, std::uint64_t v) { o.inbox_store.limits.total_bytes = narrow<std::size_t>(v); }},
    {"--metrics-port", 1, 65535,
     [](Options& o, std::uint64_t v) { o.metrics_port = narrow<std::uint16_t>(v); }},
};

// parse_endpoint reads "HOST:PORT" or "[V6ADDR]:PORT".
std::optional<RedisEndpoint> parse_endpoint(std::string_view text) {
  // The last colon separates the port, since an IPv6 address has colons of its own. In
  // "[::1]:6379" it is at 5, which leaves "[::1]" as the host. A colon at 0 means that the host is
  // empty.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    // Below three characters there is nothing between the brackets, as in "[]".
    if (!host.ends_with(']') || host.size() < 3) return std::nullopt;
    // Drops the brackets, which belong to the notation and not to the address: "[::1]" becomes
    // "::1".
    host = host.substr(1, host.size() - 2);
  }
  const auto port = parse_decimal(text.substr(colon + 1));
  // Port 0 is refused here although --tcp-port takes it: a listener can have a free port picked
  // for it, but nobody can connect to port 0. The upper bound also keeps the cast below from
  // cutting the number short.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return RedisEndpoint{std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace

// args must not include the program's name. Parsing stops at the first error, and a flag given
// twice keeps its last value. Text values are copied into the result, so it does not depend on the
// lifetime of args.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args) {
  CommandLine out;
  // Settings are written straight into the result, so a flag that is not given leaves the initial
  // value of Options in place.
  Options& o = out.options;
  // value() below also moves i forward when it takes the following argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    // Parsing goes on after this, so a mistake elsewhere on the line is still reported in place of
    // the help text. The comparison comes before the split at '=', which makes "--help=x" an
    // unknown option.
    if (flag == "--help" || flag == "-h") {
      out.help = true;
      continue;
    }
    if (flag == "--version") {
      out.version = true;
      continue;
    }
    // Set when the value came in the same argument. An empty value after '=' is still a value,
    // which is why the text flags test for empty as well as for missing.
    std::optional<std::string_view> inline_value;
    // Splits at the first '=', so the value may contain more of them: "--identity-key=a=b" names
    // the file "a=b". Arguments that do not begin with two dashes are left whole.
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Fetches the value of the current flag in either form, "--flag=value" or "--flag value". A
    // branch may call it only once, because in the second form each call consumes another
    // argument.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      // The flag was the last argument; each caller turns this into an error that names it.
      if (i + 1 >= args.size()) return std::nullopt;
      // The next argument is taken as it stands, even when it begins with dashes.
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
      // An empty optional is unequal to any text, so a missing value falls through to the error as
      // well.
      if (v == "optional") {
        o.proofs.policy = ProofPolicy::Optional;
      } else if (v == "required") {
        o.proofs.policy = ProofPolicy::Required;
      } else {
        // The value is quoted only if there was one; a bare --identity-proof at the end gets the
        // message without that part.
        return bad(flag, "expects optional or required" + (v ? ", not '" + std::string(*v) + "'" : std::string()));
      }
      continue;
    }
    // The two flags share the rule for a file name but not its meaning: one stores the key to use,
    // the other asks the caller to make a new one.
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
      // Only the '=' form has to be refused here. A word after the flag is not consumed, so the
      // next turn of the loop sees it as an argument of its own.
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
    if (flag == "--node-name") {
      const auto v = value();
      // Both bounds are needed for bytes of 0x80 and above: where char is signed they are negative
      // and fail the first comparison, where it is unsigned they fail the second. An empty name is
      // excluded separately, as all_of is true for it.
      const bool fits = v && !v->empty() && v->size() <= kMaxNodeName &&
                        std::all_of(v->begin(), v->end(), [](char ch) { return ch > ' ' && ch < 0x7F && ch != '|'; });
      // The text spells the limit out, so it has to be changed together with kMaxNodeName.
      if (!fits) return bad(flag, "needs a name of 1 to 128 printable characters, without spaces or '|'");
      o.cluster.node_name = std::string(*v);
      continue;
    }
    if (flag == "--inbox-store") {
      const auto v = value();
      if (!v || v->empty()) return bad(flag, "needs a file name");
      o.inbox_store.path = std::string(*v);
      continue;
    }
    if (flag == "--redis") {
      const auto v = value();
      // A missing value and one that does not parse end in the same message.
      const auto endpoint = v ? parse_endpoint(*v) : std::nullopt;
      if (!endpoint) return bad(flag, "needs HOST:PORT of the cluster's Redis");
      o.cluster.redis = *endpoint;
      continue;
    }
    // Whatever no branch above has claimed is either a numeric flag or unknown.
    const NumberFlag* number = nullptr;
    for (const NumberFlag& n : kNumberFlags) {
      // n must stay a reference: the pointer then leads into the static table and remains valid
      // after the loop, which the address of a copy would not.
      if (n.name == flag) number = &n;
    }
    // Shows the argument as it was typed, with any "=value". This works because value() has not
    // been called yet, so i still points at the flag.
    if (number == nullptr) return std::unexpected("unknown option: " + std::string(args[i]));
    const auto v = value();
    if (!v) return bad(flag, "needs a value");
    const auto n = parse_decimal(*v);
    // Text that is no number and a number out of range share one error: "--threads 65" gives
    // "--threads: expects a whole number from 1 to 64, not '65'".
    if (!n || *n < number->min || *n > number->max) {
      return bad(flag, "expects a whole number from " + std::to_string(number->min) + " to " +
                           std::to_string(number->max) + ", not '" + std::string(*v) + "'");
    }
    // Reached only with a value inside the row's range, which is what the narrowing setters count
    // on.
    number->set(o, *n);
  }

  // The fingerprint is computed from the key pair in that file, so the flag means nothing without
  // it. The test waits until here because --identity-key may come after it.
  if (out.fingerprint && o.tarn.identity_key_file.empty()) {
    return std::unexpected(std::string("--fingerprint needs --identity-key FILE"));
  }
  // Refused at start instead of letting one of the two flags go unheeded.
  if (!o.inbox_store.path.empty() && o.cluster.enabled()) {
    return std::unexpected(std::string("--inbox-store is for a relay that stands alone, not with --redis"));
  }
  if (!o.inbox_store.path.empty() && !o.history.enabled()) {
    return std::unexpected(std::string("--inbox-store needs the log of routed messages (--history above 0)"));
  }
  // A queue smaller than one frame would close every client that is sent a large frame.
  if (o.limits.max_send_queue < o.limits.max_frame_payload + brisel::kFrameOverhead) {
    // Each flag can be within its own range and still fail here: --max-send-queue 4096 is accepted
    // by the table but is too small for the default --max-frame of 65536. The number in brackets
    // is the smallest queue that works with the chosen frame size, overhead included.
    return std::unexpected("--max-send-queue must hold at least one frame of --max-frame bytes (" +
                           std::to_string(o.limits.max_frame_payload + brisel::kFrameOverhead) + ")");
  }
  return out;
}

// The text ends with a line break, so callers print it as it is. The two default ports come from
// their constants; the other defaults and limits are written out by hand and have to be kept in
// step with Options and the table above.
std::string usage_text(std::string_view program) {
  // Copied because operator+ joins strings and literals here, not a string_view.
  std::string p(program);
  // The raw literal is closed and opened again around each port constant. Text inside it appears
  // exactly as typed, so the column layout of the source is what the user sees.
  return "usage: " + p + R"( [options]

Relays frames between chat clients: channel messages to the channel's other subscribers,
direct messages to the addressed inbox, key announcements to everyone.

  --host ADDR               address to listen on (default 127.0.0.1)
  --tcp-port N              plain TCP port (default )" +
         std::to_string(kDefaultTcpPort) +
         R"(; 0 picks a free port, shown in the log)
  --tarn-port N             Tarn secure transport port (default )" +
         std::to_string(kDefaultTarnPort) + R"(; 0 turns it off)
  --tarn-handshake-timeout S
                            seconds a Tarn client has to finish its handshake before it is
                            closed (default 10)
  --tarn-hello-timeout-ms N milliseconds a Tarn client has to send its hello after connecting
                            before it is closed (default 2000)
  --max-handshakes N        Tarn handshakes in progress at once (default 64). When all are
                            taken, a new connection takes the place of a silent handshake
                            (or of a stalled one from a network holding more places than
                            its own), the oldest first; with none to take, connections
                            wait unaccepted
  --max-handshakes-per-ip N when every handshake place is taken, an address holding this many
                            may only replace its own (default 8); while there is room, one
                            address may take any number
  --falcon-pool N           Falcon-512 signing identities made ahead of time by a background
                            thread, each used for one handshake only (default 8; 0 makes each
                            one when its handshake starts)
  --max-frame BYTES         largest payload accepted from a client (default 65536)
  --max-send-queue BYTES    bytes waiting for one client before it is closed as too slow
                            (default 4194304)
  --max-connections N       simultaneous connections on both ports, handshakes included
                            (default 1024)
  --max-connections-per-ip N
                            once half the connections are taken, an address holding this
                            many gets no more (default 256)
  --max-connections-per-net N
                            likewise for a /24 (IPv4) or /64 (IPv6) network (default 512)
  --max-subscriptions N     channels and inboxes per connection (default 256)
  --max-keys N              key owners one connection may announce (default 4)
  --max-connection-memory BYTES
                            channel names, inboxes and keys the relay remembers for one
                            connection, in bytes (default 65536)
  --key-change-interval-ms N
                            a key owner's key may change at most this often; the same key
                            again is never forwarded twice (default 10000)
  --proven-hold-ms N        an identity proven by a connection that ended stays reserved
                            this long for one that proves it again: no key announcement,
                            inbox subscription or direct message in its name from anyone
                            else (default 60000)
  --max-channel-name BYTES  longest channel name a subscription may carry (default 1024)
  --ping-interval-ms N      time between pings; two unanswered pings close the connection
                            (default 30000)
  --threads N               event-loop threads (default 1)
  --max-msg-rate N          channel and direct messages per second one connection may keep
                            sending, key announcements counted too (default 50; 0 turns flood
                            control off). A faster sender is slowed: nothing more is read
                            from it until its allowance returns, so only its own messages wait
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
                            read or write it, or if it is not a regular file); the log shows
                            the key's fingerprint, which clients pin (kelvor-cli
                            --relay-pin, VELANTRA_RELAY_PIN). Clients that pin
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
  --node-name NAME          this node's name in the cluster, kept across its restarts: a
                            node that starts again under its name takes its earlier run's
                            identities back at once (default: the host's name and the TCP
                            port)
  --history N               messages kept per channel, and per inbox of an identity proven
                            here, for clients that come back or join late (default 1000; 0
                            keeps none). Kept in memory only: a restart loses them
  --history-age SECONDS     oldest message kept (default 3600)
  --history-bytes BYTES     memory all kept messages may take together, frames plus 160
                            bytes each (default 67108864); the oldest go first
  --inbox-store FILE        keep direct messages to identities proven here in this SQLite
                            file (created 0600), so they survive a restart of the relay; not
                            with --redis (default: memory only)
  --inbox-retention SECONDS how long the store keeps a message (default 604800, 7 days)
  --inbox-bytes BYTES       frames the store keeps per inbox (default 4194304); the oldest
                            go first
  --inbox-store-bytes BYTES frames the store keeps in all inboxes together (default
                            1073741824); the oldest go first
  --metrics-port N          serve Prometheus metrics over HTTP at /metrics on this port
                            (default: not served)
  --metrics-host ADDR       address the metrics are served on (default 127.0.0.1)
  --version                 show the version
  --help                    show this text

Log lines go to standard error. SIGINT or SIGTERM stops the relay.
)";
}

}  // namespace kelvor_relay
