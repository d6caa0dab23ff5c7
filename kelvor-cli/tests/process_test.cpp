// kelvor-cli as a program: clients talking through a relay program, scripted through their
// standard streams, and the exit statuses.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "brisel/utf8.hpp"
#include "json_check.hpp"
#include "process_support.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor_cli {
namespace {

using test::Child;
using test::JsonObject;
using test::RefusingPort;
using test::RelayProcess;
using test::Watcher;

bool is_clock_time(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() == 5 && digit(text[0]) && digit(text[1]) && text[2] == ':' && digit(text[3]) &&
         digit(text[4]) && (text[0] - '0') * 10 + (text[1] - '0') < 24 && text[3] < '6';
}

std::string repeated(std::string_view line, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += line;
  return all;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// untimed: a message line without its "HH:MM " start, which is checked on the way.
// sorted_lines: text's lines in sorted order. A sent message is confirmed once it has been
// written to the relay, which the client's network thread does while the next line is read:
// its line may come before or after the confirmation of what was typed next.
std::vector<std::string> sorted_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string untimed(const std::optional<std::string>& line) {
  if (!line) return "(no line)";
  EXPECT_TRUE(line->size() > 6 && is_clock_time(line->substr(0, 5)) && (*line)[5] == ' ') << *line;
  return line->size() > 6 ? line->substr(6) : *line;
}

// The transport a client is expected to report on its second line.
enum class Transport { Tcp, Tarn };

// A kelvor-cli process started against a relay, by default one whose Tarn port refuses. The
// relay, secure-only and log settings of the test's own environment are not passed on.
class Cli : public Child {
 public:
  Cli(std::uint16_t relay_port, std::uint16_t tarn_port, std::vector<std::string> extra = {},
      Transport transport = Transport::Tcp)
      : Child(arguments(relay_port, tarn_port, extra),
              {"VELANTRA_RELAY", "VELANTRA_SECURE_ONLY", "VELANTRA_RELAY_PIN", "TARN_LOG"}),
        json_(std::find(extra.begin(), extra.end(), "--json") != extra.end()),
        transport_(transport) {}

  // started reads the two start lines and keeps the identity.
  void started() {
    const auto identity = out_line();
    ASSERT_TRUE(identity.has_value()) << rest_of_err();
    if (json_) {
      auto object = test::parse_json_object(*identity);
      ASSERT_TRUE(object && std::holds_alternative<std::string>((*object)["identity"])) << *identity;
      id = std::get<std::string>((*object)["identity"]);
      EXPECT_EQ(out_line(),
                transport_ == Transport::Tcp
                    ? R"({"type":"transport","transport":"TCP","suite":""})"
                    : R"({"type":"transport","transport":"TARN","suite":"Kyber768Falcon512Aes256"})");
    } else {
      ASSERT_TRUE(identity->starts_with("identity ")) << *identity;
      id = identity->substr(9);
      EXPECT_EQ(out_line(),
                transport_ == Transport::Tcp ? "transport TCP" : "transport TARN Kyber768Falcon512Aes256");
    }
    ASSERT_TRUE(is_lower_hex(id, 64)) << *identity;
  }

  // out_line: the next line of standard output. In JSON the relay's answers to own messages
  // ({"type":"ack",...}) are kept aside for next_ack, so that a test reading the
  // conversation reads it as a program that ignores them does.
  std::optional<std::string> out_line() {
    for (;;) {
      auto line = Child::out_line();
      if (!json_ || !line || !line->starts_with(R"({"type":"ack",)")) return line;
      acks_.push_back(std::move(*line));
    }
  }
  // next_ack: the next answer line, read from the output when none was kept aside; the
  // lines before it are kept for out_line.
  std::optional<std::string> next_ack() {
    while (acks_.empty()) {
      auto line = Child::out_line();
      if (!line) return std::nullopt;
      if (line->starts_with(R"({"type":"ack",)")) return line;
      ADD_FAILURE() << "a line before the answer: " << *line;
    }
    std::string ack = std::move(acks_.front());
    acks_.pop_front();
    return ack;
  }

  std::string id;

 private:
  std::deque<std::string> acks_;
  bool json_;
  Transport transport_;

  static std::vector<std::string> arguments(std::uint16_t relay_port, std::uint16_t tarn_port,
                                            const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        KELVOR_CLI_BINARY, "--relay",
        "127.0.0.1:" + std::to_string(relay_port) + ":" + std::to_string(tarn_port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

class CliProcess : public ::testing::Test {
 protected:
  // start: a client that is connected and whose subscription to the default channel the
  // relay has taken (the watcher saw a message it sent after it).
  std::unique_ptr<Cli> start(std::string_view ready_text, std::vector<std::string> extra = {}) {
    auto cli = std::make_unique<Cli>(relay.tcp_port(), tarn.port(), std::move(extra));
    cli->started();
    cli->write_line(ready_text);
    watcher.expect_message("kelvor", ready_text);
    return cli;
  }

  RelayProcess relay;
  RefusingPort tarn;
  Watcher watcher{relay.tcp_port()};
};

TEST_F(CliProcess, two_clients_exchange_channel_messages_in_order) {
  watcher.watch({"kelvor"});
  auto a = start("a ready");
  auto b = start("b ready");
  // Each names its writer: the other shows the first 8 digits of the writer's identity.
  const std::string a_says = "#kelvor " + a->id.substr(0, 8) + ": ";
  const std::string b_says = "#kelvor " + b->id.substr(0, 8) + ": ";
  EXPECT_EQ(untimed(a->out_line()), b_says + "b ready");

  const std::vector<std::string> texts = {"one", "two", "  three  ", "caf\xC3\xA9 \xF0\x9F\x98\x80", "four"};
  for (const std::string& text : texts) ASSERT_TRUE(a->write_line(text));
  for (const std::string& text : texts) EXPECT_EQ(untimed(b->out_line()), a_says + text);

  ASSERT_TRUE(b->write_line("back to you"));
  EXPECT_EQ(untimed(a->out_line()), b_says + "back to you");

  // A client that names no writer still gets through, shown with zeros.
  watcher.send("kelvor", "unnamed");
  EXPECT_EQ(untimed(a->out_line()), "#kelvor 00000000: unnamed");
  EXPECT_EQ(untimed(b->out_line()), "#kelvor 00000000: unnamed");

  // A last line without a line feed still goes out; the end of input ends the client.
  ASSERT_TRUE(a->write("bye"));
  a->close_input();
  EXPECT_EQ(untimed(b->out_line()), a_says + "bye");
  EXPECT_EQ(a->wait_exit(), 0);
  ASSERT_TRUE(b->write_line("/quit"));
  EXPECT_EQ(b->wait_exit(), 0);

  // Own messages are not echoed in plain output (nor is a prompt written into a pipe), each
  // is confirmed on standard error, and nothing failed.
  EXPECT_EQ(a->rest_of_out(), "");
  EXPECT_EQ(b->rest_of_out(), "");
  EXPECT_EQ(a->rest_of_err(), repeated("sent to #kelvor\n", 1 + texts.size() + 1));
  EXPECT_EQ(b->rest_of_err(), repeated("sent to #kelvor\n", 2));
}

TEST_F(CliProcess, join_subscribes_and_moves_the_conversation) {
  watcher.watch({"kelvor", "news"});
  auto a = start("a ready");
  auto b = start("b ready");
  const std::string a_short = a->id.substr(0, 8);
  const std::string b_short = b->id.substr(0, 8);
  EXPECT_EQ(untimed(a->out_line()), "#kelvor " + b_short + ": b ready");

  ASSERT_TRUE(b->write_line("/join news"));
  ASSERT_TRUE(b->write_line("b in news"));  // after the subscription, on the same connection
  watcher.expect_message("news", "b in news");

  ASSERT_TRUE(a->write_line("before"));
  EXPECT_EQ(untimed(b->out_line()), "#kelvor " + a_short + ": before");
  ASSERT_TRUE(a->write_line("/join news"));
  ASSERT_TRUE(a->write_line("after"));
  EXPECT_EQ(untimed(b->out_line()), "#news " + a_short + ": after");

  // b's lines go to news now, and a, subscribed by its /join, hears them.
  ASSERT_TRUE(b->write_line("reply"));
  EXPECT_EQ(untimed(a->out_line()), "#news " + b_short + ": reply");

  // Joining back moves a's conversation back; b still hears the default channel too.
  ASSERT_TRUE(a->write_line("/join kelvor"));
  ASSERT_TRUE(a->write_line("home"));
  EXPECT_EQ(untimed(b->out_line()), "#kelvor " + a_short + ": home");
  a->close_input();
  EXPECT_EQ(a->wait_exit(), 0);
  // Each join and each message is confirmed, naming where plain lines go.
  EXPECT_EQ(
      sorted_lines(a->rest_of_err()),
      sorted_lines("sent to #kelvor\nsent to #kelvor\njoined #news: plain lines go there\nsent to #news\n"
                   "joined #kelvor: plain lines go there\nsent to #kelvor\n"));
}

TEST_F(CliProcess, initial_channel_is_current_and_subscribed) {
  watcher.watch({"kelvor", "ops"});
  auto a = std::make_unique<Cli>(relay.tcp_port(), tarn.port(), std::vector<std::string>{"--channel", "ops"});
  a->started();
  ASSERT_TRUE(a->write_line("on ops"));
  watcher.expect_message("ops", "on ops");
  watcher.send("ops", "heard");
  EXPECT_EQ(untimed(a->out_line()), "#ops 00000000: heard");
  watcher.send("kelvor", "default too");  // the default channel is subscribed as well
  EXPECT_EQ(untimed(a->out_line()), "#kelvor 00000000: default too");
}

TEST_F(CliProcess, two_clients_exchange_direct_messages) {
  watcher.watch({"kelvor"});
  auto a = start("a ready");
  // b announces its key after a joined, so the relay passes it on to a before b's line.
  auto b = start("b ready", {"--json"});
  EXPECT_EQ(untimed(a->out_line()), "#kelvor " + b->id.substr(0, 8) + ": b ready");
  const auto json_line = [&]() -> JsonObject {
    const auto line = b->out_line();
    auto object = line ? test::parse_json_object(*line) : std::nullopt;
    if (!object) ADD_FAILURE() << "not a JSON line: " << line.value_or("(none)") << b->rest_of_err();
    return object.value_or(JsonObject{});
  };
  (void)json_line();  // b's own ready line
  const std::string& b_id = b->id;

  // An identity in upper case is accepted; the conversation is keyed in lower case.
  std::string b_upper = b_id;
  for (char& c : b_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(a->write_line("/dm " + b_upper + " only for you"));
  JsonObject received = json_line();
  ASSERT_TRUE(std::holds_alternative<std::string>(received["time"]));
  EXPECT_TRUE(is_clock_time(std::get<std::string>(received["time"])));
  received.erase("time");
  EXPECT_EQ(received, (JsonObject{{"type", "message"},
                                  {"channel", "dm:" + a->id},
                                  {"sender", a->id.substr(0, 8)},
                                  {"sender_identity", a->id},
                                  {"text", "only for you"},
                                  {"own", false},
                                  {"is_dm", true},
                                  {"signed", true}}));

  // The direct conversation is a's current one now: a plain line goes there too.
  ASSERT_TRUE(a->write_line("and this"));
  received = json_line();
  EXPECT_EQ(received["channel"], test::JsonValue{"dm:" + a->id});
  EXPECT_EQ(received["text"], test::JsonValue{"and this"});

  EXPECT_EQ(a->err_line(), "sent to #kelvor");
  EXPECT_EQ(a->err_line(), "direct conversation with " + b_id.substr(0, 8) + " " + b_id +
                               ": plain lines go there, sealed end to end (/join NAME to leave)");
  EXPECT_EQ(a->err_line(), "sent to dm:" + b_id.substr(0, 8) + ", sealed");
  EXPECT_EQ(a->err_line(), "sent to dm:" + b_id.substr(0, 8) + ", sealed");

  // a names b locally; a name that would pass for another identity is refused.
  ASSERT_TRUE(a->write_line("/nick " + b_id + " Bob (" + a->id.substr(0, 8) + ")"));
  EXPECT_EQ(a->err_line(), "nick failed: nickname may not hold brackets");
  ASSERT_TRUE(a->write_line("/nick " + b_id + " Bob"));
  EXPECT_EQ(a->err_line(), "nickname set: Bob (" + b_id.substr(0, 8) + ")");

  // b answers; a prints it with the short form of the conversation and b's nickname.
  ASSERT_TRUE(b->write_line("/dm " + a->id + " loud and clear"));
  JsonObject own = json_line();
  EXPECT_EQ(own["own"], test::JsonValue{true});
  EXPECT_EQ(own["is_dm"], test::JsonValue{true});
  EXPECT_EQ(untimed(a->out_line()),
            "dm:" + b_id.substr(0, 8) + " Bob (" + b_id.substr(0, 8) + "): loud and clear");

  // The watcher, on the channel, heard none of it.
  ASSERT_TRUE(a->write_line("/join kelvor"));
  ASSERT_TRUE(a->write_line("back on the channel"));
  watcher.expect_message("kelvor", "back on the channel");
  a->close_input();
  b->close_input();
  EXPECT_EQ(a->wait_exit(), 0);
  EXPECT_EQ(b->wait_exit(), 0);
  EXPECT_EQ(a->rest_of_err(), "joined #kelvor: plain lines go there\nsent to #kelvor\n");
  // In JSON the own messages printed are the confirmations.
  EXPECT_EQ(b->rest_of_err(), "");
}

TEST_F(CliProcess, both_ends_print_the_same_safety_code_and_trust_marks_it_verified) {
  watcher.watch({"kelvor"});
  auto a = start("a ready");
  auto b = start("b ready", {"--json"});
  EXPECT_EQ(untimed(a->out_line()), "#kelvor " + b->id.substr(0, 8) + ": b ready");
  (void)b->out_line();  // b's own ready line

  ASSERT_TRUE(a->write_line("/verify " + b->id));
  const auto a_line = a->out_line();
  ASSERT_TRUE(a_line.has_value()) << a->rest_of_err();
  const std::string prefix = "safety " + b->id + " ";
  ASSERT_TRUE(a_line->starts_with(prefix)) << *a_line;
  const std::string code = a_line->substr(prefix.size());
  // 12 groups of 5 digits.
  ASSERT_EQ(code.size(), 71u) << code;
  for (std::size_t i = 0; i < code.size(); ++i) {
    EXPECT_EQ(code[i] == ' ', i % 6 == 5) << code;
    if (i % 6 != 5) {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(code[i]))) << code;
    }
  }

  const auto safety_of = [&](const std::string& command) {
    EXPECT_TRUE(b->write_line(command));
    const auto line = b->out_line();
    auto object = line ? test::parse_json_object(*line) : std::nullopt;
    if (!object) ADD_FAILURE() << "not a JSON line: " << line.value_or("(none)") << b->rest_of_err();
    return object.value_or(JsonObject{});
  };
  const JsonObject expected_before = {
      {"type", "safety"}, {"identity", a->id}, {"code", code}, {"verified", false}, {"key_changed", false}};
  JsonObject expected_after = expected_before;
  expected_after["verified"] = true;
  // Upper case is read as the same identity.
  std::string a_upper = a->id;
  for (char& c : a_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(safety_of("/verify " + a_upper), expected_before);
  EXPECT_EQ(safety_of("/trust " + a->id), expected_after);
  EXPECT_EQ(safety_of("/verify " + a->id), expected_after);

  // An identity nobody announced has no code; a malformed one is refused.
  const std::string stranger(64, 'e');
  EXPECT_EQ(a->err_line(), "sent to #kelvor");
  ASSERT_TRUE(a->write_line("/verify " + stranger));
  EXPECT_EQ(a->err_line(), "verify failed: no key for recipient");
  ASSERT_TRUE(a->write_line("/trust 12ab"));
  EXPECT_EQ(a->err_line(), "trust failed: identity prefix \"12ab\" too short: give at least 8 hex digits");
  ASSERT_TRUE(a->write_line("/verify"));
  EXPECT_EQ(a->err_line(), "usage: /verify HEX");

  a->close_input();
  b->close_input();
  EXPECT_EQ(a->wait_exit(), 0);
  EXPECT_EQ(b->wait_exit(), 0);
  EXPECT_EQ(b->rest_of_err(), "");
}

TEST_F(CliProcess, json_lines_parse_and_hostile_text_stays_inert) {
  watcher.watch({"kelvor"});
  auto a = std::make_unique<Cli>(relay.tcp_port(), tarn.port(), std::vector<std::string>{"--json"});
  const auto json_line = [&]() -> JsonObject {
    const auto line = a->out_line();
    if (!line) {
      ADD_FAILURE() << "no line; stderr: " << a->rest_of_err();
      return {};
    }
    auto object = test::parse_json_object(*line);
    if (!object) {
      ADD_FAILURE() << "not a JSON object: " << *line;
      return {};
    }
    return *object;
  };

  JsonObject first = json_line();
  EXPECT_EQ(first["type"], test::JsonValue{"identity"});
  ASSERT_TRUE(std::holds_alternative<std::string>(first["identity"]));
  const std::string id = std::get<std::string>(first["identity"]);
  EXPECT_TRUE(is_lower_hex(id, 64)) << id;
  EXPECT_EQ(json_line(), (JsonObject{{"type", "transport"}, {"transport", "TCP"}, {"suite", ""}}));

  // An own message that went out is printed too, marked own.
  ASSERT_TRUE(a->write_line("a \"ready\""));
  watcher.expect_message("kelvor", "a \"ready\"");
  JsonObject own = json_line();
  ASSERT_TRUE(std::holds_alternative<std::string>(own["time"]));
  EXPECT_TRUE(is_clock_time(std::get<std::string>(own["time"])));
  own.erase("time");
  EXPECT_EQ(own, (JsonObject{{"type", "message"},
                             {"channel", "kelvor"},
                             {"sender", id.substr(0, 8)},
                             {"sender_identity", id},
                             {"text", "a \"ready\""},
                             {"own", true},
                             {"is_dm", false},
                             {"signed", false}}));

  // A body no terminal line could carry: escapes, a line break that would fake a second
  // message, a carriage return, a zero byte and ill-formed UTF-8.
  auto b = start("b ready");
  JsonObject named = json_line();  // b's ready line, naming b
  named.erase("time");
  EXPECT_EQ(named, (JsonObject{{"type", "message"},
                               {"channel", "kelvor"},
                               {"sender", b->id.substr(0, 8)},
                               {"sender_identity", b->id},
                               {"text", "b ready"},
                               {"own", false},
                               {"is_dm", false},
                               {"signed", true}}));
  const std::string hostile = std::string("\x1b]0;owned\x07 \"q\" \\ \n09:00 #kelvor 00000000: forged\r\t") +
                              std::string(1, '\0') +
                              "caf\xC3\xA9 \xFF\xC2\x9B"
                              "end";
  watcher.send("kelvor", hostile);

  JsonObject received = json_line();
  received.erase("time");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hostile.data());
  EXPECT_EQ(received, (JsonObject{{"type", "message"},
                                  {"channel", "kelvor"},
                                  {"sender", "00000000"},
                                  {"text", brisel::decode_utf8_lossy(std::span(bytes, hostile.size()))},
                                  {"own", false},
                                  {"is_dm", false},
                                  {"signed", false}}));

  EXPECT_EQ(untimed(b->out_line()), "#kelvor 00000000: ^[]0;owned^G \"q\" \\ ");
  // The line break goes on indented: it cannot start a line that passes for a message.
  EXPECT_EQ(b->out_line(), "      09:00 #kelvor 00000000: forged^M^I^@caf\xC3\xA9 \xEF\xBF\xBDM-^[end");
  // A direction override cannot turn what the terminal shows.
  watcher.send("kelvor", "see \xE2\x80\xAEtxt.exe");
  EXPECT_EQ(untimed(b->out_line()), "#kelvor 00000000: see <U+202E>txt.exe");
  // The next line is the next message.
  watcher.send("kelvor", "next");
  EXPECT_EQ(untimed(b->out_line()), "#kelvor 00000000: next");
}

TEST_F(CliProcess, json_reports_the_relays_answer_and_history_comes_marked_earlier) {
  watcher.watch({"kelvor", "news"});
  // Said before anyone joins: only the relay's log has it.
  for (const char* text : {"old 1", "old 2", "old 3"}) watcher.send("news", text);

  auto a = std::make_unique<Cli>(relay.tcp_port(), tarn.port(),
                                 std::vector<std::string>{"--json", "--history", "2", "--channel", "news"});
  a->started();
  const auto json = [&](std::optional<std::string> line) -> JsonObject {
    if (!line) {
      ADD_FAILURE() << "no line; stderr: " << a->rest_of_err();
      return {};
    }
    auto object = test::parse_json_object(*line);
    if (!object) {
      ADD_FAILURE() << "not a JSON object: " << *line;
      return {};
    }
    object->erase("time");
    return *object;
  };
  for (const char* text : {"old 2", "old 3"}) {
    EXPECT_EQ(json(a->out_line()), (JsonObject{{"type", "message"},
                                               {"channel", "news"},
                                               {"sender", "00000000"},
                                               {"text", text},
                                               {"own", false},
                                               {"is_dm", false},
                                               {"signed", false},
                                               {"earlier", true}}));
  }

  ASSERT_TRUE(a->write_line("hello news"));
  watcher.expect_message("news", "hello news");
  EXPECT_EQ(json(a->out_line()), (JsonObject{{"type", "message"},
                                             {"channel", "news"},
                                             {"sender", a->id.substr(0, 8)},
                                             {"sender_identity", a->id},
                                             {"text", "hello news"},
                                             {"own", true},
                                             {"is_dm", false},
                                             {"signed", false}}));
  JsonObject ack = json(a->next_ack());
  ASSERT_TRUE(std::holds_alternative<std::string>(ack["id"]));
  EXPECT_TRUE(is_lower_hex(std::get<std::string>(ack["id"]), 32)) << std::get<std::string>(ack["id"]);
  ack.erase("id");
  EXPECT_EQ(ack,
            (JsonObject{{"type", "ack"}, {"conversation", "news"}, {"status", "routed"}, {"reason", ""}}));

  // Live after the history: not earlier.
  watcher.send("news", "live");
  EXPECT_EQ(json(a->out_line()), (JsonObject{{"type", "message"},
                                             {"channel", "news"},
                                             {"sender", "00000000"},
                                             {"text", "live"},
                                             {"own", false},
                                             {"is_dm", false},
                                             {"signed", false}}));

  // In plain mode /join asks for it too; each line says it is earlier.
  auto b = std::make_unique<Cli>(relay.tcp_port(), tarn.port(), std::vector<std::string>{"--history", "3"});
  b->started();
  ASSERT_TRUE(b->write_line("/join news"));
  for (const std::string& expected :
       {std::string("#news 00000000: old 3"), "#news " + a->id.substr(0, 8) + ": hello news",
        std::string("#news 00000000: live")}) {
    const auto line = b->out_line();
    ASSERT_TRUE(line && line->starts_with("[earlier] ")) << line.value_or("(no line)");
    EXPECT_EQ(untimed(line->substr(10)), expected);
  }
  watcher.send("news", "now");
  EXPECT_EQ(untimed(b->out_line()), "#news 00000000: now");
}

TEST_F(CliProcess, failures_are_one_line_each_and_send_nothing) {
  watcher.watch({"kelvor"});
  auto a = std::make_unique<Cli>(relay.tcp_port(), tarn.port());
  a->started();

  // The watcher listens at its inbox but never announced a key: nothing can be sealed to it.
  const std::string peer = velantra_pqc::to_hex(watcher.identity());
  // Short of all 64 digits it is a prefix, and a never wrote to the watcher nor heard it.
  ASSERT_TRUE(a->write_line("/dm " + peer.substr(0, 63) + " secret"));
  EXPECT_EQ(a->err_line(), "send failed: no known identity starts with " + peer.substr(0, 63));
  ASSERT_TRUE(a->write_line("/dm " + peer + "0 secret"));
  EXPECT_EQ(a->err_line(), "send failed: not an identity: 65 hex digits, an identity has 64");
  ASSERT_TRUE(a->write_line("/dm " + peer + " secret"));
  EXPECT_EQ(a->err_line(), "direct conversation with " + peer.substr(0, 8) + " " + peer +
                               ": plain lines go there, sealed end to end (/join NAME to leave)");
  EXPECT_EQ(a->err_line(), "send failed: no key for recipient");
  ASSERT_TRUE(a->write_line("still secret"));  // the direct conversation is current now
  EXPECT_EQ(a->err_line(), "send failed: no key for recipient");
  ASSERT_TRUE(a->write_line("/join kelvor"));
  EXPECT_EQ(a->err_line(), "joined #kelvor: plain lines go there");
  ASSERT_TRUE(a->write_line("/whois bob"));
  const auto unknown = a->err_line();
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->starts_with("unknown command \"/whois\"")) << *unknown;
  ASSERT_TRUE(a->write_line("/join dm:" + peer));
  const auto refused = a->err_line();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("/join: ")) << *refused;

  // Had a direct message or anything else gone out, the watcher would see it before this,
  // which the relay routes after every earlier frame of the same connection.
  ASSERT_TRUE(a->write_line("//slash"));
  watcher.expect_message("kelvor", "/slash");

  // /quit ends the client although its input is still open.
  ASSERT_TRUE(a->write_line("/quit"));
  EXPECT_EQ(a->wait_exit(), 0);
  EXPECT_EQ(a->rest_of_out(), "");
  EXPECT_EQ(a->rest_of_err(), "sent to #kelvor\n");
}

TEST_F(CliProcess, identities_go_by_unique_prefixes_and_reply_answers_the_last_direct_message) {
  watcher.watch({"kelvor"});
  auto a = start("a ready");
  auto b = start("b ready");
  const std::string a8 = a->id.substr(0, 8);
  const std::string b8 = b->id.substr(0, 8);
  EXPECT_EQ(untimed(a->out_line()), "#kelvor " + b8 + ": b ready");
  EXPECT_EQ(a->err_line(), "sent to #kelvor");
  EXPECT_EQ(b->err_line(), "sent to #kelvor");
  ASSERT_TRUE(b->write_line("/reply too early"));
  EXPECT_EQ(b->err_line(), "reply failed: no direct message received yet");

  // a answers b by the digits it was shown; b replies without typing any.
  ASSERT_TRUE(a->write_line("/dm " + b8 + " by prefix"));
  EXPECT_EQ(untimed(b->out_line()), "dm:" + a8 + " " + a8 + ": by prefix");
  EXPECT_EQ(a->err_line(), "direct conversation with " + b8 + " " + b->id +
                               ": plain lines go there, sealed end to end (/join NAME to leave)");
  EXPECT_EQ(a->err_line(), "sent to dm:" + b8 + ", sealed");
  ASSERT_TRUE(b->write_line("/reply got it"));
  EXPECT_EQ(untimed(a->out_line()), "dm:" + b8 + " " + b8 + ": got it");
  EXPECT_EQ(b->err_line(), "direct conversation with " + a8 + " " + a->id +
                               ": plain lines go there, sealed end to end (/join NAME to leave)");
  EXPECT_EQ(b->err_line(), "sent to dm:" + a8 + ", sealed");
  ASSERT_TRUE(b->write_line("/reply again"));
  EXPECT_EQ(untimed(a->out_line()), "dm:" + b8 + " " + b8 + ": again");
  EXPECT_EQ(b->err_line(), "sent to dm:" + a8 + ", sealed");

  // The other commands take prefixes too, in either case.
  std::string b10_upper = b->id.substr(0, 10);
  for (char& c : b10_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(a->write_line("/nick " + b10_upper + " Bob"));
  EXPECT_EQ(a->err_line(), "nickname set: Bob (" + b8 + ")");
  ASSERT_TRUE(a->write_line("/verify " + b8));
  const auto safety = a->out_line();
  EXPECT_TRUE(safety && safety->starts_with("safety " + b->id + " ")) << safety.value_or("(none)");
  ASSERT_TRUE(a->write_line("/trust " + b8));
  EXPECT_EQ(a->err_line(), "trusted Bob (" + b8 + "): its key is accepted and marked verified");
  EXPECT_EQ(a->out_line(), safety);

  // Two writers whose identities share their first 8 digits (here 5a5a5a5a): the 8 digits are
  // refused, a longer prefix tells them apart.
  brisel::Identity twin_identity = Watcher::filled(0x5A);
  twin_identity[4] = 0x5B;
  Watcher twin(relay.tcp_port(), twin_identity);
  twin.watch({});
  watcher.send_named("kelvor", "from the watcher");
  EXPECT_EQ(untimed(a->out_line()), "#kelvor 5a5a5a5a: from the watcher");
  twin.send_named("kelvor", "from its twin");
  EXPECT_EQ(untimed(a->out_line()), "#kelvor 5a5a5a5a: from its twin");
  watcher.expect_message("kelvor", "from its twin");

  const struct {
    const char* name;
    std::string line;
    std::string error;
  } refused[] = {
      {"shared prefix", "/nick 5a5a5a5a Twin",
       "nick failed: identity prefix 5a5a5a5a is ambiguous: 2 known identities start with it (5a5a5a5a5a, "
       "5a5a5a5a5b); give more digits"},
      {"too short", "/verify 5a5a5a5",
       "verify failed: identity prefix \"5a5a5a5\" too short: give at least 8 hex digits"},
      {"nobody known", "/dm 0000000000 hello?", "send failed: no known identity starts with 0000000000"},
      {"not hex", "/trust Bob", "trust failed: not an identity: \"bob\" (give its hex digits, at least 8)"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(a->write_line(row.line));
    EXPECT_EQ(a->err_line(), row.error);
  }
  ASSERT_TRUE(a->write_line("/nick 5a5a5a5a5b Twin"));
  EXPECT_EQ(a->err_line(), "nickname set: Twin (5a5a5a5a)");

  // Nothing refused went out: the next thing the watcher sees is a's next line.
  ASSERT_TRUE(a->write_line("/join kelvor"));
  ASSERT_TRUE(a->write_line("done"));
  watcher.expect_message("kelvor", "done");
  a->close_input();
  b->close_input();
  EXPECT_EQ(a->wait_exit(), 0);
  EXPECT_EQ(b->wait_exit(), 0);
  EXPECT_EQ(a->rest_of_err(), "joined #kelvor: plain lines go there\nsent to #kelvor\n");
  EXPECT_EQ(b->rest_of_err(), "");
}

TEST_F(CliProcess, help_lists_the_commands_and_an_unknown_one_points_to_it) {
  auto a = std::make_unique<Cli>(relay.tcp_port(), tarn.port());
  a->started();
  ASSERT_TRUE(a->write_line("/help"));
  std::string help;
  for (auto line = a->err_line(); line; line = a->err_line()) {
    help += *line + "\n";
    if (line->starts_with("  /quit")) break;
  }
  for (const std::string_view command :
       {"\n  text ", "\n  //text ", "\n  /join NAME ", "\n  /dm HEX text ", "\n  /reply text ",
        "\n  /verify HEX ", "\n  /trust HEX ", "\n  /nick HEX name ", "\n  /reconnect ", "\n  /help ",
        "\n  /quit "}) {
    EXPECT_NE(help.find(command), std::string::npos) << command << " missing from:\n" << help;
  }
  ASSERT_TRUE(a->write_line("/msg bob hi"));
  const auto unknown = a->err_line();
  ASSERT_TRUE(unknown.has_value());
  EXPECT_NE(unknown->find("/help lists the commands"), std::string::npos) << *unknown;
  ASSERT_TRUE(a->write_line("/quit"));
  EXPECT_EQ(a->wait_exit(), 0);
  // Help goes to standard error: a program reading standard output sees none of it.
  EXPECT_EQ(a->rest_of_out(), "");
  EXPECT_EQ(a->rest_of_err(), "");
}

// kelvor-cli on a terminal, as a person runs it. On a pipe (every test above) no prompt is
// written: their standard output holds messages and nothing else.
TEST_F(CliProcess, at_a_terminal_the_prompt_names_where_lines_go_and_arrivals_never_splice_into_typing) {
  watcher.watch({"kelvor", "news"});
  auto b = start("b ready");
  test::TerminalChild a({KELVOR_CLI_BINARY, "--relay",
                         "127.0.0.1:" + std::to_string(relay.tcp_port()) + ":" + std::to_string(tarn.port())},
                        {"VELANTRA_RELAY", "VELANTRA_SECURE_ONLY", "VELANTRA_RELAY_PIN", "TARN_LOG",
                         "TERM=xterm", "LC_ALL", "LANG=C.UTF-8", "INPUTRC=/dev/null"});
  const auto prompt_is = [&](const std::string& prompt) {
    return a.shows([&](const test::Screen& screen) { return screen.current() == prompt; });
  };
  ASSERT_TRUE(prompt_is("#kelvor> ")) << a.screen().dump();
  const std::string& first = a.screen().lines().at(0);
  ASSERT_TRUE(first.starts_with("identity ")) << a.screen().dump();
  const std::string a8 = first.substr(9, 8);
  EXPECT_EQ(a.screen().lines().at(1), "transport TCP");

  // A message arrives while half a line is typed: it shows on a line of its own above the
  // prompt, which comes back with the typing, and the line is sent whole.
  ASSERT_TRUE(a.type("half"));
  ASSERT_TRUE(prompt_is("#kelvor> half")) << a.screen().dump();
  watcher.send("kelvor", "arrived meanwhile");
  const auto arrived = [](const test::Screen& screen) {
    for (const std::string& line : screen.lines()) {
      if (line.size() > 6 && is_clock_time(line.substr(0, 5)) &&
          line.substr(5) == " #kelvor 00000000: arrived meanwhile")
        return screen.current() == "#kelvor> half";
    }
    return false;
  };
  ASSERT_TRUE(a.shows(arrived)) << a.screen().dump();
  ASSERT_TRUE(a.type(" and the rest\r"));
  watcher.expect_message("kelvor", "half and the rest");
  EXPECT_EQ(untimed(b->out_line()), "#kelvor 00000000: arrived meanwhile");
  EXPECT_EQ(untimed(b->out_line()), "#kelvor " + a8 + ": half and the rest");
  ASSERT_TRUE(a.shows([](const test::Screen& screen) {
    return screen.shows_line("sent to #kelvor") && screen.current() == "#kelvor> ";
  })) << a.screen().dump();

  ASSERT_TRUE(a.type("/join news\r"));
  ASSERT_TRUE(prompt_is("#news> ")) << a.screen().dump();
  ASSERT_TRUE(a.type("on news\r"));
  watcher.expect_message("news", "on news");

  // After /dm the prompt says that plain lines go to that peer, by nickname once given.
  ASSERT_TRUE(b->write_line("b here"));
  const std::string b8 = b->id.substr(0, 8);
  ASSERT_TRUE(a.shows([&](const test::Screen& screen) {
    return screen.current() == "#news> " && !screen.lines().empty() &&
           screen.lines()[screen.lines().size() - 2].ends_with(" #kelvor " + b8 + ": b here");
  })) << a.screen().dump();
  ASSERT_TRUE(a.type("/dm " + b8 + " psst\r"));
  ASSERT_TRUE(prompt_is("dm:" + b8 + "> ")) << a.screen().dump();
  EXPECT_EQ(untimed(b->out_line()), "dm:" + a8 + " " + a8 + ": psst");
  ASSERT_TRUE(a.type("still for you\r"));
  EXPECT_EQ(untimed(b->out_line()), "dm:" + a8 + " " + a8 + ": still for you");
  ASSERT_TRUE(a.type("/nick " + b8 + " Bob\r"));
  ASSERT_TRUE(prompt_is("dm:Bob (" + b8 + ")> ")) << a.screen().dump();

  // Ctrl+D on an empty line is the end of input.
  ASSERT_TRUE(a.type("\x04"));
  EXPECT_EQ(a.wait_exit(), 0);
}

TEST_F(CliProcess, without_reconnecting_a_lost_connection_is_reported_and_exits_3) {
  auto a = std::make_unique<Cli>(relay.tcp_port(), tarn.port(), std::vector<std::string>{"--no-reconnect"});
  a->started();
  ASSERT_TRUE(relay.stop());
  const auto lost = a->err_line();
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->starts_with("connection lost: ")) << *lost;
  EXPECT_EQ(a->wait_exit(), 3);
  EXPECT_EQ(a->rest_of_err(), "");
}

TEST(CliReconnect, moves_to_the_next_node_when_its_node_goes_away) {
  auto first = std::make_unique<RelayProcess>();
  RelayProcess second;
  RefusingPort tarn;
  const auto node = [&](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  const std::string nodes = node(first->tcp_port()) + ":" + std::to_string(tarn.port()) + "," +
                            node(second.tcp_port()) + ":" + std::to_string(tarn.port());
  Cli a(first->tcp_port(), tarn.port(), {"--relay", nodes});
  a.started();
  EXPECT_EQ(a.out_line(), "node " + node(first->tcp_port()));

  ASSERT_TRUE(first->stop());
  const auto lost = a.err_line();
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->starts_with("connection lost: ")) << *lost;
  // The first attempt goes to the other node, which is up.
  EXPECT_EQ(a.err_line(), "reconnected (attempt 1): transport TCP node " + node(second.tcp_port()));
  Watcher watching(second.tcp_port());
  watching.watch({"kelvor"});
  ASSERT_TRUE(a.write_line("on the second node"));
  watching.expect_message("kelvor", "on the second node");
}

TEST(CliReconnect, comes_back_after_a_relay_restart_and_sends_what_was_typed) {
  // A port the relay can take again after the restart.
  const std::uint16_t port = velantra_testing::stable_port();
  auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--tcp-port", std::to_string(port)});
  ASSERT_EQ(relay->tcp_port(), port);
  RefusingPort tarn;
  auto a = std::make_unique<Cli>(port, tarn.port());
  a->started();
  ASSERT_TRUE(a->write_line("/join news"));
  {
    // The subscription is in when a message sent after it comes back.
    Watcher first(port);
    first.watch({"news"});
    ASSERT_TRUE(a->write_line("ready"));
    first.expect_message("news", "ready");
  }
  EXPECT_EQ(a->err_line(), "joined #news: plain lines go there");
  EXPECT_EQ(a->err_line(), "sent to #news");

  ASSERT_TRUE(relay->stop());
  const auto lost = a->err_line();
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->starts_with("connection lost: ")) << *lost;
  EXPECT_TRUE(lost->ends_with(" - retrying in 1 s")) << *lost;
  // The first attempt fails while nothing listens; the next one is two seconds away (less the
  // jitter), time enough to bring the relay back and watch before the client returns.
  const auto failed = a->err_line();
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("reconnect attempt 1 failed: ")) << *failed;
  EXPECT_NE(failed->find(":" + std::to_string(port) + " over TCP: "), std::string::npos) << *failed;
  EXPECT_TRUE(failed->ends_with(" - retrying in 2 s")) << *failed;
  const std::vector<std::string> typed = {"typed while away", "second", "third"};
  for (const std::string& text : typed) {
    ASSERT_TRUE(a->write_line(text));
    EXPECT_EQ(a->err_line(), "waiting to be sent to #news: the connection is down");
  }

  relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--tcp-port", std::to_string(port)});
  ASSERT_EQ(relay->tcp_port(), port);
  Watcher watching(port);
  watching.watch({"kelvor", "news"});
  ASSERT_TRUE(a->write_line("/reconnect"));
  EXPECT_EQ(a->err_line(), "reconnected (attempt 2): transport TCP");
  for (std::size_t i = 0; i < typed.size(); ++i)
    EXPECT_EQ(a->err_line(), "sent to #news (it waited for the connection)");

  // Typed on news (the current conversation) while away: out once, in order, on the new
  // connection; the subscriptions are back too.
  for (const std::string& text : typed) watching.expect_message("news", text);
  watching.send("kelvor", "welcome back");
  EXPECT_EQ(untimed(a->out_line()), "#kelvor 00000000: welcome back");
  watching.send("news", "news too");
  EXPECT_EQ(untimed(a->out_line()), "#news 00000000: news too");
  ASSERT_TRUE(a->write_line("after"));
  watching.expect_message("news", "after");
  EXPECT_EQ(a->err_line(), "sent to #news");

  ASSERT_TRUE(a->write_line("/reconnect"));
  EXPECT_EQ(a->err_line(), "reconnect: the connection is up");
  a->close_input();
  EXPECT_EQ(a->wait_exit(), 0);
  EXPECT_EQ(a->rest_of_err(), "");
  EXPECT_EQ(a->rest_of_out(), "");
}

TEST_F(CliProcess, quit_while_messages_wait_says_so_and_exits_3) {
  auto a = std::make_unique<Cli>(relay.tcp_port(), tarn.port());
  a->started();
  ASSERT_TRUE(relay.stop());
  const auto lost = a->err_line();
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->starts_with("connection lost: ")) << *lost;
  ASSERT_TRUE(a->write_line("never sent"));
  ASSERT_TRUE(a->write_line("/quit"));
  EXPECT_EQ(a->wait_exit(), 3);
  const std::string err = a->rest_of_err();
  EXPECT_NE(err.find("1 message not sent: the connection to the relay is down\n"), std::string::npos) << err;
}

