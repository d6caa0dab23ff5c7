/*
 * Checks the relay's metrics at three depths: the text rendered from a snapshot filled by hand,
 * the status chosen for a raw request head, and a scrape over HTTP from a running relay. The first
 * two call plain functions and need no socket. The last starts a relay on free ports, sends a
 * known set of frames over one connection, and then expects the counters to match those frames to
 * the byte.
 */
#include "kelvor_relay/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvor_relay/relay.hpp"
#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;

// The newline put in front lets the first line match like the others. With a newline on both sides
// the match is a whole line, so looking for "x 1" does not find "x 12".
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, renders_every_family_with_help_type_and_labels) {
  MetricsSnapshot s;
  s.open_tcp = 3;
  s.open_tarn = 1;
  s.handshakes_done = 5;
  s.handshakes_failed = 2;
  // The index is the frame type: 1 is rendered as type="msg", 16 as type="ping", and 200 under its
  // bare number.
  s.frames_in[1] = 7;
  s.frames_out[16] = 4;
  s.frames_in[200] = 1;
  s.bytes_out = 12345;
  s.slow_consumers_closed = 1;
  const std::string text = render_metrics(s);
  for (const char* line : {
           "# TYPE kelvor_relay_connections gauge",
           "kelvor_relay_connections{transport=\"tcp\"} 3",
           "kelvor_relay_connections{transport=\"tarn\"} 1",
           "kelvor_relay_handshakes_total{result=\"done\"} 5",
           "kelvor_relay_handshakes_total{result=\"failed\"} 2",
           "# TYPE kelvor_relay_frames_received_total counter",
           "kelvor_relay_frames_received_total{type=\"msg\"} 7",
           "kelvor_relay_frames_received_total{type=\"dm\"} 0",
           "kelvor_relay_frames_received_total{type=\"200\"} 1",
           "kelvor_relay_frames_sent_total{type=\"ping\"} 4",
           "kelvor_relay_sent_bytes_total 12345",
           "kelvor_relay_slow_consumers_closed_total 1",
           "kelvor_relay_cluster 0",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
  // A standalone relay has no Redis to report on.
  EXPECT_EQ(text.find("redis"), std::string::npos);
  // Type 0 counted nothing and gets no line at all, whereas dm above is printed even with a count
  // of 0.
  EXPECT_EQ(text.find("type=\"0\""), std::string::npos);

  // The same snapshot is rendered again, so the redis lines can come only from these fields.
  s.clustered = true;
  s.redis_up = true;
  s.redis_publish_failures = 9;
  const std::string clustered = render_metrics(s);
  EXPECT_TRUE(has_line(clustered, "kelvor_relay_redis_up 1")) << clustered;
  EXPECT_TRUE(has_line(clustered, "kelvor_relay_redis_publish_failures_total 9")) << clustered;
  // Every sample line belongs to a family announced before it.
  std::string family;
  // The walk relies on the text ending in a newline: end + 1 is then the size of the text, which
  // stops the loop.
  for (std::size_t at = 0; at < clustered.size();) {
    const auto end = clustered.find('\n', at);
    const std::string line = clustered.substr(at, end - at);
    at = end + 1;
    // "# TYPE " is 7 characters long, so the family name runs from there to the next space: "#
    // TYPE kelvor_relay_connections gauge" gives "kelvor_relay_connections".
    if (line.starts_with("# TYPE ")) family = line.substr(7, line.find(' ', 7) - 7);
    if (line.starts_with("#")) continue;
    EXPECT_TRUE(line.starts_with(family)) << line;
  }
}

// The query does not count towards the path, so /metrics?name=x gets 200, but /metrics/../etc is
// another path and gets 404. A request line with a doubled space, no version or HTTP/2 is
// malformed here and gets 400, not 404 or 405.
TEST(Metrics, answers_only_requests_for_the_metrics) {
  const struct {
    const char* head;
    int code;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /metrics HTTP/1.0\r\n\r\n", 200},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", 200},
      {"GET /metrics?name=x HTTP/1.1\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\n\r\n", 404},
      {"GET /metrics/../etc HTTP/1.1\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\n\r\n", 405},
      {"GET /metrics\r\n\r\n", 400},
      {"GET /metrics HTTP/2\r\n\r\n", 400},
      {"GET  /metrics HTTP/1.1\r\n\r\n", 400},
      {"\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(metrics_request_status(c.head).code, c.code);
  }
}

// get sends one HTTP request for path and gives back the whole response.
std::string get(std::uint16_t port, const std::string& path) {
  RawSocket http(port);
  EXPECT_TRUE(http.connected());
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_TRUE(http.write(ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  std::string response;
  auto f = [&] {
    std::uint8_t buffer[4096];
    for (;;) {
      // The request does not ask for the connection to be closed, so the response ends where the
      // stream does: recv gives 0 once the relay closes its side, or a negative value on an error.
      const auto n = ::recv(http.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      response.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
  };
  f();
  return response;
}

TEST(MetricsEndpoint, a_scrape_shows_the_relays_traffic) {
  Options options;
  options.tcp_port = 0;
  options.tarn_port = std::nullopt;
  // Port 0 picks a free port here, although the command line refuses it for metrics; the real one
  // is read back from the relay.
  options.metrics_port = 0;
  auto log = std::make_shared<LogCapture>();
  auto started = Relay::start(options, std::make_shared<spdlog::logger>("metrics-test", log));
  ASSERT_TRUE(started) << started.error().message;
  Relay& relay = **started;
  ASSERT_NE(relay.metrics_port(), 0);
  EXPECT_TRUE(log->wait_for({"metrics on http://127.0.0.1:", "/metrics"}));

  RawSocket client(relay.tcp_port());
  ASSERT_TRUE(client.send(brisel::subscribe_inbox_frame(id_of(1))));
  // The message goes from id_of(1) to itself, the inbox subscribed just before, so one connection
  // accounts for both the received and the sent dm.
  const Frame echo = brisel::dm_frame(id_of(1), id_of(1), bytes_of("echo"));
  ASSERT_TRUE(client.send(echo));
  auto back = client.read_frame();
  ASSERT_TRUE(back) << back.error().message;

  const std::string response = get(relay.metrics_port(), "/metrics");
  ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_NE(response.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << response;
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  // The byte totals count whole encoded frames, overhead included. The scrape's own connection and
  // bytes are in none of these numbers, which is why one accepted connection is expected while two
  // have been made.
  const std::vector<std::string> expected = {
      "kelvor_relay_connections{transport=\"tcp\"} 1",
      "kelvor_relay_connections_accepted_total{transport=\"tcp\"} 1",
      "kelvor_relay_frames_received_total{type=\"subscribe\"} 1",
      "kelvor_relay_frames_received_total{type=\"dm\"} 1",
      "kelvor_relay_frames_sent_total{type=\"dm\"} 1",
      "kelvor_relay_received_bytes_total " +
          std::to_string(brisel::subscribe_inbox_frame(id_of(1)).encode().size() + echo.encode().size()),
      // The relay's identity challenge goes out first on every connection.
      "kelvor_relay_sent_bytes_total " +
          std::to_string(brisel::kFrameOverhead + brisel::kChallengePayloadLen + echo.encode().size()),
  };
  for (const std::string& line : expected) {
    EXPECT_TRUE(has_line(body, line)) << line << "\n" << body;
  }
  EXPECT_TRUE(get(relay.metrics_port(), "/").starts_with("HTTP/1.1 404 Not Found\r\n"));
  relay.stop();
}

}  // namespace
}  // namespace kelvor_relay
