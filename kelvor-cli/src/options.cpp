/*
 * Builds the client's settings from the command line and the environment, and holds the help text
 * that describes them. parse_command_line walks the arguments first and then fills what they left
 * open from the variables, so a flag is preferred to its variable, except that --allow-plain does
 * not lift a secure-only setting from the environment. Checks that involve two settings wait until
 * the values they need are settled. The first problem found ends the parsing with a message for
 * the caller to print. check_channel_name also serves the /join command, so a name is judged alike
 * in both places.
 */
#include "kelvor_cli/options.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <system_error>

#include "brisel/frame.hpp"

namespace kelvor_cli {
namespace {

// Returns an unexpected rather than a finished result, so the same helper fits both the outer
// function and the switch_flag lambda, whose expected types differ.
std::unexpected<std::string> bad(std::string_view flag, std::string_view what) {
  return std::unexpected(kelvor::concat({flag, ": ", what}));
}

// More than a relay keeps of a channel is of no use, and the wire holds 32 bits.
constexpr std::uint32_t kMaxHistory = 100000;

// parse_count: a count of messages in decimal, 0 to kMaxHistory.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  // The length limit keeps the sum below from overflowing: six digits reach 999999 at most, far
  // inside 32 bits. It also refuses longer spellings of small numbers, such as "0000005".
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::uint32_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "250" the count goes 2, 25, 250.
    count = count * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Six digits can still exceed the limit: 100000 passes, 100001 does not.
  if (count > kMaxHistory) return std::nullopt;
  return count;
}

}  // namespace

// Returns the problem as text, or nothing when the name may be used; a caller that tests the
// result as a bool therefore has true for a bad name. Names that would read as direct
// conversations are refused, so that a channel and a direct conversation cannot share a key.
std::optional<std::string> check_channel_name(std::string_view name) {
  if (const auto problem = brisel::channel_name_problem(name)) return std::string(*problem);
  if (kelvor::is_dm_key(name)) {
    return "names starting with \"dm:\" are direct-message conversations; use /dm HEX text";
  }
  return std::nullopt;
}