// The client proves its identity on its own before it subscribes or announces anything, so a
// relay that requires proofs refuses nothing of it.
TEST(CliProof, proves_its_identity_before_naming_it) {
  RelayProcess relay({"--tcp-port", "0", "--tarn-port", "0", "--identity-proof", "required"});
  RefusingPort tarn;
  Cli a(relay.tcp_port(), tarn.port());
  a.started();
  const std::string& log = relay.err_until("proven");
  EXPECT_NE(log.find("identity " + a.id.substr(0, 8) + "... proven"), std::string::npos) << log;
  ASSERT_TRUE(a.write_line("/quit"));
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_TRUE(relay.stop());
  const std::string err = relay.rest_of_err();
  EXPECT_EQ(err.find("refused"), std::string::npos) << err;
  EXPECT_EQ(err.find("no identity proof"), std::string::npos) << err;
}

TEST(CliExit, no_relay_listening_exits_1) {
  RefusingPort tcp;
  RefusingPort tarn;
  const std::string relay = "127.0.0.1:" + std::to_string(tcp.port()) + ":" + std::to_string(tarn.port());
  Child cli({KELVOR_CLI_BINARY, "--relay", relay});
  EXPECT_EQ(cli.wait_exit(), 1);
  const auto error = cli.err_line();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(
      error->starts_with("no relay reachable: 127.0.0.1:" + std::to_string(tarn.port()) + " over Tarn: "))
      << *error;
  EXPECT_NE(error->find("; 127.0.0.1:" + std::to_string(tcp.port()) + " over TCP: "), std::string::npos)
      << *error;
  EXPECT_EQ(cli.rest_of_err(), "");
  EXPECT_EQ(cli.rest_of_out(), "");
}

