#include <sys/socket.h>

#include <chrono>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <tarn/crypto/suites.hpp>
#include <tarn/record.hpp>

#include "tarn_link.hpp"

namespace kelvor_relay {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

class TarnLink final : public Link {
 public:
  TarnLink(tarn::TarnConnection connection, SocketWatch watch, asio::any_io_executor executor,
           std::size_t max_payload)
      : connection_(std::move(connection)),
        watch_(std::move(watch)),
        executor_(std::move(executor)),
        pause_(executor_),
        max_payload_(max_payload),
        label_(tarn_label(connection_)) {}

  const std::string& label() const noexcept override { return label_; }
  // One frame travels in one record, so a frame is bounded by what a sealed record holds.
  std::size_t max_frame() const noexcept override { return tarn::kMaxRecordPayload - tarn::kSealOverhead; }
  asio::any_io_executor executor() override { return executor_; }
  ByteView channel_binding() const noexcept override { return connection_.transcript_digest(); }

  asio::awaitable<std::string> read_frames(FrameSink& sink) override {
    for (;;) {
      // Every record that arrived together is handled before the loop waits again, as the TCP
      // link handles every frame of one read: the frames they route then pile up in the
      // recipients' queues and go out in one write each, instead of one write per frame.
      auto receiving = connection_.recv_some();
      auto records = co_await std::move(receiving);
      if (!records) {
        const tarn::TarnError& e = records.error();
        if (const tarn::IoError* io = e.io_error()) {
          if (io->kind == tarn::IoErrorKind::UnexpectedEof) co_return "closed by the client";
          co_return "read failed: " + e.display();
        }
        // A record that does not open, or one that is not application data: the stream is
        // out of step with the client from here on.
        co_return "record refused: " + e.display();
      }
      for (const tarn::Bytes& record : *records) {
        auto frame = frame_in_record(record, max_payload_);
        if (!frame) co_return "bad frame: " + frame.error().message;
        // While the client is slowed nothing more is read: beyond the records already taken in
        // (one read's worth at most), its records wait in the socket.
        auto wait = sink.pace(*frame);
        while (wait && *wait > std::chrono::steady_clock::duration::zero()) {
          pause_.expires_after(*wait);
          (void)co_await pause_.async_wait(kAwait);  // cancelled by close; pace then says so
          wait = sink.pace(*frame);
        }
        if (!wait || !sink.on_frame(*frame)) co_return std::string();
      }
    }
  }

  asio::awaitable<std::optional<std::string>> write(std::span<SharedFrame> frames) override {
    // Every frame of the batch is sealed as its own record, as the peer expects, and the
    // records go out together in one write: one system call per wake-up, not one per frame.
    // The frames are read in place and released once the write is done.
    std::vector<tarn::ByteView> messages;
    messages.reserve(frames.size());
    for (const SharedFrame& f : frames) messages.push_back(f.bytes());
    // Named before it is awaited: GCC 12 destroys temporaries that live across a co_await's
    // suspension twice.
    auto sending = connection_.send_all(std::move(messages));
    auto sent = co_await std::move(sending);
    for (SharedFrame& f : frames) f = {};
    if (!sent) co_return "write failed: " + sent.error().display();
    co_return std::nullopt;
  }

  void close() noexcept override {
    watch_.shut_down();
    pause_.cancel();
  }

 private:
  static std::string tarn_label(const tarn::TarnConnection& connection) {
    const auto suite = connection.cipher_suite();
    return suite ? "tarn " + std::string(tarn::crypto::suite_name(*suite)) : std::string("tarn");
  }

  tarn::TarnConnection connection_;
  SocketWatch watch_;
  asio::any_io_executor executor_;
  asio::steady_timer pause_;  // the reader sleeps on it while the client is slowed
  const std::size_t max_payload_;
  const std::string label_;
};

}  // namespace

SocketWatch SocketWatch::of(asio::ip::tcp::socket& socket) {
  return SocketWatch(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
}

void SocketWatch::shut_down() const noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::unique_ptr<Link> make_tarn_link(tarn::TarnConnection connection, SocketWatch watch,
                                     asio::any_io_executor executor, std::size_t max_payload) {
  return std::make_unique<TarnLink>(std::move(connection), std::move(watch), std::move(executor),
                                    max_payload);
}

}  // namespace kelvor_relay
