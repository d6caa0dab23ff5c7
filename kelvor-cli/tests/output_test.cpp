/*
 * Pins down, byte for byte, what the terminal client prints, both as lines for people and as JSON
 * objects for programs. The first tests pass single strings through the escaping functions; the
 * later ones build a message, an outbox result or transport data and compare whole lines in which
 * that escaping shows again. Rows of a table run in one loop under SCOPED_TRACE, so a failure
 * names its row. JSON is in places also read back by a strict parser, which catches a mistake that
 * writer and expected text have in common. Tests share only constants and a builder, so they run
 * in any order.
 */
#include "kelvor_cli/output.hpp"

#include <gtest/gtest.h>

#include "json_check.hpp"

namespace kelvor_cli {
namespace {

// Gives the plainest message, from which tests change only the fields they are about. Fields not
// named here keep their defaults, and the expected JSON relies on that: no sender_identity member,
// and "signed":false.
kelvor::ChatMessage channel_message(std::string text) {
  return kelvor::ChatMessage{.sender = "00000000",
                             .text = std::move(text),
                             .time = "09:05",
                             .channel = "kelvor",
                             .own = false,
                             .is_dm = false};
}

// 64 hex digits whose first eight, 01020304, are the short sender name used below. Code that cuts
// an identity to its short form must therefore arrive at exactly that name.
const std::string kPeer = "0102030405060708091011121314151617181920212223242526272829303132";

// A control byte shows as a caret and the byte with bit 0x40 flipped: 0x1b becomes 0x5b, "[", and
// 0x7f becomes 0x3f, "?". C1 controls, two bytes in UTF-8, get "M-" in front and lose 0x80 first:
// U+009B gives 0x1b, hence "M-^[". Ill-formed input turns into U+FFFD, one for the whole cut-off
// sequence E2 82.
TEST(Output, terminal_text_shows_control_characters_in_caret_notation) {
  const struct {
    const char* name;
    // Held as std::string, not const char*, so that a row can carry a zero byte by giving its
    // length. Some literals are split in two because a \x escape takes in every hex digit that
    // follows: "\x9b" and "b" written together would be one escape.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "hello", "hello"},
      {"UTF-8 passes", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"escape sequence", "\x1b[2Jgone", "^[[2Jgone"},
      {"line breaks cannot fake a second line", "a\nb\rc", "a^Jb^Mc"},
      {"tab, bell, zero byte", std::string("\t\a\0", 3), "^I^G^@"},
      {"unit separator", "\x1f", "^_"},
      {"delete", "\x7f", "^?"},
      {"C1 CSI and OSC",
       "\xC2\x9B"
       "2J\xC2\x9D",
       "M-^[2JM-^]"},
      {"C1 range ends", "\xC2\x80\xC2\x9F", "M-^@M-^_"},
      {"first code point after C1 passes", "\xC2\xA0", "\xC2\xA0"},
      {"a lone 0x9b byte cannot act as CSI",
       "a\x9b"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
      {"caret itself passes", "^[", "^["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.in), c.out);
  }
}

// Characters that reorder text or show nothing are written as <U+XXXX>, with five digits where the
// code needs them. Context decides for some: U+200D stays between two emoji but is written out
// beside ASCII, at an end or next to an override. Tag characters stay only after the black flag
// U+1F3F4 and up to the cancel tag U+E007F. In the last row U+2065 is written out while the
// characters around it pass.
TEST(Output, terminal_text_shows_direction_and_invisible_characters_by_code) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"right-to-left override turns a file name", "photo\u202Egpj.exe", "photo<U+202E>gpj.exe"},
      {"embeddings and pop", "\u202A\u202B\u202C\u202D", "<U+202A><U+202B><U+202C><U+202D>"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "<U+2066>a<U+2067>b<U+2068>c<U+2069>"},
      {"direction marks", "\u200E\u200F\u061C", "<U+200E><U+200F><U+061C>"},
      {"zero width space and no-break space", "a\u200Bb\uFEFF", "a<U+200B>b<U+FEFF>"},
      {"word joiner and invisible operators", "\u2060\u2064", "<U+2060><U+2064>"},
      {"soft hyphen", "in\u00ADvisible", "in<U+00AD>visible"},
      {"Hangul filler as a blank name", "\u3164", "<U+3164>"},
      {"line and paragraph separators", "a\u2028b\u2029", "a<U+2028>b<U+2029>"},
      {"language tag outside a flag", "x\U000E0001\U000E0065", "x<U+E0001><U+E0065>"},
      {"joiner beside ASCII hides", "pay\u200Dpal", "pay<U+200D>pal"},
      {"non-joiner at the end", "\u0645\u200C", "\u0645<U+200C>"},
      {"emoji family keeps its joiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"Persian non-joiner between letters", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0645",
       "\u0645\u06CC\u200C\u062E\u0648\u0627\u0645"},
      {"joiner next to an override does not pass", "\u0645\u200D\u202E", "\u0645<U+200D><U+202E>"},
      {"flag of England keeps its tags",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
      {"tags after the cancel tag hide", "\U0001F3F4\U000E007F\U000E0067", "\U0001F3F4\U000E007F<U+E0067>"},
      {"skin tone and variation selector pass", "\U0001F44D\U0001F3FD\u2764\uFE0F",
       "\U0001F44D\U0001F3FD\u2764\uFE0F"},
      {"Hebrew and Arabic letters pass", "\u05E9\u05DC\u05D5\u05DD \u0633\u0644\u0627\u0645",
       "\u05E9\u05DC\u05D5\u05DD \u0633\u0644\u0627\u0645"},
      {"neighbours of the hidden ranges pass", "\u200A\u2010\u205F\u2065\u2070",
       "\u200A\u2010\u205F<U+2065>\u2070"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.in), c.out);
    // JSON keeps the exact text: the escapes read back as the characters.
    const auto object = test::parse_json_object(R"({"t":)" + json_string(c.in) + "}");
    // Must be ASSERT: it leaves the test when parsing failed, before the empty optional is
    // dereferenced below. The rows after a failing one are then not run.
    ASSERT_TRUE(object.has_value()) << json_string(c.in);
    EXPECT_EQ(object->at("t"), test::JsonValue{c.in});
  }
}

