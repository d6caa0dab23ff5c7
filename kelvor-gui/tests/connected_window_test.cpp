// The chat window driven headlessly against a real relay: typing, Enter, the SEND button and
// channel clicks, and the status texts as the connection comes and goes.

#include <gtest/gtest.h>

#include <optional>

#include "headless_ui.hpp"
#include "kelvor/connection.hpp"
#include "kelvor_gui/window.hpp"
#include "local_relay.hpp"
#include "test_support.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor {
namespace {

using test::HeadlessUi;
using velantra_testing::eventually;

// header_drawn_in: some text of the header (everything above the side panel's COPY button)
// was drawn in this colour in the last frame.
bool header_drawn_in(ImU32 colour, const WindowLayout& layout) {
  const ImDrawData* drawn = ImGui::GetDrawData();
  for (int i = 0; i < drawn->CmdListsCount; ++i) {
    for (const ImDrawVert& v : drawn->CmdLists[i]->VtxBuffer) {
      if (v.col == colour && v.pos.y < layout.copy_min.y) return true;
    }
  }
  return false;
}

class ConnectedWindow : public ::testing::Test {
 protected:
  ConnectedWindow() : window(ui.fonts()) {
    ui.frame(window, f.app);
    EXPECT_EQ(f.app.status, "CONNECTING");
    worker.emplace(relay.config(), f.cells);
    EXPECT_TRUE(eventually([&] {
      ui.frame(window, f.app);
      return f.app.connection_seen;
    }));
  }
  ~ConnectedWindow() override { relay.stop(); }

  void click(ImVec2 min, ImVec2 max) { ui.click(window, f.app, HeadlessUi::centre(min, max)); }
  void click_input() { click(window.layout().input_min, window.layout().input_max); }
  void click_send() { click(window.layout().send_min, window.layout().send_max); }
  void click_row(std::string_view name) {
    for (const auto& row : window.layout().channel_rows) {
      if (row.name == name) return click(row.min, row.max);
    }
    ADD_FAILURE() << "no row for " << name;
  }
  std::vector<std::string> own_texts(const std::string& key) {
    std::vector<std::string> texts;
    for (const ChatMessage& m : f.app.history[key]) {
      if (m.own) texts.push_back(m.text);
    }
    return texts;
  }

  test::LocalRelay relay;
  HeadlessUi ui;
  test::Fixture f{"127.0.0.1", /*forward_subscriptions=*/true};
  ChatWindow window;
  std::optional<test::WorkerThread> worker;
};

TEST_F(ConnectedWindow, enter_sends_clears_the_input_and_keeps_the_focus) {
  test::OtherUser other(relay.config());
  other.join("kelvor");

  click_input();
  ui.type(window, f.app, "hello");
  ui.press_enter(window, f.app);
  auto received = other.next_message();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(test::text_of(received->body), "hello");
  EXPECT_EQ(f.app.input, "");
  EXPECT_TRUE(window.layout().input_active);

  // The focus is back: typing goes on straight away, and a second Enter sends again.
  ui.type(window, f.app, "again");
  EXPECT_EQ(f.app.input, "again");
  ui.press_enter(window, f.app);
  received = other.next_message();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(test::text_of(received->body), "again");
  EXPECT_EQ(own_texts("kelvor"), (std::vector<std::string>{"hello", "again"}));
}

TEST_F(ConnectedWindow, an_empty_input_sends_nothing) {
  test::OtherUser other(relay.config());
  other.join("kelvor");

  click_input();
  ui.press_enter(window, f.app);
  EXPECT_TRUE(window.layout().input_active);
  click_send();
  EXPECT_TRUE(own_texts("kelvor").empty());

  // Spaces are text: sent as they are. Had the empty sends gone out, they would come first.
  click_input();
  ui.type(window, f.app, "  ");
  click_send();
  const auto received = other.next_message();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(test::text_of(received->body), "  ");
  EXPECT_EQ(own_texts("kelvor"), (std::vector<std::string>{"  "}));
  EXPECT_EQ(f.app.input, "");
}

TEST_F(ConnectedWindow, a_click_on_a_channel_row_selects_it_clears_unread_and_subscribes) {
  f.cells.inbox->set({test::message_on("news", "n1"), test::message_on("news", "n2")});
  ui.frame(window, f.app);
  ASSERT_EQ(f.app.channels.size(), 2u);
  EXPECT_EQ(f.app.channels[1].unread, 2u);

  click_row("news");
  EXPECT_EQ(f.app.current_channel, "news");
  EXPECT_EQ(f.app.channels[1].unread, 0u);
  EXPECT_EQ(f.subscriber->names(), (std::vector<std::string>{"news"}));
  ASSERT_TRUE(eventually([&] { return relay.stats().registry.channels == 2; }));

  // The subscription works: a message on news now arrives, read at once as news is current.
  test::OtherUser other(relay.config());
  ASSERT_TRUE(other.client->send_msg("news", test::bytes_of("n3")).has_value());
  ASSERT_TRUE(eventually([&] {
    ui.frame(window, f.app);
    return f.app.history["news"].size() == 3;
  }));
  EXPECT_EQ(f.app.channels[1].unread, 0u);

  // Every click subscribes again, also on the channel already current.
  click_row("news");
  EXPECT_EQ(f.subscriber->names(), (std::vector<std::string>{"news", "news"}));
}

TEST_F(ConnectedWindow, status_texts_follow_the_connection) {
  EXPECT_EQ(f.app.status, "TCP");
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");
  EXPECT_FALSE(f.app.status_is_good());
  ui.frame(window, f.app);
  EXPECT_TRUE(header_drawn_in(colours::kRed, window.layout()));
  EXPECT_FALSE(header_drawn_in(colours::kGreen, window.layout()));

  relay.stop();
  ASSERT_TRUE(eventually([&] {
    ui.frame(window, f.app);
    return f.app.status == "OFFLINE";
  }));
  EXPECT_TRUE(f.app.status_detail.starts_with("Connection lost: "));
}

TEST(ConnectedWindowOverTarn, the_header_shows_tarn_in_green_and_the_suite) {
  test::LocalRelay relay(test::Tarn::Served);
  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window(ui.fonts());
  { const test::WorkerThread worker(relay.config(), f.cells); }
  ASSERT_TRUE(eventually([&] {
    ui.frame(window, f.app);
    return f.app.connection_seen;
  }));
  ui.frame(window, f.app);
  EXPECT_EQ(f.app.status, "TARN");
  EXPECT_EQ(f.app.status_detail, "Kyber768 + Falcon512 + AES256");
  EXPECT_TRUE(header_drawn_in(colours::kGreen, window.layout()));
  EXPECT_FALSE(header_drawn_in(colours::kRed, window.layout()));
  relay.stop();
}

}  // namespace
}  // namespace kelvor
