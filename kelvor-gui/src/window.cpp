#include "kelvor_gui/window.hpp"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kelvor/attention.hpp"
#include "kelvor_gui/bidi.hpp"
#include "kelvor/chat_command.hpp"
#include "kelvor/compose.hpp"
#include "kelvor/plain_words.hpp"
#include "kelvor/search.hpp"
#include "kelvor_gui/shortcuts.hpp"
#include "kelvor_gui/wide_text.hpp"

namespace kelvor {
namespace {

constexpr float kSideDefaultWidth = 220.0f;
// How many times the message input asks for the focus before it gives up.
constexpr int kFocusAttempts = 3;
constexpr float kSideMinWidth = 180.0f;
constexpr float kSideMaxWidth = 300.0f;
// Width of the grip on the side panel's right edge that resizes it.
constexpr float kResizeGripWidth = 6.0f;
constexpr float kPanelMinHeight = 20.0f;
constexpr float kBarPaddingY = 4.0f;
constexpr float kInputHeight = 30.0f;
// The most lines the message input grows to; a longer draft scrolls inside it.
constexpr int kMaxInputLines = 6;
constexpr float kSendWidth = 70.0f;
constexpr float kSendReserve = 80.0f;
constexpr float kRowPaddingY = 3.0f;
constexpr float kRowPaddingX = 6.0f;
// Height of the side panel's small rows: the key with COPY, the identity line with DM.
constexpr float kSmallRowHeight = 20.0f;
constexpr const char* kNotSent = "not sent";
// How much of a message a hit of the search across all conversations shows, in characters.
constexpr std::size_t kHitChars = 120;
constexpr const char* kPending = "sending\u2026";
// After an own message the relay acknowledged: quieter than the marks that need attention.
constexpr const char* kAcked = "sent";
constexpr const char* kSendAgain = "Send again";
// Above a run of messages sent from the relay's log (history on joining, or what was missed).
constexpr const char* kEarlierHeading = "Earlier messages";
constexpr const char* kReconnectNow = "Reconnect now";
constexpr const char* kHeld = "held: new key not accepted";
constexpr const char* kSafetyCode = "Safety code";
constexpr const char* kMarkVerified = "Mark as verified";
constexpr const char* kAcceptNewKey = "Accept new key";
// Beside the name of a conversation whose safety code the user has checked.
constexpr std::string_view kVerifiedMark = " \u2713";
constexpr std::string_view kClaimedWriter = "as the writer claims; not verified";
// After the sender of a message whose signature proved its writer, and of one from a verified
// peer that nothing proves.
constexpr std::string_view kSignedMark = "\u2713";
constexpr std::string_view kNotSignedMark = "not signed";
// In the header: who can read the conversation on show.
constexpr std::string_view kSealedText = "sealed end to end";
constexpr std::string_view kRelayVisibleText = "visible to the relay";

constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus;

// input_lines: the lines the message input shows for a draft, from 1 to kMaxInputLines.
int input_lines(std::string_view draft) {
  const auto breaks = std::count(draft.begin(), draft.end(), '\n');
  return static_cast<int>(std::min<std::ptrdiff_t>(breaks + 1, kMaxInputLines));
}

// Begins one fixed panel: an undecorated ImGui window at an exact place and size.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  const bool open = ImGui::Begin(id, nullptr, kPanelFlags);
  ImGui::PopStyleVar();
  return open;
}

ImU32 lighter(ImU32 colour, float amount) {
  ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
  c.x += (1.0f - c.x) * amount;
  c.y += (1.0f - c.y) * amount;
  c.z += (1.0f - c.z) * amount;
  return ImGui::ColorConvertFloat4ToU32(c);
}

// The width of a small side-panel button: its label and a margin, at least 40 points.
float small_button_width(ImFont* font, const char* text) {
  return std::max(40.0f, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text).x + 8);
}

// A button with a coloured fill and a black label.
bool filled_button(const char* text, ImFont* font, ImU32 fill, ImVec2 size) {
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, lighter(fill, 0.15f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, lighter(fill, 0.3f));
  ImGui::PushStyleColor(ImGuiCol_Text, colours::kBlack);
  const bool clicked = ImGui::Button(text, size);
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  return clicked;
}

}  // namespace

void apply_theme(ImGuiStyle& style) {
  ImGui::StyleColorsDark(&style);
  style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(colours::kPanelFill);
  style.Colors[ImGuiCol_PopupBg] = ImGui::ColorConvertU32ToFloat4(colours::kWindowFill);
  style.WindowRounding = 0.0f;
}

ChatWindow::ChatWindow(FontSet fonts, float ui_scale)
    : fonts_(fonts),
      scale_(ui_scale),
      side_width_(kSideDefaultWidth * ui_scale),
      focus_wanted_(kFocusAttempts) {
  apply_theme(ImGui::GetStyle());
  ImGui::GetStyle().ScaleAllSizes(ui_scale);
}

