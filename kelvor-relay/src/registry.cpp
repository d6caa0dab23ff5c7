#include "kelvor_relay/registry.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "brisel/frame.hpp"

namespace kelvor_relay {
namespace {

std::string_view as_text(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<Peer*>& peers_of(std::vector<Peer*>& peers) noexcept {
  return peers;
}
template <class Members>
std::vector<Peer*>& peers_of(Members& members) noexcept {
  return members.peers;
}

// Removes peer from the member list stored under key, and the entry once nobody is left.
// Returns true when the entry went.
template <class Map, class Key>
bool leave(Map& map, const Key& key, Peer* peer) {
  const auto it = map.find(key);
  if (it == map.end()) return false;
  auto& members = peers_of(it->second);
  members.erase(std::remove(members.begin(), members.end(), peer), members.end());
  if (!members.empty()) return false;
  map.erase(it);
  return true;
}

// Shares one copy of a frame among however many recipients it turns out to have; a frame
// nobody receives is never copied.
class LazyFrame {
 public:
  explicit LazyFrame(ByteView wire) noexcept : wire_(wire) {}
  const SharedFrame& get() {
    if (!frame_.data) frame_ = make_shared_frame(wire_);
    return frame_;
  }

 private:
  ByteView wire_;
  SharedFrame frame_;
};

// to_members gives the frame to every member of the channel or inbox under key but from, and
// says how many: under the registry's shared lock, so deliveries to different conversations
// run side by side, and under the conversation's own lock, so its members all get its frames
// in one order.
template <class Map, class Key, class Give>
std::size_t to_members(std::shared_mutex& registry, const Map& map, const Key& key, const Peer* from,
                       Give give) {
  std::shared_lock lock(registry);
  const auto it = map.find(key);
  if (it == map.end()) return 0;
  std::lock_guard in_order(*it->second.delivering);
  std::size_t given = 0;
  for (Peer* member : it->second.peers) {
    if (member == from) continue;
    give(member);
    ++given;
  }
  return given;
}

}  // namespace

SharedFrame make_shared_frame(ByteView wire) {
  auto data = std::make_shared_for_overwrite<std::uint8_t[]>(wire.size());
  std::memcpy(data.get(), wire.data(), wire.size());
  return SharedFrame{std::move(data), wire.size()};
}

void Registry::add(Peer* peer) {
  std::lock_guard lock(mutex_);
  peers_.try_emplace(peer);
}

void Registry::remove(Peer* peer) {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const PeerState& state = it->second;
  for (const std::string& name : state.channels) {
    if (leave(channels_, name, peer) && observer_ != nullptr) {
      observer_->channel_needed({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}, false);
    }
  }
  for (const Identity& inbox : state.inboxes) {
    if (leave(inboxes_, inbox, peer) && observer_ != nullptr) observer_->inbox_needed(inbox, false);
  }
  for (const Identity& owner : state.keys) {
    keys_.erase(owner);
    if (observer_ != nullptr) observer_->key_released(owner);
  }
  if (state.proven && leave(provers_, *state.proven, peer)) {
    if (observer_ != nullptr) observer_->proof_released(*state.proven);
    hold_for_prover(*state.proven);
  }
  peers_.erase(it);
}

bool Registry::held_for_return(const Identity& identity) const {
  const auto it = held_for_prover_.find(identity);
  return it != held_for_prover_.end() && std::chrono::steady_clock::now() - it->second < limits_.proven_hold;
}

Registry::Claim Registry::claim(const PeerState& state, const Identity& identity) const {
  if (state.proven == identity) return Claim::Allowed;
  if (policy_ == ProofPolicy::Required) return Claim::NotProven;
  if (provers_.contains(identity) || remote_provers_.contains(identity) || held_for_return(identity)) {
    return Claim::ProvenByAnother;
  }
  return Claim::Allowed;
}

bool Registry::proved(Peer* peer, const Identity& identity) const {
  const auto it = peers_.find(peer);
  return it != peers_.end() && it->second.proven == identity;
}

bool Registry::at_subscription_limit(const PeerState& state) const noexcept {
  return state.channels.size() + state.inboxes.size() >= limits_.max_subscriptions;
}

SubscribeResult Registry::subscribe_channel(Peer* peer, ByteView name_bytes) {
  if (name_bytes.size() > limits_.max_channel_name) return SubscribeResult::NameTooLong;
  const std::string_view name = as_text(name_bytes);
  // The clients' own channel-name rule: a channel no client may name holds no subscriber, so
  // a message sent to it reaches nobody.
  if (brisel::channel_name_problem(name)) return SubscribeResult::NameRefused;
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer);
  if (found == peers_.end()) return SubscribeResult::NotRegistered;
  PeerState& state = found->second;
  if (state.channels.contains(name)) return SubscribeResult::AlreadySubscribed;
  if (at_subscription_limit(state)) return SubscribeResult::LimitReached;
  if (state.bytes + name.size() > limits_.max_connection_memory) return SubscribeResult::OverBudget;
  state.bytes += name.size();
  state.channels.emplace(name);
  auto it = channels_.find(name);
  if (it == channels_.end()) {
    it = channels_.emplace(std::string(name), Members{}).first;
    if (observer_ != nullptr) observer_->channel_needed(name_bytes, true);
  }
  it->second.peers.push_back(peer);
  return SubscribeResult::Added;
}

SubscribeResult Registry::subscribe_inbox(Peer* peer, const Identity& inbox) {
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer);
  if (found == peers_.end()) return SubscribeResult::NotRegistered;
  PeerState& state = found->second;
  switch (claim(state, inbox)) {
    case Claim::NotProven: return SubscribeResult::NotProven;
    case Claim::ProvenByAnother: return SubscribeResult::ProvenByAnother;
    case Claim::Allowed: break;
  }
  if (state.inboxes.contains(inbox)) return SubscribeResult::AlreadySubscribed;
  if (at_subscription_limit(state)) return SubscribeResult::LimitReached;
  if (state.bytes + inbox.size() > limits_.max_connection_memory) return SubscribeResult::OverBudget;
  state.bytes += inbox.size();
  state.inboxes.insert(inbox);
  auto& members = inboxes_[inbox].peers;
  if (members.empty() && observer_ != nullptr) observer_->inbox_needed(inbox, true);
  members.push_back(peer);
  // One replay brings a connection up to date: from then on it hears every announcement as it
  // is made. Replaying on every inbox would let a client multiply the relay's output.
  if (!state.keys_replayed) {
    state.keys_replayed = true;
    for (const auto& [owner, entry] : keys_) peer->deliver(entry.frame, Delivery::Replay);
  }
  return SubscribeResult::Added;
}

