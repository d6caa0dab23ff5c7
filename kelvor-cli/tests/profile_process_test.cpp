// kelvor-cli with and without a profile, as programs against a relay program: what a profile
// keeps across restarts, how it refuses a wrong passphrase or a second holder, and that
// without one nothing reaches the disk. A profile costs one full key derivation per start.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "json_check.hpp"
#include "kelvor_cli/options.hpp"
#include "process_support.hpp"

namespace kelvor_cli {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::JsonObject;
using test::RefusingPort;
using test::RelayProcess;
using test::Watcher;

constexpr std::string_view kPassphrase = "a long walk in the rain";

// untimed: a message line without its "HH:MM " start.
std::string untimed(const std::optional<std::string>& line) {
  if (!line || line->size() < 6) return "(no line)";
  return line->substr(6);
}

// listing: everything under path, one line each in sorted order; empty when there is nothing.
std::string listing(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(path)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& name : names) all += name + "\n";
  return all;
}

// line_with: the next line of standard output that holds text, the lines before it skipped.
std::optional<std::string> line_with(Child& child, std::string_view text) {
  for (;;) {
    auto line = child.out_line();
    if (!line || line->find(text) != std::string::npos) return line;
  }
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CliProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cli-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(home());
    fs::create_directories(data());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }
  fs::path data() const { return root_ / "data"; }
  fs::path profile_file() const { return data() / "velantra" / "me.profile"; }

  // cli starts the client with its home and data folders in the test's folder; with a
  // passphrase, it is the first line of standard input (--passphrase-fd 0).
  std::unique_ptr<Child> cli(std::vector<std::string> extra,
                             std::optional<std::string_view> passphrase = {}) {
    std::vector<std::string> argv = {
        KELVOR_CLI_BINARY, "--relay",
        "127.0.0.1:" + std::to_string(relay.tcp_port()) + ":" + std::to_string(tarn.port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(
        argv, std::vector<std::string>{"HOME=" + home().string(), "XDG_DATA_HOME=" + data().string(),
                                       "VELANTRA_RELAY", "VELANTRA_SECURE_ONLY", "VELANTRA_RELAY_PIN",
                                       "TARN_LOG", "VELANTRA_PROFILE"});
    if (passphrase) {
      EXPECT_TRUE(child->write_line(*passphrase));
    }
    return child;
  }
  std::unique_ptr<Child> with_profile(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--profile", "me", "--passphrase-fd", "0"});
    return cli(std::move(extra), kPassphrase);
  }

  // started reads the start lines and returns the identity; ready_text then goes to the
  // channel, and once the watcher has it the relay has taken the client's subscriptions.
  std::string started(Child& child, std::string_view ready_text, bool json = false) {
    const auto first = child.out_line();
    EXPECT_TRUE(first.has_value()) << child.rest_of_err();
    if (!first) return {};
    (void)child.out_line();  // the transport
    std::string id;
    if (json) {
      auto object = test::parse_json_object(*first);
      if (object && std::holds_alternative<std::string>((*object)["identity"])) {
        id = std::get<std::string>((*object)["identity"]);
      }
    } else if (first->starts_with("identity ")) {
      id = first->substr(9);
    }
    EXPECT_EQ(id.size(), 64u) << *first;
    EXPECT_TRUE(child.write_line(ready_text));
    watcher.expect_message("kelvor", ready_text);
    return id;
  }

  // json_line: the next JSON line of standard output that holds text (own messages, which
  // JSON mode prints too, are skipped).
  JsonObject json_line(Child& child, std::string_view text) {
    const auto line = line_with(child, text);
    auto object = line ? test::parse_json_object(*line) : std::nullopt;
    if (!object) ADD_FAILURE() << "not a JSON line: " << line.value_or("(none)") << child.rest_of_err();
    return object.value_or(JsonObject{});
  }

  RelayProcess relay;
  RefusingPort tarn;
  Watcher watcher{relay.tcp_port()};
  fs::path root_;
};

TEST_F(CliProfile, identity_nicknames_channels_and_verified_marks_survive_restarts) {
  watcher.watch({"kelvor"});
  auto first = with_profile();
  const std::string a_id = started(*first, "a ready");
  auto b = cli({});
  const std::string b_id = started(*b, "b ready");
  EXPECT_EQ(untimed(first->out_line()), "#kelvor " + b_id.substr(0, 8) + ": b ready");
  ASSERT_TRUE(first->write_line("/nick " + b_id + " Bob"));
  ASSERT_TRUE(first->write_line("/trust " + b_id));
  ASSERT_TRUE(first->write_line("/join news"));
  first->close_input();
  EXPECT_EQ(first->wait_exit(), 0);
  const std::string err = first->rest_of_err();
  EXPECT_NE(err.find("profile me created"), std::string::npos) << err;
  EXPECT_NE(err.find("nickname set: Bob (" + b_id.substr(0, 8) + ")"), std::string::npos) << err;
  // The profile is in the data folder, and nothing went to the home folder.
  EXPECT_TRUE(fs::exists(profile_file())) << listing(root_);
  EXPECT_EQ(listing(home()), "");

  // The same identity again; the peer is still verified, and the channel joined.
  auto second = with_profile({"--json"});
  EXPECT_EQ(started(*second, "a again", true), a_id);
  ASSERT_TRUE(second->write_line("/verify " + b_id.substr(0, 8)));
  const JsonObject safety = json_line(*second, R"("type":"safety")");
  EXPECT_EQ(safety.at("type"), test::JsonValue{"safety"});
  EXPECT_EQ(safety.at("verified"), test::JsonValue{true});
  EXPECT_EQ(safety.at("key_changed"), test::JsonValue{false});
  watcher.send("news", "news for a");
  const JsonObject news = json_line(*second, "news for a");
  EXPECT_EQ(news.at("channel"), test::JsonValue{"news"});
  EXPECT_EQ(news.at("text"), test::JsonValue{"news for a"});
  second->close_input();
  EXPECT_EQ(second->wait_exit(), 0);

  // While a is away b writes to it; the relay's log keeps the message for a's proven
  // identity.
  ASSERT_TRUE(b->write_line("/dm " + a_id + " while you were away"));
  ASSERT_TRUE(b->write_line("/join kelvor"));
  ASSERT_TRUE(b->write_line("b still here"));
  watcher.expect_message("kelvor", "b still here");

  // A third time, in plain text: the profile resumes where the second run had read up to, so
  // what came meanwhile arrives, marked earlier, and nothing from before it again; the
  // nickname names b's direct messages, which b could send to the same key as before.
  auto third = with_profile();
  EXPECT_EQ(started(*third, "a a third time"), a_id);
  // One line for each conversation that had news (in the order they are subscribed).
  std::vector<std::string> missed;
  for (int i = 0; i < 2; ++i) {
    const auto line = third->out_line();
    ASSERT_TRUE(line.has_value()) << third->rest_of_err();
    ASSERT_TRUE(line->starts_with("[earlier] ")) << *line;
    missed.push_back(untimed(line->substr(10)));
  }
  std::sort(missed.begin(), missed.end());
  const std::string bob = "Bob (" + b_id.substr(0, 8) + ")";
  EXPECT_EQ(missed, (std::vector<std::string>{"#kelvor " + bob + ": b still here",
                                               "dm:" + b_id.substr(0, 8) + " " + bob + ": while you were away"}));
  ASSERT_TRUE(b->write_line("/dm " + a_id + " hello again"));
  EXPECT_EQ(untimed(third->out_line()),
            "dm:" + b_id.substr(0, 8) + " Bob (" + b_id.substr(0, 8) + "): hello again");
  third->close_input();
  EXPECT_EQ(third->wait_exit(), 0);
  b->close_input();
  EXPECT_EQ(b->wait_exit(), 0);
  // a kept its key pair: b never saw a new key for it.
  EXPECT_EQ(b->rest_of_err().find("WARNING"), std::string::npos);
}

TEST_F(CliProfile, a_second_holder_and_a_wrong_passphrase_are_refused_and_change_nothing) {
  watcher.watch({"kelvor"});
  auto holder = with_profile();
  (void)started(*holder, "holding");
  auto second = with_profile();
  EXPECT_EQ(second->wait_exit(), kExitProfile);
  EXPECT_EQ(second->rest_of_err(), "profile me is open in another process\n");
  holder->close_input();
  EXPECT_EQ(holder->wait_exit(), 0);

  const std::string before = file_bytes(profile_file());
  auto wrong = cli({"--profile", "me", "--passphrase-fd", "0"}, "a long walk in the snow");
  EXPECT_EQ(wrong->wait_exit(), kExitProfile);
  EXPECT_EQ(wrong->rest_of_err(), "wrong passphrase for profile me\n");
  EXPECT_EQ(wrong->rest_of_out(), "");
  EXPECT_EQ(file_bytes(profile_file()), before);
}

TEST_F(CliProfile, without_a_profile_nothing_is_written_anywhere) {
  watcher.watch({"kelvor"});
  auto client = cli({});
  auto peer = cli({});
  const std::string peer_id = started(*peer, "peer ready");
  (void)started(*client, "client ready");
  ASSERT_TRUE(client->write_line("/nick " + peer_id + " Pat"));
  ASSERT_TRUE(client->write_line("/join elsewhere"));
  ASSERT_TRUE(client->write_line("/dm " + peer_id + " sealed words"));
  EXPECT_TRUE(line_with(*peer, "sealed words"));
  client->close_input();
  peer->close_input();
  EXPECT_EQ(client->wait_exit(), 0);
  EXPECT_EQ(peer->wait_exit(), 0);
  EXPECT_EQ(listing(root_), (data().string() + "\n") + (home().string() + "\n"));
}

TEST_F(CliProfile, at_a_terminal_the_passphrase_is_asked_without_echo_and_twice_for_a_new_profile) {
  const auto at_terminal = [&](const std::string& name) {
    return std::make_unique<test::TerminalChild>(
        std::vector<std::string>{
            KELVOR_CLI_BINARY, "--relay",
            "127.0.0.1:" + std::to_string(relay.tcp_port()) + ":" + std::to_string(tarn.port()), "--profile",
            name},
        std::vector<std::string>{"HOME=" + home().string(), "XDG_DATA_HOME=" + data().string(),
                                 "VELANTRA_RELAY", "VELANTRA_SECURE_ONLY", "VELANTRA_RELAY_PIN", "TARN_LOG",
                                 "VELANTRA_PROFILE", "TERM=xterm", "LC_ALL", "LANG=C.UTF-8",
                                 "INPUTRC=/dev/null"});
  };
  const auto shows_line = [](test::TerminalChild& child, std::string_view text) {
    return child.shows([&](const test::Screen& screen) { return screen.current() == text; });
  };
  const auto nowhere_on_screen = [](const test::TerminalChild& child, std::string_view text) {
    for (const std::string& line : child.screen().lines()) {
      if (line.find(text) != std::string::npos) return false;
    }
    return true;
  };

  auto first = at_terminal("me");
  ASSERT_TRUE(shows_line(*first, "New passphrase for profile me: ")) << first->screen().dump();
  ASSERT_TRUE(first->type("quiet words\r"));
  ASSERT_TRUE(shows_line(*first, "Repeat the passphrase: ")) << first->screen().dump();
  ASSERT_TRUE(first->type("quiet words\r"));
  ASSERT_TRUE(shows_line(*first, "#kelvor> ")) << first->screen().dump();
  EXPECT_TRUE(nowhere_on_screen(*first, "quiet")) << first->screen().dump();
  const auto identity = [](const test::TerminalChild& child) {
    for (const std::string& line : child.screen().lines()) {
      if (line.starts_with("identity ")) return line.substr(9);
    }
    return std::string();
  };
  const std::string id = identity(*first);
  EXPECT_EQ(id.size(), 64u) << first->screen().dump();
  ASSERT_TRUE(first->type("/quit\r"));
  EXPECT_EQ(first->wait_exit(), 0);

  // Two answers that differ make no profile.
  auto mismatch = at_terminal("other");
  ASSERT_TRUE(shows_line(*mismatch, "New passphrase for profile other: ")) << mismatch->screen().dump();
  ASSERT_TRUE(mismatch->type("one thing\r"));
  ASSERT_TRUE(shows_line(*mismatch, "Repeat the passphrase: ")) << mismatch->screen().dump();
  ASSERT_TRUE(mismatch->type("another\r"));
  EXPECT_EQ(mismatch->wait_exit(), kExitProfile);
  EXPECT_TRUE(mismatch->screen().shows_line("the passphrases differ; the profile was not created"))
      << mismatch->screen().dump();
  EXPECT_FALSE(fs::exists(data() / "velantra" / "other.profile"));

  // Opened again, it asks once and is the same identity.
  auto again = at_terminal("me");
  ASSERT_TRUE(shows_line(*again, "Passphrase for profile me: ")) << again->screen().dump();
  ASSERT_TRUE(again->type("quiet words\r"));
  ASSERT_TRUE(shows_line(*again, "#kelvor> ")) << again->screen().dump();
  EXPECT_TRUE(nowhere_on_screen(*again, "quiet")) << again->screen().dump();
  EXPECT_EQ(identity(*again), id);
  ASSERT_TRUE(again->type("/quit\r"));
  EXPECT_EQ(again->wait_exit(), 0);
}

TEST(CliProfileOptions, bad_profile_settings_exit_2_before_anything_is_written) {
  RefusingPort refusing;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  } rows[] = {
      {"a path as a name",
       {"--profile", "../x"},
       {},
       "--profile: profile name may hold only letters, digits"},
      {"a name from the environment",
       {},
       {"VELANTRA_PROFILE=a/b"},
       "VELANTRA_PROFILE: profile name may hold"},
      {"a passphrase without a profile",
       {"--passphrase-fd", "0"},
       {"VELANTRA_PROFILE"},
       "--passphrase-fd: needs"},
      {"not a descriptor",
       {"--profile", "me", "--passphrase-fd", "zero"},
       {},
       "--passphrase-fd: needs a file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {
        KELVOR_CLI_BINARY, "--relay",
        "127.0.0.1:" + std::to_string(refusing.port()) + ":" + std::to_string(refusing.port())};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::vector<std::string> env = row.env;
    env.insert(env.end(), {"HOME=/nonexistent-home", "XDG_DATA_HOME=/nonexistent-data"});
    Child cli(argv, env);
    EXPECT_EQ(cli.wait_exit(), kExitUsage);
    const std::string err = cli.rest_of_err();
    EXPECT_NE(err.find(row.error), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kelvor_cli