void ChatWindow::label(std::string_view text, int size, ImU32 colour) const {
  fonts_.note(text);
  ImGui::PushFont(fonts_.at(size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

namespace {
// Puts the next item of a row so that its text sits on the row's baseline (window-local y).
void to_baseline(ImFont* font, float baseline) {
  ImGui::SetCursorPosY(baseline - font->Ascent);
}
}  // namespace

void ChatWindow::update(App& app) {
  filed_ = app.begin_frame(kIntakePerFrame);
  pasting_ = false;
  if (settling_frames_ > 0) --settling_frames_;
  apply_shortcuts(app);
  take_stray_typing(app);
  // A click anywhere but on the safety code or its button puts the code away.
  if (!safety_shown_.empty() && ImGui::IsMouseClicked(0)) {
    const ImVec2 at = ImGui::GetIO().MousePos;
    const auto inside = [&](ImVec2 min, ImVec2 max) {
      return at.x >= min.x && at.x < max.x && at.y >= min.y && at.y < max.y;
    };
    if (!inside(layout_.safety_panel_min, layout_.safety_panel_max) &&
        !inside(layout_.safety_min, layout_.safety_max)) {
      safety_shown_.clear();
    }
  }
  layout_.title = window_title(unread_total(app.channels));
  layout_.length_counter.clear();
  layout_.search_count.clear();
  layout_.search_hits.clear();
  layout_.search_open = search_open_;
  layout_.search_input_min = layout_.search_input_max = ImVec2(0, 0);
  layout_.switcher_open = switcher_open_;
  layout_.switcher_rows.clear();
  layout_.list_labels.clear();
  layout_.sender_texts.clear();
  layout_.menu_items.clear();
  layout_.nickname_dialog = false;
  layout_.nickname_error.clear();
  layout_.channel_rows.clear();
  layout_.direct_rows.clear();
  layout_.not_sent_min = layout_.not_sent_max = ImVec2(0, 0);
  layout_.pending_min = layout_.pending_max = ImVec2(0, 0);
  layout_.acked_min = layout_.acked_max = ImVec2(0, 0);
  layout_.earlier_headings = 0;
  layout_.reconnect_min = layout_.reconnect_max = ImVec2(0, 0);
  layout_.safety_min = layout_.safety_max = ImVec2(0, 0);
  layout_.accept_key_min = layout_.accept_key_max = ImVec2(0, 0);
  layout_.mark_verified_min = layout_.mark_verified_max = ImVec2(0, 0);
  layout_.safety_code.clear();
  layout_.safety_panel_min = layout_.safety_panel_max = ImVec2(0, 0);
  layout_.sealing.clear();
  layout_.key_warning.clear();
  layout_.verified_mark = false;
  layout_.senders.clear();
  layout_.signature_marks.clear();
  layout_.tooltip.clear();
  layout_.message_rows = 0;
  layout_.first_message_row = 0;
  layout_.message_top = 0;
  layout_.dropped_notice = false;
  layout_.new_below.clear();
  layout_.new_below_min = layout_.new_below_max = ImVec2(0, 0);

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // A small window keeps room for the messages, whatever the scale.
  side_width_ = std::clamp(side_width_, side_min_width(), side_max_width());
  const float header_height = std::max(px(kPanelMinHeight), fonts_.at(15)->FontSize + 2 * px(kBarPaddingY));
  const float status_height = std::max(px(kPanelMinHeight), fonts_.at(10)->FontSize + 2 * px(kBarPaddingY));
  // The input grows with the lines of the draft, up to a few.
  const float input_height =
      std::max(px(kPanelMinHeight),
               px(kInputHeight) + 2 * px(kBarPaddingY) +
                   static_cast<float>(input_lines(app.input) - 1) * fonts_.at(kBodySize)->FontSize);
  const float middle_height = std::max(0.0f, display.y - header_height - status_height - input_height);

  const HeaderIntents header = draw_header(app, display.x, header_height);
  if (header.toggle_safety) {
    safety_shown_ = safety_shown_ == app.current_channel ? std::string() : app.current_channel;
  }
  if (header.accept_key) (void)app.accept_new_key(app.current_channel);
  const bool reconnect_clicked = draw_status_bar(app, display.y - status_height, display.x, status_height);
  if (reconnect_clicked) app.reconnect_now();
  if (draw_input_row(app, display.y - status_height - input_height, display.x, input_height)) {
    submit_input(app);
  }
  const SideIntents side = draw_side_panel(app, header_height, middle_height);
  if (side.copy) app.copy_key();
  if (side.join && !join_text_.empty()) {
    // Read as the command is, so that both refuse the same names the same way.
    const ChatCommand command = parse_chat_command(concat({"/join ", join_text_}));
    if (command.kind == ChatCommand::Kind::Join) {
      app.join_channel(command.text);
      app.show_notice(concat({"Joined #", command.text}), false);
      join_text_.clear();
      focus_input_ = true;
    } else {
      app.show_notice(command.text, true);
      focus_join_ = true;
    }
  }
  if (!leave_asked_.empty()) {
    const std::string key = std::exchange(leave_asked_, std::string());
    const auto channel = std::find_if(app.channels.begin(), app.channels.end(),
                                      [&](const Channel& c) { return c.name == key; });
    const std::string label = channel != app.channels.end() ? app.label_of(*channel) : key;
    if (app.leave_conversation(key)) app.show_notice(concat({"Left ", label}), false);
  }
  if (side.open_direct) {
    // Opened: the next thing to type is the message. Refused: the identity stays for fixing.
    if (app.open_direct_input()) {
      focus_input_ = true;
    } else {
      focus_identity_ = true;
    }
  }
  // Selected before the central panel is drawn, so the new conversation shows at once.
  if (side.selected) app.select_channel(*side.selected);
  // The safety code takes a strip above the messages rather than covering them.
  if (safety_shown_ != app.current_channel) safety_shown_.clear();
  const float safety_height =
      safety_shown_.empty() ? 0.0f : std::min(safety_strip_height(), middle_height / 2);
  if (!safety_shown_.empty() &&
      draw_safety_panel(app, header_height, side_width_, display.x - side_width_, safety_height)) {
    (void)app.trust(safety_shown_);
  }
  const CentralIntents central = draw_central_panel(app, side_width_, header_height + safety_height,
                                                    display.x - side_width_, middle_height - safety_height);
  // Opened as by the DM button: the next thing to type is the message. The conversation
  // shows from the next frame on.
  if (central.open_writer && app.open_writer(*central.open_writer)) focus_input_ = true;
  if (send_again_asked_) (void)app.send_again(*std::exchange(send_again_asked_, std::nullopt));
  // A hit of the search across all conversations: its conversation, filtered by the search.
  if (central.jump) {
    app.select_channel(*central.jump);
    search_all_ = false;
  }
  if (const std::optional<std::string> chosen = draw_switcher(app)) {
    app.select_channel(*chosen);
    focus_input_ = true;
  }
  draw_nickname_dialog(app);
  // After a click that left nothing in use (a row, a button, the messages, the panel), the
  // message input takes the keyboard focus back.
  bool released = false;
  for (int button = 0; button < IM_ARRAYSIZE(ImGui::GetIO().MouseDown); ++button) {
    released = released || ImGui::IsMouseReleased(button);
  }
  if (released && input_may_take_focus()) focus_wanted_ = kFocusAttempts;
  // A request can miss (a window's first frame lays nothing out), so it is made again a few
  // times until the input has the focus or something else has taken it.
  if (layout_.input_active || !input_may_take_focus()) focus_wanted_ = 0;
  if (focus_wanted_ > 0 && !focus_input_ && settling_frames_ == 0) {
    --focus_wanted_;
    focus_input_ = true;
  }
}

float ChatWindow::side_min_width() const {
  return std::min(px(kSideMinWidth), ImGui::GetIO().DisplaySize.x * 0.2f);
}

float ChatWindow::side_max_width() const {
  return std::max(side_min_width(), std::min(px(kSideMaxWidth), ImGui::GetIO().DisplaySize.x * 0.35f));
}

void ChatWindow::focus_here(int offset) {
  ImGui::SetKeyboardFocusHere(offset);
  // The focus arrives with the next frame; until it has, a click would be taken by it.
  settling_frames_ = 2;
}

bool ChatWindow::input_may_take_focus() const {
  // Another text field being edited, a button held down, a drag, an open menu or dialog, or a
  // field about to take the focus keep it: taking it from them would lose what they do.
  const bool other_focus_asked =
      focus_search_ || focus_switcher_ || focus_identity_ || focus_join_ || open_nickname_ || focus_nickname_;
  return !other_focus_asked && !ImGui::IsAnyItemActive() &&
         !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
}

void ChatWindow::take_stray_typing(App& app) {
  // Characters typed while no field has the focus would reach nothing; they belong to the
  // message, whose input takes the focus for the keys that follow. The input becomes active
  // only in a later frame, so these are added here rather than left to it.
  ImGuiIO& io = ImGui::GetIO();
  if ((io.InputQueueCharacters.empty() && typed_ahead_.empty()) || !input_may_take_focus()) return;
  std::string typed;
  for (const ImWchar c : io.InputQueueCharacters) {
    if (c >= 0x20 && c != 0x7F) append_utf8(typed, c);
  }
  typed += std::exchange(typed_ahead_, std::string());
  app.input += stand_ins_.to_text(typed);
  io.InputQueueCharacters.resize(0);
  focus_input_ = true;
}

void ChatWindow::type_character(char32_t c) {
  const char32_t held = stand_ins_.stand_in(c);
  // The toolkit drops typed private-use characters, stand-ins included, so those go into
  // the message input from its callback; what follows them in the same frame goes that way
  // too, to keep the order. Another field being edited gets the character as the toolkit
  // takes it.
  const bool other_field = !layout_.input_active && ImGui::IsAnyItemActive();
  if (!other_field && (held != c || !typed_ahead_.empty())) {
    append_utf8(typed_ahead_, held);
    return;
  }
  ImGui::GetIO().AddInputCharacter(static_cast<unsigned int>(c));
}

void ChatWindow::wrap_clipboard() {
  ImGuiIO& io = ImGui::GetIO();
  platform_get_clipboard_ = io.GetClipboardTextFn;
  platform_set_clipboard_ = io.SetClipboardTextFn;
  platform_clipboard_data_ = io.ClipboardUserData;
  io.ClipboardUserData = this;
  io.GetClipboardTextFn = [](void* data) -> const char* {
    ChatWindow& self = *static_cast<ChatWindow*>(data);
    const char* raw = self.platform_get_clipboard_ != nullptr
                          ? self.platform_get_clipboard_(self.platform_clipboard_data_)
                          : nullptr;
    // Stand-ins belong to the message input; the other fields take the text as it is.
    if (self.frame_app_ == nullptr) return raw;
    // Line breaks of every platform become one; the input keeps them.
    std::string text;
    for (const char* c = raw != nullptr ? raw : ""; *c != '\0'; ++c) {
      if (*c == '\r') {
        text += '\n';
        if (c[1] == '\n') ++c;
      } else {
        text += *c;
      }
    }
    self.pasted_ = self.stand_ins_.to_buffer(text);
    self.pasting_ = true;
    return self.pasted_.c_str();
  };
  io.SetClipboardTextFn = [](void* data, const char* text) {
    ChatWindow& self = *static_cast<ChatWindow*>(data);
    if (self.platform_set_clipboard_ == nullptr) return;
    // Only a copy out of the message input holds stand-ins; any other text (a message copied
    // from its menu) may hold private-use characters of its own, which must stay.
    if (self.frame_app_ == nullptr) {
      self.platform_set_clipboard_(self.platform_clipboard_data_, text);
      return;
    }
    self.platform_set_clipboard_(self.platform_clipboard_data_, self.stand_ins_.to_text(text).c_str());
  };
}

void ChatWindow::submit_input(App& app) {
  if (app.input.empty()) return;
  const ChatCommand command = parse_chat_command(app.input);
  switch (command.kind) {
    case ChatCommand::Kind::Post: {
      // A refused send keeps the line as typed, doubled slash and all.
      const std::string typed = app.input;
      app.input = command.text;
      app.send();
      if (!app.input.empty()) app.input = typed;
      break;
    }
    case ChatCommand::Kind::Join:
      app.join_channel(command.text);
      app.show_notice(concat({"Joined #", command.text}), false);
      app.input.clear();
      break;
    case ChatCommand::Kind::Leave: {
      const std::string label = app.current_label();
      if (app.leave_conversation(app.current_channel)) {
        app.show_notice(concat({"Left ", label}), false);
      } else {
        app.show_notice(concat({label, " is the default channel and stays"}), true);
      }
      app.input.clear();
      break;
    }
    case ChatCommand::Kind::Dm: {
      const brisel::Result<std::string> opened = app.open_direct(command.identity);
      if (!opened) {
        app.show_notice(concat({"Cannot open a direct conversation: ", opened.error().text()}), true);
        break;
      }
      const std::string typed = app.input;
      app.input.clear();
      if (command.text.empty()) break;
      const brisel::Result<Delivery> sent = app.send_to(*opened, command.text);
      if (!sent) {
        app.show_notice(concat({kDetailSendFailed, sent.error().text()}), true);
        // Refused before it was kept anywhere (no connection yet, too long): the line comes
        // back for the user rather than being lost.
        const auto kind = sent.error().kind;
        if (kind == brisel::IoErrorKind::NotConnected || kind == brisel::IoErrorKind::InvalidInput) {
          app.input = typed;
        }
      }
      break;
    }
    case ChatCommand::Kind::Nick: {
      const brisel::Result<void> set = app.nicknames.set(command.identity, command.text);
      if (!set) {
        app.show_notice(concat({"Nickname not set: ", set.error().text()}), true);
        break;
      }
      app.show_notice(concat({"Nickname set: ", app.nicknames.display(command.identity)}), false);
      app.input.clear();
      break;
    }
    case ChatCommand::Kind::Help:
      app.show_notice(std::string(kCommandHelp), false);
      app.input.clear();
      break;
    case ChatCommand::Kind::Refused:
      // Kept for the user to correct; nothing is posted.
      app.show_notice(command.text, true);
      break;
  }
}

void ChatWindow::open_search(bool all_conversations) {
  search_open_ = true;
  search_all_ = all_conversations;
  focus_search_ = true;
  switcher_open_ = false;
}

void ChatWindow::open_switcher() {
  switcher_open_ = true;
  switcher_text_.clear();
  focus_switcher_ = true;
}

void ChatWindow::ask_nickname(std::string identity) {
  nickname_for_ = std::move(identity);
  nickname_error_.clear();
  open_nickname_ = true;
}

namespace {
// The GLFW backend puts GLFW's key codes in ImGuiIO::KeysDown: a letter is its upper-case
// ASCII; named keys go through the io.KeyMap the backend fills.
int key_index(ShortcutKey key) {
  switch (key) {
    case ShortcutKey::Up: return ImGui::GetKeyIndex(ImGuiKey_UpArrow);
    case ShortcutKey::Down: return ImGui::GetKeyIndex(ImGuiKey_DownArrow);
    case ShortcutKey::PageUp: return ImGui::GetKeyIndex(ImGuiKey_PageUp);
    case ShortcutKey::PageDown: return ImGui::GetKeyIndex(ImGuiKey_PageDown);
    case ShortcutKey::Escape: return ImGui::GetKeyIndex(ImGuiKey_Escape);
    case ShortcutKey::K: return 'K';
    case ShortcutKey::F: return 'F';
    case ShortcutKey::R: return kReconnectKey;
    case ShortcutKey::Tab: return ImGui::GetKeyIndex(ImGuiKey_Tab);
  }
  return -1;
}
}  // namespace

void ChatWindow::apply_shortcuts(App& app) {
  const ImGuiIO& io = ImGui::GetIO();
  const Modifiers modifiers{.ctrl = io.KeyCtrl, .alt = io.KeyAlt, .shift = io.KeyShift};
  for (const ShortcutKey key :
       {ShortcutKey::Up, ShortcutKey::Down, ShortcutKey::PageUp, ShortcutKey::PageDown, ShortcutKey::Escape,
        ShortcutKey::K, ShortcutKey::F, ShortcutKey::R, ShortcutKey::Tab}) {
    const int index = key_index(key);
    const bool repeats = key == ShortcutKey::PageUp || key == ShortcutKey::PageDown;
    if (index < 0 || index >= IM_ARRAYSIZE(io.KeysDown) || !ImGui::IsKeyPressed(index, repeats)) continue;
    std::optional<std::string> go;
    switch (shortcut_action(key, modifiers)) {
      case ShortcutAction::None: break;
      case ShortcutAction::PreviousConversation:
        go = step_conversation(app.channels, app.current_channel, -1);
        break;
      case ShortcutAction::NextConversation:
        go = step_conversation(app.channels, app.current_channel, 1);
        break;
      case ShortcutAction::PreviousUnread: go = step_unread(app.channels, app.current_channel, true); break;
      case ShortcutAction::NextUnread: go = step_unread(app.channels, app.current_channel, false); break;
      case ShortcutAction::QuickSwitcher: open_switcher(); break;
      case ShortcutAction::Search: open_search(search_open_ && search_all_); break;
      case ShortcutAction::CloseSearch:
        if (switcher_open_) {
          switcher_open_ = false;
        } else if (!safety_shown_.empty()) {
          safety_shown_.clear();
        } else {
          search_open_ = false;
        }
        focus_input_ = true;
        break;
      case ShortcutAction::Reconnect: app.reconnect_now(); break;
      case ShortcutAction::ScrollUp: --scroll_pages_; break;
      case ShortcutAction::ScrollDown: ++scroll_pages_; break;
    }
    if (go && *go != app.current_channel) {
      app.select_channel(*go);
      // After a switch the next key typed is for the message (Ctrl+Tab may have moved it).
      focus_input_ = true;
    }
  }
}

float ChatWindow::safety_strip_height() const {
  const ImGuiStyle& style = ImGui::GetStyle();
  // A line of 11 points, two of 15 and a button of 11: as draw_safety_panel lays them out.
  return 2 * px(6) + 2 * fonts_.at(11)->FontSize + 2 * fonts_.at(15)->FontSize + 2 * style.FramePadding.y +
         4 * style.ItemSpacing.y + 1;
}

bool ChatWindow::draw_safety_panel(App& app, float top, float left, float width, float height) {
  const brisel::Result<SafetyView> view = app.safety(safety_shown_);
  bool mark = false;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colours::kWindowFill);
  if (begin_panel("##safety", ImVec2(left, top), ImVec2(width, height), ImVec2(px(8), px(6)))) {
    if (!view) {
      label(concat({"No safety code: ", plain_words(view.error().text())}), 11, colours::kRed);
    } else {
      label("Compare this code with the other user's, out of band (Esc closes):", 11, colours::kGrey);
      // Two lines of six groups, as easy to read aloud as to compare.
      const std::string& code = view->code;
      const std::size_t half = code.size() / 2;
      label(code.substr(0, half), 15, colours::kLight);
      label(code.substr(half + 1), 15, colours::kLight);
      layout_.safety_code = code;
      if (view->verified) {
        label(concat({"Verified", kVerifiedMark}), 11, colours::kGreen);
      } else {
        mark = filled_button(kMarkVerified, fonts_.at(11), colours::kGold, ImVec2(0, 0));
        layout_.mark_verified_min = ImGui::GetItemRectMin();
        layout_.mark_verified_max = ImGui::GetItemRectMax();
      }
    }
    layout_.safety_panel_min = ImGui::GetWindowPos();
    layout_.safety_panel_max = ImVec2(left + width, top + height);
  }
  ImGui::End();
  ImGui::PopStyleColor();
  return mark;
}

void ChatWindow::show_tooltip(std::string text) {
  layout_.tooltip = std::move(text);
  fonts_.note(layout_.tooltip);
  ImGui::PushFont(fonts_.at(11));
  ImGui::SetTooltip("%s", layout_.tooltip.c_str());
  ImGui::PopFont();
}

std::string ChatWindow::transport_explanation(const App& app) {
  if (app.link_down || !app.connection_seen) {
    return "No link to the relay now. What you send waits and goes out once it is back.";
  }
  if (!app.link_secure) {
    return "Plain TCP: the link to the relay is NOT encrypted; anyone on the network can read\n"
           "channel messages. Direct messages stay sealed end to end.";
  }
  std::string text =
      "Tarn: the link to the relay is encrypted, with post-quantum key exchange and signatures.\n"
      "The relay itself still reads channel messages; direct messages are sealed end to end.";
  if (app.status == kStatusTarnAuthenticated) text += "\nThe relay proved the key pinned for it.";
  return text;
}

void ChatWindow::draw_sealing(const App& app) {
  const bool direct = is_dm_key(app.current_channel);
  ImFont* font = fonts_.at(11);
  const ImU32 colour = direct ? colours::kGreen : colours::kGold;
  ImGui::BeginGroup();
  if (direct) {
    // A padlock drawn, not a glyph: the fonts hold no emoji.
    const float size = font->FontSize;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float body_top = at.y + size * 0.45f;
    draw->AddRectFilled(ImVec2(at.x + size * 0.1f, body_top), ImVec2(at.x + size * 0.9f, at.y + size), colour,
                        1.5f);
    draw->PathArcTo(ImVec2(at.x + size * 0.5f, body_top), size * 0.28f, 3.14159265f, 2 * 3.14159265f);
    draw->PathStroke(colour, 0, std::max(1.0f, size * 0.12f));
    ImGui::Dummy(ImVec2(size, size));
    ImGui::SameLine(0, 4);
  }
  const std::string_view text = direct ? kSealedText : kRelayVisibleText;
  label(text, 11, colour);
  ImGui::EndGroup();
  layout_.sealing = std::string(text);
  if (ImGui::IsItemHovered()) {
    show_tooltip(direct
                     ? "Direct messages are sealed to the recipient's key (ML-KEM-1024): the relay passes\n"
                       "them on but cannot read them. Compare the safety code to be sure of the key."
                     : "Channel messages are readable by the relay and by everyone in the channel.\n"
                       "For a private word, open a direct conversation: those are sealed end to end.");
  }
}

ChatWindow::HeaderIntents ChatWindow::draw_header(const App& app, float width, float height) {
  HeaderIntents intents;
  if (begin_panel("##header", ImVec2(0, 0), ImVec2(width, height), ImVec2(8, px(kBarPaddingY)))) {
    const float baseline = ImGui::GetCursorPosY() + fonts_.at(15)->Ascent;
    to_baseline(fonts_.at(15), baseline);
    label("VELANTRA SECURE COMMS", 15, colours::kGold);
    ImGui::SameLine(0, 10);
    to_baseline(fonts_.at(14), baseline);
    label(app.current_label(), 14, colours::kCyan);
    if (app.is_verified(app.current_channel)) {
      ImGui::SameLine(0, 0);
      to_baseline(fonts_.at(14), baseline);
      label(kVerifiedMark, 14, colours::kGreen);
      layout_.verified_mark = true;
    }
    ImGui::SameLine(0, 10);
    to_baseline(fonts_.at(11), baseline);
    draw_sealing(app);
    ImGui::SameLine(0, 10);
    to_baseline(fonts_.at(11), baseline);
    label(concat({"[", app.status, "]"}), 11, app.status_is_good() ? colours::kGreen : colours::kRed);
    layout_.badge_min = ImGui::GetItemRectMin();
    layout_.badge_max = ImGui::GetItemRectMax();
    if (ImGui::IsItemHovered()) show_tooltip(transport_explanation(app));
    if (is_dm_key(app.current_channel)) {
      // As tall as the header's text, so the header keeps its height.
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 0));
      ImGui::SameLine(0, 16);
      to_baseline(fonts_.at(11), baseline);
      intents.toggle_safety = filled_button(kSafetyCode, fonts_.at(11), colours::kDarkGold, ImVec2(0, 0));
      layout_.safety_min = ImGui::GetItemRectMin();
      layout_.safety_max = ImGui::GetItemRectMax();
      if (const std::optional<std::string> warning = app.key_warning(app.current_channel)) {
        ImGui::SameLine(0, 12);
        to_baseline(fonts_.at(11), baseline);
        label(*warning, 11, colours::kRed);
        layout_.key_warning = *warning;
        ImGui::SameLine(0, 8);
        to_baseline(fonts_.at(11), baseline);
        intents.accept_key = filled_button(kAcceptNewKey, fonts_.at(11), colours::kRed, ImVec2(0, 0));
        layout_.accept_key_min = ImGui::GetItemRectMin();
        layout_.accept_key_max = ImGui::GetItemRectMax();
      }
      ImGui::PopStyleVar();
    }
  }
  ImGui::End();
  return intents;
}

