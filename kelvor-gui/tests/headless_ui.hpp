#pragma once

// A Dear ImGui context with no window, platform or renderer: the display size is set by
// hand, the font atlas is built in memory and frames run NewFrame, update, Render. Typing,
// Enter and mouse clicks are fed through ImGuiIO as a platform backend would.

#include <imgui.h>

#include <string>
#include <string_view>

#include "kelvor_gui/window.hpp"

namespace kelvor::test {

class HeadlessUi {
 public:
  static constexpr int kEnterKey = 257;  // any free index into KeysDown
  // Free indices for the named keys, as a platform backend maps its own codes; letters are
  // their upper-case ASCII, as GLFW codes them.
  static constexpr int kUpKey = 265;
  static constexpr int kDownKey = 264;
  static constexpr int kPageUpKey = 266;
  static constexpr int kPageDownKey = 267;
  static constexpr int kEscapeKey = 256;
  static constexpr int kBackspaceKey = 259;
  static constexpr int kTabKey = 258;

  HeadlessUi() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1200, 800);
    io.DeltaTime = 1.0f / 60.0f;
    io.KeyMap[ImGuiKey_Enter] = kEnterKey;
    io.KeyMap[ImGuiKey_UpArrow] = kUpKey;
    io.KeyMap[ImGuiKey_DownArrow] = kDownKey;
    io.KeyMap[ImGuiKey_PageUp] = kPageUpKey;
    io.KeyMap[ImGuiKey_PageDown] = kPageDownKey;
    io.KeyMap[ImGuiKey_Escape] = kEscapeKey;
    io.KeyMap[ImGuiKey_Backspace] = kBackspaceKey;
    io.KeyMap[ImGuiKey_V] = 'V';
    io.KeyMap[ImGuiKey_Tab] = kTabKey;
    fonts_ = FontSet::load(*io.Fonts);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessUi() { ImGui::DestroyContext(context_); }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  [[nodiscard]] const FontSet& fonts() const { return fonts_; }

  // frame runs one frame and then, as the program's loop does, adds the glyphs of new
  // characters to the atlas.
  void frame(ChatWindow& window, App& app) {
    ImGui::NewFrame();
    window.update(app);
    ImGui::Render();
    fonts_.refresh();
  }

  // click presses and releases the left button over a point, hovering it first; before and
  // after, it runs the frames the program runs at once while the keyboard focus moves.
  void click(ChatWindow& window, App& app, ImVec2 at) {
    settle(window, app);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(window, app);
    io.MouseDown[0] = true;
    frame(window, app);
    io.MouseDown[0] = false;
    frame(window, app);
    settle(window, app);
  }

  // settle runs frames while the window says the focus is on its way (a few at most).
  void settle(ChatWindow& window, App& app) {
    for (int i = 0; i < 4 && window.settling(); ++i) frame(window, app);
  }

  void type(ChatWindow& window, App& app, std::string_view text) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame(window, app);
  }

  // type_characters hands characters to the window one by one, as the platform's character
  // callback does (any plane, which the toolkit's own UTF-8 entry would not keep).
  void type_characters(ChatWindow& window, App& app, std::u32string_view text) {
    for (const char32_t c : text) window.type_character(c);
    frame(window, app);
  }

  // press_enter holds Enter for one frame, and runs the frame after its release.
  void press_enter(ChatWindow& window, App& app) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[kEnterKey] = true;
    frame(window, app);
    io.KeysDown[kEnterKey] = false;
    frame(window, app);
  }

  // press holds a key with the modifiers for one frame, and runs the frame after its release
  // and those that bring the focus where it goes.
  void press(ChatWindow& window, App& app, int key, bool ctrl = false, bool alt = false, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeyAlt = alt;
    io.KeyShift = shift;
    io.KeysDown[key] = true;
    frame(window, app);
    io.KeysDown[key] = false;
    io.KeyCtrl = io.KeyAlt = io.KeyShift = false;
    frame(window, app);
    settle(window, app);
  }

  // right_click presses and releases the right button over a point, hovering it first.
  void right_click(ChatWindow& window, App& app, ImVec2 at) {
    settle(window, app);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(window, app);
    io.MouseDown[1] = true;
    frame(window, app);
    io.MouseDown[1] = false;
    frame(window, app);
  }

  static ImVec2 centre(ImVec2 min, ImVec2 max) { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }

 private:
  ImGuiContext* context_;
  FontSet fonts_;
};

}  // namespace kelvor::test
