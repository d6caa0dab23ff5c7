/*
 * Decides which vector code may run by joining two facts: what the CPU reports and what the build
 * or environment permits. Each CPU query probes once into a function-local static, then asks
 * vectors_allowed, so one switch turns off every unit together. Targets other than x86-64 answer
 * false without probing.
 */
#include "cpu.hpp"

#include <cstdlib>
#include <cstring>

namespace velantra_pqc::cpu {
namespace {

bool read_allowed() noexcept {
#if defined(VELANTRA_PQC_PORTABLE_ONLY)
  return false;
#else
  // Read before any thread of the program can change the environment: the first primitive call.
  const char* forced = std::getenv("VELANTRA_PQC_PORTABLE");
  // Unset, empty and exactly "0" leave vectors on; "1", "00" and "false" all turn them off.
  return forced == nullptr || forced[0] == '\0' || std::strcmp(forced, "0") == 0;
#endif
}

}  // namespace

bool vectors_allowed() noexcept {
  // Initialised once, even under concurrent first calls; later changes to the environment have no
  // effect.
  static const bool allowed = read_allowed();
  return allowed;
}

bool has_avx2() noexcept {
#if defined(__x86_64__)
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return present && vectors_allowed();
#else
  return false;
#endif
}

bool has_bmi2() noexcept {
#if defined(__x86_64__)
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
  }();
  return present && vectors_allowed();
#else
  return false;
#endif
}

bool has_avx512vl() noexcept {
#if defined(__x86_64__)
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  }();
  return present && vectors_allowed();
#else
  return false;
#endif
}

bool has_avx512vbmi2() noexcept {
#if defined(__x86_64__)
  static const bool present = [] {
    __builtin_cpu_init();
    // All four bits must be set, since having VBMI2 alone would not prove the others.
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
           __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi2") != 0;
  }();
  return present && vectors_allowed();
#else
  return false;
#endif
}

}  // namespace velantra_pqc::cpu