bool ChatWindow::draw_status_bar(const App& app, float top, float width, float height) {
  bool reconnect = false;
  if (begin_panel("##status", ImVec2(0, top), ImVec2(width, height), ImVec2(8, px(kBarPaddingY)))) {
    label("BRISEL", 10, colours::kGreen);
    ImGui::SameLine();
    // Warnings and errors in red, news in the text colour; both in plain words.
    layout_.status_text = plain_words(app.status_detail);
    label(concat({"  ", layout_.status_text, "  "}), 10,
          app.detail_is_warning ? colours::kRed : colours::kLight);
    if (ImGui::IsItemHovered() && app.link_secure && !app.link_down) {
      show_tooltip(
          "The cipher suite agreed with the relay for this link:\n"
          "key exchange + signature + cipher (Kyber is ML-KEM, Falcon a post-quantum signature).");
    }
    ImGui::SameLine();
    // With several relay nodes configured, which one this window is on.
    layout_.node_text = app.relay_node.empty() || app.link_down ? std::string() : concat({"node ", app.relay_node});
    if (!layout_.node_text.empty()) {
      label(concat({layout_.node_text, "  "}), 10, colours::kGrey);
      if (ImGui::IsItemHovered()) {
        show_tooltip("The relay node this window is connected to. When the connection is lost,\n"
                     "the next node of the list is tried.");
      }
      ImGui::SameLine();
    }
    if (app.reconnecting) {
      // As tall as the bar's text, so the bar keeps its height.
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 0));
      reconnect = filled_button(kReconnectNow, fonts_.at(10), colours::kGold, ImVec2(0, 0));
      ImGui::PopStyleVar();
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Ctrl+R");
      layout_.reconnect_min = ImGui::GetItemRectMin();
      layout_.reconnect_max = ImGui::GetItemRectMax();
      ImGui::SameLine(0, 12);
    }
    const std::string id = utf8_length(app.own_key_text) > 12
                               ? concat({"ID: ", utf8_prefix(app.own_key_text, 12), kEllipsis})
                               : concat({"ID: ...", kEllipsis});
    label(id, 10, colours::kGrey);
  }
  ImGui::End();
  return reconnect;
}

