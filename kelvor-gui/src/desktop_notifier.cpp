/*
 * Passes each notification to libnotify while a single flag, set when the library starts, stays
 * true; the first failure clears it for good, so later calls return at once.
 */
#include "desktop_notifier.hpp"

#include <libnotify/notify.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace kelvor {
namespace {

// Notification services may read the body as markup: a message's text is shown as written.
std::string without_markup(std::string_view text) {
  // Each input character is replaced once and the output is not scanned again, so the ampersands
  // added here are not escaped twice: "a<b & c" becomes "a&lt;b &amp; c".
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier() : ready_(notify_init(std::string(kWindowTitle).c_str()) != 0) {
    if (!ready_) give_up("the notification library could not start");
  }
  ~LibnotifyNotifier() override {
    if (ready_) notify_uninit();
  }
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  void show(const Notification& notification) override {
    if (!ready_) return;
    const std::string body = without_markup(notification.body);
    NotifyNotification* shown = notify_notification_new(notification.title.c_str(), body.c_str(), nullptr);
    // A null result drops only this notification; the flag stays set and the next one is tried.
    if (shown == nullptr) return;
    GError* error = nullptr;
    if (notify_notification_show(shown, &error) == 0) {
      // The reason is printed before the error that owns its text is freed.
      give_up(error != nullptr && error->message != nullptr ? error->message : "no notification service");
      if (error != nullptr) g_error_free(error);
    }
    // Reached after success and failure alike, to release the reference that creation returned.
    g_object_unref(G_OBJECT(shown));
  }

 private:
  void give_up(const char* why) {
    std::fprintf(stderr, "Desktop notifications off: %s\n", why);
    ready_ = false;
  }
  bool ready_;
};

}  // namespace

std::unique_ptr<Notifier> desktop_notifier() { return std::make_unique<LibnotifyNotifier>(); }

}  // namespace kelvor
