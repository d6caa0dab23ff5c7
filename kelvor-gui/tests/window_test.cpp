#include "kelvor/window.hpp"

#include <gtest/gtest.h>

#include "headless_ui.hpp"
#include "kelvor/connection.hpp"
#include "net_support.hpp"
#include "test_support.hpp"

namespace kelvor {
namespace {

using test::HeadlessUi;

class Window : public ::testing::Test {
 protected:
  Window() : window(ui.fonts()) { ui.frame(window, f.app); }

  void focus_input() {
    ui.click(window, f.app, HeadlessUi::centre(window.layout().input_min, window.layout().input_max));
  }

  const WindowLayout::Row* row(std::string_view name) const {
    for (const auto& r : window.layout().channel_rows) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window;
};

TEST_F(Window, fonts_have_the_ellipsis_and_the_replacement_character) {
  ASSERT_TRUE(ui.fonts().from_file()) << "the text font is installed with fonts-dejavu-core";
  for (const int size : kTextSizes) {
    SCOPED_TRACE(size);
    ImFont* font = ui.fonts().at(size);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, static_cast<float>(size));
    EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);
    EXPECT_NE(font->FindGlyphNoFallback(0xFFFD), nullptr);
  }
}

TEST_F(Window, missing_font_file_falls_back_to_the_built_in_font) {
  ImFontAtlas atlas;
  testing::internal::CaptureStderr();
  const FontSet fallback = FontSet::load(atlas, "/nonexistent/font.ttf");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fallback.from_file());
  EXPECT_NE(log.find("/nonexistent/font.ttf"), std::string::npos);
  EXPECT_NE(fallback.at(13), nullptr);
  EXPECT_TRUE(atlas.Build());
}

TEST_F(Window, panels_have_their_places_and_sizes) {
  const WindowLayout& layout = window.layout();
  EXPECT_FLOAT_EQ(layout.side_width, 220.0f);
  EXPECT_FLOAT_EQ(layout.input_max.y - layout.input_min.y, 30.0f);
  EXPECT_FLOAT_EQ(layout.send_max.x - layout.send_min.x, 70.0f);
  EXPECT_FLOAT_EQ(layout.send_max.y - layout.send_min.y, 30.0f);
  EXPECT_GE(layout.copy_max.x - layout.copy_min.x, 40.0f);
  EXPECT_GE(layout.copy_max.y - layout.copy_min.y, 20.0f);
  ASSERT_EQ(layout.channel_rows.size(), 1u);
  EXPECT_EQ(layout.channel_rows[0].name, "kelvor");
}

TEST_F(Window, side_panel_width_drags_between_its_limits) {
  ImGuiIO& io = ImGui::GetIO();
  const float y = 400;
  io.MousePos = ImVec2(217, y);  // on the grip at the panel's right edge
  ui.frame(window, f.app);
  io.MouseDown[0] = true;
  ui.frame(window, f.app);
  // Past either limit the width stops there; back inside, the edge is under the pointer again.
  const struct {
    float x;
    float width;
  } steps[] = {{400, 300}, {100, 180}, {250, 253}, {197, 200}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.x);
    io.MousePos = ImVec2(step.x, y);
    ui.frame(window, f.app);
    EXPECT_FLOAT_EQ(window.layout().side_width, step.width);
  }
  io.MouseDown[0] = false;
  ui.frame(window, f.app);
  EXPECT_FLOAT_EQ(window.layout().side_width, 200.0f);
}

TEST_F(Window, typing_fills_the_input_and_enter_before_the_connection_keeps_it) {
  focus_input();
  EXPECT_TRUE(window.layout().input_active);
  ui.type(window, f.app, "hello \u00e9");
  EXPECT_EQ(f.app.input, "hello \u00e9");
  ui.press_enter(window, f.app);
  EXPECT_EQ(f.app.input, "hello \u00e9");  // no client: nothing sent, nothing lost
  EXPECT_TRUE(f.app.history["kelvor"].empty());
  EXPECT_TRUE(window.layout().input_active);
}

TEST_F(Window, a_click_on_a_channel_row_selects_it_and_clears_its_count) {
  f.cells.inbox->set({test::message_on("news", "n1"), test::message_on("news", "n2")});
  ui.frame(window, f.app);
  ASSERT_NE(row("news"), nullptr);
  EXPECT_EQ(f.app.channels[1].unread, 2u);

  ui.click(window, f.app, HeadlessUi::centre(row("news")->min, row("news")->max));
  EXPECT_EQ(f.app.current_channel, "news");
  EXPECT_EQ(f.app.channels[1].unread, 0u);
  EXPECT_TRUE(f.subscriber->names().empty());  // no connection yet: nothing to subscribe

  ui.click(window, f.app, HeadlessUi::centre(row("kelvor")->min, row("kelvor")->max));
  EXPECT_EQ(f.app.current_channel, "kelvor");
}

TEST_F(Window, direct_conversations_are_not_listed) {
  ChatMessage dm = test::message_on("dm:" + std::string(64, 'a'), "psst");
  dm.is_dm = true;
  f.cells.inbox->set({dm, dm});
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().channel_rows.size(), 1u);
  EXPECT_EQ(f.app.channels.at(1).unread, 2u);
}

TEST_F(Window, copy_button_puts_the_key_on_the_clipboard) {
  ui.click(window, f.app, HeadlessUi::centre(window.layout().copy_min, window.layout().copy_max));
  EXPECT_EQ(f.clipboard->texts(), (std::vector<std::string>{""}));
  EXPECT_EQ(f.app.status_detail, "Key copied to clipboard");
}

TEST_F(Window, status_texts_before_the_connection_and_when_no_relay_answers) {
  EXPECT_EQ(f.app.status, "CONNECTING");
  EXPECT_EQ(f.app.status_detail, "Connecting via TARN...");

  test::RefusingPort nobody;
  const test::WorkerThread worker(
      RelayConfig{.host = "127.0.0.1", .tcp_port = nobody.port(), .tarn_port = nobody.port()}, f.cells);
  ASSERT_TRUE(test::eventually([&] {
    ui.frame(window, f.app);
    return f.app.status == "OFFLINE";
  }));
  EXPECT_EQ(f.app.status_detail, "No relay reachable at 127.0.0.1");
  EXPECT_FALSE(f.app.connection_seen);
}

}  // namespace
}  // namespace kelvor
