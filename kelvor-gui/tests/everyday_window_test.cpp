// The window's everyday helpers driven as a user would: keys, right-clicks and typing, over a
// scripted connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "brisel/frame.hpp"
#include "headless_ui.hpp"
#include "kelvor/chat_command.hpp"
#include "kelvor/compose.hpp"
#include "kelvor/identity.hpp"
#include "kelvor_gui/window.hpp"
#include "test_support.hpp"

namespace kelvor {
namespace {

using test::HeadlessUi;

// Sixty-four hexadecimal digits, the form a full identity takes. Its first eight, 01234567, are
// the short form that comes back in labels such as "Alice (01234567)".
const std::string kWriter = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The short sender and the full identity are both filled in, because labels show the first while
// menus and nicknames work with the second. Whether it is a direct message follows from the
// channel key, so one helper serves both "kelvor" and "dm:" plus an identity.
ChatMessage from_writer(const std::string& channel, const std::string& text) {
  ChatMessage m = test::message_on(channel, text);
  m.sender = kWriter.substr(0, 8);
  m.sender_identity = kWriter;
  m.is_dm = is_dm_key(channel);
  return m;
}

// Each test of this fixture starts connected, with one frame drawn and the message input holding
// the keys. Tests of what happens before a connection or before the first click cannot use it and
// build the same parts by hand further down.
class EverydayWindow : public ::testing::Test {
 protected:
  // The client, identity and connected flag go into the cells before the first frame, so that
  // frame already draws the connected state. Focusing comes last because it aims at a rectangle
  // which that frame lays out.
  EverydayWindow() : window(ui.fonts()) {
    f.cells.client_slot->set(link.client);
    f.cells.identity_slot->set(identity_text(link.client->identity()));
    f.cells.connected->store(true);
    ui.frame(window, f.app);
    focus_input();
  }

  // Clicks the middle of the input as the last frame placed it. Without an earlier frame the
  // layout would have no position to aim at.
  void focus_input() {
    ui.click(window, f.app, HeadlessUi::centre(window.layout().input_min, window.layout().input_max));
  }