// Returns either complete settings or one error text. The variables arrive as parameters instead
// of being read here, with nullopt for one that is not set. When a flag that takes a value is
// repeated, the last one counts, since each simply overwrites the setting.
std::expected<CommandLine, std::string> parse_command_line(
    std::span<const std::string_view> args, std::optional<std::string_view> relay_variable,
    std::optional<std::string_view> secure_only_variable, std::optional<std::string_view> relay_pin_variable,
    std::optional<std::string_view> profile_variable) {
  CommandLine out;
  Options& o = out.options;
  bool relay_given = false;
  bool allow_plain = false;
  // Kept apart from o.relay until the end, because --relay replaces that whole object and may come
  // after --relay-pin.
  std::optional<tarn::core::RelayFingerprint> pin;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inline_value;
    // Only the first "=" splits, so "--channel=a=b" has the value "a=b". Short options are not
    // split: "-h=x" stays whole and ends as an unknown option.
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Calling this may move i on to the next argument, so a branch must call it once and keep the
    // result. For "--history 20" it returns "20" and the loop then continues after it; for
    // "--history=20" i stays. An empty inline value, as in "--channel=", counts as given and is
    // left to the branch's own check.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // For flags without a value: "--json=1" is an error, while the argument after a plain "--json"
    // is left for the loop to read as its own.
    const auto switch_flag = [&](bool& slot) -> std::expected<void, std::string> {
      if (inline_value) return bad(flag, "takes no value");
      slot = true;
      return {};
    };

    if (flag == "--help" || flag == "-h") {
      // Help does not end the parsing; a bad argument after it is still reported as an error.
      if (auto set = switch_flag(out.help); !set) return std::unexpected(set.error());
    } else if (flag == "--json") {
      if (auto set = switch_flag(o.json); !set) return std::unexpected(set.error());
    } else if (flag == "--secure-only") {
      // The local bool only gives switch_flag something to set; the setting itself is the policy
      // below.
      bool secure_only = false;
      if (auto set = switch_flag(secure_only); !set) return std::unexpected(set.error());
      o.policy = kelvor::TransportPolicy::SecureOnly;
    } else if (flag == "--allow-plain") {
      if (auto set = switch_flag(allow_plain); !set) return std::unexpected(set.error());
    } else if (flag == "--no-reconnect") {
      bool no_reconnect = false;
      if (auto set = switch_flag(no_reconnect); !set) return std::unexpected(set.error());
      o.reconnect = false;
    } else if (flag == "--relay") {
      const auto v = value();
      if (!v) return bad(flag, "needs host[:tcpport[:tarnport]]");
      auto relay = kelvor::parse_relay_setting(*v);
      if (!relay) return bad(flag, relay.error().text());
      o.relay = std::move(*relay);
      // Remembered so that the relay variable is not even parsed later: a malformed value there
      // cannot stop a run that names its relay.
      relay_given = true;
    } else if (flag == "--relay-pin") {
      const auto v = value();
      if (!v) return bad(flag, "needs the relay's fingerprint (64 hex digits)");
      auto parsed = tarn::core::parse_fingerprint(*v);
      if (!parsed) return bad(flag, parsed.error().text());
      pin = *parsed;
    } else if (flag == "--profile") {
      const auto v = value();
      if (!v) return bad(flag, "needs a profile name");
      if (auto problem = kelvor::profile_name_problem(*v)) return bad(flag, *problem);
      o.profile = std::string(*v);
    } else if (flag == "--passphrase-fd") {
      const auto v = value();
      int fd = -1;
      // The empty result stands in when there is no value, so v is not dereferenced; the !v test
      // below then reports the error.
      const auto [end, ec] =
          v ? std::from_chars(v->data(), v->data() + v->size(), fd) : std::from_chars_result{};
      // The end pointer must reach the end of the value, or "3x" would pass as 3. A number too
      // large for an int fails through ec, and "-1" parses but is caught by the sign test. Whether
      // the descriptor is open is not checked here.
      if (!v || v->empty() || ec != std::errc() || end != v->data() + v->size() || fd < 0) {
        return bad(flag, "needs a file descriptor number");
      }
      o.passphrase_fd = fd;
    } else if (flag == "--history") {
      const auto v = value();
      const auto count = v ? parse_count(*v) : std::nullopt;
      // A missing value and a malformed one share this message, as both leave count empty.
      if (!count) return bad(flag, "needs a number of messages from 0 to " + std::to_string(kMaxHistory));
      o.history = *count;
    } else if (flag == "--channel") {
      const auto v = value();
      if (!v) return bad(flag, "needs a channel name");
      if (auto problem = check_channel_name(*v)) return bad(flag, *problem);
      o.channel = std::string(*v);
    } else if (flag.starts_with("-")) {
      // Shows args[i] rather than flag, so the user sees the argument as typed, with any "=value"
      // part. No value was taken on this path, so i still points at it.
      return std::unexpected(kelvor::concat({"unknown option: ", args[i]}));
    } else {
      return std::unexpected(kelvor::concat({"unexpected argument: ", args[i]}));
    }
  }

  // The variable is consulted only without --relay; passing nullopt for an unset one leaves the
  // default to relay_config_from.
  if (!relay_given) {
    auto relay = kelvor::relay_config_from(relay_variable);
    if (!relay) return std::unexpected(relay.error().text());
    o.relay = std::move(*relay);
  }
  // Same rule as for the relay: a pin given as a flag keeps the variable from being parsed.
  if (!pin) {
    auto from_variable = kelvor::relay_pin_from(relay_pin_variable);
    if (!from_variable) return std::unexpected(from_variable.error().text());
    pin = *from_variable;
  }
  // Has to follow both ways of setting o.relay, each of which would overwrite the pin.
  o.relay.relay_pin = pin;
  // Compares the two flags alone, so it must run before the environment can change the policy.
  // Secure-only from the variable together with --allow-plain is no error; it is settled further
  // down.
  if (o.policy == kelvor::TransportPolicy::SecureOnly && allow_plain) {
    return std::unexpected(std::string("--allow-plain and --secure-only contradict each other"));
  }
  // An empty variable counts as not set, whereas an empty --profile value goes to the name check.
  // The error names the variable, so the user knows where the bad name came from.
  if (!o.profile && profile_variable && !profile_variable->empty()) {
    if (auto problem = kelvor::profile_name_problem(*profile_variable)) {
      return bad(kelvor::kProfileEnvironmentVariable, *problem);
    }
    o.profile = std::string(*profile_variable);
  }
  // Placed after the profile variable is read, so --passphrase-fd also works with a profile that
  // comes from the environment.
  if (o.passphrase_fd && !o.profile) return bad("--passphrase-fd", "needs --profile (or VELANTRA_PROFILE)");
  // With --secure-only the policy is final and the variable is not parsed. Otherwise the variable
  // decides first, and --allow-plain can then only change a policy that is not secure-only.
  if (o.policy != kelvor::TransportPolicy::SecureOnly) {
    auto policy = kelvor::transport_policy_from(secure_only_variable);
    if (!policy) return std::unexpected(policy.error().text());
    o.policy = *policy;
    // Secure-only from the environment still wins: it only ever forbids plain TCP.
    if (allow_plain && o.policy != kelvor::TransportPolicy::SecureOnly) {
      o.policy = kelvor::TransportPolicy::PlainAllowed;
    }
  }
  return out;
}