std::size_t Registry::publish(const Peer* from, ByteView channel, ByteView wire) {
  LazyFrame frame(wire);
  // A client shows its own messages itself.
  return to_members(mutex_, channels_, as_text(channel), from,
                    [&](Peer* member) { member->deliver(frame.get(), Delivery::Live); });
}

std::size_t Registry::deliver_dm(const Identity& inbox, ByteView wire) {
  LazyFrame frame(wire);
  return to_members(mutex_, inboxes_, inbox, nullptr,
                    [&](Peer* member) { member->deliver(frame.get(), Delivery::Live); });
}

std::size_t Registry::publish_paired(const Peer* from, ByteView channel, const SharedFrame& frame,
                                     std::span<const SharedFrame> records) {
  return to_members(mutex_, channels_, as_text(channel), from,
                    [&](Peer* member) { member->deliver_paired(records, frame); });
}

std::size_t Registry::deliver_dm_paired(const Identity& inbox, const SharedFrame& frame,
                                        std::span<const SharedFrame> records) {
  return to_members(mutex_, inboxes_, inbox, nullptr, [&](Peer* member) { member->deliver_paired(records, frame); });
}

AnnounceResult Registry::announce_key(Peer* from, const Identity& owner, ByteView wire, bool cluster_lease,
                                      std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(from);
  if (found == peers_.end()) return AnnounceResult::NotRegistered;
  PeerState& state = found->second;
  switch (claim(state, owner)) {
    case Claim::NotProven: return AnnounceResult::NotProven;
    case Claim::ProvenByAnother: return AnnounceResult::ProvenByAnother;
    case Claim::Allowed: break;
  }
  auto it = keys_.find(owner);
  if (cluster_lease && it != keys_.end() && it->second.holder == nullptr) {
    keys_.erase(it);
    --remote_keys_;
    it = keys_.end();
  }
  // A key remembered from another node stands for a live connection there.
  if (it != keys_.end() && it->second.holder == nullptr) return AnnounceResult::HeldByAnother;
  const bool held_elsewhere = it != keys_.end() && it->second.holder != from;
  // The holder can only be another connection of the same proven owner: a proof drops every
  // unproven claim. The newer connection takes the key over, as a reconnected client would.
  if (held_elsewhere && state.proven != owner) return AnnounceResult::HeldByAnother;
  if ((it == keys_.end() || held_elsewhere) && state.keys.size() >= limits_.max_keys) {
    return AnnounceResult::LimitReached;
  }
  const bool unchanged =
      it != keys_.end() && std::equal(wire.begin(), wire.end(), it->second.frame.data.get(),
                                      it->second.frame.data.get() + it->second.frame.size);
  if (it != keys_.end() && !unchanged && now - it->second.changed < limits_.key_change_interval) {
    return AnnounceResult::TooSoon;
  }
  // What this connection already pays for this key, when it holds it.
  const std::size_t held_bytes = it != keys_.end() && !held_elsewhere ? it->second.frame.size : 0;
  if (state.bytes - held_bytes + wire.size() > limits_.max_connection_memory)
    return AnnounceResult::OverBudget;
  state.bytes = state.bytes - held_bytes + wire.size();

  if (it != keys_.end() && held_elsewhere) {
    // Another connection of the same proven owner hands the key over; it pays no longer.
    PeerState& old = peers_.at(it->second.holder);
    old.keys.erase(std::remove(old.keys.begin(), old.keys.end(), owner), old.keys.end());
    old.bytes -= std::min(old.bytes, it->second.frame.size);
    it->second.holder = from;
    state.keys.push_back(owner);
  }
  // Everyone has this key already: sending it again would only multiply the sender's bytes.
  if (unchanged) return AnnounceResult::Unchanged;

  const SharedFrame frame = make_shared_frame(wire);
  if (it == keys_.end()) {
    keys_.emplace(owner, KeyEntry{frame, from, {}, now});
    state.keys.push_back(owner);
  } else {
    it->second.frame = frame;  // the holder's newer key replaces its older one
    it->second.changed = now;
  }
  for (auto& [peer, unused] : peers_) {
    if (peer != from) peer->deliver(frame, Delivery::Live);
  }
  return AnnounceResult::Accepted;
}

