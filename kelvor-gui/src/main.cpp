// kelvor-gui: the chat window. Opens one GLFW window with an OpenGL 3 context, draws the
// chat with Dear ImGui and runs until the window is closed.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_notifier.hpp"
#include "kelvor/app.hpp"
#include "kelvor/attention.hpp"
#include "kelvor/profile_store.hpp"
#include "kelvor/relay_config.hpp"
#include "kelvor_gui/profile_worker.hpp"
#include "kelvor_gui/start_choice.hpp"
#include "kelvor_gui/ui_scale.hpp"
#include "kelvor_gui/window.hpp"

namespace {

constexpr int kInitialWidth = 1200;
constexpr int kInitialHeight = 800;
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 600;
// New messages reach the screen within this interval even without user input.
constexpr std::chrono::milliseconds kRepaintInterval{200};
// How often the model's book is handed to the profile's saver; the saver writes only when it
// changed.
constexpr std::chrono::milliseconds kProfileOfferInterval{1000};

std::string g_glfw_error = "unknown GLFW error";
// The window that typed characters go to; GLFW's callbacks carry no pointer of ours.
kelvor::ChatWindow* g_view = nullptr;

void remember_glfw_error(int code, const char* description) {
  g_glfw_error = kelvor::concat(
      {description != nullptr ? description : "no description", " (GLFW error ", std::to_string(code), ")"});
}

int start_failure(const std::string& diagnostic) {
  std::fprintf(stderr, "Error: %s\n", diagnostic.c_str());
  return EXIT_FAILURE;
}

class GlfwClipboard final : public kelvor::Clipboard {
 public:
  explicit GlfwClipboard(GLFWwindow* window) : window_(window) {}
  void set_text(const std::string& text) override { glfwSetClipboardString(window_, text.c_str()); }

