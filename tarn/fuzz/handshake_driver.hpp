#pragma once

// Drives one side of a handshake with bytes chosen by the fuzzer as everything the peer sends.
// No socket: the bytes are cut into records the way the transport cuts its stream (a header,
// then as many payload bytes as it names) and fed to the handshake one by one; what it answers
// is dropped. The input ends where the stream would: at its last byte, or at the first record
// the transport would refuse or find cut short.
//
// A completed handshake is impossible with such input: both Finished messages carry a digest
// of a transcript that includes the handshake's own fresh ML-KEM public key (initiator) or
// encapsulation (responder), made from KEM coins drawn afresh for every run, which bytes fixed
// before the run cannot predict. So the property the targets check is that no input ends in
// Established, and that every failure is an error value with a stated reason that leaves the
// handshake refusing anything more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "tarn/core/handshake.hpp"
#include "tarn/record.hpp"

namespace tarn::fuzz {

// The instant every fuzzed handshake lives at, so the seed corpus's certificate stays valid
// and every run sees the same clock: 2026-12-16 00:00:00 UTC.
inline const std::chrono::system_clock::time_point kFuzzNow{std::chrono::seconds(1'797'379'200)};

// kFuzzRandom: a fixed own hello random, so an input that fails does so the same way when it is
// replayed.
inline crypto::HandshakeRandom fuzz_random() {
  crypto::HandshakeRandom random{};
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return random;
}

[[noreturn]] inline void handshake_check_failed(const char* what) {
  std::fprintf(stderr, "handshake fuzz check failed: %s\n", what);
  std::abort();
}

// next_record cuts the next record off the front of `peer`; nullopt where the transport's
// stream would end the handshake instead.
inline std::optional<TarnRecord> next_record(std::span<const std::uint8_t>& peer) {
  if (peer.size() < kRecordHeaderLen) return std::nullopt;
  auto header = parse_incoming_header(peer.first(kRecordHeaderLen));
  if (!header || peer.size() - kRecordHeaderLen < header->length) return std::nullopt;
  TarnRecord record{*header,
                    Bytes(peer.begin() + kRecordHeaderLen, peer.begin() + kRecordHeaderLen + header->length)};
  peer = peer.subspan(kRecordHeaderLen + header->length);
  return record;
}

// run_against runs `handshake` with `peer` as all the peer sends and checks the property
// above. `identity` is handed to a responder when it asks.
inline void run_against(core::Handshake handshake, std::span<const std::uint8_t> peer,
                        std::optional<SigningIdentity> identity = std::nullopt) {
  const auto inputs = [] {
    core::StepInputs inputs = core::fresh_inputs({});
    inputs.now = kFuzzNow;
    return inputs;
  };
  Result<core::HandshakeOutput> output =
      handshake.awaiting() == core::Awaiting::Start ? handshake.start() : Result<core::HandshakeOutput>{};
  while (output) {
    if (handshake.awaiting() == core::Awaiting::Identity) {
      if (!identity) handshake_check_failed("a second request for the signing identity");
      output = handshake.provide_identity(std::move(*std::exchange(identity, std::nullopt)), inputs());
      continue;
    }
    if (handshake.awaiting() != core::Awaiting::Record) break;
    auto record = next_record(peer);
    if (!record) break;
    output = handshake.receive(*record, inputs());
  }
  if (handshake.state() == core::HandshakeState::Established || handshake.established() != nullptr) {
    handshake_check_failed("handshake completed with bytes fixed before it began");
  }
  if (output) return;  // the input ran out first
  if (output.error().display().empty()) handshake_check_failed("an error without a reason");
  if (handshake.awaiting() != core::Awaiting::Nothing) handshake_check_failed("a failed handshake goes on");
  if (handshake.receive(TarnRecord{}, inputs()))
    handshake_check_failed("a failed handshake accepted another record");
}

}  // namespace tarn::fuzz
