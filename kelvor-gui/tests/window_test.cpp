/*
 * Drives the chat window frame by frame through HeadlessUi and checks what it lays out and what a
 * user's actions do to the App. A test puts its input in the mouse, the keys or the shared cells,
 * runs a frame, and then reads window.layout() and the App's fields. Messages and connection
 * changes go in through the cells that the Fixture shares with its App, so they show after the
 * next frame. Cases that need a connection use a scripted link in place of a network; the last
 * test runs the real connection worker against a port that refuses. Where focus, scrolling or
 * hovering is involved, extra frames run before the check.
 */
#include "kelvor_gui/window.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "headless_ui.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/identity.hpp"
#include "test_support.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor {
namespace {

using test::HeadlessUi;

// When a test body starts, the window has already been drawn over a fresh, unconnected App, so the
// rectangles in layout() can be clicked at once. The fixtures for a live and for a lost connection
// build on this state.
class Window : public ::testing::Test {
 protected:
  Window() : window(ui.fonts()) {
    ui.frame(window, f.app);
    ui.settle(window, f.app);
  }

  void focus_input() {
    ui.click(window, f.app, HeadlessUi::centre(window.layout().input_min, window.layout().input_max));
  }

  // The result points into the window's own layout, which later frames renew, so look the row up
  // again after a frame instead of keeping the pointer. It is null when no channel row has that
  // name, which is why callers assert before they dereference it.
  const WindowLayout::Row* row(std::string_view name) const {
    for (const auto& r : window.layout().channel_rows) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  // The order of these members matters: window is built from ui.fonts(), so ui has to exist first,
  // and it is destroyed after the window that uses its fonts.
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
    // FindGlyphNoFallback returns null for a glyph the font lacks, where FindGlyph would return
    // the fallback glyph and hide the gap. The ellipsis ends shortened names such as "DM
    // aaaaaaaa…"; the replacement character stands for text that could not be decoded.
    EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);
    EXPECT_NE(font->FindGlyphNoFallback(0xFFFD), nullptr);
  }
}

TEST_F(Window, missing_font_file_falls_back_to_the_built_in_font) {
  // A separate atlas, so that the fonts the fixture's window draws with stay as they are.
  ImFontAtlas atlas;
  testing::internal::CaptureStderr();
  const FontSet fallback = FontSet::load(atlas, "/nonexistent/font.ttf");
  // Fetching the text also ends the capture, so what is searched for the path is just what load()
  // wrote.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fallback.from_file());
  EXPECT_NE(log.find("/nonexistent/font.ttf"), std::string::npos);
  EXPECT_NE(fallback.at(13), nullptr);
  EXPECT_TRUE(atlas.Build());
}

TEST_F(Window, panels_have_their_places_and_sizes) {
  const WindowLayout& layout = window.layout();
  // The fixture passes no scale, so these sizes are unscaled pixels. The next test, at scale 2,
  // starts from this 220 doubled to 440.
  EXPECT_FLOAT_EQ(layout.side_width, 220.0f);
  EXPECT_FLOAT_EQ(layout.input_max.y - layout.input_min.y, 30.0f);
  EXPECT_FLOAT_EQ(layout.send_max.x - layout.send_min.x, 70.0f);
  EXPECT_FLOAT_EQ(layout.send_max.y - layout.send_min.y, 30.0f);
  EXPECT_GE(layout.copy_max.x - layout.copy_min.x, 40.0f);
  EXPECT_GE(layout.copy_max.y - layout.copy_min.y, 20.0f);
  ASSERT_EQ(layout.channel_rows.size(), 1u);
  EXPECT_EQ(layout.channel_rows[0].name, "kelvor");
}

// Builds its own window instead of using the fixture, because the display size and the scale have
// to be set before the first frame. HeadlessUi comes first, since ImGui::GetIO needs a context to
// exist.
TEST(WindowSidePanel, at_scale_two_in_the_smallest_window_it_leaves_room_and_narrows) {
  HeadlessUi ui;
  ImGui::GetIO().DisplaySize = ImVec2(800, 600);
  test::Fixture f;
  ChatWindow window(ui.fonts(), 2.0f);
  ui.frame(window, f.app);
  ui.settle(window, f.app);
  // 440 pixels at scale 2 would leave the messages less than half the window.
  EXPECT_FLOAT_EQ(window.layout().side_width, 280.0f);
  ImGuiIO& io = ImGui::GetIO();
  // Three pixels inside the right edge is on the grip. The pointer rests there for a frame before
  // the button goes down, and moves in a later frame with the button held, as in a real drag.
  io.MousePos = ImVec2(window.layout().side_width - 3, 300);
  ui.frame(window, f.app);
  io.MouseDown[0] = true;
  ui.frame(window, f.app);
  io.MousePos = ImVec2(10, 300);
  ui.frame(window, f.app);
  io.MouseDown[0] = false;
  ui.frame(window, f.app);
  // In this small window the lower limit is not the usual 180 doubled: the drag goes below 360 and
  // stops at 160, although the pointer went on to 10.
  EXPECT_FLOAT_EQ(window.layout().side_width, 160.0f);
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
  // Grabbed at 217 with the width at 220, the pointer stays 3 pixels inside the edge: 250 gives
  // 253 and 197 gives 200. 400 would give 403 and is held at 300; 100 would give 103 and is held
  // at 180. Adding movements to the held width would fail the third step: 180 plus 150 would end
  // at 300, not 253.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.x);
    io.MousePos = ImVec2(step.x, y);
    ui.frame(window, f.app);
    EXPECT_FLOAT_EQ(window.layout().side_width, step.width);
  }
  // Releasing the button must leave the width where the last step put it.
  io.MouseDown[0] = false;
  ui.frame(window, f.app);
  EXPECT_FLOAT_EQ(window.layout().side_width, 200.0f);
}