 private:
  GLFWwindow* window_;
};

// show_setting_error keeps the window open on the reason the chat cannot start, until the user
// closes it.
// end_frame draws what the frame built and shows it.
void end_frame(GLFWwindow* window);

void show_setting_error(GLFWwindow* window, const std::string& error) {
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    glfwWaitEventsTimeout(1.0);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("##setting_error", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushStyleColor(ImGuiCol_Text, kelvor::colours::kRed);
    ImGui::TextUnformatted("Velantra Secure Comms cannot start:");
    ImGui::PopStyleColor();
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(error.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
    ImGui::TextUnformatted("Correct the setting in the environment and start the program again.");
    ImGui::TextUnformatted("kelvor-gui --help lists the settings.");
    ImGui::Spacing();
    if (ImGui::Button("Close")) glfwSetWindowShouldClose(window, GLFW_TRUE);
    ImGui::End();
    end_frame(window);
  }
}

void begin_frame() {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
}

void end_frame(GLFWwindow* window) {
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

// ask_start runs the start dialog until the user made the choice: the profile opened or
// created, or nothing for the session without one. Nothing at all when the window was
// closed first. The key derivation and the file work run on the opener's thread; the dialog
// keeps drawing meanwhile.
std::optional<std::optional<kelvor::OpenedProfile>> ask_start(
    GLFWwindow* window, kelvor::StartChoice& choice, const kelvor::FontSet& fonts, float ui_scale,
    const kelvor::ProfileResult<std::string>& directory) {
  std::unique_ptr<kelvor::ProfileOpener> opener;
  kelvor::StartLayout layout;
  const double repaint_seconds = std::chrono::duration<double>(kRepaintInterval).count();
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    glfwWaitEventsTimeout(opener ? repaint_seconds / 4 : repaint_seconds);
    if (opener) {
      if (auto answer = opener->poll()) {
        opener.reset();
        choice.finish(std::move(*answer));
      }
    }
    if (choice.stage() == kelvor::StartChoice::Stage::Started) {
      if (choice.has_profile()) return std::optional<kelvor::OpenedProfile>(choice.take_profile());
      return std::optional<kelvor::OpenedProfile>();
    }
    begin_frame();
    const kelvor::StartIntents intents = kelvor::draw_start_dialog(choice, fonts, ui_scale, layout);
    end_frame(window);
    if (auto request = kelvor::apply_start_intents(choice, intents)) {
      if (!directory) {
        choice.finish(std::unexpected(directory.error()));
      } else {
        opener = std::make_unique<kelvor::ProfileOpener>(*directory, std::move(*request));
      }
    }
    // The session's start follows at once, without waiting for the next event.
    if (choice.stage() == kelvor::StartChoice::Stage::Started) glfwPostEmptyEvent();
    if (fonts.refresh()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
      glfwPostEmptyEvent();
    }
  }
  return std::nullopt;
}

constexpr const char* kUsage =
    "Usage: kelvor-gui [--profile NAME] [--help | --version]\n"
    "\n"
    "The Velantra Secure Comms chat window. It connects to the relay named by the\n"
    "environment and keeps trying while none answers. It starts by asking for a new\n"
    "ephemeral session (nothing written to disk) or a profile to open or create.\n"
    "\n"
    "  --profile NAME  open the profile NAME, or create it, asking its passphrase in the\n"
    "                  window; kept in $XDG_DATA_HOME/velantra/NAME.profile (else\n"
    "                  ~/.local/share/velantra/). NAME: letters, digits, '_' and '-'\n"
    "\n"
    "Environment:\n"
    "  VELANTRA_RELAY       host, host:tcpport or host:tcpport:tarnport (default 127.0.0.1)\n"
    "  VELANTRA_RELAY_PIN   the relay key's fingerprint (64 hex digits): Tarn only, that relay only\n"
    "  VELANTRA_SECURE_ONLY 1: the Tarn secure transport or nothing\n"
    "  VELANTRA_HISTORY     messages kept per conversation\n"
    "  VELANTRA_UI_SCALE    size of the interface, e.g. 1.5\n"
    "  VELANTRA_PROFILE     the profile when --profile is not given\n"
    "\n"
    "In the message input: Enter sends, Shift+Enter breaks the line, /help lists the commands.\n";

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> profile_name;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--profile") {
      if (i + 1 == argc) {
        std::fprintf(stderr, "kelvor-gui: --profile needs a profile name\n%s", kUsage);
        return 2;
      }
      const std::string_view name = argv[++i];
      if (auto problem = kelvor::profile_name_problem(name)) {
        std::fprintf(stderr, "kelvor-gui: --profile: %s\n%s", problem->c_str(), kUsage);
        return 2;
      }
      profile_name = std::string(name);
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return EXIT_SUCCESS;
    }
    if (arg == "--version") {
      std::printf("kelvor-gui %s\n", KELVOR_VERSION);
      return EXIT_SUCCESS;
    }
    std::fprintf(stderr, "kelvor-gui: unknown argument \"%s\"\n%s", argv[i], kUsage);
    return 2;
  }
  // A bad setting is told on standard error and, when a window can open, in the window too:
  // started from a launcher, standard error goes nowhere anyone looks.
  std::string setting_error;
  auto config = kelvor::relay_config_from_environment();
  if (!config) setting_error = config.error().text();
  // VELANTRA_SECURE_ONLY=1: the Tarn secure transport or nothing, as kelvor-cli --secure-only.
  const auto policy = kelvor::transport_policy_from_environment();
  if (!policy && setting_error.empty()) setting_error = policy.error().text();
  const auto history_limits = kelvor::history_limits_from_environment();
  if (!history_limits && setting_error.empty()) setting_error = history_limits.error().text();
  if (const char* variable = std::getenv(std::string(kelvor::kProfileEnvironmentVariable).c_str());
      !profile_name && variable != nullptr && *variable != '\0') {
    if (auto problem = kelvor::profile_name_problem(variable)) {
      if (setting_error.empty())
        setting_error = kelvor::concat({kelvor::kProfileEnvironmentVariable, ": ", *problem});
    } else {
      profile_name = std::string(variable);
    }
  }
  // Where profiles live is asked only when one is named or chosen: the session without one
  // needs no folder.
  const auto profile_directory = kelvor::profile_directory_from_environment();
  std::optional<kelvor::StartChoice> start_choice;
  if (!profile_name) {
    start_choice.emplace();
  } else if (!profile_directory) {
    if (setting_error.empty()) setting_error = profile_directory.error().text;
  } else if (auto there = kelvor::ProfileStore::exists(*profile_directory, *profile_name); !there) {
    if (setting_error.empty()) setting_error = there.error().text;
  } else {
    start_choice.emplace(*profile_name, *there);
  }
  if (!setting_error.empty()) (void)start_failure(setting_error);

  glfwSetErrorCallback(remember_glfw_error);
  if (glfwInit() != GLFW_TRUE) return setting_error.empty() ? start_failure(g_glfw_error) : EXIT_FAILURE;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(kInitialWidth, kInitialHeight,
                                        std::string(kelvor::kWindowTitle).c_str(), nullptr, nullptr);
  if (window == nullptr) {
    const std::string diagnostic = g_glfw_error;
    glfwTerminate();
    return setting_error.empty() ? start_failure(diagnostic) : EXIT_FAILURE;
  }
  glfwSetWindowSizeLimits(window, kMinWidth, kMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of a session is kept on disk
  io.LogFilename = nullptr;
  if (!ImGui_ImplGlfw_InitForOpenGL(window, true) || !ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return start_failure("cannot set up OpenGL 3 rendering");
  }

  // The monitor's content scale, or the user's VELANTRA_UI_SCALE; fonts are rasterised at it.
  float content_scale_x = 1.0f;
  float content_scale_y = 1.0f;
  glfwGetWindowContentScale(window, &content_scale_x, &content_scale_y);
  const kelvor::UiScale ui_scale =
      kelvor::choose_ui_scale(std::getenv("VELANTRA_UI_SCALE"), std::max(content_scale_x, content_scale_y));
  if (ui_scale.log) std::fprintf(stderr, "%s\n", ui_scale.log->c_str());
  const kelvor::FontSet fonts = kelvor::FontSet::load(*io.Fonts, kelvor::kFontPath, kelvor::kFallbackFonts,
                                                      kelvor::kMaxExtraGlyphs, ui_scale.scale);
  if (!setting_error.empty()) {
    show_setting_error(window, setting_error);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return EXIT_FAILURE;
  }
  // The window's theme, at its scale, is installed for the start dialog too.
  kelvor::ChatWindow view(fonts, ui_scale.scale);
  auto started = ask_start(window, *start_choice, fonts, ui_scale.scale, profile_directory);
  if (!started) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return EXIT_SUCCESS;
  }
  std::optional<kelvor::OpenedProfile> profile = std::move(*started);

  // Typed characters and the clipboard pass through the window, which keeps what the
  // toolkit's 16-bit characters cannot hold.
  view.wrap_clipboard();
  g_view = &view;
  glfwSetCharCallback(window, [](GLFWwindow*, unsigned int c) {
    if (g_view != nullptr) g_view->type_character(static_cast<char32_t>(c));
  });
  std::unique_ptr<kelvor::App> app = kelvor::App::start(
      *config,
      kelvor::AppServices{.clipboard = std::make_shared<GlfwClipboard>(window),
                          .subscriber = std::make_shared<kelvor::ThreadSubscriber>(),
                          .clock = {},
                          .send_queue = {},
                          .own_keys = profile ? profile->keys : nullptr,
                          .joined = profile ? profile->book.joined : std::vector<std::string>{},
                          .history_on_join = kelvor::kWindowHistoryOnJoin,
                          .delivery_positions = profile ? kelvor::positions_of(profile->book)
                                                        : kelvor::DeliveryPositions{}},
      *policy, kelvor::ReconnectSettings::on_from_start());
  app->history.set_limits(*history_limits);
  std::unique_ptr<kelvor::ProfileSaver> saver;
  std::string created_notice;
  if (profile) {
    kelvor::take_book(*app, profile->book);
    // Said once the link's own news is out of the way, which would replace it at once.
    if (profile->created)
      created_notice =
          kelvor::concat({"Profile ", profile->name, " created: this identity is kept from now on"});
    saver = std::make_unique<kelvor::ProfileSaver>(std::move(profile->keeper));
    profile.reset();
  }
  auto offered_at = std::chrono::steady_clock::now();

  const std::unique_ptr<kelvor::Notifier> notifier = kelvor::desktop_notifier();
  kelvor::NotificationPolicy notification_policy;
  std::string shown_title(kelvor::kWindowTitle);
  std::uint64_t unread_seen = 0;

  const double repaint_seconds = std::chrono::duration<double>(kRepaintInterval).count();
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    glfwWaitEventsTimeout(repaint_seconds);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    // What arrives in the conversation on screen is unread while the window is away.
    const bool focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) == GLFW_TRUE;
    app->set_seen(focused);
    view.update(*app);
    // The unread count in the title, set only when it changes; X11 has no count on a taskbar
    // entry, so more unread messages while the window is away ask for attention there.
    if (view.layout().title != shown_title) {
      shown_title = view.layout().title;
      glfwSetWindowTitle(window, shown_title.c_str());
    }
    if (!created_notice.empty() && app->connection_seen)
      app->show_notice(std::exchange(created_notice, {}), false);
    if (saver) {
      // The book is handed over at a bounded rate; the saver's thread writes it when changed.
      if (const auto now = std::chrono::steady_clock::now(); now - offered_at >= kProfileOfferInterval) {
        offered_at = now;
        saver->offer(kelvor::book_of(*app));
      }
      if (auto failure = saver->take_error())
        app->show_notice(kelvor::concat({"profile not saved: ", *failure}), true);
    }
    const std::uint64_t unread = kelvor::unread_total(app->channels);
    if (unread > unread_seen && !focused) glfwRequestWindowAttention(window);
    unread_seen = unread;
    if (!view.filed().empty()) {
      std::vector<std::string> own_names;
      if (app->own_sender() != "me") own_names.push_back(app->own_sender());
      if (auto own_nickname = app->nicknames.find(app->own_key_text))
        own_names.push_back(std::move(*own_nickname));
      const auto now = std::chrono::steady_clock::now();
      for (const kelvor::ChatMessage& message : view.filed()) {
        if (auto shown = notification_policy.decide(message, focused, own_names, app->nicknames, now)) {
          notifier->show(*shown);
        }
      }
    }
    end_frame(window);
    // A burst is filed a slice per frame; the rest follows in the next frames without waiting
    // for the repaint interval. So do the frames that bring the keyboard focus to the input.
    if (app->intake_pending() || view.settling()) glfwPostEmptyEvent();
    // Between frames, where ImGui leaves the atlas unlocked: characters drawn for the first
    // time get their glyphs, and the next frame comes at once to show them.
    if (fonts.refresh()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
      glfwPostEmptyEvent();
    }
  }

  // What changed since the last offer is written before the process ends.
  if (saver) {
    saver->offer(kelvor::book_of(*app));
    saver->flush();
    if (auto failure = saver->take_error()) std::fprintf(stderr, "profile not saved: %s\n", failure->c_str());
    // The profile's key and secrets are wiped here: the process ends without destructors.
    saver.reset();
  }
  // Closing the window ends the program: the network threads are neither joined nor told,
  // and the connection ends with the process.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  std::fflush(nullptr);
  std::quick_exit(EXIT_SUCCESS);
}