  // Members are built in the order they are declared, and the window takes its fonts from ui, so
  // ui must stay above window. Destruction runs the other way round and takes the window down
  // first.
  HeadlessUi ui;
  test::Fixture f;
  test::ScriptedLink link{brisel::Identity{0x10}};
  ChatWindow window;
};

// posted: the channel messages the window sent, as "channel: body" with the body's bytes.
std::vector<std::string> posted(const test::ScriptedLink& link) {
  std::vector<std::string> texts;
  for (const brisel::Frame& frame : link.sent()) {
    // Frames of other types are passed over, so a list of two entries means two channel messages
    // and not two frames. A test that wants total silence on the wire checks link.sent() itself.
    if (!frame.is(brisel::FrameType::Msg)) continue;
    const auto msg = brisel::decode_msg(frame.payload);
    // A payload that does not decode is left out, so it shows up as a missing entry in the
    // caller's comparison and not as a failure here.
    if (!msg) continue;
    // Both fields are copied by iterator range, which keeps every byte, line breaks and zero bytes
    // included.
    texts.push_back(std::string(msg->channel.begin(), msg->channel.end()) + ": " +
                    std::string(msg->body.begin(), msg->body.end()));
  }
  return texts;
}

// One long session in which each step builds on the state left by the one before. The number of
// posted messages reaches two early on and has to stay there to the end, whatever commands follow.
TEST_F(EverydayWindow, slash_commands_are_carried_out_and_never_posted) {
  // Typing adds to whatever the input already holds and Enter then submits the whole line. A line
  // that was refused must therefore be cleared before the next call.
  const auto enter = [&](std::string_view line) {
    ui.type(window, f.app, line);
    ui.press_enter(window, f.app);
  };
  // The "#" belongs to the label alone: the channel is stored and subscribed as "dev" and shown as
  // "#dev".
  enter("/join #dev");
  EXPECT_EQ(f.app.current_channel, "dev");
  EXPECT_EQ(f.app.current_label(), "#dev");
  // The subscriber's list holds the joined channel alone; the default channel "kelvor" is current
  // from the start yet is not named in it.
  EXPECT_EQ(f.subscriber->names(), (std::vector<std::string>{"dev"}));
  EXPECT_EQ(f.app.status_detail, "Joined #dev");
  EXPECT_EQ(f.app.input, "");
  enter("in dev");
  // A doubled slash is the way to post text that begins with one. The first slash is dropped and
  // the rest goes out as a message, so "//join is" becomes "/join is".
  enter("//join is how you join");
  EXPECT_EQ(posted(link), (std::vector<std::string>{"dev: in dev", "dev: /join is how you join"}));

  // A mistyped command stays for fixing, says why in red, and reaches nobody.
  enter("/jion ops");
  EXPECT_EQ(f.app.input, "/jion ops");
  EXPECT_EQ(f.app.status_detail, "Unknown command /jion - type /help for the list, or // to send a slash");
  EXPECT_TRUE(f.app.detail_is_warning);
  // Still the two messages from before: the refused line was not sent as ordinary text.
  EXPECT_EQ(posted(link).size(), 2u);
  // Without this the next command would be typed behind the old one, giving "/jion ops/help".
  f.app.input.clear();
  ui.frame(window, f.app);  // the input takes the text back before the next key

  enter("/help");
  EXPECT_EQ(f.app.status_detail, kCommandHelp);
  enter("/nick " + kWriter + " Alice");
  EXPECT_EQ(f.app.nicknames.find(kWriter), "Alice");
  // "zz" is no identity, so the command is refused and its line stays in the input. Just the start
  // of the notice is compared, which leaves the wording of the reason free.
  enter("/nick zz Bob");
  EXPECT_EQ(f.app.input, "/nick zz Bob");
  EXPECT_TRUE(f.app.status_detail.starts_with("Nickname not set: ")) << f.app.status_detail;
  f.app.input.clear();
  ui.frame(window, f.app);  // the input takes the text back before the next key
  // With no text behind the identity the command just opens the conversation, under the key "dm:"
  // plus the full identity, and leaves the keys in the message input.
  enter("/dm " + kWriter);
  EXPECT_EQ(f.app.current_channel, "dm:" + kWriter);
  EXPECT_TRUE(window.layout().input_active);

  // Leaving: off the list, back on the default channel, and not joined on the next connection.
  f.app.select_channel("dev");
  // The command names no channel and acts on the current one, which is why "dev" is selected
  // first: the /dm above had moved the window elsewhere.
  enter("/leave");
  EXPECT_EQ(f.app.current_channel, "kelvor");
  EXPECT_EQ(f.app.status_detail, "Left #dev");
  for (const Channel& channel : f.app.channels) EXPECT_NE(channel.name, "dev");
  EXPECT_TRUE(f.cells.joined->get().empty());
  // What the relay still sends there is not filed.
  f.cells.inbox->set({test::message_on("dev", "late")});
  // A message on an unlisted channel normally adds that channel to the list, as "news" does in the
  // title test. A channel the user has left must be an exception, or one late message would bring
  // it back.
  ui.frame(window, f.app);
  for (const Channel& channel : f.app.channels) EXPECT_NE(channel.name, "dev");
  enter("/leave");
  EXPECT_EQ(f.app.current_channel, "kelvor");
  EXPECT_EQ(f.app.status_detail, "#kelvor is the default channel and stays");
  EXPECT_EQ(posted(link).size(), 2u);
}

TEST_F(EverydayWindow, the_side_panel_joins_a_channel_by_name_and_its_menu_leaves_it) {
  // A reference, not a copy: the checks below read it again after further frames and expect the
  // current rows, menu items and focus.
  const WindowLayout& layout = window.layout();
  ui.click(window, f.app, HeadlessUi::centre(layout.join_input_min, layout.join_input_max));
  // The space makes the name unacceptable, so the join is refused, the current channel stays and
  // the notice quotes the name as typed.
  ui.type(window, f.app, "two words");
  ui.click(window, f.app, HeadlessUi::centre(layout.join_min, layout.join_max));
  EXPECT_EQ(f.app.current_channel, "kelvor");
  EXPECT_TRUE(f.app.status_detail.starts_with("Cannot join \"two words\": ")) << f.app.status_detail;
  EXPECT_TRUE(window.layout().join_input_active);  // back for fixing

  // "two words" has nine characters. The refusal left them in the field with the caret at the end,
  // so nine backspaces empty it.
  for (int i = 0; i < 9; ++i) ui.press(window, f.app, HeadlessUi::kBackspaceKey);
  ui.type(window, f.app, "#ops");
  ui.press_enter(window, f.app);
  ui.settle(window, f.app);
  EXPECT_EQ(f.app.current_channel, "ops");
  EXPECT_EQ(f.app.status_detail, "Joined #ops");
  EXPECT_TRUE(window.layout().input_active);  // the next thing typed is the message
  // Has to be fatal, because the second row is indexed next: row 0 is the default channel and row
  // 1 is "ops".
  ASSERT_EQ(layout.channel_rows.size(), 2u);

  // The row is copied because the clicks below draw new frames, and those refresh the layout it
  // came from.
  const WindowLayout::Row ops = layout.channel_rows[1];
  ui.right_click(window, f.app, HeadlessUi::centre(ops.min, ops.max));
  // The entry is found by its text and not by its position, so the menu can gain or reorder items
  // without breaking the test.
  const auto leave = std::find_if(layout.menu_items.begin(), layout.menu_items.end(),
                                  [](const WindowLayout::Row& item) { return item.name == "Leave channel"; });
  ASSERT_NE(leave, layout.menu_items.end());
  // The target point is worked out before click runs, so the iterator is no longer needed once new
  // frames change the menu items.
  ui.click(window, f.app, HeadlessUi::centre(leave->min, leave->max));
  EXPECT_EQ(f.app.current_channel, "kelvor");
  EXPECT_EQ(layout.channel_rows.size(), 1u);
  EXPECT_EQ(f.app.status_detail, "Left #ops");
  // The default channel has no menu to leave it by.
  ui.right_click(window, f.app, HeadlessUi::centre(layout.channel_rows[0].min, layout.channel_rows[0].max));
  EXPECT_TRUE(layout.menu_items.empty());
}

TEST_F(EverydayWindow, text_of_every_plane_leaves_with_the_bytes_typed_or_pasted) {
  // The platform's clipboard, as a string the test reads.
  static std::string platform;
  // ImGui takes plain function pointers here, so the lambdas may not capture anything. They reach
  // the string because it is static.
  ImGuiIO& io = ImGui::GetIO();
  io.GetClipboardTextFn = [](void*) { return platform.c_str(); };
  io.SetClipboardTextFn = [](void*, const char* text) { platform = text; };
  // Comes after the two clipboard functions are set, so that the window wraps the test's clipboard
  // and what it reads and writes can be seen in platform.
  window.wrap_clipboard();
  // Each of these code points lies above U+FFFF, more than a 16-bit ImWchar can hold. The last
  // picture is two of them, a hand and a skin tone, which must stay together and in order.
  const std::string emoji = "\U0001F600 \U0001F389 \U0001F44D\U0001F3FD";
  ui.type_characters(window, f.app, U"hi \U0001F600 \U0001F389 \U0001F44D\U0001F3FD \uE000");
  EXPECT_EQ(f.app.input, "hi " + emoji + " \uE000");
  ui.press_enter(window, f.app);

  // Pasted, with line breaks of any platform: they stay, and so do the characters.
  ImGui::SetClipboardText(("first " + emoji + "\r\nsecond\rthird\n\U00020BB7").c_str());
  // The flags after the key are Ctrl, Alt and Shift in that order, so this is Ctrl+V.
  ui.press(window, f.app, 'V', true);
  // The pair "\r\n" turns into one line break, not two, and the lone "\r" into another, so three
  // different breaks give three "\n". The final ideograph is again above U+FFFF.
  EXPECT_EQ(f.app.input, "first " + emoji + "\nsecond\nthird\n\U00020BB7");
  ui.press_enter(window, f.app);

  // Shift+Enter breaks the line; Enter sends the whole.
  ui.type(window, f.app, "one");
  ui.press(window, f.app, HeadlessUi::kEnterKey, false, false, true);
  ui.type_characters(window, f.app, U"two \U0001F600");
  EXPECT_EQ(f.app.input, "one\ntwo \U0001F600");
  ui.press_enter(window, f.app);
  EXPECT_EQ(f.app.input, "");

  // Copied from a message's menu, a private-use character stays itself, whatever stand-in
  // the input bound to that code.
  ImGui::SetClipboardText("\uE000\uE001\uE002");
  // Writing and reading back are checked separately, since a wrong translation on the way in could
  // be undone on the way out and go unnoticed.
  EXPECT_EQ(platform, "\uE000\uE001\uE002");
  EXPECT_STREQ(ImGui::GetClipboardText(), "\uE000\uE001\uE002");

  EXPECT_EQ(posted(link), (std::vector<std::string>{"kelvor: hi " + emoji + " \uE000",
                                                    "kelvor: first " + emoji + "\nsecond\nthird\n\U00020BB7",
                                                    "kelvor: one\ntwo \U0001F600"}));
}

TEST_F(EverydayWindow, the_title_counts_unread_messages) {
  EXPECT_EQ(window.layout().title, "Velantra Secure Comms");
  // "kelvor" is on screen, so its message counts as read at once, and the two on "news" make the 2
  // in the title.
  f.cells.inbox->set(
      {test::message_on("news", "a"), test::message_on("news", "b"), test::message_on("kelvor", "c")});
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().title, "(2) Velantra Secure Comms");  // the current one is read
  // Selecting a conversation marks it read. With nothing left unread the title loses its prefix
  // instead of showing a zero.
  f.app.select_channel("news");
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().title, "Velantra Secure Comms");
}