bool ChatWindow::draw_input_row(App& app, float top, float width, float height) {
  bool send = false;
  // A focus request goes to the focused window; at start there is none yet.
  if (focus_input_) ImGui::SetNextWindowFocus();
  if (begin_panel("##input", ImVec2(0, top), ImVec2(width, height), ImVec2(8, px(kBarPaddingY)))) {
    ImGui::PushFont(fonts_.at(kBodySize));
    // The frame padding makes the input exactly kInputHeight tall.
    const float pad_y = std::max(0.0f, (px(kInputHeight) - ImGui::GetFontSize()) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, pad_y));
    // Near the limit the input makes room for its length, red once past it.
    const std::optional<std::string> counter = length_counter(app.current_channel, app.input);
    ImFont* counter_font = fonts_.at(11);
    const float counter_width =
        counter ? counter_font->CalcTextSizeA(counter_font->FontSize, FLT_MAX, 0, counter->c_str()).x +
                      ImGui::GetStyle().ItemSpacing.x
                : 0.0f;
    if (focus_input_) {
      focus_here();
      focus_input_ = false;
      caret_to_end_ = true;
    }
    // The toolkit edits a copy in which characters it cannot hold are stand-ins; a text the
    // model changed (a send cleared it, a command kept it) is put into that copy, also while
    // the input is being edited, which otherwise keeps its own.
    if (app.input != buffer_source_) {
      input_buffer_ = stand_ins_.to_buffer(app.input);
      buffer_source_ = app.input;
      // An input that is not being edited reads its text afresh when it becomes active.
      if (layout_.input_active) {
        replacement_ = input_buffer_;
        replace_buffer_ = true;
      }
    }
    // Escape makes an active input put back the text it had when it took the focus, which is
    // the text of the last send: what was typed since would be lost. It is kept instead, and
    // the input takes the focus again.
    const std::string before = app.input;
    const int escape = ImGui::GetKeyIndex(ImGuiKey_Escape);
    const bool escaped = escape >= 0 && ImGui::IsKeyPressed(escape, false);
    // Enter sends and Shift+Enter breaks the line: the input has several lines, so Enter
    // reaches the filter below as a line break, which sends unless Shift is held or the break
    // came with pasted text. The line is carried out within the input's own run, so that
    // what is left of it (nothing, or a refused text) is in the input before another key is
    // read, and the input keeps the focus throughout.
    // An input focused from code selects all its text, so that the next key typed would
    // replace the draft; the caret goes to the end instead.
    const ImGuiInputTextCallback callback = [](ImGuiInputTextCallbackData* data) {
      ChatWindow& self = *static_cast<ChatWindow*>(data->UserData);
      if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
        if (data->EventChar != '\n' || self.pasting_ || ImGui::GetIO().KeyShift) return 0;
        self.send_asked_ = true;
        return 1;
      }
      if (self.send_asked_ && self.frame_app_ != nullptr) {
        self.send_asked_ = false;
        App& app = *self.frame_app_;
        app.input =
            self.stand_ins_.to_text(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
        self.submit_input(app);
        self.replacement_ = self.stand_ins_.to_buffer(app.input);
        self.replace_buffer_ = true;
        self.caret_to_end_ = true;
      }
      if (self.replace_buffer_) {
        data->DeleteChars(0, data->BufTextLen);
        data->InsertChars(0, self.replacement_.c_str());
        self.replace_buffer_ = false;
      }
      if (!self.typed_ahead_.empty()) {
        // Typed over a selection, as a key would be.
        const int from = std::min(data->SelectionStart, data->SelectionEnd);
        const int to = std::max(data->SelectionStart, data->SelectionEnd);
        if (to > from) {
          data->DeleteChars(from, to - from);
          data->CursorPos = from;
        }
        data->InsertChars(data->CursorPos, self.typed_ahead_.c_str());
        self.typed_ahead_.clear();
      }
      if (self.caret_to_end_) data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
      self.caret_to_end_ = false;
      return 0;
    };
    send_asked_ = false;
    frame_app_ = &app;
    const float input_width =
        std::max(1.0f, ImGui::GetContentRegionAvail().x - px(kSendReserve) - counter_width);
    const float input_height =
        px(kInputHeight) + static_cast<float>(input_lines(app.input) - 1) * ImGui::GetFontSize();
    const ImVec2 input_at = ImGui::GetCursorScreenPos();
    const bool ctrl_entered =
        ImGui::InputTextMultiline("##message", &input_buffer_, ImVec2(input_width, input_height),
                                  ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways |
                                      ImGuiInputTextFlags_CallbackCharFilter,
                                  callback, this);
    pasting_ = false;
    frame_app_ = nullptr;
    const bool entered = ctrl_entered;
    app.input = stand_ins_.to_text(input_buffer_);
    buffer_source_ = app.input;
    if (app.input.empty()) {
      const ImVec2 pad = ImGui::GetStyle().FramePadding;
      ImGui::GetWindowDrawList()->AddText(ImVec2(input_at.x + pad.x, input_at.y + pad.y), colours::kGrey,
                                          "Type a message...");
    }
    if (escaped && app.input != before) {
      app.input = before;
      focus_input_ = true;
    }
    if (ctrl_entered) {
      // Ctrl+Enter leaves the input; the focus comes back with the next frame.
      focus_here(-1);
      caret_to_end_ = true;
    }
    // What is being typed gets its glyphs too, whatever the script.
    fonts_.note(app.input);
    layout_.input_min = ImGui::GetItemRectMin();
    layout_.input_max = ImGui::GetItemRectMax();
    layout_.input_active = ImGui::IsItemActive();
    ImGui::PopStyleVar();
    if (counter) {
      ImGui::SameLine();
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (px(kInputHeight) - counter_font->FontSize) / 2);
      const bool over = too_long_text(app.current_channel, app.input).has_value();
      label(*counter, 11, over ? colours::kRed : colours::kGrey);
      layout_.length_counter = *counter;
    }
    ImGui::SameLine();
    const bool clicked =
        filled_button("SEND", fonts_.at(kBodySize), colours::kGold, ImVec2(px(kSendWidth), px(kInputHeight)));
    layout_.send_min = ImGui::GetItemRectMin();
    layout_.send_max = ImGui::GetItemRectMax();
    ImGui::PopFont();
    send = entered || clicked;
    // A click took the focus to the button; it goes back to the input with the next frame.
    if (clicked) focus_input_ = true;
  }
  ImGui::End();
  return send;
}