// Continuation lines get six blanks, the width of a time and its blank such as "09:05 ", so they
// stand under the conversation's name. An empty line gets no blanks, nor does the end of the text
// after a final line feed. CR is dropped only directly before LF; elsewhere it shows as ^M.
TEST(Output, text_blocks_indent_every_line_after_the_first) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"one line", "hello", "hello"},
      {"three lines", "one\ntwo\nthree", "one\n      two\n      three"},
      {"CR LF is one break", "one\r\ntwo", "one\n      two"},
      {"a lone CR shows", "one\rtwo", "one^Mtwo"},
      {"empty lines stay empty", "one\n\ntwo\n", "one\n\n      two\n"},
      {"each line is made safe", "a\n\x1b[2J\u202Eb", "a\n      ^[[2J<U+202E>b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_text_block(c.in), c.out);
  }
}

TEST(Output, json_strings_are_escaped_and_valid_utf8) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "hi", R"("hi")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "\o/")", R"("say \"\\o/\"")"},
      {"named escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other C0 and zero byte", std::string("\x1b\0\x1f", 3), R"("\u001b\u0000\u001f")"},
      {"delete and C1", "\x7f\xC2\x9B", R"("\u007f\u009b")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"UTF-8 passes", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"ill-formed bytes become U+FFFD",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"slash needs no escape", "a/b", R"("a/b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.in), c.out);
  }
}