TEST_F(EverydayWindow, a_message_too_long_is_counted_refused_and_kept) {
  // The limit is in bytes and is asked for by channel key. The test uses plain ASCII, where one
  // character is one byte.
  const std::size_t limit = max_text_bytes("kelvor");
  ui.type(window, f.app, "short");
  EXPECT_TRUE(window.layout().length_counter.empty());

  // The filler makes up the difference to what is already typed, so the input ends at exactly the
  // limit, the longest text still accepted.
  ui.type(window, f.app, std::string(limit - f.app.input.size(), 'a'));
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().length_counter, std::to_string(limit) + " / " + std::to_string(limit));
  ui.type(window, f.app, "b");
  // The input itself does not stop at the limit; the extra byte is taken and the refusal comes
  // when the user tries to send.
  ASSERT_EQ(f.app.input.size(), limit + 1);
  ui.press_enter(window, f.app);
  EXPECT_EQ(f.app.input.size(), limit + 1);  // kept whole, nothing cut
  EXPECT_EQ(f.app.status_detail,
            "Message too long: " + std::to_string(limit + 1) + " bytes, at most " + std::to_string(limit));
  // Stricter than posted(): no frame of any type has left, so no shortened or split message did
  // either.
  EXPECT_TRUE(link.sent().empty());
  EXPECT_TRUE(window.layout().input_active);
  // The focus came back with the caret at the end: the next key adds, it does not replace.
  ui.press(window, f.app, HeadlessUi::kBackspaceKey);
  // One byte fewer than the limit plus one. Had the returning focus selected the whole text, this
  // one backspace would have emptied the input.
  EXPECT_EQ(f.app.input.size(), limit);
}