TEST(CliExit, secure_only_never_falls_back_to_a_working_tcp_port) {
  RelayProcess relay;
  RefusingPort tarn;
  Child cli({KELVOR_CLI_BINARY, "--secure-only", "--relay",
             "127.0.0.1:" + std::to_string(relay.tcp_port()) + ":" + std::to_string(tarn.port())});
  // Over TCP it would be connected now and waiting for input, which stays open.
  EXPECT_EQ(cli.wait_exit(), 1);
  const auto error = cli.err_line();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(
      error->starts_with("no relay reachable: 127.0.0.1:" + std::to_string(tarn.port()) + " over Tarn: "))
      << *error;
  EXPECT_NE(error->find("--secure-only"), std::string::npos) << *error;
  // The reason is the secure transport's own error.
  EXPECT_NE(error->find(" over Tarn: TARN: IO error: Connection refused"), std::string::npos) << *error;
  EXPECT_EQ(error->find("over TCP"), std::string::npos) << *error;
  EXPECT_EQ(cli.rest_of_out(), "");
}

TEST(CliExit, secure_only_from_the_environment_never_falls_back_either) {
  RelayProcess relay;
  RefusingPort tarn;
  Child cli({KELVOR_CLI_BINARY, "--relay",
             "127.0.0.1:" + std::to_string(relay.tcp_port()) + ":" + std::to_string(tarn.port())},
            {"VELANTRA_RELAY", "VELANTRA_SECURE_ONLY=1"});
  EXPECT_EQ(cli.wait_exit(), 1);
  const auto error = cli.err_line();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(" over Tarn: TARN: "), std::string::npos) << *error;
  EXPECT_EQ(error->find("over TCP"), std::string::npos) << *error;
}