TEST_F(Window, typing_fills_the_input_and_enter_before_the_connection_keeps_it) {
  focus_input();
  EXPECT_TRUE(window.layout().input_active);
  // The last character takes two bytes in UTF-8, so this also shows that typed text beyond ASCII
  // arrives whole.
  ui.type(window, f.app, "hello \u00e9");
  EXPECT_EQ(f.app.input, "hello \u00e9");
  ui.press_enter(window, f.app);
  EXPECT_EQ(f.app.input, "hello \u00e9");  // no client: nothing sent, nothing lost
  EXPECT_TRUE(f.app.history["kelvor"].empty());
  // Enter must not take the focus away, so the user can go on editing the text that was kept.
  EXPECT_TRUE(window.layout().input_active);
}

TEST_F(Window, a_click_on_a_channel_row_selects_it_and_clears_its_count) {
  f.cells.inbox->set({test::message_on("news", "n1"), test::message_on("news", "n2")});
  ui.frame(window, f.app);
  ASSERT_NE(row("news"), nullptr);
  // Index 0 is "kelvor", the channel an App starts with; "news" was added behind it when its first
  // message was filed. Both messages count as unread because "kelvor" is still the current
  // channel.
  EXPECT_EQ(f.app.channels[1].unread, 2u);

  ui.click(window, f.app, HeadlessUi::centre(row("news")->min, row("news")->max));
  EXPECT_EQ(f.app.current_channel, "news");
  EXPECT_EQ(f.app.channels[1].unread, 0u);
  EXPECT_TRUE(f.subscriber->names().empty());  // no connection yet: nothing to subscribe

  ui.click(window, f.app, HeadlessUi::centre(row("kelvor")->min, row("kelvor")->max));
  EXPECT_EQ(f.app.current_channel, "kelvor");
}

// Windows over a scripted connection: sends are recorded, and a DM can fail for want of a
// recipient key without any network.
class ConnectedOfflineWindow : public Window {
 protected:
  // The client and the identity go into their cells before the connected flag, and the closing
  // frame lets the App take them up. The base constructor has already drawn the window
  // unconnected, so these tests also pass through the change from no connection to one.
  ConnectedOfflineWindow() {
    f.cells.client_slot->set(link.client);
    f.cells.identity_slot->set(identity_text(link.client->identity()));
    f.cells.connected->store(true);
    ui.frame(window, f.app);
  }