TEST_F(EverydayWindow, keys_step_between_conversations_and_the_input_keeps_focus) {
  // The list becomes kelvor, ops, news and then the direct conversation. Channels keep the order
  // in which they arrived, while the direct one goes last although its message came second.
  f.cells.inbox->set(
      {test::message_on("ops", "o"), from_writer("dm:" + kWriter, "hi"), test::message_on("news", "n")});
  ui.frame(window, f.app);
  // The draft is typed before any stepping, so each later check of "draft" shows that the one
  // input keeps its text across conversations and that the shortcut keys add nothing to it.
  ui.type(window, f.app, "draft");

  ui.press(window, f.app, HeadlessUi::kDownKey, false, true);  // Alt+Down
  EXPECT_EQ(f.app.current_channel, "ops");
  ui.press(window, f.app, HeadlessUi::kUpKey, false, true);  // Alt+Up
  EXPECT_EQ(f.app.current_channel, "kelvor");
  // Alt+Shift+Down: the next with unread messages, past the read ones (ops was just read).
  ui.press(window, f.app, HeadlessUi::kDownKey, false, true, true);
  EXPECT_EQ(f.app.current_channel, "news");
  ui.press(window, f.app, HeadlessUi::kDownKey, false, true, true);
  EXPECT_EQ(f.app.current_channel, "dm:" + kWriter);
  EXPECT_EQ(f.app.input, "draft");
  EXPECT_TRUE(window.layout().input_active);

  // Ctrl+Tab and Ctrl+Shift+Tab step too, and the draft stays where it was.
  ui.press(window, f.app, HeadlessUi::kTabKey, true);
  EXPECT_EQ(f.app.current_channel, "kelvor");  // from the last, round to the first
  // The same wrap in the other direction: back from the first entry, kelvor, to the last, the
  // direct conversation.
  ui.press(window, f.app, HeadlessUi::kTabKey, true, false, true);
  EXPECT_EQ(f.app.current_channel, "dm:" + kWriter);
  EXPECT_EQ(f.app.input, "draft");
  EXPECT_TRUE(window.layout().input_active);

  // Ctrl+K, a few letters, Enter: the quick switcher opens the first match.
  ui.press(window, f.app, 'K', true);
  ASSERT_TRUE(window.layout().switcher_open);
  // Upper case on purpose: "NEW" has to find "news", so the match ignores case.
  ui.type(window, f.app, "NEW");
  // A single row is required before Enter, so that the conversation opened next can be no other
  // than the match.
  ASSERT_EQ(window.layout().switcher_rows.size(), 1u);
  ui.press_enter(window, f.app);
  EXPECT_EQ(f.app.current_channel, "news");
  EXPECT_FALSE(window.layout().switcher_open);
  EXPECT_EQ(f.app.input, "draft");  // what was typed in the switcher went there only
}

