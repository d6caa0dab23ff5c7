#pragma once

// Session: one client connection, whatever its transport. A reader coroutine takes frames
// from the link and routes them; a writer coroutine is the only code that writes to the link,
// draining a bounded queue that other connections fill through deliver(); a pinger checks the
// client is still there. All three run on the session's strand; only the queue is shared with
// other threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "kelvor_relay/cluster_node.hpp"
#include "kelvor_relay/delivery_log.hpp"
#include "kelvor_relay/flood_control.hpp"
#include "kelvor_relay/frame_reader.hpp"
#include "kelvor_relay/identity_proof.hpp"
#include "kelvor_relay/metrics.hpp"
#include "kelvor_relay/options.hpp"
#include "kelvor_relay/registry.hpp"
#include "kelvor_relay/routing.hpp"
#include "link.hpp"

namespace kelvor_relay {

// What a session needs from the server that owns it.
class SessionHost {
 public:
  [[nodiscard]] virtual Registry& registry() noexcept = 0;
  [[nodiscard]] virtual const Options& options() const noexcept = 0;
  [[nodiscard]] virtual spdlog::logger& log() noexcept = 0;
  [[nodiscard]] virtual ProofCounters& proof_counters() noexcept = 0;
  // cluster: the node's link to the other relay nodes, or null for a standalone relay.
  [[nodiscard]] virtual ClusterNode* cluster() noexcept = 0;
  [[nodiscard]] virtual RelayCounters& counters() noexcept = 0;
  // journal: the log of routed messages, or null when the relay keeps none.
  [[nodiscard]] virtual Journal* journal() noexcept { return nullptr; }
  // allow_key_bytes: whether the network of `remote` may announce `bytes` more of keys now.
  [[nodiscard]] virtual bool allow_key_bytes(std::string_view remote, std::size_t bytes) {
    (void)remote;
    (void)bytes;
    return true;
  }
  // session_closed is called once per session, on its strand, after it left the registry.
  // transport is the link's label.
  virtual void session_closed(std::uint64_t id, std::string_view transport, std::string_view remote,
                              std::string_view reason) = 0;

 protected:
  ~SessionHost() = default;
};

class Session final : public Peer, private FrameSink, public std::enable_shared_from_this<Session> {
 public:
  // link's executor must be the session's own strand.
  Session(SessionHost& host, std::unique_ptr<Link> link, std::uint64_t id, std::string remote);

  // start sends the identity challenge, joins the registry and spawns the reader, writer,
  // pinger and the watch over the time the client has to answer the challenge.
  void start();
  // shutdown closes the connection from any thread.
  void shutdown(std::string reason);

  void deliver(const SharedFrame& frame, Delivery how) override;
  void deliver_paired(std::span<const SharedFrame> records, const SharedFrame& frame) override;

  // transport is the link's label ("tcp", "tarn Kyber768Falcon512Aes256").
  [[nodiscard]] const std::string& transport() const noexcept { return link_->label(); }

 private:
  struct Queued {
    SharedFrame frame;
    bool counted = false;
  };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> ping_loop();
  asio::awaitable<void> proof_deadline();
  void spawn(asio::awaitable<void> loop);

  // pace holds a channel or direct message back while the connection is over its rate: the
  // link then reads nothing more from the client. Nullopt when the connection was closed
  // instead (stopped, or over its rate for the grace period).
  std::optional<FloodClock::duration> pace(const RawFrame& frame) override;
  bool on_frame(const RawFrame& frame) override;
  void handle(const RawFrame& frame);
  void close(std::string_view reason);
  void refuse_once(bool& logged, std::string_view what);
  // refuse counts a refusal of this kind and logs the first one of the connection.
  void refuse(Refusal kind, std::string_view what);
  void prove(ByteView payload);
  void publish(const PublishToChannel& action, const RawFrame& frame);
  // announce takes a key announcement once the identity's lease is settled (at once without a
  // cluster; in a cluster the answer from Redis comes back on the session's strand, so no
  // event-loop thread waits for it).
  void announce(const Identity& owner, ByteView wire);
  void finish_announce(const Identity& owner, ByteView wire, LeaseResult lease);
  // deliverable_frame: the largest channel or direct message frame, in wire bytes, that
  // every possible recipient can be given.
  [[nodiscard]] std::size_t deliverable_frame() const noexcept;
  void route_dm(const DeliverToInbox& action, const RawFrame& frame);
  // acknowledge answers a tagged message; nothing for an untagged one.
  // paired_records: what goes right before a routed message to connections that asked for
  // records: its signature, when it came with one, then its position, when it has one.
  [[nodiscard]] std::vector<SharedFrame> paired_records(const std::optional<SharedFrame>& signature,
                                                        LogPosition position,
                                                        const std::optional<brisel::MessageId>& tag,
                                                        const SharedFrame& shared) const;
  void acknowledge(const std::optional<brisel::MessageId>& tag, brisel::AckStatus status,
                   LogPosition position, std::string_view reason = {});
  // replay sends what the journal holds of key after the request, then the end of the replay;
  // the caller holds the journal's lock and has just subscribed the connection.
  void replay(Journal& journal, const LogKey& key, const brisel::ReplaySince& since);
  [[nodiscard]] Standing standing() const { return Standing{host_.options().proofs.policy, proven_}; }

  SessionHost& host_;
  std::unique_ptr<Link> link_;
  asio::any_io_executor executor_;
  asio::steady_timer wake_timer_;  // the writer sleeps on it while the queue is empty
  asio::steady_timer ping_timer_;
  asio::steady_timer proof_timer_;
  const std::uint64_t id_;
  const std::string remote_;

  // Strand-only state.
  bool stopped_ = false;
  bool ping_outstanding_ = false;
  int missed_pings_ = 0;
  bool logged_subscription_refusal_ = false;
  bool logged_key_refusal_ = false;
  // A key announcement waits for its lease: nothing after it is handled meanwhile, so the
  // connection's frames still take effect in the order it sent them.
  bool lease_pending_ = false;
  bool logged_oversize_refusal_ = false;
  FloodGate flood_;
  // Identity proof: the challenge sent, whether its one answer is still awaited, and the
  // identity proven, if any.
  enum class ProofPhase { Waiting, Answered, TimedOut };
  brisel::ChallengeNonce nonce_{};
  ProofPhase proof_phase_ = ProofPhase::Waiting;
  std::optional<Identity> proven_;
  std::uint32_t logged_refusals_ = 0;  // a bit per Refusal already logged
  // Delivery records: the id the next channel or direct message carries, and the replay the
  // next subscription asks for.
  std::optional<brisel::MessageId> pending_tag_;
  // The signature record for the next channel or direct message, as it arrived.
  std::optional<SharedFrame> pending_signature_;
  std::optional<brisel::ReplaySince> pending_replay_;

  // Shared with delivering threads, under queue_mutex_.
  std::mutex queue_mutex_;
  std::vector<Queued> queue_;
  std::size_t queued_cost_ = 0;  // counted frames queued or being written
  bool writer_idle_ = false;     // the writer waits on wake_timer_ and needs a wake-up
  bool closing_ = false;         // no more frames are accepted

  // The client said the delivery hello: routed messages come with their positions. Read by
  // delivering threads.
  std::atomic<bool> wants_records_{false};

  // Set by whichever delivering thread first meets a frame the link cannot carry.
  std::atomic<bool> logged_oversize_{false};
};

}  // namespace kelvor_relay