  // The counterpart of row() for the direct list, with the same short-lived pointer. Rows here are
  // found by the conversation's key, "dm:" and 64 hex digits, not by the shortened label on
  // screen.
  const WindowLayout::Row* direct_row(std::string_view name) const {
    for (const auto& r : window.layout().direct_rows) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  // Being a member of the derived class, the link is built after the base constructor has run its
  // frames and before this constructor's body uses it.
  test::ScriptedLink link{brisel::Identity{0x10}};
};

TEST_F(Window, direct_conversations_are_listed_under_direct) {
  ChatMessage dm = test::message_on("dm:" + std::string(64, 'a'), "psst");
  dm.is_dm = true;
  // The same direct message comes twice with a channel message in between: the two must end up in
  // one conversation with two unread, not in two rows.
  f.cells.inbox->set({dm, test::message_on("news", "n1"), dm});
  ui.frame(window, f.app);
  const WindowLayout& layout = window.layout();
  ASSERT_EQ(layout.channel_rows.size(), 2u);
  ASSERT_EQ(layout.direct_rows.size(), 1u);
  EXPECT_EQ(layout.direct_rows[0].name, dm.channel);
  // The App keeps channels and conversations in one list in order of arrival: "kelvor", this
  // conversation, then "news". The window splits that list in two, so the entry at index 1 here is
  // row 0 of direct_rows. The label shortens the 64 digits to the first eight.
  EXPECT_EQ(f.app.channels.at(1), (Channel{dm.channel, "DM aaaaaaaa\u2026", 2, true}));
  // Under the channels, as wide as they are, and above the identity line and its button.
  EXPECT_GT(layout.direct_rows[0].min.y, layout.channel_rows[1].max.y);
  EXPECT_FLOAT_EQ(layout.direct_rows[0].max.x - layout.direct_rows[0].min.x,
                  layout.channel_rows[0].max.x - layout.channel_rows[0].min.x);
  EXPECT_GT(layout.identity_input_min.y, layout.direct_rows[0].max.y);
  // The identity line and the DM button share one row: the same top and the same height of 20.
  EXPECT_FLOAT_EQ(layout.identity_input_min.y, layout.dm_min.y);
  EXPECT_FLOAT_EQ(layout.dm_max.y - layout.dm_min.y, 20.0f);
  EXPECT_FLOAT_EQ(layout.identity_input_max.y - layout.identity_input_min.y, 20.0f);
  EXPECT_GE(layout.dm_max.x - layout.dm_min.x, 40.0f);
  EXPECT_LE(layout.dm_max.x, layout.side_width);
}

TEST_F(ConnectedOfflineWindow, a_click_on_a_direct_row_selects_it_without_subscribing) {
  ChatMessage dm = test::message_on("dm:" + std::string(64, 'b'), "psst");
  dm.is_dm = true;
  f.cells.inbox->set({dm, test::message_on("news", "n1")});
  ui.frame(window, f.app);

  // Clicking a channel first proves that a subscription is recorded while connected. Without that,
  // the silence after the click on the direct row would prove nothing.
  ui.click(window, f.app, HeadlessUi::centre(row("news")->min, row("news")->max));
  EXPECT_EQ(f.subscriber->names(), (std::vector<std::string>{"news"}));
  ASSERT_NE(direct_row(dm.channel), nullptr);
  ui.click(window, f.app, HeadlessUi::centre(direct_row(dm.channel)->min, direct_row(dm.channel)->max));
  EXPECT_EQ(f.app.current_channel, dm.channel);
  EXPECT_EQ(f.app.channels.at(1).unread, 0u);
  EXPECT_EQ(f.subscriber->names(), (std::vector<std::string>{"news"}));  // nothing more
  EXPECT_EQ(f.app.current_label(), "DM bbbbbbbb\u2026");
}

// In a conversation the user verified, every row that no signature proves says so.
TEST_F(ConnectedOfflineWindow, a_verified_conversation_marks_what_no_signature_proves) {
  const auto own_keys = make_kem_keypair();
  const auto first = make_kem_keypair();
  ASSERT_TRUE(own_keys && first);
  // The safety code is computed from both sides' identities and public keys, so the own public key
  // has to be known as well as the peer's.
  f.cells.own_kem_public_key->set(own_keys->public_key.bytes);
  brisel::Identity peer{};
  peer.fill(0xAB);
  const std::string conversation = dm_key(peer);
  // The peer's key is announced before the conversation opens, so there is a key for trust() to
  // mark as verified.
  link.announce(peer, first->public_key.bytes);
  ASSERT_TRUE(f.app.open_direct(conversation).has_value());
  ui.frame(window, f.app);
  ASSERT_TRUE(f.app.trust(conversation).has_value());
  // Builds a row from the peer in the given signature state. A failed signature proves no writer,
  // so that row carries no sender identity.
  const auto line = [&](std::string text, SignatureState state) {
    ChatMessage m = test::message_on(conversation, std::move(text));
    m.is_dm = true;
    m.sender = "abababab";
    m.sender_identity = state == SignatureState::Failed ? "" : identity_text(peer);
    m.signature = state;
    return m;
  };
  f.cells.inbox->set(
      {line("plain", SignatureState::NotSigned), line("proven", SignatureState::Signed),
       line("a message claiming to be from abababab failed its signature", SignatureState::Failed)});
  ui.frame(window, f.app);
  // The first frame files the messages; the second gives the message list time to settle before
  // its marks are read.
  ui.frame(window, f.app);
  // The marks follow the order of the rows, and a failed signature reads the same as none. In a
  // conversation that is not verified, an unsigned message gets an empty mark instead, as the
  // sender test below checks.
  EXPECT_EQ(window.layout().signature_marks,
            (std::vector<std::string>{"not signed", "\u2713", "not signed"}));
}

// Follows one direct conversation through its states in order: sealed but unverified, verified,
// key changed with a message held, and the new key accepted. It ends on a relay channel for
// contrast. Later steps rely on the state left by earlier ones, so they cannot be reordered.
TEST_F(ConnectedOfflineWindow, safety_code_verified_mark_and_a_key_change_in_a_direct_conversation) {
  const auto own_keys = make_kem_keypair();
  const auto first = make_kem_keypair();
  const auto second = make_kem_keypair();
  ASSERT_TRUE(own_keys && first && second);
  f.cells.own_kem_public_key->set(own_keys->public_key.bytes);
  brisel::Identity peer{};
  peer.fill(0xAB);
  const std::string conversation = dm_key(peer);
  link.announce(peer, first->public_key.bytes);
  ASSERT_TRUE(f.app.open_direct(conversation).has_value());
  ui.frame(window, f.app);
  const auto click = [&](ImVec2 min, ImVec2 max) {
    // A rectangle without width means the element was not drawn in the last frame. A failed ASSERT
    // leaves just this lambda, not the test, so later checks still run and may fail as a
    // consequence.
    ASSERT_GT(max.x - min.x, 0.0f) << "not drawn";
    ui.click(window, f.app, HeadlessUi::centre(min, max));
  };

  EXPECT_EQ(window.layout().sealing, "sealed end to end");
  // The code shows on demand, above the messages rather than over them, and goes away with
  // Escape or a click elsewhere.
  EXPECT_TRUE(window.layout().safety_code.empty());
  for (const char* way : {"escape", "click elsewhere"}) {
    SCOPED_TRACE(way);
    click(window.layout().safety_min, window.layout().safety_max);
    ui.frame(window, f.app);
    ASSERT_FALSE(window.layout().safety_code.empty());
    if (std::string_view(way) == "escape") {
      ui.press(window, f.app, HeadlessUi::kEscapeKey);
    } else {
      // This point lies in the message area, well to the right of the 220 pixel side panel.
      ui.click(window, f.app, ImVec2(700, 500));
    }
    ui.frame(window, f.app);
    EXPECT_TRUE(window.layout().safety_code.empty());
  }
  // A message is filed before the code is opened again, so that there is a row whose position can
  // be compared with the lower edge of the panel.
  f.cells.inbox->set({ChatMessage{.sender = "abababab",
                                  .text = "first",
                                  .time = "12:00",
                                  .channel = conversation,
                                  .own = false,
                                  .is_dm = true}});
  click(window.layout().safety_min, window.layout().safety_max);
  ui.frame(window, f.app);
  // The message names no sender identity, so its row is drawn without a sender to hover over or
  // click.
  ASSERT_EQ(window.layout().senders.size(), 0u);
  ASSERT_EQ(window.layout().message_rows, 1u);
  EXPECT_GE(window.layout().message_top, window.layout().safety_panel_max.y);
  // Computed here from the four inputs, so the window must show the code for exactly these
  // identities and keys. After the key change the same call with the second key gives the new
  // expected code.
  const std::string first_code =
      safety_code(link.client->identity(), own_keys->public_key.bytes, peer, first->public_key.bytes);
  EXPECT_EQ(window.layout().safety_code, first_code);
  EXPECT_FALSE(window.layout().verified_mark);
  click(window.layout().mark_verified_min, window.layout().mark_verified_max);
  ui.frame(window, f.app);
  EXPECT_TRUE(window.layout().verified_mark);
  EXPECT_TRUE(f.app.is_verified(conversation));

  // A new key: red warning, new code, mark gone, and a send is held, not sealed.
  link.announce(peer, second->public_key.bytes);
  ui.frame(window, f.app);
  // The warning names the peer by the first eight hex digits of its identity, which is 0xAB
  // repeated.
  EXPECT_EQ(window.layout().key_warning, "abababab announced a new key");
  EXPECT_FALSE(window.layout().verified_mark);
  EXPECT_EQ(window.layout().safety_code,
            safety_code(link.client->identity(), own_keys->public_key.bytes, peer, second->public_key.bytes));
  f.app.input = "are you still you?";
  f.app.send();
  ui.frame(window, f.app);
  // Counts the direct messages that reached the link. It reads link.sent() anew at each call, so
  // the same lambda serves before and after the key is accepted.
  const auto dm_frames = [&] {
    std::size_t count = 0;
    for (const brisel::Frame& frame : link.sent()) count += frame.is(brisel::FrameType::Dm) ? 1 : 0;
    return count;
  };
  EXPECT_EQ(dm_frames(), 0u);
  EXPECT_TRUE(f.app.history.at(conversation).back().held);

  // "Accept new key" sends what was held, to the new key; the conversation stays unverified.
  click(window.layout().accept_key_min, window.layout().accept_key_max);
  ui.frame(window, f.app);
  EXPECT_EQ(dm_frames(), 1u);
  EXPECT_TRUE(window.layout().key_warning.empty());
  EXPECT_FALSE(window.layout().verified_mark);
  EXPECT_FALSE(f.app.history.at(conversation).back().held);

  // A relay channel has no safety code, and says who reads it.
  f.app.select_channel("kelvor");
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().sealing, "visible to the relay");
  // A tooltip needs the pointer over its item while a frame is drawn, so the position is set first
  // and the layout read after the next frame.
  ImGui::GetIO().MousePos = HeadlessUi::centre(window.layout().badge_min, window.layout().badge_max);
  ui.frame(window, f.app);
  EXPECT_TRUE(window.layout().tooltip.starts_with("Plain TCP: the link to the relay is NOT encrypted"))
      << window.layout().tooltip;
  EXPECT_FLOAT_EQ(window.layout().safety_max.x - window.layout().safety_min.x, 0.0f);
  EXPECT_TRUE(window.layout().safety_code.empty());
}