ChatWindow::SideIntents ChatWindow::draw_side_panel(App& app, float top, float height) {
  SideIntents intents;
  if (begin_panel("##side", ImVec2(0, top), ImVec2(side_width_, height), ImVec2(8, 0))) {
    // The grip comes first so that it, not a channel row under it, takes the drag.
    const ImVec2 panel_min = ImGui::GetWindowPos();
    const ImVec2 content_start = ImGui::GetCursorPos();
    ImGui::PushClipRect(panel_min, ImVec2(panel_min.x + side_width_, panel_min.y + height), false);
    ImGui::SetCursorScreenPos(ImVec2(panel_min.x + side_width_ - px(kResizeGripWidth), panel_min.y));
    ImGui::InvisibleButton("##resize", ImVec2(px(kResizeGripWidth), std::max(1.0f, height)));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // The edge follows the pointer, keeping the distance at which it was grabbed.
    const float pointer = ImGui::GetIO().MousePos.x - panel_min.x;
    if (ImGui::IsItemActivated()) grab_offset_ = side_width_ - pointer;
    if (ImGui::IsItemActive())
      side_width_ = std::clamp(pointer + grab_offset_, side_min_width(), side_max_width());
    ImGui::PopClipRect();
    ImGui::SetCursorPos(content_start);

    ImGui::Dummy(ImVec2(0, 8));
    label("MY KEY", 10, colours::kDarkGold);
    ImGui::Dummy(ImVec2(0, 2));

    ImFont* key_font = fonts_.at(11);
    ImFont* copy_font = fonts_.at(10);
    const float key_baseline =
        ImGui::GetCursorPosY() + (px(kSmallRowHeight) - key_font->FontSize) / 2 + key_font->Ascent;
    to_baseline(key_font, key_baseline);
    label(concat({utf8_prefix(app.own_key_text, 16), kEllipsis}), 11, colours::kLight);
    ImGui::SameLine();
    ImGui::SetCursorPosY(key_baseline - key_font->Ascent - (px(kSmallRowHeight) - key_font->FontSize) / 2);
    intents.copy = filled_button("COPY", copy_font, colours::kDarkGold,
                                 ImVec2(small_button_width(copy_font, "COPY"), px(kSmallRowHeight)));
    layout_.copy_min = ImGui::GetItemRectMin();
    layout_.copy_max = ImGui::GetItemRectMax();

    ImGui::Dummy(ImVec2(0, 12));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 4));
    label("CHANNELS", 12, colours::kGold);
    ImGui::Dummy(ImVec2(0, 4));
    if (auto clicked = draw_conversation_list(app, false, layout_.channel_rows))
      intents.selected = std::move(clicked);
    ImGui::Dummy(ImVec2(0, 4));
    const FieldRow join = draw_field_row("##join", "Join a channel...", join_text_, "JOIN", focus_join_);
    layout_.join_input_min = join.input_min;
    layout_.join_input_max = join.input_max;
    layout_.join_input_active = join.active;
    layout_.join_min = join.button_min;
    layout_.join_max = join.button_max;
    intents.join = join.submitted;

    // Direct conversations, started here or by a message that arrived, are listed apart:
    // selecting one subscribes to nothing, its inbox being the own one.
    ImGui::Dummy(ImVec2(0, 12));
    label("DIRECT", 12, colours::kGold);
    ImGui::Dummy(ImVec2(0, 4));
    if (auto clicked = draw_conversation_list(app, true, layout_.direct_rows))
      intents.selected = std::move(clicked);
    ImGui::Dummy(ImVec2(0, 4));
    intents.open_direct = draw_identity_row(app);
    layout_.side_width = side_width_;
  }
  ImGui::End();
  return intents;
}

