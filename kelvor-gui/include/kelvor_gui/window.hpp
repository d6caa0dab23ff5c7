#pragma once

// The chat window drawn with Dear ImGui, frame by frame, from the App model. Drawing reads
// the model and yields the user's intents (send, copy, select, open a direct conversation);
// update applies each one at its place in the frame. It needs an ImGui context with a built
// font atlas but no platform or renderer backend, so a headless context drives it in tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "kelvor/app.hpp"
#include "kelvor_gui/fonts.hpp"
#include "kelvor_gui/wide_text.hpp"

namespace kelvor {

// The colours of the window, opaque RGB.
namespace colours {
inline constexpr ImU32 rgb(unsigned r, unsigned g, unsigned b) {
  return IM_COL32(r, g, b, 255);
}
inline constexpr ImU32 kGold = rgb(212, 168, 67);
inline constexpr ImU32 kDarkGold = rgb(138, 112, 48);
inline constexpr ImU32 kGreen = rgb(22, 163, 74);
inline constexpr ImU32 kRed = rgb(220, 38, 38);
inline constexpr ImU32 kGrey = rgb(90, 88, 80);
inline constexpr ImU32 kLight = rgb(232, 230, 227);
inline constexpr ImU32 kCyan = rgb(90, 184, 200);
// The text of earlier history, sent from the relay's log rather than live.
inline constexpr ImU32 kDimmed = rgb(140, 138, 132);
inline constexpr ImU32 kSelectedRow = rgb(30, 28, 22);
inline constexpr ImU32 kRow = rgb(14, 14, 20);
inline constexpr ImU32 kBlack = rgb(0, 0, 0);
inline constexpr ImU32 kPanelFill = rgb(10, 10, 15);
inline constexpr ImU32 kWindowFill = rgb(17, 17, 24);
}  // namespace colours

// The key index that, with Ctrl held, asks to reconnect at once: R. The GLFW backend puts
// GLFW's key codes in ImGuiIO::KeysDown, and GLFW codes a letter by its upper-case ASCII.
inline constexpr int kReconnectKey = 'R';

// How many delivered messages one frame files at most. A burst is filed over the next frames
// (each following at once), so the window keeps answering the user while a flood comes in.
inline constexpr std::size_t kIntakePerFrame = 1000;

// apply_theme: ImGui's dark theme with the panel fill (10, 10, 15) on every panel and the
// window fill (17, 17, 24) on floating windows.
void apply_theme(ImGuiStyle& style);

// Where the last frame put the interactive parts, in screen coordinates; for tests and tools
// that click them.
struct WindowLayout {
  ImVec2 input_min, input_max;
  ImVec2 send_min, send_max;
  ImVec2 copy_min, copy_max;
  struct Row {
    std::string name;
    ImVec2 min, max;
  };
  std::vector<Row> channel_rows;  // relay channels, under CHANNELS
  std::vector<Row> direct_rows;   // direct conversations, under DIRECT
  ImVec2 identity_input_min, identity_input_max;
  // The line and button that join a channel by name, under the channels.
  ImVec2 join_input_min, join_input_max;
  ImVec2 join_min, join_max;
  bool join_input_active = false;
  ImVec2 dm_min, dm_max;
  // Where the last "not sent" marker was drawn (zero size when none was).
  ImVec2 not_sent_min, not_sent_max;
  // Where the last "sending…" marker was drawn (zero size when none was).
  ImVec2 pending_min, pending_max;
  // Where the last "sent" marker was drawn (zero size when none was): the relay acknowledged
  // the message.
  ImVec2 acked_min, acked_max;
  // How many "Earlier messages" lines the last frame drew, each above a run of rows sent from
  // the relay's log.
  std::size_t earlier_headings = 0;
  // The status bar's "Reconnect now" button (zero size while not reconnecting).
  ImVec2 reconnect_min, reconnect_max;
  // A direct conversation's header: the "Safety code" button, "Accept new key" beside the
  // key warning, and "Mark as verified" under the code (each zero size when not drawn).
  ImVec2 safety_min, safety_max;
  ImVec2 accept_key_min, accept_key_max;
  ImVec2 mark_verified_min, mark_verified_max;
  // The safety code shown (empty when none is), and the key warning shown in the header.
  std::string safety_code;
  // The header's transport badge ("[TARN]").
  ImVec2 badge_min, badge_max;
  // Where the safety code's strip was drawn (zero size when it was not).
  ImVec2 safety_panel_min, safety_panel_max;
  // The header's note of who can read the conversation: "sealed end to end" in a direct
  // conversation, "visible to the relay" in a channel.
  std::string sealing;
  std::string key_warning;
  // The current conversation's name was drawn with the verified mark.
  bool verified_mark = false;
  // The senders drawn that name a whole identity (name is that identity), in message order.
  std::vector<Row> senders;
  // For each message row drawn, in order, the mark after its sender: the signed mark, the
  // "not signed" warning (a verified peer claimed and nothing proves it), or empty.
  std::vector<std::string> signature_marks;
  // The text of the tooltip shown in the last frame; empty when none was.
  std::string tooltip;
  // How many message rows the last frame laid out: those in view, whatever the length of the
  // conversation.
  std::size_t message_rows = 0;
  // The index in the conversation of the first row laid out (when message_rows is not 0),
  // and the top of that row on the screen.
  std::size_t first_message_row = 0;
  float message_top = 0;
  // The last frame showed the line saying that earlier messages were dropped.
  bool dropped_notice = false;
  // The bar saying that messages arrived below a view scrolled up ("3 new messages below"),
  // empty when not drawn; a click on it goes to the end.
  std::string new_below;
  ImVec2 new_below_min, new_below_max;
  float side_width = 0;
  bool input_active = false;
  bool identity_input_active = false;
  // The status detail as drawn, in plain words.
  std::string status_text;
  // "node HOST:PORT" when several relay nodes are configured and one is connected; else empty.
  std::string node_text;
  // The window's title for this frame, with the unread count.
  std::string title;
  // The input's length counter ("N / M"), empty while the text is far from the limit.
  std::string length_counter;
  // The search: open, its count text ("3 of 12" or "5 hits"), and where its line is.
  bool search_open = false;
  std::string search_count;
  ImVec2 search_input_min, search_input_max;
  // Hits of a search across all conversations, each a row that jumps to its conversation.
  std::vector<Row> search_hits;
  // The quick switcher: open, and its rows (conversation keys), first one opened by Enter.
  bool switcher_open = false;
  std::vector<Row> switcher_rows;
  // The labels of the conversation list as drawn, in list order.
  std::vector<std::string> list_labels;
  // The items of an open context menu (name: the item's text).
  std::vector<Row> menu_items;
  // The nickname dialog is open; its input line; its refusal text, if any.
  bool nickname_dialog = false;
  ImVec2 nickname_input_min, nickname_input_max;
  std::string nickname_error;
  // The senders' texts as drawn (with nicknames), in message order.
  std::vector<std::string> sender_texts;
};

class ChatWindow {
 public:
  // ChatWindow installs the theme in the current context, its sizes multiplied by ui_scale
  // (the fonts are loaded at that scale too).
  explicit ChatWindow(FontSet fonts, float ui_scale = 1.0f);

