#include "kelvor_gui/start_choice.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "headless_ui.hpp"
#include "kelvor_gui/profile_worker.hpp"
#include "kelvor_gui/window.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using velantra_testing::eventually;

// The smallest cost libsodium allows: these tests exercise the dialog, not the derivation.
constexpr KdfCost kTestCost{.opslimit = 1, .memlimit_bytes = 8192};

// A folder of its own under the system's temporary one, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "start-choice-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::string profiles() const { return (path_ / "velantra").string(); }

 private:
  fs::path path_;
};

// Sets an environment variable while it lives, and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The start dialog drawn headlessly, frame by frame, as the program's start loop runs it.
class StartDialogTest : public ::testing::Test {
 protected:
  // frame draws one frame and applies its intents, keeping the request that went out.
  void frame() {
    ImGui::NewFrame();
    const StartIntents intents = draw_start_dialog(*choice_, ui_.fonts(), 1.0f, layout_);
    ImGui::Render();
    if (auto request = apply_start_intents(*choice_, intents)) requests_.push_back(std::move(*request));
  }
  // restart: a new dialog, as the next start of the program shows.
  void restart() {
    choice_.emplace();
    requests_.clear();
  }
  void click(ImVec2 min, ImVec2 max) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = test::HeadlessUi::centre(min, max);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    // The frame after the one that took the click is drawn with what the click changed.
    frame();
  }
  void type(std::string_view text) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame();
  }
  void press_enter() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[test::HeadlessUi::kEnterKey] = true;
    frame();
    io.KeysDown[test::HeadlessUi::kEnterKey] = false;
    frame();
  }
  // fill types the fields of a profile the way a user does: a click into each, then text.
  void fill(StartMode mode, std::string_view name, std::string_view passphrase,
            std::string_view repeat = {}) {
    frame();
    click(mode == StartMode::OpenProfile ? layout_.open_min : layout_.create_min,
          mode == StartMode::OpenProfile ? layout_.open_max : layout_.create_max);
    click(layout_.name_min, layout_.name_max);
    type(name);
    click(layout_.passphrase_min, layout_.passphrase_max);
    type(passphrase);
    if (mode == StartMode::CreateProfile) {
      click(layout_.repeat_min, layout_.repeat_max);
      type(repeat);
    }
  }
  // work runs the request that went out on the opener's thread, drawing frames until the
  // answer comes back, as the program's loop does.
  void work(const std::string& directory) {
    ASSERT_EQ(requests_.size(), 1u);
    ProfileOpener opener(directory, std::move(requests_.front()), kTestCost);
    requests_.clear();
    std::optional<ProfileResult<OpenedProfile>> answer;
    ASSERT_TRUE(eventually([&] {
      frame();
      answer = opener.poll();
      return answer.has_value();
    }));
    choice_->finish(std::move(*answer));
    frame();
  }

  test::HeadlessUi ui_;
  std::optional<StartChoice> choice_{std::in_place};
  StartLayout layout_;
  std::vector<ProfileRequest> requests_;
};

// everything_under: every path below a folder.
std::vector<fs::path> everything_under(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A relay address where nobody listens: a loopback port bound and never listened on.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(velantra_testing::bind_loopback(fd_)) {}
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] RelayConfig config() const {
    return RelayConfig{.host = "127.0.0.1", .tcp_port = port_, .tarn_port = port_};
  }

 private:
  int fd_;
  std::uint16_t port_;
};

// started_app: the model as the program starts it after the dialog, with the profile's keys
// and book when there is one, once its identity is known.
std::unique_ptr<App> started_app(const RelayConfig& config, std::optional<OpenedProfile>& profile) {
  auto app = App::start(config,
                        AppServices{.clipboard = nullptr,
                                    .subscriber = nullptr,
                                    .clock = {},
                                    .send_queue = {},
                                    .own_keys = profile ? profile->keys : nullptr,
                                    .joined = profile ? profile->book.joined : std::vector<std::string>{},
                                    .history_on_join = 0},
                        TransportPolicy::SecureThenPlain, ReconnectSettings{});
  if (profile) take_book(*app, profile->book);
  EXPECT_TRUE(eventually([&] {
    (void)app->begin_frame();
    return !app->own_key_text.empty();
  }));
  return app;
}