std::optional<std::string> ChatWindow::draw_conversation_list(const App& app, bool direct,
                                                              std::vector<WindowLayout::Row>& rows) {
  std::optional<std::string> clicked;
  for (std::size_t i = 0; i < app.channels.size(); ++i) {
    const Channel& channel = app.channels[i];
    if (channel.is_dm != direct) continue;
    if (draw_conversation_row(app, channel, static_cast<int>(i), channel.name == app.current_channel, rows)) {
      clicked = channel.name;
    }
    // A direct conversation's peer can be given a nickname from here; every conversation but
    // the default channel can be left or closed.
    const bool can_leave = channel.name != kDefaultChannel;
    if (direct || can_leave) {
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::BeginPopupContextItem("##conversation_menu")) {
        const auto item = [&](const char* text) {
          const bool chosen = ImGui::MenuItem(text);
          layout_.menu_items.push_back({text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
          return chosen;
        };
        if (direct && item("Set nickname")) ask_nickname(channel.name.substr(kDmPrefix.size()));
        if (can_leave && item(direct ? "Close conversation" : "Leave channel")) leave_asked_ = channel.name;
        ImGui::EndPopup();
      }
      ImGui::PopID();
    }
  }
  return clicked;
}

bool ChatWindow::draw_conversation_row(const App& app, const Channel& channel, int id, bool selected,
                                       std::vector<WindowLayout::Row>& rows) {
  const bool verified = channel.is_dm && app.is_verified(channel.name);
  const std::string text = app.label_of(channel);
  layout_.list_labels.push_back(text);
  ImFont* name_font = fonts_.at(13);
  ImFont* count_font = fonts_.at(11);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float row_height = name_font->FontSize + 2 * px(kRowPaddingY);
  const ImVec2 row_min = ImGui::GetCursorScreenPos();
  const ImVec2 row_max(row_min.x + std::max(1.0f, ImGui::GetContentRegionAvail().x), row_min.y + row_height);
  draw->AddRectFilled(row_min, row_max, selected ? colours::kSelectedRow : colours::kRow);
  ImGui::PushID(id);
  const bool clicked = ImGui::InvisibleButton("##row", ImVec2(row_max.x - row_min.x, row_height));
  ImGui::PopID();
  rows.push_back({channel.name, row_min, row_max});
  fonts_.note(text);

  const float baseline = row_min.y + px(kRowPaddingY) + name_font->Ascent;
  ImVec2 at(row_min.x + px(kRowPaddingX), baseline - name_font->Ascent);
  draw->AddText(name_font, name_font->FontSize, at, selected ? colours::kGold : colours::kGrey, text.data(),
                text.data() + text.size());
  at.x += name_font->CalcTextSizeA(name_font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
  if (verified) {
    fonts_.note(kVerifiedMark);
    draw->AddText(name_font, name_font->FontSize, at, colours::kGreen, kVerifiedMark.data(),
                  kVerifiedMark.data() + kVerifiedMark.size());
    at.x += name_font
                ->CalcTextSizeA(name_font->FontSize, FLT_MAX, 0, kVerifiedMark.data(),
                                kVerifiedMark.data() + kVerifiedMark.size())
                .x;
  }
  if (channel.unread != 0) {
    const std::string count = concat({" ", std::to_string(channel.unread)});
    draw->AddText(count_font, count_font->FontSize, ImVec2(at.x, baseline - count_font->Ascent),
                  colours::kRed, count.data(), count.data() + count.size());
  }
  return clicked;
}

ChatWindow::FieldRow ChatWindow::draw_field_row(const char* id, const char* hint, std::string& text,
                                                const char* button, bool& focus) {
  FieldRow row;
  ImFont* input_font = fonts_.at(11);
  ImFont* button_font = fonts_.at(10);
  const float button_width = small_button_width(button_font, button);
  ImGui::PushFont(input_font);
  // The frame padding makes the line as tall as the button beside it.
  const float pad_y = std::max(0.0f, (px(kSmallRowHeight) - input_font->FontSize) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, pad_y));
  ImGui::SetNextItemWidth(
      std::max(1.0f, ImGui::GetContentRegionAvail().x - button_width - ImGui::GetStyle().ItemSpacing.x));
  if (focus) {
    focus_here();
    focus = false;
  }
  const bool entered = ImGui::InputTextWithHint(id, hint, &text, ImGuiInputTextFlags_EnterReturnsTrue);
  fonts_.note(text);
  row.input_min = ImGui::GetItemRectMin();
  row.input_max = ImGui::GetItemRectMax();
  row.active = ImGui::IsItemActive();
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::SameLine();
  const bool clicked =
      filled_button(button, button_font, colours::kGold, ImVec2(button_width, px(kSmallRowHeight)));
  row.button_min = ImGui::GetItemRectMin();
  row.button_max = ImGui::GetItemRectMax();
  row.submitted = entered || clicked;
  return row;
}

bool ChatWindow::draw_identity_row(App& app) {
  const FieldRow row =
      draw_field_row("##identity", "Paste an identity...", app.identity_input, "DM", focus_identity_);
  layout_.identity_input_min = row.input_min;
  layout_.identity_input_max = row.input_max;
  layout_.identity_input_active = row.active;
  layout_.dm_min = row.button_min;
  layout_.dm_max = row.button_max;
  return row.submitted;
}

ChatWindow::CentralIntents ChatWindow::draw_central_panel(const App& app, float left, float top, float width,
                                                          float height) {
  CentralIntents intents;
  if (begin_panel("##central", ImVec2(left, top), ImVec2(width, height), ImVec2(8, 8))) {
    if (search_open_) draw_search_bar(app);
    ImGui::BeginChild("##messages", ImVec2(0, 0), false);
    const History::Messages* messages = app.history.find(app.current_channel);
    const std::uint64_t dropped = app.history.dropped(app.current_channel);
    if (below_key_ != app.current_channel) {
      // Another conversation: what arrived below the last one says nothing about this one.
      below_key_ = app.current_channel;
      below_arrived_ = dropped + (messages != nullptr ? messages->size() : 0);
      unseen_below_ = 0;
    }
    if (search_open_ && !search_text_.empty()) {
      // The matches are few and drawn whole; the conversation's measured rows start afresh
      // once the search closes.
      message_rows_ = MessageRows{};
      ChatMessage writer;
      bool open_writer = false;
      intents.jump = draw_search_results(app, open_writer, writer);
      if (open_writer) intents.open_writer = writer;
    } else if (messages != nullptr && (!messages->empty() || dropped != 0)) {
      // Read before anything moves: whether the view was at the end in the last frame.
      const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
      const float removed =
          sync_rows(app.current_channel, *messages, dropped, ImGui::GetContentRegionAvail().x);
      // The oldest rows went away above a view the user scrolled up: keep the same messages in
      // sight instead of letting them slide up.
      if (!at_end && removed > 0) ImGui::SetScrollY(std::max(0.0f, ImGui::GetScrollY() - removed));
      if (dropped != 0) {
        label(kDroppedNotice, 11, colours::kGrey);
        ImGui::Dummy(ImVec2(0, 2));
        layout_.dropped_notice = true;
      }

      // Only the rows in view are laid out; the space of the others is kept, so the scroll bar
      // and the scroll position mean what they would with every row there.
      const float origin = ImGui::GetCursorPosY();
      const double view_top = ImGui::GetScrollY() - origin;
      const double view_bottom = view_top + ImGui::GetWindowHeight();
      MessageRows& rows = message_rows_;
      const auto first_bottom =
          std::upper_bound(rows.bottoms.begin(), rows.bottoms.end(), rows.base + view_top);
      std::size_t index = static_cast<std::size_t>(first_bottom - rows.bottoms.begin());
      const auto top_of = [&](std::size_t i) {
        return (i == 0 ? rows.base : rows.bottoms[i - 1]) - rows.base;
      };
      layout_.first_message_row = index;
      for (; index < rows.rows.size() && top_of(index) < view_bottom; ++index) {
        const float row_top = origin + static_cast<float>(top_of(index));
        ImGui::SetCursorPosY(row_top);
        if (layout_.message_rows == 0) layout_.message_top = ImGui::GetCursorScreenPos().y;
        const ChatMessage& message = (*messages)[index];
        const bool earlier_heading = message.earlier && (index == 0 || !(*messages)[index - 1].earlier);
        if (draw_message(app, message, static_cast<int>(rows.first + index), earlier_heading)) {
          intents.open_writer = message;
        }
        set_row_height(index, ImGui::GetCursorPosY() - row_top);
        ++layout_.message_rows;
      }
      // The end of the content, where the last row would leave the cursor.
      const float spacing = ImGui::GetStyle().ItemSpacing.y;
      const double total = rows.bottoms.empty() ? 0.0 : rows.bottoms.back() - rows.base;
      ImGui::SetCursorPosY(origin + static_cast<float>(total) - spacing);
      ImGui::Dummy(ImVec2(0, 0));
      // Stick to the bottom while the view was at the end in the last frame; once the user
      // scrolls up, leave the view where it is.
      if (at_end || jump_to_end_) ImGui::SetScrollHereY(1.0f);
      // Messages that arrived below a view scrolled up are counted until the view is back
      // at the end, and a bar over the bottom of the messages says so.
      const std::uint64_t arrived = dropped + messages->size();
      if (at_end || jump_to_end_) {
        unseen_below_ = 0;
      } else if (arrived > below_arrived_) {
        unseen_below_ += arrived - below_arrived_;
      }
      below_arrived_ = arrived;
      jump_to_end_ = false;
    } else {
      message_rows_ = MessageRows{};
      const char* empty = "No messages yet. Type below to start.";
      const ImVec2 text_size = ImGui::CalcTextSize(empty);
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      const ImVec2 cursor = ImGui::GetCursorPos();
      ImGui::SetCursorPos(ImVec2(cursor.x + std::max(0.0f, (avail.x - text_size.x) / 2),
                                 cursor.y + std::max(0.0f, (avail.y - text_size.y) / 2)));
      label(empty, kBodySize, colours::kGrey);
    }
    if (scroll_pages_ != 0) {
      const float page = ImGui::GetWindowHeight() * 0.9f;
      ImGui::SetScrollY(std::clamp(ImGui::GetScrollY() + static_cast<float>(scroll_pages_) * page, 0.0f,
                                   ImGui::GetScrollMaxY()));
      scroll_pages_ = 0;
    }
    ImGui::EndChild();
    if (unseen_below_ != 0 && !(search_open_ && !search_text_.empty()))
      draw_new_below(left, top, width, height);
  }
  ImGui::End();
  return intents;
}

void ChatWindow::draw_new_below(float left, float top, float width, float height) {
  const std::string text =
      concat({std::to_string(unseen_below_),
              unseen_below_ == 1 ? " new message below \u2193" : " new messages below \u2193"});
  fonts_.note(text);
  ImFont* font = fonts_.at(11);
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.c_str());
  // A window of its own, over the messages, so that it takes the click.
  ImGui::SetNextWindowPos(ImVec2(left + width / 2, top + height - size.y - px(20)), ImGuiCond_Always,
                          ImVec2(0.5f, 0));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoFocusOnAppearing;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  if (ImGui::Begin("##new_below", nullptr, kFlags)) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(8), px(3)));
    if (filled_button(text.c_str(), font, colours::kGold, ImVec2(0, 0))) jump_to_end_ = true;
    ImGui::PopStyleVar();
    layout_.new_below = text;
    layout_.new_below_min = ImGui::GetItemRectMin();
    layout_.new_below_max = ImGui::GetItemRectMax();
  }
  ImGui::End();
  ImGui::PopStyleVar();
}