TEST(WindowDmButton, checks_the_identity_then_opens_the_conversation) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values. Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex digits pair up into bytes, so an odd count fails before the length is looked at: 63 digits
  // give "bad hex", while 62 decode to 31 bytes, one short of an identity, and give "bad pubkey".
  // The upper case row expects the lower case key, so both spellings lead to one conversation.
  const struct {
    const char* name;
    std::string typed;
    bool enter;  // Enter in the identity line instead of a click on DM
    // The accepted rows expect the text a fresh App starts with: opening a conversation leaves the
    // status line alone.
    std::string status;
    std::optional<std::string> opened;
  } cases[] = {
      {"not hex", "zz", false, "bad hex", std::nullopt},
      {"63 characters", hex.substr(0, 63), false, "bad hex", std::nullopt},
      {"62 characters", hex.substr(0, 62), true, "bad pubkey", std::nullopt},
      {"an identity in upper case", upper, false, "Connecting via TARN...", "dm:" + hex},
      {"an identity, with Enter", hex, true, "Connecting via TARN...", "dm:" + hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own ui, App and window, so neither typed text nor an opened conversation
    // carries over to the next.
    HeadlessUi ui;
    test::Fixture f;
    ChatWindow window(ui.fonts());
    ui.frame(window, f.app);
    ui.click(window, f.app,
             HeadlessUi::centre(window.layout().identity_input_min, window.layout().identity_input_max));
    EXPECT_TRUE(window.layout().identity_input_active);
    ui.type(window, f.app, c.typed);
    if (c.enter) {
      ui.press_enter(window, f.app);
    } else {
      ui.click(window, f.app, HeadlessUi::centre(window.layout().dm_min, window.layout().dm_max));
    }
    // The keyboard focus moves with the frames that follow.
    ui.frame(window, f.app);
    ui.frame(window, f.app);
    EXPECT_EQ(f.app.status_detail, c.status);
    if (!c.opened) {
      EXPECT_EQ(f.app.channels.size(), 1u);
      EXPECT_EQ(f.app.current_channel, "kelvor");
      EXPECT_EQ(f.app.identity_input, c.typed);  // kept for fixing, and still being edited
      EXPECT_TRUE(window.layout().identity_input_active);
      continue;
    }
    EXPECT_EQ(f.app.current_channel, *c.opened);
    ASSERT_EQ(window.layout().direct_rows.size(), 1u);
    EXPECT_EQ(window.layout().direct_rows[0].name, *c.opened);
    EXPECT_EQ(f.app.identity_input, "");
    // The next thing to type is the message.
    EXPECT_TRUE(window.layout().input_active);
    EXPECT_FALSE(window.layout().identity_input_active);
  }
}

