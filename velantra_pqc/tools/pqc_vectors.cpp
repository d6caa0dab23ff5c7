// pqc-vectors: checks known-answer files against our post-quantum primitives, and writes such
// files from our own code so that other implementations can check theirs.
//
//   pqc-vectors check FILE...   one line per failing record, then "N passed, M failed";
//                               exit status 1 when anything failed
//   pqc-vectors gen ALG COUNT   COUNT records for ALG from fresh random inputs, on stdout
//
// Bad usage prints the usage text to stderr and exits with status 2.

#include <charconv>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "vectors.hpp"

namespace {

using velantra_pqc::vectors::CheckTotals;

constexpr int kUsageStatus = 2;

int usage(std::string_view problem) {
  std::cerr << "pqc-vectors: " << problem << "\n"
            << "usage: pqc-vectors check FILE...\n"
            << "       pqc-vectors gen ALG COUNT\n"
            << "ALG for gen:";
  for (const std::string_view alg : velantra_pqc::vectors::gen_algorithms()) std::cerr << ' ' << alg;
  std::cerr << '\n';
  return kUsageStatus;
}

int check(const std::vector<std::string>& files) {
  CheckTotals totals;
  for (const std::string& file : files) {
    std::ifstream in(file);
    if (!in) {
      std::cout << file << ": cannot be read\n";
      ++totals.failed;
      continue;
    }
    const auto records = velantra_pqc::vectors::read_records(in, file);
    if (in.bad()) {
      std::cout << file << ": read error\n";
      ++totals.failed;
      continue;
    }
    // An empty file would otherwise pass silently, which hides a wrong path in a test.
    if (records.empty()) {
      std::cout << file << ": no records\n";
      ++totals.failed;
      continue;
    }
    const CheckTotals t = velantra_pqc::vectors::check_records(records, std::cout);
    totals.passed += t.passed;
    totals.failed += t.failed;
  }
  std::cout << totals.passed << " passed, " << totals.failed << " failed" << std::endl;
  return totals.failed == 0 ? 0 : 1;
}

int gen(std::string_view alg, std::string_view count_text) {
  const auto* generator = velantra_pqc::vectors::find_gen(alg);
  if (generator == nullptr) return usage("no generator for " + std::string(alg));
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count == 0) {
    return usage("COUNT must be a positive number");
  }
  generator->gen(std::cout, count);
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("missing command");
  if (args[0] == "check") {
    if (args.size() < 2) return usage("check needs at least one FILE");
    return check(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args[0] == "gen") {
    if (args.size() != 3) return usage("gen needs ALG and COUNT");
    return gen(args[1], args[2]);
  }
  return usage("unknown command " + args[0]);
}
