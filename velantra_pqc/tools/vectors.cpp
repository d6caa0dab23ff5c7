/*
 * Turns text into records, picks a check for each by its alg and op, and counts and reports the
 * outcomes. read_records never rejects its input: it stores a parse problem in the record, and
 * check_records later turns that into a failure. The handlers use the hex_field and
 * read_verify_case helpers to read fields and the put functions to write them. Lookups go through
 * kFamilies, which joins the handler tables of the separate primitive families.
 */
#include "vectors.hpp"

#include <array>
#include <istream>
#include <ostream>

namespace velantra_pqc::vectors {
namespace {

// Holds functions rather than spans, because each table is private to its own source file and is
// reached through an accessor.
struct Family {
  std::span<const CheckHandler> (*checks)();
  std::span<const GenHandler> (*gens)();
};

// Every family of primitives the checker knows; a new family adds its two tables here.
constexpr std::array kFamilies = {
    Family{kem_check_handlers, kem_gen_handlers},
    Family{sign_check_handlers, sign_gen_handlers},
    Family{falcon_check_handlers, falcon_gen_handlers},
};

// The result is a view into s, so it lasts no longer than the text behind it. Stripping \r lets
// files with Windows line ends parse the same way.
std::string_view trim(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

// Null means the key is absent; a key with an empty value gives a pointer to an empty string. The
// pointer refers into this record's fields.
const std::string* Record::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<Record> read_records(std::istream& in, std::string_view file) {
  std::vector<Record> records;
  bool open = false;  // a record has started and no blank line has ended it yet
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string_view text = trim(line);
    if (text.empty()) {
      // Only a blank line closes a record. Comment lines are skipped without touching this flag,
      // so they can stand inside one.
      open = false;
      continue;
    }
    // A # counts only at the start of the trimmed line; later in a line it is part of the value.
    if (text.front() == '#') continue;
    if (!open) {
      // Any other line opens a record, even one without an equals sign, so stray text becomes a
      // failing record instead of vanishing.
      records.push_back(Record{.file = std::string(file), .line = number, .fields = {}, .malformed = {}});
      open = true;
    }
    Record& record = records.back();
    // The split is at the first equals sign, so "a = b=c" gives key a with value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      // Only the first problem is kept, but reading goes on so that a later alg or op can still
      // identify the record in the failure line.
      if (record.malformed.empty())
        record.malformed = "line " + std::to_string(number) + " is not key = value";
      continue;
    }
    std::string key(trim(text.substr(0, eq)));
    if (record.find(key) != nullptr) {
      if (record.malformed.empty())
        record.malformed = "key " + key + " repeated on line " + std::to_string(number);
      continue;
    }
    // Key and value are copied into strings because the views point into line, which the next
    // getline overwrites.
    record.fields.emplace_back(std::move(key), std::string(trim(text.substr(eq + 1))));
  }
  return records;
}

// An empty value is present and decodes to no bytes, so it differs from a missing key.
std::expected<Bytes, std::string> hex_field(const Record& record, std::string_view key) {
  const std::string* value = record.find(key);
  if (value == nullptr) return std::unexpected("missing " + std::string(key));
  std::optional<Bytes> out = from_hex(*value);
  if (!out) return std::unexpected(std::string(key) + " is not hexadecimal");
  return std::move(*out);
}

std::expected<Bytes, std::string> hex_field(const Record& record, std::string_view key, std::size_t size) {
  auto bytes = hex_field(record, key);
  // An error from the unsized overload passes through unchanged. The size is counted in bytes, not
  // digits: "00ff" has size 2.
  if (bytes && bytes->size() != size) {
    return std::unexpected(std::string(key) + " has " + std::to_string(bytes->size()) + " bytes, expected " +
                           std::to_string(size));
  }
  return bytes;
}

void put_record_start(std::ostream& out, std::string_view alg, std::string_view op, std::size_t count) {
  // The leading newline is the blank line that ends the previous record when the output is read
  // back.
  out << "\nalg = " << alg << "\nop = " << op << "\ncount = " << count << '\n';
}

void put_field(std::ostream& out, std::string_view key, ByteView value) {
  out << key << " = " << to_hex(value) << '\n';
}

// Sizes are left to the caller, since a wrong length can be the point of a verify record. The flag
// is checked last, after the three hex fields.
std::expected<VerifyCase, std::string> read_verify_case(const Record& record) {
  auto pk = hex_field(record, "pk");
  auto msg = hex_field(record, "msg");
  auto sig = hex_field(record, "sig");
  for (const auto* field : {&pk, &msg, &sig}) {
    if (!*field) return std::unexpected(field->error());
  }
  const std::string* valid = record.find("valid");
  if (valid == nullptr || (*valid != "0" && *valid != "1"))
    return std::unexpected(std::string("valid must be 0 or 1"));
  return VerifyCase{std::move(*pk), std::move(*msg), std::move(*sig), *valid == "1"};
}

// One random byte gives the length, so messages run from 0 to 255 bytes and can be empty.
Bytes random_message() {
  std::array<std::uint8_t, 1> length;
  random_bytes(length);
  Bytes msg(length[0]);
  random_bytes(msg);
  return msg;
}

// Returns the first match in family order, so a second entry with the same alg and op would never
// be reached.
const CheckHandler* find_check(std::string_view alg, std::string_view op) {
  for (const Family& family : kFamilies) {
    for (const CheckHandler& h : family.checks()) {
      if (h.alg == alg && h.op == op) return &h;
    }
  }
  return nullptr;
}

const GenHandler* find_gen(std::string_view alg) {
  for (const Family& family : kFamilies) {
    for (const GenHandler& h : family.gens()) {
      if (h.alg == alg) return &h;
    }
  }
  return nullptr;
}

std::vector<std::string_view> gen_algorithms() {
  std::vector<std::string_view> algs;
  for (const Family& family : kFamilies) {
    for (const GenHandler& h : family.gens()) algs.push_back(h.alg);
  }
  return algs;
}

CheckTotals check_records(std::span<const Record> records, std::ostream& failures) {
  CheckTotals totals;
  for (const Record& record : records) {
    const std::string* alg = record.find("alg");
    const std::string* op = record.find("op");
    const std::string* count = record.find("count");

    CheckResult result;
    // A malformed record fails here without reaching a handler, even if its alg and op are usable.
    if (!record.malformed.empty()) {
      result = std::unexpected(record.malformed);
    } else if (alg == nullptr || op == nullptr) {
      result = std::unexpected(std::string(alg == nullptr ? "missing alg" : "missing op"));
    } else if (const CheckHandler* handler = find_check(*alg, *op); handler == nullptr) {
      result = std::unexpected("no check for algorithm " + *alg + " with op " + *op);
    } else {
      result = handler->check(record);
    }

    if (result) {
      ++totals.passed;
      continue;
    }
    ++totals.failed;
    // Parts that the record lacks are left out: a full line begins "t.rsp:3: ML-KEM-768 kem count
    // 0: ", and one without op or count begins "t.rsp:1: ML-KEM-512: ".
    failures << record.file << ':' << record.line << ':';
    if (alg != nullptr) failures << ' ' << *alg;
    if (op != nullptr) failures << ' ' << *op;
    if (count != nullptr) failures << " count " << *count;
    failures << ": " << result.error() << '\n';
  }
  return totals;
}

}  // namespace velantra_pqc::vectors