TEST(WindowSender, hover_shows_the_identity_and_a_click_opens_the_direct_conversation) {
  const brisel::Identity own_identity{0x10};
  const std::string own = identity_text(own_identity);
  const std::string writer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Builds a message whose short sender name is the first eight digits of the identity, or zeros
  // when the writer named none. The own flag is passed separately from the identity, so that a
  // case can claim the user's identity without being the user's message.
  const auto line = [](std::string channel, std::string identity, bool own_line, bool is_dm,
                       SignatureState signature = SignatureState::NotSigned) {
    ChatMessage m = test::message_on(channel, "text");
    m.sender = identity.empty() ? "00000000" : identity.substr(0, 8);
    m.sender_identity = identity;
    m.own = own_line;
    m.is_dm = is_dm;
    m.signature = signature;
    return m;
  };
  // Added for an unsigned channel message, where the identity is merely the writer's word. A
  // direct message gets just the "not signed" line.
  const std::string claimed = "\nas the writer claims; not verified; not signed";
  const struct {
    const char* name;
    ChatMessage message;
    std::string tooltip;               // empty: the sender is no target at all
    std::optional<std::string> opens;  // the conversation a click makes current
  } cases[] = {
      {"another user's channel message", line("kelvor", writer, false, false), writer + claimed,
       "dm:" + writer},
      {"a direct message", line("dm:" + writer, writer, false, true), writer + "\nnot signed",
       "dm:" + writer},
      {"a signed channel message", line("kelvor", writer, false, false, SignatureState::Signed),
       "signed by " + writer, "dm:" + writer},
      {"a signed direct message", line("dm:" + writer, writer, false, true, SignatureState::Signed),
       "signed by " + writer, "dm:" + writer},
      {"a writer that named none", line("kelvor", "", false, false), "", std::nullopt},
      {"an own message", line("kelvor", own, true, false), own, std::nullopt},
      {"someone claiming the own identity", line("kelvor", own, false, false), own + claimed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    test::Fixture f;
    test::ScriptedLink link{own_identity};
    f.cells.client_slot->set(link.client);
    f.cells.identity_slot->set(own);
    f.cells.connected->store(true);
    f.cells.inbox->set({c.message});
    ChatWindow window(ui.fonts());
    ui.frame(window, f.app);
    // Selecting has to wait for the frame before it: a direct conversation does not exist until
    // its message has been filed.
    f.app.select_channel(c.message.channel);
    ui.frame(window, f.app);
    // The last two cases depend on this. The App can tell that a sender is the user, and refuse to
    // open a conversation with them, once it knows its own identity.
    ASSERT_EQ(f.app.own_key_text, own);

    if (c.tooltip.empty()) {
      EXPECT_TRUE(window.layout().senders.empty());
      continue;
    }
    ASSERT_EQ(window.layout().senders.size(), 1u);
    ASSERT_EQ(window.layout().signature_marks.size(), 1u);
    // Nothing here is verified: only a proven writer gets a mark.
    EXPECT_EQ(window.layout().signature_marks[0],
              c.message.signature == SignatureState::Signed ? "\u2713" : "");
    // A copy, not a reference: the layout is renewed by the hover frame below, and the click still
    // needs this place.
    const WindowLayout::Row spot = window.layout().senders[0];
    EXPECT_EQ(spot.name, c.message.sender_identity);
    EXPECT_GT(spot.min.x, window.layout().side_width);
    ImGui::GetIO().MousePos = HeadlessUi::centre(spot.min, spot.max);
    ui.frame(window, f.app);
    EXPECT_EQ(window.layout().tooltip, c.tooltip);

    ui.click(window, f.app, HeadlessUi::centre(spot.min, spot.max));
    // The keyboard focus moves with the frames that follow.
    ui.frame(window, f.app);
    ui.frame(window, f.app);
    // Covers the user's own message and a stranger claiming the user's identity: neither click may
    // open a conversation with oneself.
    if (!c.opens) {
      EXPECT_EQ(f.app.current_channel, c.message.channel);
      EXPECT_TRUE(window.layout().direct_rows.empty());
      // Nothing opened; the click leaves nothing in use, so the input has the focus again.
      EXPECT_TRUE(window.layout().input_active);
      continue;
    }
    EXPECT_EQ(f.app.current_channel, *c.opens);
    ASSERT_EQ(window.layout().direct_rows.size(), 1u);
    EXPECT_EQ(window.layout().direct_rows[0].name, *c.opens);
    // As after the DM button: the next thing to type is the message, and it goes there.
    EXPECT_TRUE(window.layout().input_active);
  }
}

TEST_F(ConnectedOfflineWindow, a_message_that_was_not_sent_is_marked) {
  // Sent: no mark.
  focus_input();
  ui.type(window, f.app, "on the channel");
  ui.press_enter(window, f.app);
  EXPECT_FALSE(f.app.history.at("kelvor").back().not_sent);
  // The layout keeps a rectangle for the marker; a right edge of 0 means none was drawn in the
  // last frame.
  EXPECT_EQ(window.layout().not_sent_max.x, 0.0f);

  // Nobody announced a key for this peer: the message stays, marked, and nothing leaves.
  const std::size_t frames_before = link.sent().size();
  // open_direct() is given the bare 64 digits here and files the conversation under "dm:" and
  // those digits. Other tests pass it the full key.
  ASSERT_TRUE(f.app.open_direct(std::string(64, 'c')).has_value());
  focus_input();
  ui.type(window, f.app, "hello?");
  ui.press_enter(window, f.app);
  EXPECT_EQ(f.app.status_detail, "Send failed: no key for recipient");
  EXPECT_EQ(link.sent().size(), frames_before);
  const auto& list = f.app.history.at("dm:" + std::string(64, 'c'));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].not_sent);
  const WindowLayout& layout = window.layout();
  EXPECT_GT(layout.not_sent_max.x, layout.not_sent_min.x);
  EXPECT_GT(layout.not_sent_min.x, layout.side_width);

  // The marker is drawn in red: find its text among the frame's vertices.
  bool red_found = false;
  // ImGui's draw data holds good until the next frame begins, so it is read here before anything
  // else is drawn.
  const ImDrawData* drawn = ImGui::GetDrawData();
  for (int i = 0; i < drawn->CmdListsCount; ++i) {
    for (const ImDrawVert& v : drawn->CmdLists[i]->VtxBuffer) {
      // Looking inside the marker's rectangle keeps other red text in the window from satisfying
      // the check.
      if (v.col == colours::kRed && v.pos.x >= layout.not_sent_min.x && v.pos.x <= layout.not_sent_max.x &&
          v.pos.y >= layout.not_sent_min.y && v.pos.y <= layout.not_sent_max.y) {
        red_found = true;
      }
    }
  }
  EXPECT_TRUE(red_found);

  // Another conversation with only sent messages shows no mark.
  f.app.select_channel("kelvor");
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().not_sent_max.x, 0.0f);
}

