/*
 * Holds the state of the start dialog and turns the user's choice into a session with or without a
 * profile. Each frame draw_start_dialog() reports what the user did as intents, and
 * apply_start_intents() passes them to StartChoice. A valid submit() moves the stage from Choosing
 * to Working and yields a request for open_or_create_profile(), whose result goes back through
 * finish(). Success ends in Started, failure returns to Choosing with an error; a session without
 * a profile goes to Started directly. Passphrases are wiped from the fields and from ImGui's
 * editing state on submission.
 */
#include "kelvor_gui/start_choice.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "kelvor/attention.hpp"
#include "kelvor_gui/window.hpp"

namespace kelvor {
namespace {

// Covers Capacity rather than Size, because characters of a longer, since shortened text can
// remain past the current end. Size and the allocation stay as they are.
template <class T>
void wipe_vector(ImVector<T>& v) noexcept {
  if (v.Data != nullptr) {
    velantra_pqc::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(v.Data),
                                                      sizeof(T) * static_cast<std::size_t>(v.Capacity)));
  }
}

// The view points into the field, so it holds only while the field is neither changed nor
// destroyed. strnlen keeps the length within the array even without a terminator.
std::string_view text_of(const std::array<char, kProfileNameMaxBytes + 1>& field) {
  return std::string_view(field.data(), ::strnlen(field.data(), field.size()));
}

}  // namespace

std::size_t PassphraseField::length() const noexcept {
  return ::strnlen(buffer_.data(), buffer_.size());
}

// The old content is wiped before the copy, so a shorter text leaves no tail of a longer one. For
// the same reason text must not point into this field. Anything beyond kMaxPassphraseFieldBytes is
// cut off.
void PassphraseField::set(std::string_view text) noexcept {
  wipe();
  const std::size_t n = std::min(text.size(), kMaxPassphraseFieldBytes);
  std::memcpy(buffer_.data(), text.data(), n);
}

// Moves the passphrase out without its terminator and leaves the field wiped.
velantra_pqc::SecretBytes PassphraseField::take() {
  velantra_pqc::SecretBytes secret(length());
  std::memcpy(secret.data(), buffer_.data(), secret.size());
  wipe();
  return secret;
}

bool PassphraseField::all_zero() const noexcept {
  return std::all_of(buffer_.begin(), buffer_.end(), [](char c) { return c == '\0'; });
}

void PassphraseField::wipe() noexcept {
  velantra_pqc::secure_wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size()));
}

ProfileResult<OpenedProfile> open_or_create_profile(const std::string& directory, ProfileRequest request,
                                                    KdfCost cost) {
  const velantra_pqc::SecretBytes passphrase = std::move(request.passphrase);
  OpenedProfile opened;
  opened.name = request.name;
  if (!request.create) {
    auto got = ProfileStore::open(directory, request.name, passphrase.view());
    if (!got) return std::unexpected(std::move(got.error()));
    auto keys = own_keys_of(got->contents);
    if (!keys) return std::unexpected(ProfileError{ProfileFault::Damaged, std::move(keys.error())});
    opened.keys = std::move(*keys);
    // Copied while got->contents is still whole; the next line moves the contents into the keeper.
    opened.book = got->contents.book;
    opened.keeper = std::make_unique<ProfileKeeper>(std::move(got->store), std::move(got->contents));
    return opened;
  }
  ProfileContents contents = fresh_profile();
  auto keys = own_keys_of(contents);
  if (!keys) return std::unexpected(ProfileError{ProfileFault::Damaged, std::move(keys.error())});
  // The keys were derived first, so a failure there returns before anything is created in the
  // directory.
  auto store = ProfileStore::create(directory, request.name, passphrase.view(), contents, cost);
  if (!store) return std::unexpected(std::move(store.error()));
  opened.keys = std::move(*keys);
  opened.keeper = std::make_unique<ProfileKeeper>(std::move(*store), std::move(contents));
  opened.created = true;
  return opened;
}

void take_book(App& app, const ProfileBook& book) {
  restore_book(app, book);
  const std::string shown = app.current_channel;
  // Before the first frame the model has no connection, and joining only lists the channel:
  // the worker subscribes it with the first connection.
  for (const std::string& channel : book.joined) app.join_channel(channel);
  // Selected again after the joins, so that the channel restored from the book is the one shown,
  // whatever joining did to the selection.
  app.select_channel(shown);
}

StartChoice::StartChoice(std::string_view fixed_name, bool exists)
    : mode_(exists ? StartMode::OpenProfile : StartMode::CreateProfile), name_fixed_(true) {
  // The copy stops one byte short of the array's size, which leaves room for the terminator that
  // ImGui's text field relies on.
  std::memcpy(name.data(), fixed_name.data(), std::min(fixed_name.size(), kProfileNameMaxBytes));
}

// Hands the profile over once; a second call returns nothing, while the stage stays Started.
std::optional<OpenedProfile> StartChoice::take_profile() {
  return std::exchange(profile_, std::nullopt);
}

