#pragma once

// The implementations behind keccak::permute and keccak::permute_x4, listed so tests can hold
// each one the CPU runs to the portable permutation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velantra_pqc/keccak.hpp"

namespace velantra_pqc::keccak {

struct X4Backend {
  using Fn = void (*)(StateX4&) noexcept;
  std::string_view name;
  Fn permute;
};

// x4_backends lists the four-way permutations this CPU runs, fastest first.
[[nodiscard]] std::vector<X4Backend> x4_backends();

struct Backend {
  using Fn = void (*)(State&) noexcept;
  std::string_view name;
  Fn permute;
};

// backends lists the single-state permutations this CPU runs, fastest first; the portable one
// is last.
[[nodiscard]] std::vector<Backend> backends();

inline constexpr unsigned kAllLanesX8 = 0xFF;

// An eight-way permutation permutes the states of a StateX8 named in its lane mask and leaves
// the others as they were.
struct X8Backend {
  using Fn = void (*)(StateX8&, unsigned lanes) noexcept;
  std::string_view name;
  Fn permute;
};

// x8_backends lists the eight-way permutations this CPU runs, fastest first; the portable one
// is last.
[[nodiscard]] std::vector<X8Backend> x8_backends();

}  // namespace velantra_pqc::keccak

namespace velantra_pqc::keccak {

// LaneJob is one sponge (SHA-3 or SHAKE) to run in a lane of a four-way state: it absorbs
// input (any length) and hands each squeezed block, of rate bytes, to take, until take returns
// true.
struct LaneJob {
  std::span<const std::uint8_t> input;
  std::size_t rate;     // 72 to 168, a multiple of 8
  std::uint8_t domain;  // 0x06 for SHA-3, 0x1F for SHAKE
  bool (*take)(void* context, std::span<const std::uint8_t> block) noexcept;
  void* context;
  // available, when set, tells how many bytes of input there are so far; input spans the whole
  // input from the start, and is filled in order as other jobs' take calls make it possible.
  // The lane waits while its next block is incomplete.
  std::size_t (*available)(void* context) noexcept = nullptr;
};

// run_lane_jobs runs the jobs four at a time, in order: whenever a lane's job is done the next
// job starts in it, so long and short jobs share the permutations instead of leaving lanes idle.
// The work depends only on the jobs' lengths, on what take returns and on what available
// returns. A job that waits for input must not be able to wait for jobs queued behind it while
// all four lanes are taken.
void run_lane_jobs(std::span<const LaneJob> jobs) noexcept;

// run_lane_jobs_wide is run_lane_jobs with eight lanes where the CPU has 512-bit vectors, which
// permute eight states for little more than four cost, and run_lane_jobs elsewhere. Same
// contract, with "all lanes" meaning all of them.
void run_lane_jobs_wide(std::span<const LaneJob> jobs) noexcept;

// wide_lanes is the number of lanes run_lane_jobs_wide runs (8 or 4); callers that order their
// jobs to leave the fewest lanes idle plan with it.
[[nodiscard]] std::size_t wide_lanes() noexcept;

// run_lane_jobs_x8 is the eight-lane run_lane_jobs with the given permutation, so tests can run
// the scheduler on every backend.
void run_lane_jobs_x8(std::span<const LaneJob> jobs, X8Backend::Fn permute) noexcept;

}  // namespace velantra_pqc::keccak
