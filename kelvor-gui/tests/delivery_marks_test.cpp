// What the window says about delivery: "sending…" until the relay acknowledges a message and
// a quiet "sent" after, "not sent" with a way to send it again, and earlier history set apart
// from live messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "brisel/delivery.hpp"
#include "headless_ui.hpp"
#include "kelvor/identity.hpp"
#include "kelvor_gui/window.hpp"
#include "test_support.hpp"

namespace kelvor {
namespace {

using test::HeadlessUi;

// The ids of the tag records the window's client wrote, in order.
std::vector<brisel::MessageId> tags(const test::ScriptedLink& link) {
  std::vector<brisel::MessageId> ids;
  for (const brisel::Frame& frame : link.sent()) {
    // Frames of any other type are skipped, and a type 6 frame whose record is not a MessageTag
    // adds nothing. The list therefore grows only when a message is tagged, so its size tells how
    // many tagged sends have gone out so far, repeats included.
    if (frame.frame_type != 6) continue;
    const brisel::ReadDelivery read = brisel::read_delivery(frame.payload);
    if (const auto* tag = std::get_if<brisel::MessageTag>(&read.record)) ids.push_back(tag->id);
  }
  return ids;
}

// drawn_in: some of the last frame's vertices of that colour lie inside the box.
bool drawn_in(ImU32 colour, ImVec2 min, ImVec2 max) {
  const ImDrawData* drawn = ImGui::GetDrawData();
  for (int i = 0; i < drawn->CmdListsCount; ++i) {
    for (const ImDrawVert& v : drawn->CmdLists[i]->VtxBuffer) {
      // The colour must match exactly, alpha included, and the edges of the box count as inside.
      // One such vertex is enough.
      if (v.col == colour && v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y) {
        return true;
      }
    }
  }
  return false;
}

// A window over a scripted connection whose relay answered the delivery hello.
class DeliveryMarks : public ::testing::Test {
 protected:
  // The slots are filled and the connected flag set before the first frame, so that frame already
  // finds a client to send with. It also fills in the layout, which the click needs to find the
  // input box. The click gives the box the focus that send() relies on.
  DeliveryMarks() : window(ui.fonts()) {
    link.receive(brisel::delivery_frame(brisel::DeliveryHello{3}));
    f.cells.client_slot->set(link.client);
    f.cells.identity_slot->set(identity_text(link.client->identity()));
    f.cells.connected->store(true);
    ui.frame(window, f.app);
    ui.click(window, f.app, HeadlessUi::centre(window.layout().input_min, window.layout().input_max));
  }

  void answer(const brisel::MessageId& id, brisel::AckStatus status, std::string reason = {}) {
    // The ack is appended to the shared cell, and the frame drawn afterwards lets the window take
    // it in. Without that frame the layout would still show the marks from before the answer.
    f.cells.acks->update([&](std::vector<brisel::SendAck>& acks) {
      acks.push_back(brisel::SendAck{id, status, {}, std::move(reason)});
    });
    ui.frame(window, f.app);
  }

  void send(std::string_view text) {
    ui.type(window, f.app, text);
    ui.press_enter(window, f.app);
  }

  const WindowLayout::Row* menu_item(std::string_view name) const {
    // The result points into the layout, so look the item up again after each frame. Null means
    // the last frame drew no item of that name.
    for (const auto& item : window.layout().menu_items) {
      if (item.name == name) return &item;
    }
    return nullptr;
  }

