/*
 * Feeds small record texts through read_records, hex_field and check_records and compares the
 * results with exact values, down to the wording of error messages and the line numbers in them.
 * Two tests take their input from the generators that find_gen returns, so writing, parsing and
 * checking are exercised as one loop. Because whole strings are compared, a change to a message,
 * to the failure line layout or to the header that a generator prints has to be matched here.
 */
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "velantra_pqc/kem_params.hpp"

namespace velantra_pqc::vectors {
namespace {

// The name given here becomes Record::file, which is why the expected failure lines below start
// with t.rsp.
std::vector<Record> parse(const std::string& text) {
  std::istringstream in(text);
  return read_records(in, "t.rsp");
}

TEST(Vectors, reads_records_between_blank_lines_and_skips_comments) {
  const auto records = parse(
      "# header\n"
      "\n"
      "alg = ML-KEM-512\r\n"
      "# a comment inside the record\n"
      "op = kem\n"
      "msg = \n"
      "\n\n"
      "  alg=ML-DSA-44  \n"
      "op = sig\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].line, 3u);
  ASSERT_NE(records[0].find("alg"), nullptr);
  EXPECT_EQ(*records[0].find("alg"), "ML-KEM-512");
  ASSERT_NE(records[0].find("msg"), nullptr);
  EXPECT_EQ(*records[0].find("msg"), "");
  EXPECT_EQ(records[0].find("ss"), nullptr);
  EXPECT_TRUE(records[0].malformed.empty());
  // The run of two blank lines, 7 and 8, separates records once and creates no empty record
  // between them.
  EXPECT_EQ(records[1].line, 9u);
  EXPECT_EQ(*records[1].find("alg"), "ML-DSA-44");
}

TEST(Vectors, malformed_lines_and_repeated_keys_mark_the_record) {
  const auto records = parse("alg = ML-KEM-512\nnot a pair\n\nop = kem\nop = kem-reject\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].malformed, "line 2 is not key = value");
  EXPECT_EQ(records[1].malformed, "key op repeated on line 5");
  EXPECT_EQ(*records[1].find("op"), "kem");
}

TEST(Vectors, hex_fields_are_checked) {
  const auto records = parse("a = 00ff\nb = 0\nc = zz\nd = \n");
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(hex_field(r, "a"), Bytes({0x00, 0xff}));
  EXPECT_EQ(hex_field(r, "d"), Bytes{});
  // The digit is valid, but a single one does not make a whole byte.
  EXPECT_EQ(hex_field(r, "b").error(), "b is not hexadecimal");
  EXPECT_EQ(hex_field(r, "c").error(), "c is not hexadecimal");
  EXPECT_EQ(hex_field(r, "e").error(), "missing e");
  EXPECT_EQ(hex_field(r, "a", 3).error(), "a has 2 bytes, expected 3");
}

// gen output read back must pass every check, at every level.
TEST(Vectors, generated_records_pass_the_checker) {
  for (const KemLevel level : kKemLevels) {
    const std::string_view alg = kem_params(level).name;
    SCOPED_TRACE(alg);
    const GenHandler* gen = find_gen(alg);
    ASSERT_NE(gen, nullptr);
    std::ostringstream out;
    gen->gen(out, 3);
    const auto records = parse(out.str());
    ASSERT_EQ(records.size(), 3u);
    std::ostringstream failures;
    const CheckTotals totals = check_records(records, failures);
    EXPECT_EQ(totals.passed, 3u);
    EXPECT_EQ(totals.failed, 0u);
    EXPECT_EQ(failures.str(), "");
  }
}

// Each kind of fault is one failing record with one line naming where it is; the good record
// after it still passes.
TEST(Vectors, failing_records_are_reported_one_line_each) {
  std::ostringstream generated;
  find_gen("ML-KEM-768")->gen(generated, 1);
  const std::string good = generated.str();

  // The same record with the last hex digit of ss changed.
  std::string tampered = good;
  // Searching from the end finds the ss field, which gen_kem writes last in a record; the
  // character before its newline is then the last hex digit.
  const auto ss = tampered.rfind("ss = ");
  ASSERT_NE(ss, std::string::npos);
  char& digit = tampered[tampered.find('\n', ss) - 1];
  // Swapping between 0 and 1 ensures that the digit changes and stays hexadecimal, so the failure
  // comes from the comparison and not from parsing.
  digit = digit == '0' ? '1' : '0';

  struct Row {
    const char* name;
    std::string text;
    std::string line;  // the expected failure line
  };
  const Row rows[] = {
      {"tampered ss", tampered, "t.rsp:3: ML-KEM-768 kem count 0: encapsulated ss differs\n"},
      {"unknown alg", "alg = ML-KEM-999\nop = kem\n",
       "t.rsp:1: ML-KEM-999 kem: no check for algorithm ML-KEM-999 with op kem\n"},
      {"unknown op", "alg = ML-KEM-512\nop = kem-frob\ncount = 4\n",
       "t.rsp:1: ML-KEM-512 kem-frob count 4: no check for algorithm ML-KEM-512 with op kem-frob\n"},
      {"missing op", "alg = ML-KEM-512\n", "t.rsp:1: ML-KEM-512: missing op\n"},
      {"missing field", "alg = ML-KEM-512\nop = kem-reject\nd = 00\n",
       "t.rsp:1: ML-KEM-512 kem-reject: d has 1 bytes, expected 32\n"},
      {"bad ek accepted", "alg = ML-KEM-512\nop = kem-bad-ek\nek = " + std::string(1600, '0') + "\n",
       "t.rsp:1: ML-KEM-512 kem-bad-ek: encapsulation to a bad ek succeeded\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The good record comes second, so its pass shows that a failure does not stop the loop in
    // check_records.
    const auto records = parse(row.text + "\n" + good);
    std::ostringstream failures;
    const CheckTotals totals = check_records(records, failures);
    EXPECT_EQ(totals.passed, 1u);
    EXPECT_EQ(totals.failed, 1u);
    EXPECT_EQ(failures.str(), row.line);
  }
}

}  // namespace
}  // namespace velantra_pqc::vectors
