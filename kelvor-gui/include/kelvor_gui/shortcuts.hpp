#pragma once

// The window's keyboard shortcuts: one table from key and modifiers to action, read by the
// window every frame and listed for the user. The keys work wherever the keyboard focus is;
// the message input keeps it.

#include <array>
#include <string_view>

namespace kelvor {

enum class ShortcutKey { Up, Down, PageUp, PageDown, Escape, K, F, R, Tab };

enum class ShortcutAction {
  None,
  PreviousConversation,
  NextConversation,
  PreviousUnread,
  NextUnread,
  QuickSwitcher,
  Search,
  CloseSearch,
  Reconnect,
  ScrollUp,
  ScrollDown,
};

struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct Shortcut {
  ShortcutKey key;
  Modifiers modifiers;
  ShortcutAction action;
  std::string_view keys;  // as the user reads it
  std::string_view what;
};

inline constexpr std::array<Shortcut, 12> kShortcuts = {{
    {ShortcutKey::Up, {.alt = true}, ShortcutAction::PreviousConversation, "Alt+Up", "previous conversation"},
    {ShortcutKey::Down, {.alt = true}, ShortcutAction::NextConversation, "Alt+Down", "next conversation"},
    // Also on Ctrl+Tab, which window managers leave to the window, unlike Alt with arrows.
    {ShortcutKey::Tab, {.ctrl = true}, ShortcutAction::NextConversation, "Ctrl+Tab", "next conversation"},
    {ShortcutKey::Tab,
     {.ctrl = true, .shift = true},
     ShortcutAction::PreviousConversation,
     "Ctrl+Shift+Tab",
     "previous conversation"},
    {ShortcutKey::Up,
     {.alt = true, .shift = true},
     ShortcutAction::PreviousUnread,
     "Alt+Shift+Up",
     "previous conversation with unread messages"},
    {ShortcutKey::Down,
     {.alt = true, .shift = true},
     ShortcutAction::NextUnread,
     "Alt+Shift+Down",
     "next conversation with unread messages"},
    {ShortcutKey::K,
     {.ctrl = true},
     ShortcutAction::QuickSwitcher,
     "Ctrl+K",
     "quick switcher: type to filter conversations, Enter opens"},
    {ShortcutKey::F,
     {.ctrl = true},
     ShortcutAction::Search,
     "Ctrl+F",
     "search the conversation (and all conversations)"},
    {ShortcutKey::Escape,
     {},
     ShortcutAction::CloseSearch,
     "Escape",
     "close the quick switcher, the safety code or the search"},
    {ShortcutKey::R, {.ctrl = true}, ShortcutAction::Reconnect, "Ctrl+R", "reconnect now"},
    {ShortcutKey::PageUp, {}, ShortcutAction::ScrollUp, "PageUp", "scroll the messages up"},
    {ShortcutKey::PageDown, {}, ShortcutAction::ScrollDown, "PageDown", "scroll the messages down"},
}};

// shortcut_action: the action of a key pressed with exactly these modifiers; None when the
// table has no entry (Ctrl+Shift+F is not Ctrl+F).
[[nodiscard]] constexpr ShortcutAction shortcut_action(ShortcutKey key, Modifiers modifiers) noexcept {
  for (const Shortcut& shortcut : kShortcuts) {
    if (shortcut.key == key && shortcut.modifiers == modifiers) return shortcut.action;
  }
  return ShortcutAction::None;
}

}  // namespace kelvor