ProveOutcome Registry::prove(Peer* peer, const Identity& identity) {
  ProveOutcome outcome;
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer);
  if (found == peers_.end() || found->second.proven) return outcome;
  found->second.proven = identity;
  auto& provers = provers_[identity];
  provers.push_back(peer);
  if (provers.size() == 1 && observer_ != nullptr) observer_->identity_proven(identity);
  held_for_prover_.erase(identity);

  // An unproven key for the identity, announced by someone else, is forgotten: whoever seals
  // to the identity from now on must get the prover's key. Connections that already stored
  // it get the prover's key when it announces.
  // A key remembered from another node (no local holder) is left to the cluster's lease.
  outcome.key_displaced = drop_unproven_key(identity);
  outcome.inboxes_displaced = drop_unproven_listeners(identity);
  return outcome;
}

bool Registry::drop_unproven_key(const Identity& identity) {
  const auto key = keys_.find(identity);
  if (key == keys_.end() || key->second.holder == nullptr || proved(key->second.holder, identity)) return false;
  PeerState& holder = peers_.at(key->second.holder);
  holder.keys.erase(std::remove(holder.keys.begin(), holder.keys.end(), identity), holder.keys.end());
  holder.bytes -= std::min(holder.bytes, key->second.frame.size);
  keys_.erase(key);
  // The node lets the identity's lease go with the key; the prover wins it afresh when it
  // announces.
  if (observer_ != nullptr) observer_->key_released(identity);
  return true;
}

std::size_t Registry::drop_unproven_listeners(const Identity& identity) {
  const auto inbox = inboxes_.find(identity);
  if (inbox == inboxes_.end()) return 0;
  auto& members = inbox->second.peers;
  const auto squatters =
      std::stable_partition(members.begin(), members.end(), [&](Peer* member) { return proved(member, identity); });
  for (auto it = squatters; it != members.end(); ++it) {
    PeerState& squatter = peers_.at(*it);
    squatter.inboxes.erase(identity);
    squatter.bytes -= std::min(squatter.bytes, identity.size());
  }
  const auto dropped = static_cast<std::size_t>(members.end() - squatters);
  members.erase(squatters, members.end());
  if (members.empty()) {
    inboxes_.erase(inbox);
    if (observer_ != nullptr) observer_->inbox_needed(identity, false);
  }
  return dropped;
}

bool Registry::proven_elsewhere(const Identity& identity, const Peer* asking) const {
  std::shared_lock lock(mutex_);
  if (remote_provers_.contains(identity)) return true;
  const auto it = provers_.find(identity);
  if (it == provers_.end()) return held_for_return(identity);
  return std::any_of(it->second.begin(), it->second.end(), [&](const Peer* p) { return p != asking; });
}