// The name and the first passphrase survive a change of mode, while the repeat and the old error
// do not. Picking the current mode again changes nothing.
void StartChoice::select(StartMode mode) {
  if (stage_ != Stage::Choosing || name_fixed_ || mode == mode_) return;
  mode_ = mode;
  error_.clear();
  repeat.wipe();
}

// Both passphrase fields are empty afterwards on every path, so a refused attempt has to be typed
// again. A returned request means the stage is Working, and the dialog stays disabled until
// finish() is called with the outcome.
std::optional<ProfileRequest> StartChoice::submit() {
  if (stage_ != Stage::Choosing) {
    passphrase.wipe();
    repeat.wipe();
    return std::nullopt;
  }
  if (mode_ == StartMode::Ephemeral) {
    passphrase.wipe();
    repeat.wipe();
    error_.clear();
    stage_ = Stage::Started;
    return std::nullopt;
  }
  const std::string_view profile_name = text_of(name);
  const bool create = mode_ == StartMode::CreateProfile;
  std::string refusal;
  if (profile_name.empty()) {
    refusal = "Enter the profile's name.";
  } else if (auto problem = profile_name_problem(profile_name)) {
    refusal = *problem;
  } else if (passphrase.empty()) {
    refusal = "Enter the passphrase.";
  } else if (create &&
             (passphrase.length() != repeat.length() ||
              !velantra_pqc::ct_equal(
                  std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.length()),
                  std::span(reinterpret_cast<const std::uint8_t*>(repeat.data()), repeat.length())))) {
    // The lengths are compared first, so ct_equal() only gets spans of equal size.
    refusal = "The passphrases differ; the profile was not created.";
  }
  // The repeat has done its work once compared, whether or not the request is refused.
  repeat.wipe();
  if (!refusal.empty()) {
    passphrase.wipe();
    error_ = std::move(refusal);
    return std::nullopt;
  }
  error_.clear();
  stage_ = Stage::Working;
  return ProfileRequest{.name = std::string(profile_name), .passphrase = passphrase.take(), .create = create};
}

// A result counts only while a request is being worked on; at other stages it is dropped. On
// failure the name and mode are kept, so the user only has to enter the passphrase again.
void StartChoice::finish(ProfileResult<OpenedProfile> result) {
  if (stage_ != Stage::Working) return;
  if (!result) {
    error_ = std::move(result.error().text);
    stage_ = Stage::Choosing;
    return;
  }
  profile_ = std::move(*result);
  stage_ = Stage::Started;
}

// ImGui edits text in buffers of its own, so wiping a PassphraseField alone would leave copies of
// what was typed. Without a current context there is nothing to do.
void wipe_text_editing() noexcept {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (context == nullptr) return;
  ImGuiInputTextState& state = context->InputTextState;
  wipe_vector(state.TextW);
  wipe_vector(state.TextA);
  wipe_vector(state.InitialTextA);
  // The editor's state includes its undo records, which can hold deleted characters.
  velantra_pqc::secure_wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&state.Stb), sizeof state.Stb));
  state.CurLenA = state.CurLenW = 0;
  state.TextAIsValid = false;
  // With no ID the state belongs to no field, so the next edit starts from the caller's buffer
  // instead of the wiped text.
  state.ID = 0;
  // What was typed this frame and not yet taken.
  wipe_vector(context->IO.InputQueueCharacters);
  // wipe_vector() leaves Size unchanged, so the queue is emptied here; otherwise the wiped entries
  // would still count as input.
  context->IO.InputQueueCharacters.resize(0);
  ImGui::ClearActiveID();
}

std::optional<ProfileRequest> apply_start_intents(StartChoice& choice, const StartIntents& intents) {
  // Applied before the submission, so a mode picked in the same frame is the one submitted.
  if (intents.select) choice.select(*intents.select);
  if (!intents.submit) return std::nullopt;
  auto request = choice.submit();
  // Done whether submit() returned a request or refused, since the typed text was in ImGui's
  // buffers either way.
  wipe_text_editing();
  return request;
}

