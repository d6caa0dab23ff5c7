/*
 * Checks the keyboard shortcuts from two sides: a table of chords is run through shortcut_action
 * and compared with the expected actions, and the kShortcuts list itself is searched for repeated
 * chords and empty descriptions.
 */
#include "kelvor_gui/shortcuts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace kelvor {
namespace {

TEST(Shortcuts, each_chord_has_its_action_and_modifiers_must_match_exactly) {
  // Rows that expect None matter as much as the others: Ctrl+F searches, but Ctrl+Shift+F must
  // give None, so an extra modifier is not ignored.
  const struct {
    ShortcutKey key;
    Modifiers modifiers;
    ShortcutAction action;
  } cases[] = {
      {ShortcutKey::Up, {.alt = true}, ShortcutAction::PreviousConversation},
      {ShortcutKey::Down, {.alt = true}, ShortcutAction::NextConversation},
      {ShortcutKey::Up, {.alt = true, .shift = true}, ShortcutAction::PreviousUnread},
      {ShortcutKey::Down, {.alt = true, .shift = true}, ShortcutAction::NextUnread},
      {ShortcutKey::K, {.ctrl = true}, ShortcutAction::QuickSwitcher},
      {ShortcutKey::F, {.ctrl = true}, ShortcutAction::Search},
      {ShortcutKey::Escape, {}, ShortcutAction::CloseSearch},
      {ShortcutKey::R, {.ctrl = true}, ShortcutAction::Reconnect},
      {ShortcutKey::PageUp, {}, ShortcutAction::ScrollUp},
      {ShortcutKey::PageDown, {}, ShortcutAction::ScrollDown},
      {ShortcutKey::Tab, {.ctrl = true}, ShortcutAction::NextConversation},
      {ShortcutKey::Tab, {.ctrl = true, .shift = true}, ShortcutAction::PreviousConversation},
      {ShortcutKey::Tab, {}, ShortcutAction::None},
      // Plain keys belong to the input: typing "k" or moving in the text does nothing else.
      {ShortcutKey::K, {}, ShortcutAction::None},
      {ShortcutKey::Up, {}, ShortcutAction::None},
      {ShortcutKey::F, {.ctrl = true, .shift = true}, ShortcutAction::None},
      {ShortcutKey::Up, {.ctrl = true}, ShortcutAction::None},
      {ShortcutKey::R, {.alt = true}, ShortcutAction::None},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure carries the key's enum value; the expectation is
    // non-fatal and the remaining rows still run.
    SCOPED_TRACE(static_cast<int>(c.key));
    EXPECT_EQ(shortcut_action(c.key, c.modifiers), c.action);
  }
}

TEST(Shortcuts, no_chord_is_listed_twice_and_each_is_described) {
  std::set<std::pair<int, int>> seen;
  for (const Shortcut& s : kShortcuts) {
    // Each modifier gets its own bit, so different combinations never collide: Ctrl+Shift gives 1
    // | 4 = 5, Alt alone 2.
    const int mods = (s.modifiers.ctrl ? 1 : 0) | (s.modifiers.alt ? 2 : 0) | (s.modifiers.shift ? 4 : 0);
    // insert reports false for a pair already seen. Only chords must be unique; two of them may
    // share an action, as Alt+Down and Ctrl+Tab do.
    EXPECT_TRUE(seen.insert({static_cast<int>(s.key), mods}).second) << s.keys;
    EXPECT_FALSE(s.what.empty());
  }
}

}  // namespace
}  // namespace kelvor