  // update draws one frame between ImGui::NewFrame and ImGui::Render: the model's start of
  // frame, then the header, status bar, input row, side panel and central panel, each
  // action applied where the user triggered it.
  void update(App& app);

  [[nodiscard]] const WindowLayout& layout() const noexcept { return layout_; }
  // settling: the keyboard focus is on its way to the message input, which takes it a frame
  // or two later; the front end should run those frames at once, so that a click that comes
  // next is not taken by the arriving focus.
  [[nodiscard]] bool settling() const noexcept {
    return focus_input_ || focus_identity_ || focus_join_ || focus_search_ || focus_switcher_ ||
           focus_nickname_ || open_nickname_ || settling_frames_ > 0 || focus_wanted_ > 0;
  }
  // filed: the messages the model filed at the start of the last frame, for notifications.
  [[nodiscard]] const std::vector<ChatMessage>& filed() const noexcept { return filed_; }

  // type_character hands one typed character to the toolkit, as a stand-in when it cannot
  // hold it; the platform's character callback calls it in place of the toolkit's own.
  void type_character(char32_t c);
  // wrap_clipboard routes the toolkit's clipboard through the window: pasted text keeps its
  // characters beyond U+FFFF (as stand-ins) and its line breaks, and text copied out of an
  // input gets those characters back. Call once, after the platform set up the clipboard;
  // the window must outlive the context's use of it.
  void wrap_clipboard();

  // The parts opened by the keyboard, also for tests and tools.
  void open_search(bool all_conversations = false);
  void set_search_text(std::string text) { search_text_ = std::move(text); }
  void open_switcher();
  void set_switcher_text(std::string text) { switcher_text_ = std::move(text); }
  // ask_nickname opens the nickname dialog for the identity, as the context menus do.
  void ask_nickname(std::string identity);

 private:
  // What the user asked for in the side panel this frame.
  struct SideIntents {
    bool copy = false;
    bool open_direct = false;
    bool join = false;
    std::optional<std::string> selected;
  };