TEST_F(EverydayWindow, search_filters_the_conversation_and_escape_keeps_the_draft) {
  // Two of the three messages on "kelvor" contain "deploy" in some case, and so does the one on
  // "ops". That gives 2 of 3 within the conversation and 3 hits across all.
  f.cells.inbox->set({test::message_on("kelvor", "Deploy at noon"), test::message_on("kelvor", "lunch"),
                      test::message_on("kelvor", "deployed!"), test::message_on("ops", "deploy failed")});
  ui.frame(window, f.app);
  ui.type(window, f.app, "my draft");

  ui.press(window, f.app, 'F', true);
  ASSERT_TRUE(window.layout().search_open);
  ui.type(window, f.app, "DEPLOY");
  EXPECT_EQ(f.app.input, "my draft");  // the keys went to the search line
  EXPECT_EQ(window.layout().search_count, "2 of 3");
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().message_rows, 0u);  // the conversation's rows give way to the matches

  // Across all conversations: a hit jumps to its conversation, filtered.
  window.open_search(true);
  // The search was already open with its text, and opening it across all conversations keeps that
  // text, so the hits appear without typing it again.
  ui.frame(window, f.app);
  ASSERT_EQ(window.layout().search_hits.size(), 3u);
  EXPECT_EQ(window.layout().search_count, "3 hits");
  // Copied before the click, which draws new frames. The hits from "kelvor" fill the first two
  // places, which puts the one from "ops" at index 2.
  const WindowLayout::Row ops_hit = window.layout().search_hits[2];
  EXPECT_EQ(ops_hit.name, "ops");
  ui.click(window, f.app, HeadlessUi::centre(ops_hit.min, ops_hit.max));
  ui.frame(window, f.app);
  EXPECT_EQ(f.app.current_channel, "ops");
  // The jump leaves the search open with the same text, now counted against the single message on
  // "ops".
  EXPECT_EQ(window.layout().search_count, "1 of 1");

  // Escape closes the search; the input gets the focus back with its draft.
  ui.press(window, f.app, HeadlessUi::kEscapeKey);
  EXPECT_FALSE(window.layout().search_open);
  ui.frame(window, f.app);
  EXPECT_TRUE(window.layout().input_active);
  EXPECT_EQ(f.app.input, "my draft");
  // Escape in the input itself does not throw the draft away either.
  ui.type(window, f.app, " more");
  EXPECT_EQ(f.app.input, "my draft more");
  // By default an ImGui text field answers Escape by restoring the text it had when it became
  // active. Here that would lose " more", so the check below needs the full text to survive.
  ui.press(window, f.app, HeadlessUi::kEscapeKey);
  ui.frame(window, f.app);
  EXPECT_EQ(f.app.input, "my draft more");
  EXPECT_TRUE(window.layout().input_active);
}

TEST_F(EverydayWindow, messages_in_the_conversation_on_screen_count_while_the_window_is_away) {
  // While the window is not seen, even the conversation on screen collects unread messages: two on
  // "kelvor" and one on "news" make 3.
  f.app.set_seen(false);
  f.cells.inbox->set(
      {test::message_on("kelvor", "a"), test::message_on("kelvor", "b"), test::message_on("news", "c")});
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().title, "(3) Velantra Secure Comms");
  EXPECT_EQ(f.app.channels[0].unread, 2u);
  // Being seen again clears just the conversation on screen, so the title falls from 3 to 1. The
  // message set next arrives in a seen window and is not counted at all.
  f.app.set_seen(true);
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().title, "(1) Velantra Secure Comms");  // the other channel's stays
  f.cells.inbox->set({test::message_on("kelvor", "seen at once")});
  ui.frame(window, f.app);
  EXPECT_EQ(f.app.channels[0].unread, 0u);
}

TEST_F(EverydayWindow, a_view_scrolled_up_says_how_many_messages_arrived_below) {
  std::vector<ChatMessage> lines;
  // Far more lines than fit on screen, since Page Up needs something to scroll and the marker
  // appears only when the view is away from the end.
  for (int i = 0; i < 200; ++i) lines.push_back(test::message_on("kelvor", "line " + std::to_string(i)));
  f.cells.inbox->set(lines);
  // A few frames let the list take in the messages and come to rest at the end before anything is
  // measured.
  for (int i = 0; i < 3; ++i) ui.frame(window, f.app);
  f.cells.inbox->set({test::message_on("kelvor", "at the end")});
  ui.frame(window, f.app);
  EXPECT_TRUE(window.layout().new_below.empty());  // seen as it came

  // This takes the view off the end. From here on, arriving messages are counted as below.
  ui.press(window, f.app, HeadlessUi::kPageUpKey);
  ui.frame(window, f.app);
  f.cells.inbox->set({test::message_on("kelvor", "one")});
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().new_below, "1 new message below \u2193");
  // The count adds up over several deliveries, 1 and then 2 making 3, and the wording changes from
  // "message" to "messages".
  f.cells.inbox->set({test::message_on("kelvor", "two"), test::message_on("kelvor", "three")});
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().new_below, "3 new messages below \u2193");
  // Elsewhere nothing arrived below.
  f.app.select_channel("news");
  ui.frame(window, f.app);
  EXPECT_TRUE(window.layout().new_below.empty());
  f.app.select_channel("kelvor");
  ui.frame(window, f.app);

  // Scrolls up once more so that the view is away from the end whatever position the change of
  // conversation left it in; otherwise there might be no marker to click.
  ui.press(window, f.app, HeadlessUi::kPageUpKey);
  ui.frame(window, f.app);
  f.cells.inbox->set({test::message_on("kelvor", "four")});
  ui.frame(window, f.app);
  ASSERT_FALSE(window.layout().new_below.empty());
  ui.click(window, f.app, HeadlessUi::centre(window.layout().new_below_min, window.layout().new_below_max));
  ui.frame(window, f.app);
  EXPECT_TRUE(window.layout().new_below.empty());
  // The first row shown plus the number of rows equals the length of the history when the last
  // message is the last one drawn, so this says the click went right to the end.
  EXPECT_EQ(window.layout().first_message_row + window.layout().message_rows,
            f.app.history.at("kelvor").size());
  EXPECT_TRUE(window.layout().input_active);
}

