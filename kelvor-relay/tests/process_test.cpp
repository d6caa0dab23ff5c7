// The relay program as a process: its flags, exit statuses and stop signals.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel/proof.hpp"
#include "kelvor_relay_testing/relay_process.hpp"
#include "tarn_client.hpp"
#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;

TEST(RelayProcess, bad_flags_exit_2_with_usage_on_stderr) {
  const std::vector<std::string> cases[] = {{"--bogus"}, {"--tcp-port", "70000"}, {"--max-frame"}, {"extra"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    RelayProcess relay(args);
    EXPECT_EQ(relay.wait_exit(), 2);
    const std::string err = relay.rest_of_err();
    EXPECT_NE(err.find("usage:"), std::string::npos) << err;
    EXPECT_EQ(relay.rest_of_out(), "");
  }
}

TEST(RelayProcess, help_exits_0_with_usage_on_stdout) {
  RelayProcess relay({"--help"});
  EXPECT_EQ(relay.wait_exit(), 0);
  const std::string out = relay.rest_of_out();
  EXPECT_NE(out.find("--tcp-port"), std::string::npos) << out;
  EXPECT_NE(out.find("--max-send-queue"), std::string::npos) << out;
}

TEST(RelayProcess, version_exits_0_with_the_version_on_stdout) {
  RelayProcess relay({"--version"});
  EXPECT_EQ(relay.wait_exit(), 0);
  EXPECT_TRUE(relay.rest_of_out().starts_with("kelvor-relay " KELVOR_RELAY_VERSION "\n"));
}

TEST(RelayProcess, serves_clients_and_stops_cleanly_on_each_signal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    RelayProcess relay;
    const std::uint16_t port = relay.tcp_port();
    ASSERT_NE(port, 0);

    auto client = connect_client(port, id_of(0xA));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->subscribe_dm());
    ASSERT_TRUE(client->send_dm(id_of(0xA), bytes_of("echo")));
    auto e = client->recv();
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(*e, (brisel::Event{brisel::Event::Dm{id_of(0xA), bytes_of("echo")}}));

    relay.signal(sig);
    EXPECT_EQ(relay.wait_exit(), 0);
    EXPECT_FALSE(client->recv());  // the relay closed the connection on its way out
    const std::string err = relay.rest_of_err();
    EXPECT_NE(err.find("accept #1"), std::string::npos) << err;
    EXPECT_NE(err.find("close #1"), std::string::npos) << err;
  }
}

// free_port: a loopback port nothing listens on at the moment of asking (the command line
// has no way to ask the relay for a free secure-transport port).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = velantra_testing::bind_loopback(fd);
  ::close(fd);
  return port;
}

// The secure transport sets up its own loggers when the relay starts; with its filter
// variable unset it prints only errors, and the relay's own connection lines stay as they are.
TEST(RelayProcess, keeps_its_info_lines_beside_the_secure_transport) {
  RelayProcess relay({"--tcp-port", "0", "--tarn-port", std::to_string(free_port()), "--falcon-pool", "1"},
                     {"TARN_LOG"});
  const std::uint16_t port = relay.tarn_port();
  ASSERT_NE(port, 0);
  {
    auto client = TarnClient::connect(port);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->send(brisel::subscribe_inbox_frame(id_of(0xA))));
    const Frame echo = brisel::dm_frame(id_of(0xA), id_of(0xA), bytes_of("echo"));
    ASSERT_TRUE((*client)->send(echo));
    // The relay's identity challenge comes first; this client answers none.
    auto challenge = (*client)->recv_frame();
    ASSERT_TRUE(challenge) << challenge.error();
    EXPECT_TRUE(brisel::read_challenge(challenge->payload).has_value());
    auto got = (*client)->recv_frame();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, echo);
  }
  EXPECT_TRUE(relay.stop());
  const std::string err = relay.rest_of_err();
  EXPECT_NE(err.find("accept #1 from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("(tarn Kyber768Falcon512Aes256, 1 open)"), std::string::npos) << err;
  EXPECT_NE(err.find("close #1 tarn Kyber768Falcon512Aes256 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("stopped"), std::string::npos) << err;
  // Nothing of the transport's debug events reached standard output.
  EXPECT_EQ(relay.rest_of_out(), "");
}

TEST(RelayProcess, port_in_use_exits_1) {
  RelayProcess first;
  const std::uint16_t port = first.tcp_port();
  ASSERT_NE(port, 0);
  RelayProcess second({"--tcp-port", std::to_string(port)});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.rest_of_err().find("cannot start: bind 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_TRUE(first.stop());
}

TEST(RelayProcess, identity_key_is_created_private_fingerprinted_and_logged) {
  TempDir dir;
  const std::string key_file = dir.file("relay.key");
  RelayProcess create({"--create-identity-key", key_file});
  EXPECT_EQ(create.wait_exit(), 0) << create.rest_of_err();
  const auto created = create.out_line();
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->size(), 64u) << *created;
  EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos) << *created;
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  RelayProcess fingerprint({"--fingerprint", "--identity-key", key_file});
  EXPECT_EQ(fingerprint.wait_exit(), 0) << fingerprint.rest_of_err();
  EXPECT_EQ(fingerprint.out_line(), created);

  // Not over an existing key.
  RelayProcess again({"--create-identity-key", key_file});
  EXPECT_EQ(again.wait_exit(), 1);
  EXPECT_NE(again.rest_of_err().find("cannot create"), std::string::npos);

  RelayProcess serving({"--tcp-port", "0", "--tarn-port", "0", "--identity-key", key_file});
  ASSERT_NE(serving.tcp_port(), 0);
  EXPECT_NE(
      serving.err_until("identity key fingerprint " + *created).find("identity key fingerprint " + *created),
      std::string::npos);
  EXPECT_TRUE(serving.stop());

  // A key others may read is no secret: the relay refuses it.
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  RelayProcess exposed({"--tcp-port", "0", "--tarn-port", "0", "--identity-key", key_file});
  EXPECT_EQ(exposed.wait_exit(), 1);
  EXPECT_NE(exposed.rest_of_err().find("readable by group or others"), std::string::npos);
  RelayProcess exposed_fingerprint({"--fingerprint", "--identity-key", key_file});
  EXPECT_EQ(exposed_fingerprint.wait_exit(), 1);
}

}  // namespace
}  // namespace kelvor_relay