void ChatWindow::draw_search_bar(const App& app) {
  ImGui::PushFont(fonts_.at(11));
  ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x * 0.4f));
  if (focus_search_) {
    focus_here();
    focus_search_ = false;
  }
  ImGui::InputTextWithHint(
      "##search", search_all_ ? "Search all conversations..." : "Search this conversation...", &search_text_);
  fonts_.note(search_text_);
  layout_.search_input_min = ImGui::GetItemRectMin();
  layout_.search_input_max = ImGui::GetItemRectMax();
  ImGui::SameLine();
  ImGui::Checkbox("All conversations", &search_all_);
  ImGui::SameLine();
  if (!search_text_.empty()) {
    if (search_all_) {
      const std::size_t hits = search_all(app.history, app.channels, search_text_).size();
      layout_.search_count = concat({std::to_string(hits), hits == kMaxSearchHits ? "+ hits" : " hits"});
    } else {
      const History::Messages* messages = app.history.find(app.current_channel);
      const std::size_t total = messages != nullptr ? messages->size() : 0;
      const std::size_t found = messages != nullptr ? matching_rows(*messages, search_text_).size() : 0;
      layout_.search_count = concat({std::to_string(found), " of ", std::to_string(total)});
    }
    label(layout_.search_count, 11, colours::kGold);
    ImGui::SameLine();
  }
  label("Esc closes", 10, colours::kGrey);
  ImGui::PopFont();
}