TEST_F(EverydayWindow, page_keys_scroll_the_messages_a_page_at_a_time) {
  std::vector<ChatMessage> lines;
  for (int i = 0; i < 300; ++i) lines.push_back(test::message_on("kelvor", "line " + std::to_string(i)));
  f.cells.inbox->set(lines);
  for (int i = 0; i < 3; ++i) ui.frame(window, f.app);
  const std::size_t at_end = window.layout().first_message_row;
  const std::size_t page = window.layout().message_rows;
  // If all the lines fitted, the first row would be 0 and Page Up could not lower it, so the
  // comparisons below would mean nothing.
  ASSERT_GT(at_end, 0u);

  ui.press(window, f.app, HeadlessUi::kPageUpKey);
  ui.frame(window, f.app);
  const std::size_t one_up = window.layout().first_message_row;
  EXPECT_LT(one_up, at_end);
  // With invented numbers: if the end view starts at row 270 and shows 30, a step up to row 245
  // reaches row 275, past 270, so some lines are in both views. A step to row 240 or less would
  // fail.
  EXPECT_GT(one_up + page, at_end);  // less than a page: the last lines stay in sight
  ui.press(window, f.app, HeadlessUi::kPageUpKey);
  ui.frame(window, f.app);
  EXPECT_LT(window.layout().first_message_row, one_up);
  // A new message does not pull the view back down while the user reads up there.
  const std::size_t reading = window.layout().first_message_row;
  f.cells.inbox->set({test::message_on("kelvor", "new")});
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().first_message_row, reading);

  // Two steps up are followed by four steps down, enough to cover the message added meanwhile as
  // well. The surplus presses stop at the end.
  for (int i = 0; i < 4; ++i) ui.press(window, f.app, HeadlessUi::kPageDownKey);
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().first_message_row + window.layout().message_rows,
            f.app.history.at("kelvor").size());
  EXPECT_TRUE(window.layout().input_active);
}

TEST_F(EverydayWindow, right_click_copies_and_names_the_sender) {
  f.cells.inbox->set({from_writer("kelvor", "the text to copy")});
  ui.frame(window, f.app);
  ASSERT_EQ(window.layout().senders.size(), 1u);
  // Copied so that the position outlives the frames drawn by the clicks. The same point is
  // right-clicked three times, once for each menu entry.
  const WindowLayout::Row sender = window.layout().senders[0];
  // The pointer goes into the current layout and may not outlive the next frame. It is therefore
  // looked up again for each menu and used up in working out the click position; nullptr means
  // that no such entry is shown.
  const auto menu_item = [&](std::string_view name) -> const WindowLayout::Row* {
    for (const auto& item : window.layout().menu_items) {
      if (item.name == name) return &item;
    }
    return nullptr;
  };

  ui.right_click(window, f.app, HeadlessUi::centre(sender.min, sender.max));
  ASSERT_NE(menu_item("Copy text"), nullptr);
  ui.click(window, f.app, HeadlessUi::centre(menu_item("Copy text")->min, menu_item("Copy text")->max));
  EXPECT_STREQ(ImGui::GetClipboardText(), "the text to copy");

  ui.right_click(window, f.app, HeadlessUi::centre(sender.min, sender.max));
  ASSERT_NE(menu_item("Copy sender identity"), nullptr);
  ui.click(
      window, f.app,
      HeadlessUi::centre(menu_item("Copy sender identity")->min, menu_item("Copy sender identity")->max));
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), kWriter);  // whole, not the short form

  ui.right_click(window, f.app, HeadlessUi::centre(sender.min, sender.max));
  ASSERT_NE(menu_item("Set nickname"), nullptr);
  ui.click(window, f.app, HeadlessUi::centre(menu_item("Set nickname")->min, menu_item("Set nickname")->max));
  ui.frame(window, f.app);
  ASSERT_TRUE(window.layout().nickname_dialog);
  // A name that would pass for another identity is refused and the dialog stays.
  ui.type(window, f.app, "Bob (deadbeef)");
  // The refused name has the same shape as a finished label, a name followed by eight hexadecimal
  // digits in brackets, which is why brackets are not accepted.
  ui.press_enter(window, f.app);
  EXPECT_EQ(window.layout().nickname_error, kNicknameBrackets);
  EXPECT_FALSE(f.app.nicknames.find(kWriter));
  // The refused name stays in the field, so as many backspaces as it has characters, fourteen, are
  // needed before another can be typed.
  for (std::size_t i = 0; i < std::string("Bob (deadbeef)").size(); ++i) {
    ui.press(window, f.app, HeadlessUi::kBackspaceKey);
  }
  ui.type(window, f.app, "Alice");
  ui.press_enter(window, f.app);
  EXPECT_EQ(f.app.nicknames.find(kWriter), "Alice");
  ui.frame(window, f.app);
  EXPECT_FALSE(window.layout().nickname_dialog);
  ASSERT_EQ(window.layout().sender_texts.size(), 1u);
  // The label keeps the start of the identity behind the nickname, so two senders with the same
  // nickname can still be told apart.
  EXPECT_EQ(window.layout().sender_texts[0], "Alice (01234567)");

  // The direct conversation's entry carries it too.
  ASSERT_TRUE(f.app.open_direct(kWriter).has_value());
  ui.frame(window, f.app);
  // Direct conversations stand after the channels, so the one just opened is the last label.
  EXPECT_EQ(window.layout().list_labels.back(), "DM Alice (01234567)");
  EXPECT_EQ(f.app.current_label(), "DM Alice (01234567)");
}

}  // namespace
}  // namespace kelvor