bool Registry::announce_remote(const NodeId& origin, const Identity& owner, ByteView wire) {
  std::lock_guard lock(mutex_);
  const auto it = keys_.find(owner);
  if (it != keys_.end() && it->second.holder != nullptr) return false;
  if (it != keys_.end() && std::ranges::equal(it->second.frame.bytes(), wire)) {
    it->second.origin = origin;
    return true;
  }
  const SharedFrame frame = make_shared_frame(wire);
  if (it != keys_.end()) {
    it->second.frame = frame;
    it->second.origin = origin;
  } else if (remote_keys_ < kMaxRemoteKeys) {
    keys_.emplace(owner, KeyEntry{frame, nullptr, origin});
    ++remote_keys_;
  }
  for (auto& [peer, unused] : peers_) peer->deliver(frame, Delivery::Live);
  return true;
}

std::vector<SharedFrame> Registry::local_keys() const {
  std::shared_lock lock(mutex_);
  std::vector<SharedFrame> out;
  for (const auto& [owner, entry] : keys_) {
    if (entry.holder != nullptr) out.push_back(entry.frame);
  }
  return out;
}

void Registry::withdraw_remote(const NodeId& origin, const Identity& owner) {
  std::lock_guard lock(mutex_);
  const auto it = keys_.find(owner);
  if (it == keys_.end() || it->second.holder != nullptr || it->second.origin != origin) return;
  keys_.erase(it);
  --remote_keys_;
}

bool Registry::prove_remote(const NodeId& origin, const Identity& identity,
                            std::chrono::steady_clock::time_point now, ProveOutcome* outcome) {
  std::lock_guard lock(mutex_);
  auto [entry, added] = remote_provers_.try_emplace(identity);
  if (added && remote_provers_.size() > kMaxRemoteProofs) {
    remote_provers_.erase(entry);
    return false;
  }
  entry->second = RemoteProof{origin, now};
  if (!added) return true;

  // As a local proof does: an unproven connection here loses what it claimed of the identity.
  // A key for it remembered from a node other than the prover's is forgotten too; the prover's
  // node announces the right one.
  ProveOutcome dropped;
  dropped.key_displaced = drop_unproven_key(identity);
  if (const auto key = keys_.find(identity);
      key != keys_.end() && key->second.holder == nullptr && key->second.origin != origin) {
    keys_.erase(key);
    --remote_keys_;
    dropped.key_displaced = true;
  }
  dropped.inboxes_displaced = drop_unproven_listeners(identity);
  if (outcome != nullptr) *outcome = dropped;
  return true;
}

void Registry::unprove_remote(const NodeId& origin, const Identity& identity) {
  std::lock_guard lock(mutex_);
  const auto it = remote_provers_.find(identity);
  if (it == remote_provers_.end() || it->second.origin != origin) return;
  remote_provers_.erase(it);
  // Its prover left that node: held for its return here too, as a local prover's would be.
  if (!provers_.contains(identity)) hold_for_prover(identity);
}

void Registry::hold_for_prover(const Identity& identity) {
  if (limits_.proven_hold.count() <= 0) return;
  if (held_for_prover_.size() >= kMaxHeldIdentities && !held_for_prover_.contains(identity)) {
    held_for_prover_.erase(std::min_element(held_for_prover_.begin(), held_for_prover_.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  held_for_prover_[identity] = std::chrono::steady_clock::now();
}

std::size_t Registry::expire_remote_proofs(std::chrono::steady_clock::time_point before) {
  std::lock_guard lock(mutex_);
  return std::erase_if(remote_provers_, [&](const auto& entry) { return entry.second.heard < before; });
}

bool Registry::proven_anywhere(const Identity& identity) const {
  std::shared_lock lock(mutex_);
  return provers_.contains(identity) || remote_provers_.contains(identity);
}

std::vector<Identity> Registry::locally_proven() const {
  std::shared_lock lock(mutex_);
  std::vector<Identity> out;
  out.reserve(provers_.size());
  for (const auto& [identity, peers] : provers_) out.push_back(identity);
  return out;
}

std::optional<SharedFrame> Registry::local_key(const Identity& owner) const {
  std::shared_lock lock(mutex_);
  const auto it = keys_.find(owner);
  if (it == keys_.end() || it->second.holder == nullptr) return std::nullopt;
  return it->second.frame;
}

RegistryStats Registry::stats() const {
  std::shared_lock lock(mutex_);
  return RegistryStats{peers_.size(),    channels_.size(), inboxes_.size(),
                       keys_.size(),     provers_.size(),  remote_provers_.size()};
}

}  // namespace kelvor_relay