std::optional<std::string> ChatWindow::draw_search_results(const App& app, bool& open_writer_clicked,
                                                           ChatMessage& writer) {
  std::optional<std::string> jump;
  if (search_all_) {
    const std::vector<SearchHit> hits = search_all(app.history, app.channels, search_text_);
    int id = 0;
    for (const SearchHit& hit : hits) {
      const auto channel = std::find_if(app.channels.begin(), app.channels.end(),
                                        [&](const Channel& c) { return c.name == hit.conversation; });
      const std::string where = channel != app.channels.end() ? app.label_of(*channel) : hit.conversation;
      // One line per hit, however long the message: its start tells which it is.
      const std::string_view start = utf8_prefix(hit.text, kHitChars);
      const std::string text = concat({where, ":  ", start, start.size() < hit.text.size() ? kEllipsis : ""});
      fonts_.note(text);
      ImGui::PushID(id++);
      ImGui::PushFont(fonts_.at(13));
      if (ImGui::Selectable(text.c_str())) jump = hit.conversation;
      ImGui::PopFont();
      ImGui::PopID();
      layout_.search_hits.push_back({hit.conversation, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    }
    if (hits.empty()) label("No messages match.", kBodySize, colours::kGrey);
    return jump;
  }
  const History::Messages* messages = app.history.find(app.current_channel);
  if (messages == nullptr) return jump;
  const std::vector<std::size_t> rows = matching_rows(*messages, search_text_);
  for (const std::size_t row : rows) {
    if (draw_message(app, (*messages)[row], static_cast<int>(row))) {
      open_writer_clicked = true;
      writer = (*messages)[row];
    }
  }
  if (rows.empty()) label("No messages match.", kBodySize, colours::kGrey);
  return jump;
}

std::optional<std::string> ChatWindow::draw_switcher(const App& app) {
  if (!switcher_open_) return std::nullopt;
  std::optional<std::string> chosen;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 4), ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::SetNextWindowSize(ImVec2(std::min(420.0f, display.x - 40), 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colours::kWindowFill);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;
  if (ImGui::Begin("##switcher", nullptr, kFlags)) {
    label("Go to conversation", 11, colours::kGold);
    ImGui::PushFont(fonts_.at(kBodySize));
    ImGui::SetNextItemWidth(-1);
    if (focus_switcher_) {
      focus_here();
      focus_switcher_ = false;
    }
    const bool entered = ImGui::InputTextWithHint("##switch", "Type a conversation's name...",
                                                  &switcher_text_, ImGuiInputTextFlags_EnterReturnsTrue);
    fonts_.note(switcher_text_);
    int id = 0;
    for (const std::string& key : list_order(app.channels)) {
      const auto channel = std::find_if(app.channels.begin(), app.channels.end(),
                                        [&](const Channel& c) { return c.name == key; });
      const std::string text = app.label_of(*channel);
      if (!contains_text(text, switcher_text_) && !contains_text(key, switcher_text_)) continue;
      fonts_.note(text);
      ImGui::PushID(id++);
      const bool first = layout_.switcher_rows.empty();
      if (ImGui::Selectable(text.c_str(), first)) chosen = key;
      ImGui::PopID();
      layout_.switcher_rows.push_back({key, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    }
    if (entered && !layout_.switcher_rows.empty()) chosen = layout_.switcher_rows.front().name;
    if (layout_.switcher_rows.empty()) label("No conversation matches.", 11, colours::kGrey);
    ImGui::PopFont();
  }
  ImGui::End();
  ImGui::PopStyleColor();
  if (chosen) switcher_open_ = false;
  return chosen;
}

void ChatWindow::draw_nickname_dialog(App& app) {
  constexpr const char* kDialog = "Set nickname";
  if (open_nickname_) {
    nickname_text_ = app.nicknames.find(nickname_for_).value_or(std::string());
    ImGui::OpenPopup(kDialog);
    open_nickname_ = false;
    focus_nickname_ = true;
  }
  if (!ImGui::BeginPopupModal(kDialog, nullptr,
                              ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    return;
  }
  ImGui::PushFont(fonts_.at(11));
  label(concat({"Your own name for ", nickname_for_.substr(0, 16), kEllipsis}), 11, colours::kGrey);
  label("Kept on this machine for this session; shown with the identity's first 8 digits.", 10,
        colours::kGrey);
  ImGui::SetNextItemWidth(280);
  if (focus_nickname_) {
    focus_here();
    focus_nickname_ = false;
  }
  const bool entered = ImGui::InputText("##nickname", &nickname_text_, ImGuiInputTextFlags_EnterReturnsTrue);
  fonts_.note(nickname_text_);
  layout_.nickname_dialog = true;
  layout_.nickname_input_min = ImGui::GetItemRectMin();
  layout_.nickname_input_max = ImGui::GetItemRectMax();
  // Enter leaves the line; it takes the focus back for a corrected name.
  if (entered) focus_here(-1);
  if (!nickname_error_.empty()) label(nickname_error_, 10, colours::kRed);
  layout_.nickname_error = nickname_error_;
  const bool ok = ImGui::Button("OK") || entered;
  ImGui::SameLine();
  const int escape = ImGui::GetKeyIndex(ImGuiKey_Escape);
  const bool cancel = ImGui::Button("Cancel") || (escape >= 0 && ImGui::IsKeyPressed(escape, false));
  if (ok) {
    const brisel::Result<void> set = app.nicknames.set(nickname_for_, nickname_text_);
    if (set) {
      ImGui::CloseCurrentPopup();
      focus_input_ = true;
    } else {
      nickname_error_ = set.error().text();
    }
  }
  if (cancel) {
    ImGui::CloseCurrentPopup();
    focus_input_ = true;
  }
  ImGui::PopFont();
  ImGui::EndPopup();
}

void ChatWindow::message_menu(const ChatMessage& message, bool can_nickname) {
  if (!ImGui::BeginPopup("##message_menu")) return;
  const auto item = [&](const char* text) {
    const bool chosen = ImGui::MenuItem(text);
    layout_.menu_items.push_back({text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    return chosen;
  };
  if (message.own && message.not_sent && item(kSendAgain)) send_again_asked_ = message;
  if (item("Copy text")) ImGui::SetClipboardText(message.text.c_str());
  if (!message.sender_identity.empty()) {
    if (item("Copy sender identity")) ImGui::SetClipboardText(message.sender_identity.c_str());
    if (can_nickname && item("Set nickname")) ask_nickname(message.sender_identity);
  }
  ImGui::EndPopup();
}

bool ChatWindow::draw_message(const App& app, const ChatMessage& message, int id, bool earlier_heading) {
  ImFont* small = fonts_.at(11);
  ImFont* text_font = fonts_.at(13);
  if (earlier_heading) {
    label(kEarlierHeading, 11, colours::kDarkGold);
    ++layout_.earlier_headings;
  }
  const float row_start_x = ImGui::GetCursorPosX();
  const float baseline = ImGui::GetCursorPosY() + text_font->Ascent;
  to_baseline(small, baseline);
  label(message.time, 11, colours::kGrey);
  ImGui::SameLine();
  to_baseline(small, baseline);
  ImGui::PushID(id);
  const bool open_writer = draw_sender(app, message, id);
  ImGui::OpenPopupOnItemClick("##message_menu", ImGuiPopupFlags_MouseButtonRight);
  // Proven writers get a mark; in what the user verified, anything unproven gets a warning.
  const std::string_view signature_mark = message.signature == SignatureState::Signed ? kSignedMark
                                          : app.unproven_from_verified(message)       ? kNotSignedMark
                                                                                      : std::string_view{};
  layout_.signature_marks.emplace_back(signature_mark);
  if (!signature_mark.empty()) {
    ImGui::SameLine(0, 3);
    to_baseline(small, baseline);
    label(signature_mark, 11, message.signature == SignatureState::Signed ? colours::kGreen : colours::kRed);
  }
  ImGui::SameLine();
  to_baseline(text_font, baseline);
  text_offset_ = ImGui::GetCursorPosX() - row_start_x;
  // A message that did not go out, or waits to, says so after its text; its text wraps short
  // of the marker, so the marker is never pushed out of sight.
  const char* marker = message.not_sent  ? kNotSent
                       : message.held    ? kHeld
                       : message.pending ? kPending
                       : message.acked   ? kAcked
                                         : nullptr;
  const float marker_width = marker != nullptr ? small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, marker).x +
                                                     ImGui::GetStyle().ItemSpacing.x
                                               : 0.0f;
  ImGui::PushTextWrapPos(
      marker != nullptr ? ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - marker_width : 0.0f);
  // Right-to-left lines in visual order with Arabic joined: the toolkit draws left to right.
  label(visual_text(message.text), 13,
        message.signature == SignatureState::Failed ? colours::kRed
        : message.earlier                           ? colours::kDimmed
        : message.is_dm                             ? colours::kCyan
                                                    : colours::kLight);
  ImGui::OpenPopupOnItemClick("##message_menu", ImGuiPopupFlags_MouseButtonRight);
  ImGui::PopTextWrapPos();
  message_menu(message, app.writer_is_another_user(message));
  ImGui::PopID();
  if (marker != nullptr) {
    ImGui::SameLine();
    to_baseline(small, baseline);
    label(marker, message.acked ? 10 : 11, message.not_sent || message.held ? colours::kRed : colours::kGrey);
    if (message.not_sent) {
      layout_.not_sent_min = ImGui::GetItemRectMin();
      layout_.not_sent_max = ImGui::GetItemRectMax();
      // Why, and what can be done about it.
      if (ImGui::IsItemHovered()) {
        show_tooltip(message.not_sent_reason.empty()
                         ? std::string("Right-click the message to send it again.")
                         : concat({message.not_sent_reason, "\nRight-click the message to send it again."}));
      }
    } else if (message.pending) {
      layout_.pending_min = ImGui::GetItemRectMin();
      layout_.pending_max = ImGui::GetItemRectMax();
    } else if (message.acked) {
      layout_.acked_min = ImGui::GetItemRectMin();
      layout_.acked_max = ImGui::GetItemRectMax();
    }
  }
  ImGui::Dummy(ImVec2(0, 2));
  return open_writer;
}

float ChatWindow::estimate_height(const RowMeasure& row, float width) const {
  ImFont* text_font = fonts_.at(13);
  const float line = text_font->FontSize;
  const float wrap = std::max(line, width - text_offset_);
  // Each of the text's own lines takes as many screen lines as its width needs; the widest
  // line stands for all, which errs on the tall side for a drawn row to correct.
  const float own_lines = std::max(1.0f, std::round(row.natural.y / line));
  const float screen_lines = own_lines * std::max(1.0f, std::ceil(row.natural.x / wrap));
  return one_line_height_ + (screen_lines - 1) * line;
}

void ChatWindow::set_row_height(std::size_t index, float height) {
  MessageRows& rows = message_rows_;
  RowMeasure& row = rows.rows[index];
  const bool one_line = row.natural.y <= fonts_.at(13)->FontSize * 1.5f &&
                        row.natural.x <= rows.width - text_offset_ && row.natural.x > 0;
  if (one_line) one_line_height_ = height;
  // Far down a long conversation, positions are large enough for float rounding to move a
  // row's measured height by a fraction of a point from frame to frame; that is not a change.
  const double delta = static_cast<double>(height) - row.height;
  if (row.exact && std::abs(delta) < 1.0) return;
  row.exact = true;
  row.height = height;
  if (delta == 0) return;
  for (std::size_t i = index; i < rows.bottoms.size(); ++i) rows.bottoms[i] += delta;
}

float ChatWindow::sync_rows(const std::string& key, const History::Messages& messages, std::uint64_t dropped,
                            float width) {
  MessageRows& rows = message_rows_;
  if (one_line_height_ == 0) {
    // Before any row is drawn: a row as tall as its text line, its 2 points and the spacing
    // after each of the two, its text after the time and the sender.
    ImFont* small = fonts_.at(11);
    const float spacing_x = ImGui::GetStyle().ItemSpacing.x;
    one_line_height_ = fonts_.at(13)->FontSize + 2 + 2 * ImGui::GetStyle().ItemSpacing.y;
    text_offset_ = small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, "00:00").x + spacing_x +
                   small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, "00000000\u2026").x + spacing_x;
  }
  // Another conversation, or one whose messages were not just dropped from the front and
  // added at the back (cleared): measure it afresh.
  const std::uint64_t end = dropped + messages.size();
  if (rows.key != key || dropped < rows.first || end < rows.first + rows.rows.size()) {
    rows = MessageRows{};
    rows.key = key;
    rows.first = dropped;
    rows.width = width;
  }

  float removed = 0;
  while (rows.first < dropped && !rows.rows.empty()) {
    removed += rows.rows.front().height;
    rows.base = rows.bottoms.front();
    rows.rows.pop_front();
    rows.bottoms.pop_front();
    ++rows.first;
  }
  rows.first = std::max(rows.first, dropped);
  if (rows.rows.empty()) rows.base = 0;

  if (width != rows.width) {
    rows.width = width;
    double bottom = rows.base;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      RowMeasure& row = rows.rows[i];
      row.height = estimate_height(row, width);
      row.exact = false;
      bottom += row.height;
      rows.bottoms[i] = bottom;
    }
  }

  ImFont* text_font = fonts_.at(13);
  for (std::size_t i = rows.rows.size(); i < messages.size(); ++i) {
    const std::string& text = messages[i].text;
    RowMeasure row;
    row.natural =
        text_font->CalcTextSizeA(text_font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
    row.height = estimate_height(row, width);
    rows.bottoms.push_back((rows.bottoms.empty() ? rows.base : rows.bottoms.back()) + row.height);
    rows.rows.push_back(row);
  }
  return removed;
}

bool ChatWindow::draw_sender(const App& app, const ChatMessage& message, int id) {
  const std::optional<std::string> nickname =
      message.sender_identity.empty() ? std::nullopt : app.nicknames.find(message.sender_identity);
  const std::string text =
      nickname ? app.nicknames.display(message.sender_identity) : concat({message.sender, kEllipsis});
  layout_.sender_texts.push_back(text);
  fonts_.note(text);
  const ImU32 colour = message.own                                   ? colours::kGreen
                       : message.signature == SignatureState::Failed ? colours::kRed
                                                                     : colours::kGold;
  if (message.sender_identity.empty()) {
    label(text, 11, colour);
    return false;
  }
  // A button the size of the text, with the text drawn over it, takes the hover and the click
  // and leaves the line laid out as a plain label would.
  ImFont* font = fonts_.at(11);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
  ImGui::PushID(id);
  const bool clicked =
      ImGui::InvisibleButton("##sender", ImVec2(std::max(1.0f, size.x), std::max(1.0f, size.y)));
  ImGui::PopID();
  const bool hovered = ImGui::IsItemHovered();
  layout_.senders.push_back({message.sender_identity, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  const bool opens = app.writer_is_another_user(message);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at,
                                      hovered && opens ? lighter(colour, 0.3f) : colour, text.data(),
                                      text.data() + text.size());
  if (hovered) {
    if (opens) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Unless a signature proves it, a channel message's writer is whoever the writer says it
    // is, and a direct message's whoever the relay says; the tooltip says so rather than let
    // the identity look vouched for.
    if (message.own) {
      layout_.tooltip = message.sender_identity;
    } else if (message.signature == SignatureState::Signed) {
      layout_.tooltip = concat({"signed by ", message.sender_identity});
    } else if (message.is_dm) {
      layout_.tooltip = concat({message.sender_identity, "\nnot signed"});
    } else {
      layout_.tooltip = concat({message.sender_identity, "\n", kClaimedWriter, "; not signed"});
    }
    ImGui::PushFont(font);
    ImGui::SetTooltip("%s", layout_.tooltip.c_str());
    ImGui::PopFont();
  }
  return clicked && opens;
}

}  // namespace kelvor