// The raw text is broken up where the program name, default relay host and ports go in, so those
// follow the constants. The rest is plain text to be kept in step by hand: the flags with
// parse_command_line, the commands with parse_command and help_text, and the history range and
// exit statuses with their constants.
std::string usage_text(std::string_view program) {
  return kelvor::concat({"usage: ", program, R"( [options]

A terminal client for the relay chat. Connects with a fresh identity (or the one kept in
a profile, see --profile), prints
  identity <64 hex digits>
  transport TARN <suite> | transport TCP
then reads standard input line by line (at a terminal, with line editing and a prompt
naming the current conversation, "#kelvor> " or "dm:1a2b3c4d> "):
  text             a message to the current conversation
  //text           a message that starts with "/text"
  /join NAME       subscribe to channel NAME and make it the current conversation
  /dm HEX text     a direct message to the identity HEX, sealed to the key it
                   announced; its conversation becomes the current one
  /reply text      a direct message to the sender of the last one received
  /verify HEX      print the safety code of the direct conversation with HEX:
                   safety HEX <12 groups of 5 digits>; compare it with the other
                   user's out of band
  /trust HEX       mark HEX verified, accepting a new key it announced; direct
                   messages held because its key changed then go out
  /nick HEX name   a nickname for the identity HEX (kept only with --profile), printed
                   as: name (first 8 hex digits); without a name, removes it
  /reconnect       try to reconnect at once while the connection is down
  /help            list the commands
  /quit            end (so does the end of input)
HEX is an identity's 64 hex digits, or its first 8 or more when exactly one identity
known in this run (a writer seen, a peer addressed or named) starts with them.
Every received message is printed as
  HH:MM #channel sender: text
  HH:MM dm:<first 8 hex digits> sender: text
with the further lines of a text indented below, and "[earlier] " before a message the
relay sent from its log (asked for with --history, or missed while reconnecting). Control
characters from the network are shown as ^X, direction and invisible characters by their
code (<U+202E>). Own messages are not echoed; joins, trusts and sends are confirmed on
standard error (a send once the relay acknowledged it, where it does; else once written).

options:
  --relay HOST[:TCPPORT[:TARNPORT]][,HOST[:TCPPORT[:TARNPORT]]...]
                   where the relay is (default: $VELANTRA_RELAY, else )",
                         kelvor::kDefaultRelayHost, ":", std::to_string(kelvor::kDefaultTcpPort), ":",
                         std::to_string(kelvor::kDefaultTarnPort),
                         R"();
                   an IPv6 address goes in brackets, as in [::1]:7780; the nodes of a
                   cluster are listed with commas: the client starts on the first that
                   answers, prints "node HOST:PORT", and moves to the next one when its
                   connection is lost
  --channel NAME   the conversation to start in, subscribed at start (default kelvor)
  --history N      on joining a channel (the one started in, and /join), ask the relay for
                   its last N messages (a relay that keeps a log has them); they are
                   printed first, each line led by "[earlier] " (in JSON: "earlier":true)
  --json           print one JSON object per line instead: the start lines as
                   {"type":"identity",...} and {"type":"transport",...}, messages as
                   {"type":"message","channel","sender","text","time","own","is_dm"},
                   with "sender_identity" (64 hex digits) when the writer is known,
                   then "signed" (true when the writer's signature proved it) and
                   "signature_failed":true for the warning shown in place of a message
                   whose signature failed; in plain mode a message from a verified peer
                   that no signature proves shows "[not signed]" after the sender;
                   own messages that were sent are printed too, with "own":true;
                   a relay that acknowledges messages answers each own one, printed as
                   {"type":"ack","conversation","id","status","reason"} with status
                   "routed", "refused" or "unacknowledged" (no answer in time)
                   and safety codes as {"type":"safety","identity","code","verified",
                   "key_changed"}
  --relay-pin HEX  the relay's fingerprint (64 hex digits, kelvor-relay --fingerprint): use
                   the Tarn secure transport only, and only with the relay that proves
                   the key with that fingerprint; any other answer ends the attempt with
                   "Relay authentication failed" (also from $VELANTRA_RELAY_PIN)
  --secure-only    use the Tarn secure transport or nothing; never fall back to plain TCP,
                   also not when reconnecting (also when $VELANTRA_SECURE_ONLY is 1)
  --allow-plain    fall back to plain TCP whenever Tarn fails, also when reconnecting
                   after Tarn worked (also when $VELANTRA_SECURE_ONLY is 0); without it,
                   only the first connection falls back
  --no-reconnect   end with status 3 when the connection is lost instead of reconnecting
  --profile NAME   keep the identity, its ML-KEM key pair, nicknames, joined channels and
                   the peers' keys with their verified marks across runs, sealed under a
                   passphrase in $XDG_DATA_HOME/velantra/NAME.profile (else
                   ~/.local/share/velantra/); asked at the terminal, twice when the
                   profile is new (also from $VELANTRA_PROFILE). NAME: letters, digits,
                   '_' and '-'. Without a profile nothing is written to disk
  --passphrase-fd N
                   read the profile's passphrase as one line from file descriptor N
                   (0: the first line of standard input) instead of the terminal
  -h, --help       show this text

When the relay announces a new key for a peer seen before, a WARNING line says so; direct
messages to that peer are held (not sealed, not sent) until /trust HEX accepts the key.

A lost connection is retried in the background, first after 1 s, then after 2, 4, 8 ...
up to 30 s between attempts; each attempt is one line on standard error. What is typed
meanwhile waits in memory (up to 1000 messages or 4 MiB) and goes out in order once the
connection is back; at the end of input the client waits for it to go out, /quit drops it.

Failures go to standard error, one line each. Exit status: 0 at the end of input or
/quit, 1 when no relay could be reached (with --secure-only: no secure connection),
2 on bad arguments, 3 when the connection to the relay is lost while running (with
--no-reconnect), or /quit left typed messages unsent, 4 when the profile could not be
opened or created (wrong passphrase, damaged file, open in another process).
)"});
}

}  // namespace kelvor_cli
