#pragma once

// The known-answer files read and written by pqc-vectors: records of `key = value` lines
// separated by blank lines, each naming its algorithm (`alg`) and what to check (`op`).
//
// Each family of primitives contributes a table of check handlers, one per (alg, op) it knows,
// and a table of generators, one per alg it can write records for; the family list in
// vectors.cpp joins them. A record whose (alg, op) no handler claims is a failure, never a skip.

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::vectors {

struct Record {
  std::string file;
  std::size_t line = 0;  // line of the record's first key
  std::vector<std::pair<std::string, std::string>> fields;
  std::string malformed;  // why the record could not be read as written; empty when it could

  // find returns the value of key, or null when the record has none.
  [[nodiscard]] const std::string* find(std::string_view key) const noexcept;
};

// read_records splits the text of a known-answer file into its records. Comment lines start
// with '#'; a line that is not `key = value` or repeats a key marks its record malformed.
[[nodiscard]] std::vector<Record> read_records(std::istream& in, std::string_view file);

// hex_field returns the bytes of a hexadecimal field, or why it cannot: missing, not
// hexadecimal, or (with an expected size) of the wrong length.
[[nodiscard]] std::expected<Bytes, std::string> hex_field(const Record& record, std::string_view key);
[[nodiscard]] std::expected<Bytes, std::string> hex_field(const Record& record, std::string_view key,
                                                          std::size_t size);

// put_record_start writes the blank line that opens a record, then its alg, op and count.
void put_record_start(std::ostream& out, std::string_view alg, std::string_view op, std::size_t count);

// put_field writes `key = hex` as one line.
void put_field(std::ostream& out, std::string_view key, ByteView value);

// A `verify` record of any signature family: bytes to verify and the verdict they must get.
struct VerifyCase {
  Bytes pk;
  Bytes msg;
  Bytes sig;
  bool valid = false;
};

// read_verify_case returns a `verify` record's pk, msg and sig (hexadecimal, of any length)
// and valid (0 or 1), or why it cannot: the first field missing or malformed.
[[nodiscard]] std::expected<VerifyCase, std::string> read_verify_case(const Record& record);

// random_message returns random bytes of a random length below 256, the message of a
// generated signature record.
[[nodiscard]] Bytes random_message();

// A check returns nothing when the record holds, else the reason it does not.
using CheckResult = std::expected<void, std::string>;
using CheckFn = CheckResult (*)(const Record&);

struct CheckHandler {
  std::string_view alg;
  std::string_view op;
  CheckFn check;
};

// A generator writes count records for its algorithm from fresh random inputs.
using GenFn = void (*)(std::ostream& out, std::size_t count);

struct GenHandler {
  std::string_view alg;
  GenFn gen;
};

// The families' tables.
[[nodiscard]] std::span<const CheckHandler> kem_check_handlers();
[[nodiscard]] std::span<const GenHandler> kem_gen_handlers();
[[nodiscard]] std::span<const CheckHandler> sign_check_handlers();
[[nodiscard]] std::span<const GenHandler> sign_gen_handlers();
[[nodiscard]] std::span<const CheckHandler> falcon_check_handlers();
[[nodiscard]] std::span<const GenHandler> falcon_gen_handlers();

// find_check returns the handler for (alg, op) over all families, or null.
[[nodiscard]] const CheckHandler* find_check(std::string_view alg, std::string_view op);
// find_gen returns the generator for alg over all families, or null.
[[nodiscard]] const GenHandler* find_gen(std::string_view alg);
// gen_algorithms lists every alg that has a generator, for the usage text.
[[nodiscard]] std::vector<std::string_view> gen_algorithms();

struct CheckTotals {
  std::size_t passed = 0;
  std::size_t failed = 0;
};

// check_records checks every record and writes one line per failing record to failures:
// "FILE:LINE: ALG OP [count N]: reason".
[[nodiscard]] CheckTotals check_records(std::span<const Record> records, std::ostream& failures);

}  // namespace velantra_pqc::vectors