namespace kelvor {
namespace {

// Built without the EverydayWindow fixture, whose constructor clicks the input and would hide
// whether the window takes the focus by itself.
TEST(WindowFocus, the_message_input_has_the_keys_at_start_and_after_every_click) {
  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window(ui.fonts());
  // The message on "news" adds a second row to the list, which the first target below needs.
  f.cells.inbox->set({test::message_on("kelvor", "a message"), test::message_on("news", "n")});
  ui.frame(window, f.app);
  ui.settle(window, f.app);
  // Typed without a click: the input has had the focus from the start.
  ui.type(window, f.app, "a");
  EXPECT_EQ(f.app.input, "a");
  EXPECT_TRUE(window.layout().input_active);

  // The point is a function of the layout and not a fixed value, because the loop works it out
  // afresh from the frame just before each click.
  struct Target {
    const char* name;
    ImVec2 (*at)(const WindowLayout&);
  };
  const Target targets[] = {
      {"a conversation row",
       [](const WindowLayout& l) {
         return HeadlessUi::centre(l.channel_rows[1].min, l.channel_rows[1].max);
       }},
      {"the first row again",
       [](const WindowLayout& l) {
         return HeadlessUi::centre(l.channel_rows[0].min, l.channel_rows[0].max);
       }},
      {"the message area", [](const WindowLayout& l) { return ImVec2(l.side_width + 300, 300); }},
      {"the side panel's blank part", [](const WindowLayout& l) { return ImVec2(l.side_width / 2, 600); }},
      {"the send button", [](const WindowLayout& l) { return HeadlessUi::centre(l.send_min, l.send_max); }},
      {"the copy button", [](const WindowLayout& l) { return HeadlessUi::centre(l.copy_min, l.copy_max); }},
      {"the header", [](const WindowLayout& l) { return ImVec2(l.side_width + 400, 5); }},
  };
  std::string expected = "a";
  // Each round adds one "b", so the text also shows which clicks let keys through. There is no
  // connection here, so the send button leaves the text where it is and the count goes on.
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    ui.click(window, f.app, target.at(window.layout()));
    ui.type(window, f.app, "b");
    expected += "b";
    EXPECT_EQ(f.app.input, expected);
    EXPECT_TRUE(window.layout().input_active);
  }
  // Every click landed where it was aimed: the rows switched the conversation.
  EXPECT_EQ(f.app.current_channel, "kelvor");
  EXPECT_EQ(f.app.channels[1].unread, 0u);

  // Another field being edited keeps the keys until it is left.
  ui.click(window, f.app,
           HeadlessUi::centre(window.layout().identity_input_min, window.layout().identity_input_max));
  ui.type(window, f.app, "ab");
  EXPECT_EQ(f.app.identity_input, "ab");
  EXPECT_TRUE(window.layout().identity_input_active);
  // An idle frame more, in which the window could take the focus back for the message input. It
  // must not while the other field is being edited.
  ui.frame(window, f.app);
  EXPECT_TRUE(window.layout().identity_input_active);
  EXPECT_EQ(f.app.input, expected);
}

TEST(WindowCommands, a_direct_message_before_any_connection_stays_in_the_input) {
  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window(ui.fonts());
  ui.frame(window, f.app);
  ui.settle(window, f.app);
  // The identity is well formed, 64 digits, so the missing connection is what refuses the line.
  // The whole of it stays, command and text, and can be entered again later.
  const std::string line = "/dm " + std::string(64, 'c') + " not lost";
  ui.type(window, f.app, line);
  ui.press_enter(window, f.app);
  ui.frame(window, f.app);
  EXPECT_EQ(f.app.input, line);
  EXPECT_TRUE(f.app.detail_is_warning);
}

TEST(WindowFocus, keys_typed_before_the_focus_arrives_reach_the_message) {
  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window(ui.fonts());
  // The very first frame: no field has the focus yet, and the keys are not lost.
  ImGui::GetIO().AddInputCharactersUTF8("hi \u00e9");
  // The characters were queued in ImGui before any frame had run. The "!" typed next must land
  // behind them, which shows that the early keys were kept in order.
  ui.frame(window, f.app);
  ui.type(window, f.app, "!");
  EXPECT_EQ(f.app.input, "hi \u00e9!");
}

}  // namespace
}  // namespace kelvor

