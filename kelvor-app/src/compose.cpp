/*
 * Tells how much text fits in one message of a conversation, and words the refusal and the counter
 * shown near the limit. Both take their limit from max_text_bytes and count bytes, not characters.
 */
#include "kelvor/compose.hpp"

#include <velantra_pqc/kem_params.hpp>

#include "brisel/envelope.hpp"
#include "brisel/frame.hpp"
#include "kelvor/chat.hpp"

namespace kelvor {
namespace {

// A direct message's payload besides the text: recipient and sender identities, then the
// sealed message's header, ML-KEM-1024 ciphertext and AES-GCM tag.
constexpr std::size_t kDirectOverhead =
    brisel::kDmHeaderLen + brisel::envelope::kSealedHeaderBytes +
    velantra_pqc::kem_params(velantra_pqc::KemLevel::MlKem1024).ciphertext_bytes + brisel::envelope::kTagBytes;

}  // namespace

std::size_t max_text_bytes(std::string_view conversation) {
  // A channel message spends its name and one more byte, so a longer channel name leaves less room
  // for text.
  const std::size_t overhead = is_dm_key(conversation) ? kDirectOverhead : conversation.size() + 1;
  // The sizes are unsigned, so an overhead above the maximum would wrap to a huge limit; it gives
  // 0 instead.
  return overhead >= brisel::kMaxDeliverablePayload ? 0 : brisel::kMaxDeliverablePayload - overhead;
}

std::optional<std::string> too_long_text(std::string_view conversation, std::string_view text) {
  const std::size_t limit = max_text_bytes(conversation);
  if (text.size() <= limit) return std::nullopt;
  return concat({kMessageTooLong, std::to_string(text.size()), " bytes, at most ", std::to_string(limit)});
}

std::optional<std::string> length_counter(std::string_view conversation, std::string_view text) {
  const std::size_t limit = max_text_bytes(conversation);
  // Multiplied out to avoid rounding: at 80 percent, a limit of 1001 would show the counter from
  // 801 bytes.
  if (text.size() * 100 < limit * kCounterFromPercent) return std::nullopt;
  return concat({std::to_string(text.size()), " / ", std::to_string(limit)});
}

}  // namespace kelvor