// Writes typed text straight into the choice's fields, but leaves mode and stage alone: those
// changes are returned as intents for apply_start_intents(). The layout is reset first, so widgets
// not drawn in this frame keep default rectangles.
StartIntents draw_start_dialog(StartChoice& choice, const FontSet& fonts, float ui_scale,
                               StartLayout& layout) {
  layout = StartLayout{};
  StartIntents intents;
  const auto px = [ui_scale](float points) { return points * ui_scale; };
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colours::kPanelFill);
  // A scroll bar, not lost fields, where a small window at a large scale cannot hold it all.
  ImGui::Begin("##start", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleColor();

  // In an 800 by 600 viewport at scale 1 the width is min(440, 760) = 440, the left edge (800 -
  // 440) / 2 = 180 and the top min(120, 300) = 120. At scale 2 the width shrinks to min(880, 720)
  // = 720 and the margins fall back to their minimum of 40.
  const float width = std::min(px(440), viewport->Size.x - px(40));
  ImGui::SetCursorPos(ImVec2(std::max(px(20), (viewport->Size.x - width) / 2),
                             std::max(px(20), std::min(viewport->Size.y / 5, viewport->Size.y - px(300)))));
  ImGui::BeginGroup();
  ImGui::PushFont(fonts.at(15));
  ImGui::PushStyleColor(ImGuiCol_Text, colours::kGold);
  ImGui::TextUnformatted(std::string(kWindowTitle).c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Spacing();

  // Also true once Started, so the widgets stay disabled if a frame is drawn at that stage.
  const bool working = choice.stage() != StartChoice::Stage::Choosing;
  ImGui::BeginDisabled(working);
  const auto option = [&](const char* text, StartMode mode, ImVec2& min, ImVec2& max) {
    if (ImGui::RadioButton(text, choice.mode() == mode)) intents.select = mode;
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
  };
  // A name fixed at construction also fixes the mode, since select() ignores changes then, so no
  // options are offered.
  if (!choice.name_fixed()) {
    option("New ephemeral session", StartMode::Ephemeral, layout.ephemeral_min, layout.ephemeral_max);
    option("Open a profile", StartMode::OpenProfile, layout.open_min, layout.open_max);
    option("Create a profile", StartMode::CreateProfile, layout.create_min, layout.create_max);
    ImGui::Spacing();
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::PushStyleColor(ImGuiCol_Text, colours::kDimmed);
  switch (choice.mode()) {
    case StartMode::Ephemeral:
      ImGui::TextUnformatted(
          "A fresh identity for this session only. Nothing is written to disk; closing the window forgets "
          "it.");
      break;
    case StartMode::OpenProfile:
      ImGui::TextUnformatted(
          "The identity, contacts, nicknames and channels kept in the profile, unlocked with its "
          "passphrase.");
      break;
    case StartMode::CreateProfile:
      ImGui::TextUnformatted(
          "A new identity kept from now on, sealed under the passphrase in the profile's file. A forgotten "
          "passphrase cannot be recovered.");
      break;
  }
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::Spacing();

  if (choice.mode() != StartMode::Ephemeral) {
    ImGui::TextUnformatted("Profile name");
    ImGui::SetNextItemWidth(width);
    ImGui::InputText("##profile_name", choice.name.data(), choice.name.size(),
                     choice.name_fixed() ? ImGuiInputTextFlags_ReadOnly : 0);
    layout.name_min = ImGui::GetItemRectMin();
    layout.name_max = ImGui::GetItemRectMax();
    const auto passphrase_field = [&](const char* text, const char* id, PassphraseField& field, ImVec2& min,
                                      ImVec2& max) {
      ImGui::TextUnformatted(text);
      ImGui::SetNextItemWidth(width);
      // EnterReturnsTrue makes InputText return true on Enter rather than on each edit, so typing
      // alone does not submit.
      if (ImGui::InputText(id, field.data(), field.capacity(),
                           ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue)) {
        intents.submit = true;
      }
      min = ImGui::GetItemRectMin();
      max = ImGui::GetItemRectMax();
    };
    passphrase_field("Passphrase", "##passphrase", choice.passphrase, layout.passphrase_min,
                     layout.passphrase_max);
    if (choice.mode() == StartMode::CreateProfile) {
      passphrase_field("Repeat the passphrase", "##repeat", choice.repeat, layout.repeat_min,
                       layout.repeat_max);
    }
    ImGui::Spacing();
  }

  const char* button = choice.mode() == StartMode::Ephemeral     ? "Start"
                       : choice.mode() == StartMode::OpenProfile ? "Open profile"
                                                                 : "Create profile";
  if (ImGui::Button(button, ImVec2(px(140), 0))) intents.submit = true;
  layout.start_min = ImGui::GetItemRectMin();
  layout.start_max = ImGui::GetItemRectMax();
  ImGui::EndDisabled();
  // Enter with no field being edited takes the default, the session without a profile.
  if (!working && !ImGui::IsAnyItemActive() &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) {
    // This submits whichever mode is selected. The key test does not depend on BeginDisabled(),
    // hence the explicit check of working, and with repeat off a held key counts once.
    intents.submit = true;
  }

  if (working) {
    layout.progress = choice.mode() == StartMode::CreateProfile ? "Creating profile\xe2\x80\xa6"
                                                                : "Opening profile\xe2\x80\xa6";
    ImGui::PushStyleColor(ImGuiCol_Text, colours::kCyan);
    ImGui::TextUnformatted(layout.progress.c_str());
    ImGui::PopStyleColor();
  } else if (!choice.error().empty()) {
    layout.error = choice.error();
    // Error text can contain characters not drawn before, so it is passed to the font set.
    fonts.note(layout.error);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::PushStyleColor(ImGuiCol_Text, colours::kRed);
    ImGui::TextUnformatted(layout.error.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
  }
  ImGui::EndGroup();
  ImGui::End();
  return intents;
}

}  // namespace kelvor