namespace kelvor {
namespace {

TEST(WindowStatus, a_notice_fades_and_the_connection_text_returns) {
  HeadlessUi ui;
  // The app reads its time through the lambda below, which refers to this variable, so it must be
  // declared before the fixture. Moving it forward takes the place of waiting.
  SteadyTime now{};
  test::Fixture f("127.0.0.1", false, TransportPolicy::SecureThenPlain, [&] { return now; });
  test::ScriptedLink link{brisel::Identity{0x10}};
  f.cells.client_slot->set(link.client);
  f.cells.identity_slot->set(identity_text(link.client->identity()));
  f.cells.connected->store(true);
  ChatWindow window(ui.fonts());
  ui.frame(window, f.app);
  // Taken before any notice is shown, to be compared with the text that returns once each notice
  // has run out.
  const std::string connection = f.app.status_detail;
  ASSERT_EQ(connection, "Plain TCP - not encrypted");

  struct Row {
    const char* name;
    void (*act)(App&);
    const char* shown;
    bool warning;
  };
  const Row rows[] = {
      {"copied", [](App& app) { app.copy_key(); }, "Key copied to clipboard", false},
      {"refused identity",
       [](App& app) {
         // Eight digits where 64 are needed, so the request is refused. Its result is dropped
         // because the notice is what this row tests.
         app.identity_input = "a97c3f39";
         (void)app.open_direct_input();
       },
       "that is not an identity (64 hexadecimal digits)", true},
      {"unknown command", [](App& app) { app.show_notice("Unknown command /x", true); }, "Unknown command /x",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.act(f.app);
    ui.frame(window, f.app);
    EXPECT_EQ(window.layout().status_text, row.shown);
    EXPECT_EQ(f.app.detail_is_warning, row.warning);
    // One second short of the time limit the notice must still be there; the second added next
    // reaches the limit exactly, and by then it must be gone.
    now += kNoticeShownFor - std::chrono::seconds(1);
    ui.frame(window, f.app);
    EXPECT_EQ(window.layout().status_text, row.shown);
    now += std::chrono::seconds(1);
    ui.frame(window, f.app);
    EXPECT_EQ(window.layout().status_text, connection);
    EXPECT_TRUE(f.app.detail_is_warning);  // plain TCP is a warning of its own
  }
}

TEST(WindowStatus, names_the_relay_node_while_connected_to_one_of_several) {
  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window(ui.fonts());
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().node_text, "");
  f.app.relay_node = "10.0.0.6:4433";
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().node_text, "node 10.0.0.6:4433");
  // The node's name is still stored at this point. It is hidden because the link is down, not
  // because it was cleared.
  f.app.link_down = true;
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().node_text, "");
}

TEST(WindowStatus, a_notice_over_the_reconnect_countdown_gives_way_to_its_current_seconds) {
  HeadlessUi ui;
  SteadyTime now{};
  test::Fixture f("127.0.0.1", false, TransportPolicy::SecureThenPlain, [&] { return now; });
  ChatWindow window(ui.fonts());
  f.cells.link->set_reconnects(true);
  // The event carries the moment of the next attempt, not a number of seconds, so the text can
  // work out what is left each time it is drawn.
  f.cells.link->push_event(
      LinkEvent{LinkEvent::Lost{0, "IO error: early eof", now + std::chrono::seconds(20)}});
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().status_text, "No relay reachable at 127.0.0.1 - retrying in 20 s");
  f.app.copy_key();
  now += std::chrono::seconds(2);
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().status_text, "Key copied to clipboard");
  // The countdown goes on beneath the notice. Of the 20 seconds, 2 passed before and
  // kNoticeShownFor passes now; the expected 13 fits a limit of 5 seconds and has to change with
  // that constant.
  now += kNoticeShownFor;
  ui.frame(window, f.app);
  EXPECT_EQ(window.layout().status_text, "No relay reachable at 127.0.0.1 - retrying in 13 s");
  EXPECT_TRUE(f.app.reconnecting);
  EXPECT_GT(window.layout().reconnect_max.x, window.layout().reconnect_min.x);  // "Reconnect now" is offered
}

}  // namespace
}  // namespace kelvor