  // Members are built in the order declared: ui has to come before window, whose constructor takes
  // its fonts.
  HeadlessUi ui;
  test::Fixture f;
  test::ScriptedLink link{brisel::Identity{0x10}};
  ChatWindow window;
};

TEST_F(DeliveryMarks, sending_until_acknowledged_then_a_quiet_sent) {
  send("hello");
  ASSERT_EQ(tags(link).size(), 1u);
  // This is a reference, so the checks after answer() read the newest frame without fetching the
  // layout again.
  const WindowLayout& layout = window.layout();
  EXPECT_GT(layout.pending_max.x, layout.pending_min.x);
  // A max.x of 0 stands for a mark that was not drawn.
  EXPECT_EQ(layout.acked_max.x, 0.0f);

  answer(tags(link)[0], brisel::AckStatus::Routed);
  EXPECT_EQ(layout.pending_max.x, 0.0f);
  ASSERT_GT(layout.acked_max.x, layout.acked_min.x);
  EXPECT_TRUE(drawn_in(colours::kGrey, layout.acked_min, layout.acked_max));
  EXPECT_FALSE(drawn_in(colours::kRed, layout.acked_min, layout.acked_max));
  EXPECT_EQ(layout.not_sent_max.x, 0.0f);
}

TEST_F(DeliveryMarks, a_refused_message_is_not_sent_and_can_be_sent_again) {
  send("too big, say");
  answer(tags(link).at(0), brisel::AckStatus::Refused, "too_large");
  const WindowLayout& layout = window.layout();
  ASSERT_GT(layout.not_sent_max.x, layout.not_sent_min.x);
  EXPECT_TRUE(drawn_in(colours::kRed, layout.not_sent_min, layout.not_sent_max));
  // Hovering the mark says why, in plain words.
  ImGui::GetIO().MousePos = HeadlessUi::centre(layout.not_sent_min, layout.not_sent_max);
  // The tooltip is worked out while drawing, so the moved mouse shows only after another frame.
  ui.frame(window, f.app);
  EXPECT_TRUE(layout.tooltip.starts_with("refused by the relay: too large")) << layout.tooltip;

  ASSERT_FALSE(layout.senders.empty());
  // A copy, since later frames rewrite the layout and the same spot is right-clicked again at the
  // end.
  const WindowLayout::Row own = layout.senders.back();
  ui.right_click(window, f.app, HeadlessUi::centre(own.min, own.max));
  ASSERT_NE(menu_item("Send again"), nullptr);
  ui.click(window, f.app, HeadlessUi::centre(menu_item("Send again")->min, menu_item("Send again")->max));
  // Sending again reuses the entry: the history stays at one message, which turns pending once
  // more.
  ASSERT_EQ(f.app.history.at("kelvor").size(), 1u);
  EXPECT_TRUE(f.app.history.at("kelvor")[0].pending);
  EXPECT_GT(layout.pending_max.x, layout.pending_min.x);
  ASSERT_EQ(tags(link).size(), 2u);
  // The repeat carries the id of the first try, so an ack for either names the same message.
  EXPECT_EQ(tags(link)[1], tags(link)[0]);

  answer(tags(link)[1], brisel::AckStatus::Routed);
  EXPECT_GT(layout.acked_max.x, layout.acked_min.x);

  // A message that went offers no such thing.
  ui.right_click(window, f.app, HeadlessUi::centre(own.min, own.max));
  // Finding this item proves the menu is open, so the missing "Send again" below is not just a
  // closed menu.
  EXPECT_NE(menu_item("Copy text"), nullptr);
  EXPECT_EQ(menu_item("Send again"), nullptr);
}

TEST_F(DeliveryMarks, each_run_of_earlier_history_has_its_line_and_is_dimmed) {
  const auto message = [](std::string text, bool earlier) {
    ChatMessage m = test::message_on("kelvor", std::move(text));
    m.earlier = earlier;
    return m;
  };
  const struct {
    const char* name;
    std::vector<bool> earlier;
    // Counts unbroken runs, not messages: in "two runs", index 1 is one run and indexes 3 and 4
    // are the other.
    std::size_t headings;
  } rows[] = {
      {"all live", {false, false}, 0},
      {"history then live", {true, true, false}, 1},
      {"two runs", {false, true, false, true, true}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty history, or messages of the row before would add their own
    // headings.
    f.app.forget_messages();
    std::vector<ChatMessage> delivered;
    for (std::size_t i = 0; i < row.earlier.size(); ++i) {
      delivered.push_back(message(concat({"line ", std::to_string(i)}), row.earlier[i]));
    }
    f.cells.inbox->set(std::move(delivered));
    ui.frame(window, f.app);
    ui.frame(window, f.app);
    EXPECT_EQ(window.layout().earlier_headings, row.headings);
    // The box starts right of the side panel, so dimmed text in the panel cannot count.
    const ImVec2 whole_min(window.layout().side_width, 0);
    EXPECT_EQ(drawn_in(colours::kDimmed, whole_min, ImVec2(1200, 800)), row.headings != 0);
  }
}

}  // namespace
}  // namespace kelvor