// A window whose connection was lost while the worker reconnects: the link is scripted, the
// worker's events are put in by hand.
class ReconnectingWindow : public Window {
 protected:
  // The frame after the handover matters: the App has to see the connection before it can see it
  // lost. The loss names generation 1, the same as the handover. The next attempt is an hour away,
  // so no retry falls due while a test runs.
  ReconnectingWindow() {
    f.cells.link->set_reconnects(true);
    f.cells.identity_slot->set(identity_text(first.client->identity()));
    f.cells.client_slot->set(first.client);
    f.cells.link->hand_over(Handover{.generation = 1, .channels = {"kelvor"}});
    f.cells.connected->store(true);
    ui.frame(window, f.app);
    f.cells.link->report_lost(1, "Connection reset by peer");
    f.cells.link->push_event(LinkEvent{LinkEvent::Lost{
        1, "Connection reset by peer", std::chrono::steady_clock::now() + std::chrono::hours(1)}});
    ui.frame(window, f.app);
  }

  // retry_asked: the worker was asked for an attempt at once (and the request is taken).
  bool retry_asked() { return f.cells.link->wait_until(SteadyTime{}) == LinkControl::Wake::RetryNow; }

  // Both links carry the same identity, as when one user comes back on a new connection.
  test::ScriptedLink first{brisel::Identity{0x20}};
  test::ScriptedLink second{brisel::Identity{0x20}};
};

TEST_F(ReconnectingWindow, offers_reconnect_now_and_marks_what_waits) {
  EXPECT_EQ(f.app.status, "RECONNECTING");
  // Slightly less than an hour is left by the time the frame is drawn, so 3600 also shows that the
  // seconds are not simply cut down to 3599.
  EXPECT_EQ(f.app.status_detail, "Connection lost: Connection reset by peer - retrying in 3600 s");
  const WindowLayout& layout = window.layout();
  ASSERT_GT(layout.reconnect_max.x, layout.reconnect_min.x);
  // In the status bar, inside the window.
  EXPECT_GE(layout.reconnect_min.y, layout.input_max.y);
  EXPECT_LE(layout.reconnect_max.y, 800.0f);

  ui.click(window, f.app, HeadlessUi::centre(layout.reconnect_min, layout.reconnect_max));
  // Taking the request here matters as much as seeing it: the check for a plain R further down
  // must start with no request left over.
  EXPECT_TRUE(retry_asked());
  EXPECT_EQ(f.app.status_detail, "Connection lost: Connection reset by peer - reconnecting...");

  // Ctrl+R does the same, from anywhere; R alone is typing.
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[kReconnectKey] = true;
  ui.frame(window, f.app);
  io.KeysDown[kReconnectKey] = false;
  ui.frame(window, f.app);
  EXPECT_FALSE(retry_asked());
  io.KeyCtrl = true;
  io.KeysDown[kReconnectKey] = true;
  ui.frame(window, f.app);
  io.KeysDown[kReconnectKey] = false;
  // Ctrl is released before the typing below, because ImGui's text input drops characters while
  // Ctrl is held.
  io.KeyCtrl = false;
  ui.frame(window, f.app);
  EXPECT_TRUE(retry_asked());

  // Typed meanwhile: shown at once, marked "sending…", nothing on the wire.
  focus_input();
  ui.type(window, f.app, "still here");
  ui.press_enter(window, f.app);
  ASSERT_EQ(f.app.history.at("kelvor").size(), 1u);
  EXPECT_TRUE(f.app.history.at("kelvor")[0].pending);
  EXPECT_GT(window.layout().pending_max.x, window.layout().pending_min.x);
  // Waiting and failed are separate marks: a message that can still leave on the next connection
  // must not be shown as not sent.
  EXPECT_EQ(window.layout().not_sent_max.x, 0.0f);
  for (const brisel::Frame& frame : first.sent()) EXPECT_FALSE(frame.is(brisel::FrameType::Msg));

  // Back: it leaves on the new connection, the mark and the button go.
  f.cells.client_slot->set(second.client);
  // The new connection carries the next generation, 2, which tells it apart from the lost one. The
  // client is already in its slot at this point, so the next frame finds both.
  f.cells.link->hand_over(Handover{.generation = 2, .channels = {"kelvor"}});
  ui.frame(window, f.app);
  EXPECT_EQ(f.app.status, "TCP");
  EXPECT_FALSE(f.app.history.at("kelvor")[0].pending);
  EXPECT_EQ(window.layout().pending_max.x, 0.0f);
  EXPECT_EQ(window.layout().reconnect_max.x, 0.0f);
  // Subscriptions go to the recording subscriber and not to the wire, so the waiting message is
  // the one frame expected here. A second one would mean it was sent twice.
  ASSERT_EQ(second.sent().size(), 1u);
  EXPECT_TRUE(second.sent()[0].is(brisel::FrameType::Msg));
}