// The human line is time, conversation, short sender and text. A channel gets "#", a direct
// conversation "dm:" and the first eight digits of the peer, while JSON keeps the full 64-digit
// key in "channel".
TEST(Output, message_lines_name_the_conversation) {
  kelvor::ChatMessage dm = channel_message("psst");
  dm.channel = "dm:" + kPeer;
  dm.sender = "01020304";
  dm.sender_identity = kPeer;
  dm.is_dm = true;
  kelvor::ChatMessage named = channel_message("signed, so to speak");
  named.sender = "01020304";
  named.sender_identity = kPeer;
  // The text imitates a complete line of output. In the expected line its second part starts after
  // six blanks, so it cannot be taken for a message of its own, and the escape byte in the channel
  // name shows as ^[.
  kelvor::ChatMessage hostile = channel_message("x\n09:06 #kelvor 00000000: forged");
  hostile.channel = "ne\x1bws";
  // Copied only after named has its sender and identity, so the two differ in text and signature
  // alone.
  kelvor::ChatMessage proven = named;
  proven.text = "proven";
  proven.signature = kelvor::SignatureState::Signed;
  // A failed signature comes as a warning without sender_identity. JSON then has "signed":false
  // and an extra "signature_failed":true, which tells it from a message that was never signed.
  kelvor::ChatMessage failed = channel_message("a message claiming to be from 01020304 failed its signature");
  failed.sender = "warning";
  failed.signature = kelvor::SignatureState::Failed;
  kelvor::ChatMessage own = channel_message("mine");
  own.sender = "abcdef01";
  // Replaces the first eight digits and keeps the other 56, so the identity is still 64 digits
  // long and begins with the sender name.
  own.sender_identity = "abcdef01" + kPeer.substr(8);
  own.own = true;

  const struct {
    const char* name;
    kelvor::ChatMessage message;
    std::string line;
    std::string json;
  } cases[] = {
      {"channel message", channel_message("hi \"you\""), "09:05 #kelvor 00000000: hi \"you\"",
       R"({"type":"message","channel":"kelvor","sender":"00000000","text":"hi \"you\"","time":"09:05","own":false,"is_dm":false,"signed":false})"},
      {"channel message naming its writer", named, "09:05 #kelvor 01020304: signed, so to speak",
       R"({"type":"message","channel":"kelvor","sender":"01020304","sender_identity":")" + kPeer +
           R"(","text":"signed, so to speak","time":"09:05","own":false,"is_dm":false,"signed":false})"},
      {"direct message", dm, "09:05 dm:01020304 01020304: psst",
       R"({"type":"message","channel":"dm:)" + kPeer + R"(","sender":"01020304","sender_identity":")" +
           kPeer + R"(","text":"psst","time":"09:05","own":false,"is_dm":true,"signed":false})"},
      {"hostile channel and text", hostile, "09:05 #ne^[ws 00000000: x\n      09:06 #kelvor 00000000: forged",
       R"({"type":"message","channel":"ne\u001bws","sender":"00000000","text":"x\n09:06 #kelvor 00000000: forged","time":"09:05","own":false,"is_dm":false,"signed":false})"},
      {"signed channel message", proven, "09:05 #kelvor 01020304: proven",
       R"({"type":"message","channel":"kelvor","sender":"01020304","sender_identity":")" + kPeer +
           R"(","text":"proven","time":"09:05","own":false,"is_dm":false,"signed":true})"},
      {"failed signature", failed,
       "09:05 #kelvor warning: a message claiming to be from 01020304 failed its signature",
       R"({"type":"message","channel":"kelvor","sender":"warning","text":"a message claiming to be from 01020304 failed its signature","time":"09:05","own":false,"is_dm":false,"signed":false,"signature_failed":true})"},
      {"own message", own, "09:05 #kelvor abcdef01: mine",
       R"({"type":"message","channel":"kelvor","sender":"abcdef01","sender_identity":"abcdef01)" +
           kPeer.substr(8) + R"(","text":"mine","time":"09:05","own":true,"is_dm":false,"signed":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_line(c.message), c.line);
    EXPECT_EQ(message_json(c.message), c.json);
    // The same sent from the relay's log says so, and nothing else changes.
    kelvor::ChatMessage earlier = c.message;
    earlier.earlier = true;
    EXPECT_EQ(message_line(earlier), "[earlier] " + c.line);
    // Cuts the closing brace off the expected object and appends the new member. This fixes
    // "earlier" as the last member, even after "signature_failed".
    EXPECT_EQ(message_json(earlier), c.json.substr(0, c.json.size() - 1) + R"(,"earlier":true})");
  }
  // The second argument turns on a mark for messages without a signature, placed between sender
  // and colon. The loop above left it out and expects no mark for the same message.
  EXPECT_EQ(message_line(named, true), "09:05 #kelvor 01020304 [not signed]: signed, so to speak");
}

