#include "lib/channel_flow.h"

#include <gtest/gtest.h>

namespace tolvanrik {
namespace {

constexpr std::uint64_t kWindow = ChannelFlow::kWindow;

// How the flows of one page answer, by when the page first acknowledged a
// channel: a page that never does is never held back; one that does, also
// before the call has made the channel, holds it to the window from the
// first byte on.
TEST(ChannelFlowsTest, TheWindowHoldsFromTheFirstAcknowledgement) {
  struct Case {
    const char* name;
    bool acknowledge_before_the_channel;
    bool acknowledge_after_the_channel;
    bool held_past_the_window;
  };
  const Case cases[] = {
      {"never acknowledged", false, false, false},
      {"acknowledged before the call made the channel", true, false, true},
      {"acknowledged once the channel exists", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFlows flows;
    if (c.acknowledge_before_the_channel) flows.acknowledge(7, 0);
    std::shared_ptr<ChannelFlow> flow = flows.add(7);
    if (c.acknowledge_after_the_channel) flows.acknowledge(7, 0);
    flow->sent(kWindow);
    EXPECT_TRUE(flow->has_room());
    flow->sent(1);
    EXPECT_EQ(flow->has_room(), !c.held_past_the_window);
    flows.acknowledge(7, 1);
    EXPECT_TRUE(flow->has_room());
  }
}

// A producer may be held to a smaller window than the page's own, never to
// a larger one; a smaller window frees a producer already waiting once the
// page catches up to it.
TEST(ChannelFlowsTest, AChannelsOwnWindowIsNeverLarger) {
  ChannelFlows flows;
  std::shared_ptr<ChannelFlow> flow = flows.add(1);
  flows.acknowledge(1, 0);
  flow->limit(kWindow * 2);
  flow->sent(kWindow + 1);
  EXPECT_FALSE(flow->has_room());
  flow->limit(1000);
  flows.acknowledge(1, kWindow + 1 - 1000);
  EXPECT_TRUE(flow->has_room());
  flow->sent(1);
  EXPECT_FALSE(flow->has_room());
}

TEST(ChannelFlowsTest, EarlyFiguresBelongToTheirOwnChannelAndPage) {
  ChannelFlows flows;
  flows.acknowledge(3, 0);
  std::shared_ptr<ChannelFlow> other = flows.add(4);
  other->sent(kWindow + 1);
  EXPECT_TRUE(other->has_room());

  // A late figure for a channel that has ended is dropped, not kept for a
  // later channel of that id.
  { std::shared_ptr<ChannelFlow> ended = flows.add(5); }
  flows.acknowledge(5, 0);
  std::shared_ptr<ChannelFlow> later = flows.add(5);
  later->sent(kWindow + 1);
  EXPECT_TRUE(later->has_room());

  // A page loaded anew starts with no early figures.
  flows.release_all();
  std::shared_ptr<ChannelFlow> reloaded = flows.add(3);
  reloaded->sent(kWindow + 1);
  EXPECT_TRUE(reloaded->has_room());
}

}  // namespace
}  // namespace tolvanrik