// free_port: a loopback port nothing listens on at the moment of asking, for the relay's
// secure transport (its command line cannot ask for a free one).
std::uint16_t free_port() {
  RefusingPort bound;
  return bound.port();
}

TEST(CliOverTarn, two_clients_on_the_secure_transport_exchange_channel_and_direct_messages) {
  RelayProcess relay({"--tcp-port", "0", "--tarn-port", std::to_string(free_port()), "--falcon-pool", "2"},
                     {"TARN_LOG"});
  const std::uint16_t tcp_port = relay.tcp_port();
  const std::uint16_t tarn_port = relay.tarn_port();
  ASSERT_NE(tarn_port, 0);
  // Secure only: a client that ended up on plain TCP fails the test instead of passing it.
  Cli a(tcp_port, tarn_port, {"--secure-only"}, Transport::Tarn);
  a.started();
  Cli b(tcp_port, tarn_port, {"--secure-only"}, Transport::Tarn);
  b.started();

  // b's first line reaches a, subscribed before b started.
  ASSERT_TRUE(b.write_line("b over tarn"));
  EXPECT_EQ(untimed(a.out_line()), "#kelvor " + b.id.substr(0, 8) + ": b over tarn");
  ASSERT_TRUE(a.write_line("a over tarn"));
  EXPECT_EQ(untimed(b.out_line()), "#kelvor " + a.id.substr(0, 8) + ": a over tarn");

  // Direct messages, sealed to the keys the relay passed on, both ways.
  ASSERT_TRUE(a.write_line("/dm " + b.id + " only for you"));
  EXPECT_EQ(untimed(b.out_line()), "dm:" + a.id.substr(0, 8) + " " + a.id.substr(0, 8) + ": only for you");
  ASSERT_TRUE(b.write_line("/dm " + a.id + " loud and clear"));
  EXPECT_EQ(untimed(a.out_line()), "dm:" + b.id.substr(0, 8) + " " + b.id.substr(0, 8) + ": loud and clear");

  a.close_input();
  b.close_input();
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(b.wait_exit(), 0);
  // Confirmations only: nothing failed.
  const auto confirmed = [](const Cli& peer) {
    return "sent to #kelvor\ndirect conversation with " + peer.id.substr(0, 8) + " " + peer.id +
           ": plain lines go there, sealed end to end (/join NAME to leave)\nsent to dm:" +
           peer.id.substr(0, 8) + ", sealed\n";
  };
  EXPECT_EQ(sorted_lines(a.rest_of_err()), sorted_lines(confirmed(b)));
  EXPECT_EQ(sorted_lines(b.rest_of_err()), sorted_lines(confirmed(a)));
  EXPECT_TRUE(relay.stop());
  const std::string log = relay.rest_of_err();
  EXPECT_NE(log.find("(tarn Kyber768Falcon512Aes256, 2 open)"), std::string::npos) << log;
}