// ack_json gives a line only when a tagged message got a final answer: an acknowledgement, or a
// time-out while waiting for one. Other failures and untagged messages give nothing, which is what
// an empty json field in a row means.
TEST(Output, the_relays_answer_names_the_message_and_how_it_went) {
  kelvor::OutboxResult result;
  result.message = channel_message("mine");
  result.message.channel = "ne\"ws";
  result.message.own = true;
  for (std::size_t i = 0; i < result.message.message_id.size(); ++i) {
    // Gives each byte its own value, f0 up to ff for the 16 bytes, so a swapped, dropped or badly
    // padded byte changes the hex text compared with id.
    result.message.message_id[i] = static_cast<std::uint8_t>(0xf0 + i);
  }
  const std::string id = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const brisel::IoError no_answer{brisel::IoErrorKind::TimedOut, "no acknowledgement from the relay"};
  // Also used in the refused row, where its text differs from the expected reason. That row thus
  // shows that the acknowledgement decides the status and not_sent_reason supplies the wording.
  const brisel::IoError other{brisel::IoErrorKind::NotFound, "no key for recipient"};
  const struct {
    const char* name;
    std::optional<brisel::AckStatus> ack;
    std::optional<brisel::IoError> error;
    std::string reason;
    std::optional<std::string> json;
  } cases[] = {
      {"routed", brisel::AckStatus::Routed, std::nullopt, "",
       R"({"type":"ack","conversation":"ne\"ws","id":")" + id + R"(","status":"routed","reason":""})"},
      {"refused", brisel::AckStatus::Refused, other, "refused by the relay: it said \"no\"",
       R"({"type":"ack","conversation":"ne\"ws","id":")" + id +
           R"(","status":"refused","reason":"refused by the relay: it said \"no\""})"},
      {"no answer in time", std::nullopt, no_answer, "no acknowledgement from the relay",
       R"({"type":"ack","conversation":"ne\"ws","id":")" + id +
           R"(","status":"unacknowledged","reason":"no acknowledgement from the relay"})"},
      {"failed before it went", std::nullopt, other, "no key for recipient", std::nullopt},
      {"went untagged", std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvor::OutboxResult row = result;
    row.ack = c.ack;
    row.error = c.error;
    row.message.not_sent_reason = c.reason;
    // Compares two optionals, so a row without json passes only if ack_json returned nothing; an
    // empty string would fail.
    EXPECT_EQ(ack_json(row), c.json);
    if (c.json) {
      EXPECT_TRUE(test::parse_json_object(*c.json).has_value());
    }
  }
  // Without an id nothing went out tagged: no answer to print.
  kelvor::OutboxResult untagged = result;
  untagged.message.message_id = {};
  // Set to Routed, which gave a line in the table, so that only the missing id can be what
  // suppresses it here.
  untagged.ack = brisel::AckStatus::Routed;
  EXPECT_EQ(ack_json(untagged), std::nullopt);
}

TEST(Output, json_lines_read_back_as_the_message) {
  // Read back by a strict JSON reader, each text is what the model holds (well-formed UTF-8:
  // the receive path has already replaced what was not): every ASCII character, a zero
  // byte, C1 controls, a line separator, a character outside the BMP, a fake escape.
  std::string ascii;
  // Starts at 1 because the zero byte has its own text below. There the length 11 also takes in
  // the literal's terminator, so that text has a zero byte in the middle and one at the end.
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  const std::string texts[] = {ascii, std::string("nul\0inside", 11),
                               "\xC2\x80\xC2\x9F\xE2\x80\xA8 \xF0\x9F\x98\x80",
                               "\\u0041 is not an escape here"};
  for (const std::string& text : texts) {
    kelvor::ChatMessage message = channel_message(text);
    // A quote and a line feed in the channel name check that this field is escaped like the text.
    message.channel = "ch\"an\nnel";
    const auto object = test::parse_json_object(message_json(message));
    ASSERT_TRUE(object.has_value()) << message_json(message);
    EXPECT_EQ(object->at("text"), test::JsonValue{text});
    EXPECT_EQ(object->at("channel"), test::JsonValue{message.channel});
    EXPECT_EQ(object->at("own"), test::JsonValue{false});
  }
  // The reader is strict enough to notice what a careless writer gets wrong.
  for (const std::string_view bad :
       {"{\"t\":\"a\nb\"}", R"({"t":"\x41"})", R"({"t":"\ud800"})", R"({"t":"a"} x)", R"({"t":"a",})",
        "{\"t\":\"\xC3\"}", R"({"t":"a","t":"b"})"}) {
    // The rejected inputs are a raw line feed in a string, an unknown escape, a lone surrogate,
    // text after the object, a trailing comma, cut-off UTF-8 and a repeated key. If the reader let
    // these pass, the read-back checks above would prove little.
    EXPECT_FALSE(test::parse_json_object(bad).has_value()) << bad;
  }
}

TEST(Output, start_lines_tell_identity_and_transport) {
  // Parentheses matter: with braces this would be a string of two characters instead of 64 times
  // "a".
  const std::string id(64, 'a');
  EXPECT_EQ(identity_line(id, false), "identity " + id);
  EXPECT_EQ(identity_line(id, true), R"({"type":"identity","identity":")" + id + R"("})");

  // Relies on the defaults: not secure and no suite. The human line then ends after "TCP", while
  // JSON keeps "suite" with an empty string so that its members stay the same.
  const brisel::TransportInfo tcp{};
  const brisel::TransportInfo tarn{.secure = true, .cipher_suite = "Kyber768Falcon512Aes256"};
  EXPECT_EQ(transport_line(tcp, false), "transport TCP");
  EXPECT_EQ(transport_line(tarn, false), "transport TARN Kyber768Falcon512Aes256");
  EXPECT_EQ(transport_line(tcp, true), R"({"type":"transport","transport":"TCP","suite":""})");
  EXPECT_EQ(transport_line(tarn, true),
            R"({"type":"transport","transport":"TARN","suite":"Kyber768Falcon512Aes256"})");
}

}  // namespace
}  // namespace kelvor_cli
