// What a Tarn handshake costs on loopback, and what each side's identity work adds to it.
//
//   BM_InitiatorContext       making an initiator's handshake: no Falcon key pair any more
//   BM_FalconKeypair          the key generation the initiator no longer does
//   BM_LoopbackHandshake/0    connect + accept, the responder generating its identity inline
//   BM_LoopbackHandshake/1    the same with an identity made ahead of time (a server's pool)

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <string>

#include "tarn/connection.hpp"
#include "tarn/core/handshake.hpp"
#include "tarn/transport.hpp"

namespace {

using asio::ip::tcp;

void BM_InitiatorContext(benchmark::State& state) {
  for (auto _ : state) {
    tarn::crypto::HandshakeRandom random{};
    velantra_pqc::random_bytes(random);
    auto handshake = tarn::core::Handshake::initiator(random);
    benchmark::DoNotOptimize(handshake);
  }
}
BENCHMARK(BM_InitiatorContext);

void BM_FalconKeypair(benchmark::State& state) {
  for (auto _ : state) {
    auto keypair = tarn::core::generate_signing_keypair();
    benchmark::DoNotOptimize(keypair);
  }
}
BENCHMARK(BM_FalconKeypair)->Unit(benchmark::kMicrosecond);

asio::awaitable<tarn::Result<tarn::TarnConnection>> accept_one(tcp::acceptor& acceptor,
                                                               tarn::AcceptOptions options) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto handshake = tarn::TarnConnection::accept(std::move(socket), std::move(options));
  co_return co_await std::move(handshake);
}

void BM_LoopbackHandshake(benchmark::State& state) {
  const bool pooled = state.range(0) == 1;
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  for (auto _ : state) {
    tarn::AcceptOptions options;
    if (pooled) {
      state.PauseTiming();
      options.identity = tarn::make_signing_identity().value();
      state.ResumeTiming();
    }
    auto server = asio::co_spawn(ctx, accept_one(acceptor, std::move(options)), asio::use_future);
    auto client = asio::co_spawn(ctx, tarn::TarnConnection::connect(address), asio::use_future);
    ctx.restart();
    ctx.run();
    if (!server.get().has_value() || !client.get().has_value()) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}
BENCHMARK(BM_LoopbackHandshake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