TEST(CliOverTarn, a_pinned_client_connects_only_to_the_relay_holding_the_pinned_key) {
  std::string dir = (std::filesystem::temp_directory_path() / "cli-pin-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string key_file = dir + "/relay.key";
  RelayProcess create({"--create-identity-key", key_file});
  ASSERT_EQ(create.wait_exit(), 0) << create.rest_of_err();
  const std::string fingerprint = create.out_line().value_or("");
  ASSERT_EQ(fingerprint.size(), 64u);
  std::string wrong = fingerprint;
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  RelayProcess relay({"--tcp-port", "0", "--tarn-port", std::to_string(free_port()), "--falcon-pool", "2",
                      "--identity-key", key_file},
                     {"TARN_LOG"});
  const std::uint16_t tcp_port = relay.tcp_port();
  const std::uint16_t tarn_port = relay.tarn_port();
  ASSERT_NE(tarn_port, 0);

  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::string transport;  // the second line, or empty when the client must give up
  } rows[] = {
      {"right pin",
       {"--relay-pin", fingerprint},
       "transport TARN Kyber768Falcon512Aes256 relay " + fingerprint},
      {"no pin: unauthenticated, as before", {"--secure-only"}, "transport TARN Kyber768Falcon512Aes256"},
      // The plain TCP port answers, but a pinned client never takes it.
      {"wrong pin", {"--relay-pin", wrong}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cli cli(tcp_port, tarn_port, row.extra, Transport::Tarn);
    if (row.transport.empty()) {
      EXPECT_EQ(cli.wait_exit(), 1);
      const std::string err = cli.rest_of_err();
      EXPECT_NE(err.find("Relay authentication failed"), std::string::npos) << err;
      EXPECT_EQ(err.find("over TCP"), std::string::npos) << err;
      EXPECT_EQ(cli.rest_of_out(), "");
      continue;
    }
    const auto identity = cli.out_line();
    ASSERT_TRUE(identity && identity->starts_with("identity ")) << cli.rest_of_err();
    EXPECT_EQ(cli.out_line(), row.transport);
    cli.close_input();
    EXPECT_EQ(cli.wait_exit(), 0);
  }
  EXPECT_TRUE(relay.stop());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(CliExit, bad_arguments_exit_2_with_one_line) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"unknown flag", {"--bogus"}, {"VELANTRA_RELAY"}},
      {"relay without a value", {"--relay"}, {"VELANTRA_RELAY"}},
      {"relay port zero", {"--relay", "127.0.0.1:0"}, {"VELANTRA_RELAY"}},
      {"direct conversation as channel", {"--channel", "dm:00"}, {"VELANTRA_RELAY"}},
      {"stray argument", {"hello"}, {"VELANTRA_RELAY"}},
      {"bad relay variable", {}, {"VELANTRA_RELAY=no such host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {KELVOR_CLI_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child cli(argv, c.env);
    EXPECT_EQ(cli.wait_exit(), 2);
    const std::string err = cli.rest_of_err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("--help"), std::string::npos) << err;
    EXPECT_EQ(cli.rest_of_out(), "");
  }
}

TEST(CliExit, help_exits_0_with_usage_on_stdout) {
  Child cli({KELVOR_CLI_BINARY, "--help"});
  EXPECT_EQ(cli.wait_exit(), 0);
  EXPECT_TRUE(cli.rest_of_out().starts_with("usage: "));
  EXPECT_EQ(cli.rest_of_err(), "");
}

}  // namespace
}  // namespace kelvor_cli