// A conversation of n messages on the current channel, every seventh long enough to wrap
// over several lines (counted from the end, so that every length ends alike), filed at once.
void fill_conversation(test::Fixture& f, std::size_t n) {
  std::vector<ChatMessage> messages;
  messages.reserve(n);
  // With n = 100 the long rows are 97, 90, 83 and so on; with n = 100,000 they are 99,997, 99,990
  // and so on. Both conversations end in the same pattern of short and wrapped rows, so the number
  // of rows in view can be compared.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = (n - i) % 7 == 3 ? concat({"long ", std::string(600, 'w'), std::to_string(i)})
                                              : concat({"message ", std::to_string(i)});
    messages.push_back(test::message_on("kelvor", text));
  }
  f.cells.inbox->set(std::move(messages));
  (void)f.app.begin_frame();
}

// scroll_central turns the mouse wheel over the message list for one frame.
void scroll_central(HeadlessUi& ui, ChatWindow& window, App& app, float wheel) {
  // ImGui gives the wheel to the window under the pointer, so the pointer is put over the messages
  // first. A positive wheel moves up to older messages, a negative one down to the newest.
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(700, 400);
  io.MouseWheel = wheel;
  ui.frame(window, app);
  io.MouseWheel = 0;
}

TEST(WindowMessages, a_long_conversation_costs_a_frame_what_a_short_one_does) {
  std::size_t rows_in_view = 0;
  for (const std::size_t n : {std::size_t{100}, std::size_t{100'000}}) {
    SCOPED_TRACE(n);
    HeadlessUi ui;
    test::Fixture f;
    // The limit matches the longer conversation, so none of its messages are dropped and n stays
    // the expected count.
    f.app.history.set_limits(HistoryLimits{.per_conversation = 100'000});
    ChatWindow window(ui.fonts());
    fill_conversation(f, n);
    for (int i = 0; i < 3; ++i) ui.frame(window, f.app);

    // At the end, as a new conversation opens: the last message is in view, and only the rows
    // in view were laid out.
    const WindowLayout& layout = window.layout();
    // The first row laid out plus the number of rows reaches n exactly when the last message is
    // among them.
    EXPECT_EQ(layout.first_message_row + layout.message_rows, n);
    EXPECT_GT(layout.message_rows, 5u);
    EXPECT_LT(layout.message_rows, 60u);
    // The short conversation sets the number and the long one has to match it. If rows out of view
    // were laid out too, the second count would be far larger.
    if (rows_in_view == 0) rows_in_view = layout.message_rows;
    EXPECT_EQ(layout.message_rows, rows_in_view);

    // At the top, after scrolling all the way up.
    for (int i = 0; i < 40 && window.layout().first_message_row != 0; ++i) {
      scroll_central(ui, window, f.app, n > 1000 ? 100000.0f : 20.0f);
    }
    ui.frame(window, f.app);
    EXPECT_EQ(window.layout().first_message_row, 0u);
    EXPECT_LT(window.layout().message_rows, 60u);
  }
}

TEST(WindowMessages, the_view_sticks_to_the_end_until_the_user_scrolls_up) {
  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window(ui.fonts());
  fill_conversation(f, 500);
  for (int i = 0; i < 3; ++i) ui.frame(window, f.app);
  const auto last_in_view = [&] {
    return window.layout().first_message_row + window.layout().message_rows ==
           f.app.history.at("kelvor").size();
  };
  ASSERT_TRUE(last_in_view());

  // New messages, short and wrapped, keep the end in view.
  for (int round = 0; round < 3; ++round) {
    // The 900 characters wrap over several lines, so the end has to be followed by the real height
    // of the rows and not by a count of single lines.
    f.cells.inbox->set(
        {test::message_on("kelvor", "new"), test::message_on("kelvor", std::string(900, 'x'))});
    ui.frame(window, f.app);
    ui.frame(window, f.app);
    EXPECT_TRUE(last_in_view()) << round;
  }

  // Scrolled up, the view stays on the same messages as more arrive.
  scroll_central(ui, window, f.app, 5);
  ui.frame(window, f.app);
  const std::size_t first = window.layout().first_message_row;
  // Without this the rest could pass for the wrong reason: a view still at the end would move with
  // the new message.
  ASSERT_FALSE(last_in_view());
  f.cells.inbox->set({test::message_on("kelvor", "more")});
  ui.frame(window, f.app);
  ui.frame(window, f.app);
  // The index can stand for the message because nothing leaves the front here. The next test drops
  // old messages and has to compare the text instead.
  EXPECT_EQ(window.layout().first_message_row, first);
  EXPECT_FALSE(last_in_view());

  // Back at the end, it sticks again.
  for (int i = 0; i < 10; ++i) scroll_central(ui, window, f.app, -20);
  f.cells.inbox->set({test::message_on("kelvor", "latest")});
  ui.frame(window, f.app);
  ui.frame(window, f.app);
  EXPECT_TRUE(last_in_view());
}

TEST(WindowMessages, a_view_scrolled_up_keeps_its_messages_while_the_oldest_are_dropped) {
  HeadlessUi ui;
  test::Fixture f;
  // The limit equals the number of messages filed, so from here on a new message pushes out the
  // oldest one.
  f.app.history.set_limits(HistoryLimits{.per_conversation = 300});
  ChatWindow window(ui.fonts());
  fill_conversation(f, 300);
  for (int i = 0; i < 3; ++i) ui.frame(window, f.app);
  scroll_central(ui, window, f.app, 10);
  ui.frame(window, f.app);
  // Identifies the top row by its text, which holds a running number. When 40 old messages go, the
  // same message sits 40 places lower, say at 210 instead of 250, so an index would not do.
  const auto first_text = [&] {
    return f.app.history.at("kelvor").at(window.layout().first_message_row).text;
  };
  const std::string before = first_text();

  for (int round = 0; round < 3; ++round) {
    std::vector<ChatMessage> more;
    for (int i = 0; i < 40; ++i) more.push_back(test::message_on("kelvor", "more"));
    f.cells.inbox->set(std::move(more));
    ui.frame(window, f.app);
    ui.frame(window, f.app);
    EXPECT_EQ(first_text(), before) << round;
  }
  // Three rounds of 40 were dropped, which confirms that the view was tested against real losses.
  EXPECT_EQ(f.app.history.dropped("kelvor"), 120u);
}

TEST(WindowMessages, dropped_history_is_announced_and_the_oldest_rows_leave) {
  HeadlessUi ui;
  test::Fixture f;
  f.app.history.set_limits(HistoryLimits{.per_conversation = 5});
  ChatWindow window(ui.fonts());
  f.cells.inbox->set({test::message_on("kelvor", "1"), test::message_on("kelvor", "2")});
  ui.frame(window, f.app);
  EXPECT_FALSE(window.layout().dropped_notice);

  std::vector<ChatMessage> more;
  // Nine messages against a limit of 5: the first four go, so "5" is now the oldest. The five left
  // fit in the view, starting at row 0.
  for (int i = 3; i <= 9; ++i) more.push_back(test::message_on("kelvor", std::to_string(i)));
  f.cells.inbox->set(std::move(more));
  ui.frame(window, f.app);
  ui.frame(window, f.app);
  EXPECT_TRUE(window.layout().dropped_notice);
  EXPECT_EQ(f.app.history.at("kelvor").front().text, "5");
  EXPECT_EQ(window.layout().first_message_row, 0u);
  EXPECT_EQ(window.layout().message_rows, 5u);

  // Another conversation that lost nothing says nothing.
  f.cells.inbox->set({test::message_on("news", "n")});
  ui.frame(window, f.app);
  // The notice belongs to the conversation on screen, so the other one has to be selected and
  // drawn before it is checked.
  f.app.select_channel("news");
  ui.frame(window, f.app);
  EXPECT_FALSE(window.layout().dropped_notice);
  EXPECT_EQ(window.layout().message_rows, 1u);
}

TEST(WindowMessages, a_burst_is_filed_a_slice_per_frame) {
  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window(ui.fonts());
  std::vector<ChatMessage> burst;
  // Two full slices and 10 more, so the third frame takes a partial slice and empties the queue.
  for (std::size_t i = 0; i < 2 * kIntakePerFrame + 10; ++i) burst.push_back(test::message_on("kelvor", "m"));
  f.cells.inbox->set(std::move(burst));
  const std::size_t expected[] = {kIntakePerFrame, 2 * kIntakePerFrame, 2 * kIntakePerFrame + 10};
  for (const std::size_t filed : expected) {
    ui.frame(window, f.app);
    EXPECT_EQ(f.app.history.at("kelvor").size(), filed);
  }
  EXPECT_FALSE(f.app.intake_pending());
}

TEST_F(Window, copy_button_puts_the_key_on_the_clipboard) {
  ui.click(window, f.app, HeadlessUi::centre(window.layout().copy_min, window.layout().copy_max));
  EXPECT_EQ(f.clipboard->texts(), (std::vector<std::string>{""}));
  // The click is confirmed in the status line, since a change on the clipboard cannot be seen in
  // the window.
  EXPECT_EQ(f.app.status_detail, "Key copied to clipboard");
}

TEST_F(Window, status_texts_before_the_connection_and_when_no_relay_answers) {
  EXPECT_EQ(f.app.status, "CONNECTING");
  EXPECT_EQ(f.app.status_detail, "Connecting via TARN...");

  velantra_testing::RefusingPort nobody;
  // Both ports of the relay refuse, so neither way of connecting can succeed. The worker is
  // declared last and so destroyed first, which joins its thread while the port and the fixture
  // still exist.
  const test::WorkerThread worker(
      RelayConfig{.host = "127.0.0.1", .tcp_port = nobody.port(), .tarn_port = nobody.port()}, f.cells);
  ASSERT_TRUE(velantra_testing::eventually([&] {
    // The App takes up what the worker reports when a frame runs, so the frame belongs inside the
    // polled condition; waiting on the status alone would time out.
    ui.frame(window, f.app);
    return f.app.status == "OFFLINE";
  }));
  EXPECT_EQ(f.app.status_detail, "No relay reachable at 127.0.0.1");
  EXPECT_FALSE(f.app.connection_seen);
}

}  // namespace
}  // namespace kelvor