  // What the user asked for in a direct conversation's header and its safety code panel.
  struct HeaderIntents {
    bool toggle_safety = false;
    bool accept_key = false;
    bool mark_verified = false;
  };
  [[nodiscard]] HeaderIntents draw_header(const App& app, float width, float height);
  // draw_safety_panel shows the safety code of the current direct conversation below the
  // header; true when "Mark as verified" was clicked.
  [[nodiscard]] bool draw_safety_panel(App& app, float top, float left, float width, float height);
  // safety_strip_height: the height of the safety code's strip above the messages.
  [[nodiscard]] float safety_strip_height() const;
  // draw_sealing: the header's note of who can read the conversation, with its tooltip.
  void draw_sealing(const App& app);
  // show_tooltip shows text as the tooltip of the last item and records it in the layout.
  void show_tooltip(std::string text);
  // transport_explanation: what the transport badge's tooltip says about the link.
  [[nodiscard]] static std::string transport_explanation(const App& app);
  // draw_status_bar: true when "Reconnect now" was clicked.
  [[nodiscard]] bool draw_status_bar(const App& app, float top, float width, float height);
  [[nodiscard]] bool draw_input_row(App& app, float top, float width, float height);
  [[nodiscard]] SideIntents draw_side_panel(App& app, float top, float height);
  // draw_conversation_row draws one entry of a conversation list; true when it was clicked.
  bool draw_conversation_row(const App& app, const Channel& channel, int id, bool selected,
                             std::vector<WindowLayout::Row>& rows);
  // draw_conversation_list draws the relay channels or the direct conversations; the one
  // clicked, if any.
  [[nodiscard]] std::optional<std::string> draw_conversation_list(const App& app, bool direct,
                                                                  std::vector<WindowLayout::Row>& rows);
  // submit_input carries out the input line: a message to post, or a command (see
  // chat_command.hpp); a refused command stays in the input with the reason in the status.
  void submit_input(App& app);
  // side_min_width, side_max_width: the side panel's limits, in pixels, for this display:
  // the scaled limits, narrower in a window too small for them.
  [[nodiscard]] float side_min_width() const;
  [[nodiscard]] float side_max_width() const;
  // focus_here asks the keyboard focus for the next item (offset as SetKeyboardFocusHere).
  void focus_here(int offset = 0);
  // input_may_take_focus: nothing else holds the keyboard or the mouse, or is about to.
  [[nodiscard]] bool input_may_take_focus() const;
  // take_stray_typing adds characters typed while no field had the focus to the message,
  // and gives the message input the focus.
  void take_stray_typing(App& app);
  // apply_shortcuts reads this frame's keys and does what the shortcut table says.
  void apply_shortcuts(App& app);
  // draw_new_below: the bar over the bottom of the messages that counts what arrived below;
  // a click on it goes to the end.
  void draw_new_below(float left, float top, float width, float height);
  // draw_search_bar: the search line at the top of the central panel.
  void draw_search_bar(const App& app);
  // draw_search_results draws the matches (in place of the conversation); the conversation a
  // hit of the search across all conversations asks to jump to, if any.
  [[nodiscard]] std::optional<std::string> draw_search_results(const App& app, bool& open_writer_clicked,
                                                               ChatMessage& writer);
  // draw_switcher: the quick switcher; the conversation to open, if any.
  [[nodiscard]] std::optional<std::string> draw_switcher(const App& app);
  // draw_nickname_dialog: the "Set nickname" dialog, applied to the model on OK.
  void draw_nickname_dialog(App& app);
  // message_menu: the right-click menu of a message row; "Send again" on an own message that
  // was not sent.
  void message_menu(const ChatMessage& message, bool can_nickname);
  // One line of the side panel: a text field with a button beside it.
  struct FieldRow {
    bool submitted = false;  // Enter in the field, or the button
    bool active = false;
    ImVec2 input_min, input_max, button_min, button_max;
  };
  [[nodiscard]] FieldRow draw_field_row(const char* id, const char* hint, std::string& text,
                                        const char* button, bool& focus);
  [[nodiscard]] bool draw_identity_row(App& app);
  // What the user asked for in the central panel this frame: a click on the sender of a
  // message written by another user.
  struct CentralIntents {
    std::optional<ChatMessage> open_writer;
    // A hit of the search across all conversations was clicked: its conversation.
    std::optional<std::string> jump;
  };