TEST_F(StartDialogTest, the_default_session_starts_on_enter_and_writes_nothing) {
  TempDir home;
  const ScopedEnv xdg("XDG_DATA_HOME", (home.path() / "data").string());
  const ScopedEnv home_env("HOME", home.path().string());
  frame();
  EXPECT_EQ(choice_->mode(), StartMode::Ephemeral);
  press_enter();
  EXPECT_EQ(choice_->stage(), StartChoice::Stage::Started);
  EXPECT_FALSE(choice_->has_profile());
  EXPECT_TRUE(requests_.empty());

  // The session runs a while, its window drawn, as the program's would.
  ClosedPort nobody;
  std::optional<OpenedProfile> none;
  auto app = started_app(nobody.config(), none);
  ChatWindow window(ui_.fonts());
  for (int i = 0; i < 5; ++i) ui_.frame(window, *app);
  EXPECT_TRUE(everything_under(home.path()).empty());
}

TEST_F(StartDialogTest, a_created_profile_opens_again_with_its_identity_and_book) {
  TempDir home;
  ClosedPort nobody;
  std::string first_identity;
  const std::string peer(64, 'a');
  {
    fill(StartMode::CreateProfile, "alice", "correct horse", "correct horse");
    click(layout_.start_min, layout_.start_max);
    ASSERT_EQ(choice_->stage(), StartChoice::Stage::Working);
    EXPECT_EQ(layout_.progress, "Creating profile\u2026");
    work(home.profiles());
    ASSERT_EQ(choice_->stage(), StartChoice::Stage::Started) << choice_->error();
    std::optional<OpenedProfile> profile = choice_->take_profile();
    ASSERT_TRUE(profile.has_value());
    EXPECT_TRUE(profile->created);
    auto app = started_app(nobody.config(), profile);
    first_identity = app->own_key_text;
    ProfileSaver saver(std::move(profile->keeper));
    ASSERT_TRUE(app->nicknames.set(peer, "Bob"));
    app->select_channel("news");
    saver.offer(book_of(*app));
    saver.flush();
    EXPECT_EQ(saver.saves(), 1u);
    EXPECT_FALSE(saver.take_error().has_value());
  }
  // The file is there, and none of it tells the nickname.
  const fs::path file = fs::path(home.profiles()) / "alice.profile";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(file_bytes(file).find("Bob"), std::string::npos);

  restart();
  fill(StartMode::OpenProfile, "alice", "correct horse");
  press_enter();
  ASSERT_EQ(choice_->stage(), StartChoice::Stage::Working);
  EXPECT_EQ(layout_.progress, "Opening profile\u2026");
  work(home.profiles());
  ASSERT_EQ(choice_->stage(), StartChoice::Stage::Started) << choice_->error();
  std::optional<OpenedProfile> profile = choice_->take_profile();
  ASSERT_TRUE(profile.has_value());
  EXPECT_FALSE(profile->created);
  auto app = started_app(nobody.config(), profile);
  EXPECT_EQ(app->own_key_text, first_identity);
  EXPECT_EQ(app->nicknames.find(peer), "Bob");
  // The channel joined last time is listed again, and the default one is on show.
  EXPECT_EQ(app->current_channel, kDefaultChannel);
  EXPECT_TRUE(std::any_of(app->channels.begin(), app->channels.end(),
                          [](const Channel& channel) { return channel.name == "news"; }));
}

TEST_F(StartDialogTest, a_wrong_passphrase_is_shown_and_changes_nothing) {
  TempDir home;
  {
    ProfileContents contents = fresh_profile();
    const std::string right = "the right one";
    auto store = ProfileStore::create(
        home.profiles(), "alice",
        std::span(reinterpret_cast<const std::uint8_t*>(right.data()), right.size()), contents, kTestCost);
    ASSERT_TRUE(store) << store.error().text;
  }
  const fs::path file = fs::path(home.profiles()) / "alice.profile";
  const std::string before = file_bytes(file);

  fill(StartMode::OpenProfile, "alice", "a wrong one");
  press_enter();
  work(home.profiles());
  EXPECT_EQ(choice_->stage(), StartChoice::Stage::Choosing);
  EXPECT_FALSE(choice_->has_profile());
  EXPECT_FALSE(layout_.error.empty());
  EXPECT_EQ(layout_.error, choice_->error());
  EXPECT_EQ(file_bytes(file), before);
  // The name stays for another try; the passphrase does not.
  EXPECT_EQ(std::string_view(choice_->name.data()), "alice");
  EXPECT_TRUE(choice_->passphrase.all_zero());
  // The lock went with the failed attempt: the right passphrase opens it now.
  choice_->passphrase.set("the right one");
  click(layout_.start_min, layout_.start_max);
  work(home.profiles());
  EXPECT_EQ(choice_->stage(), StartChoice::Stage::Started) << choice_->error();
}

// bytes_zero: a toolkit vector holds nothing but zeros over its whole capacity.
template <class T>
bool bytes_zero(const ImVector<T>& v) {
  return std::all_of(v.Data, v.Data + v.Capacity, [](T c) { return c == 0; });
}

