#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "link.hpp"

namespace kelvor_relay {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

const std::string kTcpLabel = "tcp";

class TcpLink final : public Link {
 public:
  TcpLink(asio::ip::tcp::socket socket, std::size_t max_payload)
      : socket_(std::move(socket)), pause_(socket_.get_executor()), max_payload_(max_payload) {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);  // lets write try the socket without waiting
  }

  const std::string& label() const noexcept override { return kTcpLabel; }
  std::size_t max_frame() const noexcept override {
    return brisel::kMaxFramePayload + brisel::kFrameOverhead;
  }
  asio::any_io_executor executor() override { return socket_.get_executor(); }

  asio::awaitable<std::string> read_frames(FrameSink& sink) override {
    FrameReader reader(max_payload_);
    for (;;) {
      const auto space = reader.write_space();
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kAwait);
      if (ec == asio::error::eof) {
        co_return reader.buffered() == 0 ? "closed by the client"
                                         : "closed by the client in the middle of a frame";
      }
      if (ec) co_return "read failed: " + ec.message();
      reader.commit(n);
      for (;;) {
        auto frame = reader.next();
        if (!frame) co_return "bad frame: " + frame.error().message;
        if (!*frame) break;
        // While the client is slowed its frame stays in the reader's buffer and nothing more
        // is read; other connections go on as usual.
        auto wait = sink.pace(**frame);
        while (wait && *wait > std::chrono::steady_clock::duration::zero()) {
          pause_.expires_after(*wait);
          (void)co_await pause_.async_wait(kAwait);  // cancelled by close; pace then says so
          wait = sink.pace(**frame);
        }
        if (!wait || !sink.on_frame(**frame)) co_return std::string();
      }
    }
  }

  asio::awaitable<std::optional<std::string>> write(std::span<SharedFrame> frames) override {
    // Several frames are copied into one buffer and go out with one system call; a single
    // frame goes straight from its shared buffer.
    asio::const_buffer out;
    SharedFrame single;
    if (frames.size() == 1) {
      single = std::move(frames[0]);
      out = asio::buffer(single.data.get(), single.size);
    } else {
      batch_.clear();
      for (SharedFrame& f : frames) {
        batch_.insert(batch_.end(), f.data.get(), f.data.get() + f.size);
        f = {};  // release the shared buffer as soon as it is copied
      }
      out = asio::buffer(batch_);
    }
    // Most batches fit in the socket buffer at once; a direct attempt saves the round trip
    // through the event loop that an asynchronous write completes with.
    asio::error_code ec;
    const std::size_t direct = socket_.write_some(out, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (!ec && direct < out.size()) {
      auto [async_ec, written] = co_await asio::async_write(socket_, out + direct, kAwait);
      (void)written;
      ec = async_ec;
    }
    if (ec) co_return "write failed: " + ec.message();
    co_return std::nullopt;
  }

  void close() noexcept override {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    pause_.cancel();
  }

 private:
  asio::ip::tcp::socket socket_;
  asio::steady_timer pause_;  // the reader sleeps on it while the client is slowed
  const std::size_t max_payload_;
  brisel::Bytes batch_;
};

}  // namespace

std::unique_ptr<Link> make_tcp_link(asio::ip::tcp::socket socket, std::size_t max_payload) {
  return std::make_unique<TcpLink>(std::move(socket), max_payload);
}

}  // namespace kelvor_relay
