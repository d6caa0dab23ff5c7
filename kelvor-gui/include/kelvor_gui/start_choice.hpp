#pragma once

// The window's first question: a new ephemeral session (the default, which writes nothing
// anywhere) or a kept profile, opened or created with its passphrase. StartChoice holds the
// dialog's state and changes it without a toolkit call; draw_start_dialog draws it and
// returns what the user asked for, which apply_start_intents carries out. Opening a profile
// derives its key, which takes a good part of a second: the model hands a ProfileRequest out
// to be worked off the window's thread and takes the answer back with finish.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor_gui/fonts.hpp"
#include "kelvor/profile_keeper.hpp"
#include "kelvor/profile_store.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor {

enum class StartMode { Ephemeral, OpenProfile, CreateProfile };

// The longest passphrase the dialog takes, in bytes of UTF-8.
inline constexpr std::size_t kMaxPassphraseFieldBytes = 1024;

// PassphraseField: the buffer a masked text field edits in place. Fixed in size, so that the
// toolkit never moves the text and leaves a copy behind; wiped on wipe() and when it goes.
class PassphraseField {
 public:
  PassphraseField() = default;
  ~PassphraseField() { wipe(); }
  PassphraseField(const PassphraseField&) = delete;
  PassphraseField& operator=(const PassphraseField&) = delete;

  [[nodiscard]] char* data() noexcept { return buffer_.data(); }
  // capacity: the buffer's size for the toolkit, the terminating zero included.
  [[nodiscard]] std::size_t capacity() const noexcept { return buffer_.size(); }
  [[nodiscard]] std::size_t length() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return buffer_[0] == '\0'; }
  // set replaces the text (tests and tools type through it); cut at the capacity.
  void set(std::string_view text) noexcept;
  // take: the text as a secret of its own; the field is wiped.
  [[nodiscard]] velantra_pqc::SecretBytes take();
  // all_zero: every byte of the buffer is zero (the tests' look at a wiped field).
  [[nodiscard]] bool all_zero() const noexcept;
  void wipe() noexcept;

 private:
  std::array<char, kMaxPassphraseFieldBytes + 1> buffer_{};
};

// What the window's thread hands to the worker: open or create the profile name.
struct ProfileRequest {
  std::string name;
  velantra_pqc::SecretBytes passphrase;
  bool create = false;
};

// What an opened or created profile gives the window.
struct OpenedProfile {
  std::string name;
  std::unique_ptr<ProfileKeeper> keeper;
  // The kept identity and key pair, for the connection worker.
  std::shared_ptr<const OwnKeys> keys;
  // What the earlier runs built up, for the model to take back.
  ProfileBook book;
  bool created = false;
};

// open_or_create_profile does a request's work in directory: the key derivation and the
// file. The passphrase is wiped when it returns. cost is a new profile's derivation cost.
// Errors: the store's, or the keys a profile's secrets do not give (Damaged).
[[nodiscard]] ProfileResult<OpenedProfile> open_or_create_profile(const std::string& directory,
                                                                  ProfileRequest request,
                                                                  KdfCost cost = default_kdf_cost());

// take_book puts a profile's book into a model App::start just made (with the book's joined
// channels): nicknames and key records as restore_book does, and the joined channels listed
// in the side panel, where they are not until a message arrives otherwise; the default
// channel stays the one on show.
void take_book(App& app, const ProfileBook& book);

class StartChoice {
 public:
  enum class Stage {
    Choosing,  // the dialog waits for the user
    Working,   // a request is out; the dialog shows "Opening profile…"
    Started,   // the choice is made: ephemeral, or the profile in profile()
  };

  // StartChoice: no profile named; the ephemeral session is chosen until the user picks
  // another.
  StartChoice() = default;
  // StartChoice(name, exists): the profile named on the command line, opened when it exists,
  // created when not; the name stays fixed and the ephemeral session is not offered.
  StartChoice(std::string_view fixed_name, bool exists);
  StartChoice(const StartChoice&) = delete;
  StartChoice& operator=(const StartChoice&) = delete;

  [[nodiscard]] Stage stage() const noexcept { return stage_; }
  [[nodiscard]] StartMode mode() const noexcept { return mode_; }
  [[nodiscard]] bool name_fixed() const noexcept { return name_fixed_; }
  // error: why the last attempt was refused (empty when none was); the dialog shows it.
  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  // The profile the choice ended on (Started with a profile); take_profile hands it over.
  [[nodiscard]] bool has_profile() const noexcept { return profile_.has_value(); }
  [[nodiscard]] std::optional<OpenedProfile> take_profile();

  // select picks what the start button does; ignored while a request is out, and when the
  // name was fixed.
  void select(StartMode mode);
  // submit carries out the choice: the ephemeral session starts at once (nothing returned);
  // a profile's fields are checked and, when fit, given out as a request (Working). Both
  // passphrase fields are wiped in every case, and a refusal is left in error().
  [[nodiscard]] std::optional<ProfileRequest> submit();
  // finish takes the worker's answer to the request submit gave: the profile (Started), or
  // its error back in the dialog (Choosing), nothing else changed.
  void finish(ProfileResult<OpenedProfile> result);

  // The fields the dialog edits.
  std::array<char, kProfileNameMaxBytes + 1> name{};
  PassphraseField passphrase;
  PassphraseField repeat;  // asked only when creating

 private:
  Stage stage_ = Stage::Choosing;
  StartMode mode_ = StartMode::Ephemeral;
  bool name_fixed_ = false;
  std::string error_;
  std::optional<OpenedProfile> profile_;
};

// What the user asked for in the start dialog this frame.
struct StartIntents {
  std::optional<StartMode> select;
  bool submit = false;
};

// Where the last frame put the dialog's parts, in screen coordinates; for tests and tools.
struct StartLayout {
  ImVec2 ephemeral_min, ephemeral_max;
  ImVec2 open_min, open_max;
  ImVec2 create_min, create_max;
  ImVec2 name_min, name_max;
  ImVec2 passphrase_min, passphrase_max;
  ImVec2 repeat_min, repeat_max;  // zero size when not drawn
  ImVec2 start_min, start_max;
  // The texts drawn: the error in the dialog, and the progress line while working.
  std::string error;
  std::string progress;
};

// draw_start_dialog draws the dialog over the whole display (between NewFrame and Render);
// the fields are edited in place, the rest comes back as intents.
[[nodiscard]] StartIntents draw_start_dialog(StartChoice& choice, const FontSet& fonts, float ui_scale,
                                             StartLayout& layout);

// apply_start_intents: the intents' changes, in order; the request to work, if one went out.
// The toolkit's own copies of the text being edited are wiped along with the fields.
[[nodiscard]] std::optional<ProfileRequest> apply_start_intents(StartChoice& choice,
                                                                const StartIntents& intents);

// wipe_text_editing wipes the toolkit's copy of the text field being edited (its buffer, the
// text it started from, its undo record) and lets go of the field. Needs a current context.
void wipe_text_editing() noexcept;

}  // namespace kelvor