TEST_F(StartDialogTest, every_submit_wipes_the_passphrase_fields_and_the_toolkits_copies) {
  struct Case {
    const char* what;
    StartMode mode;
    const char* name;
    const char* passphrase;
    const char* repeat;
    bool goes_out;
    const char* refusal;
  };
  const Case cases[] = {
      {"opened", StartMode::OpenProfile, "alice", "secret words", "", true, ""},
      {"created", StartMode::CreateProfile, "alice", "secret words", "secret words", true, ""},
      {"repeated wrong", StartMode::CreateProfile, "alice", "secret words", "secret wordz", false,
       "The passphrases differ; the profile was not created."},
      {"repeated short", StartMode::CreateProfile, "alice", "secret words", "secret", false,
       "The passphrases differ; the profile was not created."},
      {"no name", StartMode::OpenProfile, "", "secret words", "", false, "Enter the profile's name."},
      {"a path for a name", StartMode::OpenProfile, "../alice", "secret words", "", false,
       "profile name may hold only letters, digits, '_' and '-'"},
      {"no passphrase", StartMode::OpenProfile, "alice", "", "", false, "Enter the passphrase."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    fill(c.mode, c.name, c.passphrase, c.repeat);
    // Enter in the last field submits, as the start button does.
    press_enter();
    EXPECT_TRUE(choice_->passphrase.all_zero());
    EXPECT_TRUE(choice_->repeat.all_zero());
    const ImGuiInputTextState& editing = ImGui::GetCurrentContext()->InputTextState;
    EXPECT_TRUE(bytes_zero(editing.TextW));
    EXPECT_TRUE(bytes_zero(editing.TextA));
    EXPECT_TRUE(bytes_zero(editing.InitialTextA));
    ASSERT_EQ(requests_.size(), c.goes_out ? 1u : 0u);
    if (c.goes_out) {
      const ProfileRequest& request = requests_.front();
      EXPECT_EQ(std::string(request.passphrase.view().begin(), request.passphrase.view().end()),
                c.passphrase);
      EXPECT_EQ(request.name, c.name);
      EXPECT_EQ(request.create, c.mode == StartMode::CreateProfile);
      EXPECT_EQ(choice_->stage(), StartChoice::Stage::Working);
    } else {
      EXPECT_EQ(choice_->stage(), StartChoice::Stage::Choosing);
      EXPECT_EQ(choice_->error(), c.refusal);
      EXPECT_EQ(layout_.error, c.refusal);
    }
  }
}

TEST_F(StartDialogTest, while_working_and_for_a_named_profile_the_choice_stays) {
  fill(StartMode::OpenProfile, "alice", "secret words");
  press_enter();
  ASSERT_EQ(choice_->stage(), StartChoice::Stage::Working);
  // A second Enter or a click elsewhere while the key is derived sends nothing more.
  press_enter();
  click(layout_.ephemeral_min, layout_.ephemeral_max);
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_EQ(choice_->mode(), StartMode::OpenProfile);

  StartChoice named("bob", false);
  EXPECT_EQ(named.mode(), StartMode::CreateProfile);
  named.select(StartMode::Ephemeral);
  EXPECT_EQ(named.mode(), StartMode::CreateProfile);
  EXPECT_TRUE(named.name_fixed());
  EXPECT_EQ(std::string_view(named.name.data()), "bob");
  EXPECT_EQ(StartChoice("bob", true).mode(), StartMode::OpenProfile);
}

TEST(ProfileSaver, writes_what_changed_and_what_is_pending_at_the_end) {
  TempDir home;
  ProfileContents contents = fresh_profile();
  const std::string pass = "pass";
  const auto pass_view = std::span(reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size());
  auto store = ProfileStore::create(home.profiles(), "alice", pass_view, contents, kTestCost);
  ASSERT_TRUE(store) << store.error().text;
  {
    ProfileSaver saver(std::make_unique<ProfileKeeper>(std::move(*store), std::move(contents)));
    ProfileBook book;
    book.joined = {"news"};
    saver.offer(book);
    saver.flush();
    EXPECT_EQ(saver.saves(), 1u);
    // The same book again is not written again.
    saver.offer(book);
    saver.flush();
    EXPECT_EQ(saver.saves(), 1u);
    // A book offered just before the end is still written.
    book.joined.push_back("sport");
    saver.offer(book);
  }
  auto opened = ProfileStore::open(home.profiles(), "alice", pass_view);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->contents.book.joined, (std::vector<std::string>{"news", "sport"}));
}

}  // namespace
}  // namespace kelvor