  [[nodiscard]] CentralIntents draw_central_panel(const App& app, float left, float top, float width,
                                                  float height);
  // The rows of the conversation on show, measured, so that a frame lays out only the rows in
  // view. A row's height is estimated from its text's unwrapped size until it is drawn at the
  // current width, then known exactly.
  struct RowMeasure {
    ImVec2 natural;  // the text's size without wrapping
    float height = 0;
    bool exact = false;
  };
  struct MessageRows {
    std::string key;
    std::uint64_t first = 0;  // position in the conversation since it began of rows.front()
    float width = -1;         // the content width the heights belong to
    std::deque<RowMeasure> rows;
    // bottoms[i]: the bottom of rows[i], measured from a fixed origin; base: where rows[0]
    // starts from that origin. Dropping the oldest row or adding a new one is O(1).
    std::deque<double> bottoms;
    double base = 0;
  };
  // sync_rows brings the measured rows in line with the conversation: drops the rows of
  // messages the history dropped, measures new ones, re-estimates all after a width change.
  // Returns the height removed at the top.
  float sync_rows(const std::string& key, const History::Messages& messages, std::uint64_t dropped,
                  float width);
  [[nodiscard]] float estimate_height(const RowMeasure& row, float width) const;
  void set_row_height(std::size_t index, float height);
  // draw_message draws one row of the central panel, after the "Earlier messages" line when
  // earlier_heading; true when its sender was clicked to open a direct conversation.
  bool draw_message(const App& app, const ChatMessage& message, int id, bool earlier_heading = false);

  // draw_sender draws a message's sender with the whole identity as its tooltip; true when
  // it was clicked and a direct conversation can start from it.
  bool draw_sender(const App& app, const ChatMessage& message, int id);

  void label(std::string_view text, int size, ImU32 colour) const;

  FontSet fonts_;
  float scale_;
  // The message input's characters beyond what the toolkit holds, and its buffer as the
  // toolkit holds it, with the model's text it was made from.
  StandIns stand_ins_;
  std::string input_buffer_;
  std::string buffer_source_;
  // Characters typed for the message input that its callback inserts (as the toolkit holds
  // them), since the toolkit would drop them.
  std::string typed_ahead_;
  // A text the model put in the input while it was being edited, for its callback to apply.
  std::string replacement_;
  bool replace_buffer_ = false;
  // The clipboard was read for a paste since the input last ran: its line breaks are text.
  bool pasting_ = false;
  // Enter without Shift reached the input this frame: send.
  bool send_asked_ = false;
  // The model, while the message input runs (its callback carries out a sent line, and the
  // clipboard maps stand-ins only then).
  App* frame_app_ = nullptr;
  // The clipboard as the platform set it up, and the last text pasted (the toolkit reads it
  // until the next paste).
  const char* (*platform_get_clipboard_)(void*) = nullptr;
  void (*platform_set_clipboard_)(void*, const char*) = nullptr;
  void* platform_clipboard_data_ = nullptr;
  std::string pasted_;
  // px: a length of the layout in points, in pixels at the UI scale.
  [[nodiscard]] float px(float points) const noexcept { return points * scale_; }
  std::vector<ChatMessage> filed_;
  bool search_open_ = false;
  bool search_all_ = false;
  bool focus_search_ = false;
  std::string search_text_;
  bool switcher_open_ = false;
  bool focus_switcher_ = false;
  std::string switcher_text_;
  // The nickname dialog: the identity it names, the text typed, its refusal, and a request
  // to open it with the next frame.
  std::string nickname_for_;
  std::string nickname_text_;
  std::string nickname_error_;
  bool open_nickname_ = false;
  bool focus_nickname_ = false;
  // PageUp/PageDown: pages to scroll the messages by in this frame (negative: up).
  int scroll_pages_ = 0;
  // Messages that arrived in the conversation below_key_ while the view was scrolled up, the
  // count of its messages seen last frame, and a request to go to the end.
  std::uint64_t unseen_below_ = 0;
  std::string below_key_;
  std::uint64_t below_arrived_ = 0;
  bool jump_to_end_ = false;
  float side_width_;
  float grab_offset_ = 0;
  // The message input takes the keyboard focus with the next frame.
  bool focus_input_ = false;
  // Frames until a focus request has arrived, and requests left until the input has it.
  int settling_frames_ = 0;
  int focus_wanted_ = 0;
  // The message input's caret goes to the end of its text when it next runs active.
  bool caret_to_end_ = false;
  bool focus_identity_ = false;
  // The channel name typed to join, and a request to focus its line.
  std::string join_text_;
  bool focus_join_ = false;
  // The conversation a context menu asked to leave or close.
  std::string leave_asked_;
  // The message whose menu asked to send it again.
  std::optional<ChatMessage> send_again_asked_;
  // The direct conversation whose safety code is shown; empty when none is.
  std::string safety_shown_;
  WindowLayout layout_;
  MessageRows message_rows_;
  // What the estimates start from until rows are drawn: the height of a one-line row and the
  // distance from the row's start to its text.
  float one_line_height_ = 0;
  float text_offset_ = 0;
};

}  // namespace kelvor
