// Writes the seed corpora of the handshake fuzz targets from one handshake at the fuzz
// targets' fixed instant: what the initiator sent (the responder target's input) and what the
// responder sent (the initiator target's), each whole and cut after every record, so the
// fuzzer starts from every stage of the exchange.
//
//   handshake_seeds <responder corpus dir> <initiator corpus dir>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "handshake_driver.hpp"

namespace {

using Stream = std::vector<std::uint8_t>;

bool write_prefixes(const std::string& dir, const std::vector<Stream>& records) {
  Stream sofar;
  for (std::size_t i = 0; i < records.size(); ++i) {
    sofar.insert(sofar.end(), records[i].begin(), records[i].end());
    const std::string path =
        dir + "/records_" + std::to_string(i + 1) + "_of_" + std::to_string(records.size());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sofar.data()), static_cast<std::streamsize>(sofar.size()));
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RESPONDER_CORPUS INITIATOR_CORPUS\n", argv[0]);
    return 2;
  }
  auto initiator = tarn::core::Handshake::initiator(tarn::fuzz::fuzz_random());
  auto responder = tarn::core::Handshake::responder(tarn::fuzz::fuzz_random());
  const auto inputs = [] {
    tarn::core::StepInputs inputs = tarn::core::fresh_inputs({});
    inputs.now = tarn::fuzz::kFuzzNow;
    return inputs;
  };
  auto identity = tarn::core::make_signing_identity([] { return tarn::fuzz::kFuzzNow; });
  if (!identity) return 1;

  // Each record goes to the other side as soon as it is made; the exchange ends when neither
  // side has anything more to say.
  std::vector<Stream> from_initiator, from_responder;
  std::vector<tarn::TarnRecord> to_responder, to_initiator;
  const auto take = [](tarn::Result<tarn::core::HandshakeOutput> output, std::vector<tarn::TarnRecord>& queue,
                       std::vector<Stream>& seen) {
    if (!output) {
      std::fprintf(stderr, "handshake: %s\n", output.error().display().c_str());
      return false;
    }
    for (auto& record : output->records) {
      seen.push_back(record.to_bytes());
      queue.push_back(std::move(record));
    }
    return true;
  };
  if (!take(initiator.start(), to_responder, from_initiator)) return 1;
  while (!to_responder.empty() || !to_initiator.empty() ||
         responder.awaiting() == tarn::core::Awaiting::Identity) {
    if (responder.awaiting() == tarn::core::Awaiting::Identity) {
      if (!take(responder.provide_identity(std::move(*identity), inputs()), to_initiator, from_responder))
        return 1;
    } else if (!to_responder.empty()) {
      const tarn::TarnRecord record = std::move(to_responder.front());
      to_responder.erase(to_responder.begin());
      if (!take(responder.receive(record, inputs()), to_initiator, from_responder)) return 1;
    } else {
      const tarn::TarnRecord record = std::move(to_initiator.front());
      to_initiator.erase(to_initiator.begin());
      if (!take(initiator.receive(record, inputs()), to_responder, from_initiator)) return 1;
    }
  }
  if (!initiator.established() || !responder.established()) return 1;
  if (!write_prefixes(argv[1], from_initiator) || !write_prefixes(argv[2], from_responder)) return 1;
  std::printf("%zu records from the initiator, %zu from the responder\n", from_initiator.size(),
              from_responder.size());
  return 0;
}
