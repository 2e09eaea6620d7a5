// The channel inbox's flow control, without a server: the executor stops
// taking data at the high mark and is told to resume at the low mark.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "ssh/channel_inbox.h"
#include "ssh/queued_output.h"

namespace tolvanrik {
namespace {

ChannelEvent data(std::size_t size) {
  ChannelEvent event{ChannelEvent::Kind::Data};
  event.bytes.assign(size, 'x');
  return event;
}

// Takes one event as the consumer does, on its own executor.
ChannelEvent take(asio::io_context& io, ChannelInbox& inbox) {
  ChannelEvent taken{ChannelEvent::Kind::Aborted};
  inbox.async_next(asio::bind_executor(io, [&](ChannelEvent event) { taken = std::move(event); }));
  io.restart();
  io.run();
  return taken;
}

TEST(ChannelInbox, PausesAtTheHighMarkAndResumesAtTheLowMark) {
  asio::io_context io;
  auto inbox = std::make_shared<ChannelInbox>();
  int resumed = 0;
  inbox->set_resume([&] { ++resumed; });

  constexpr std::size_t kChunk = 64 << 10;
  std::size_t queued = 0;
  while (inbox->has_room()) {
    inbox->push(data(kChunk));
    queued += kChunk;
  }
  EXPECT_EQ(queued, ChannelInbox::kHighWater);
  inbox->mark_paused();

  // Draining down to just above the low mark resumes nothing.
  while (queued - kChunk > ChannelInbox::kLowWater) {
    EXPECT_EQ(take(io, *inbox).bytes.size(), kChunk);
    queued -= kChunk;
    EXPECT_EQ(resumed, 0) << queued;
  }
  EXPECT_TRUE(inbox->has_room());
  // The event that brings the queue to the low mark resumes, once.
  take(io, *inbox);
  EXPECT_EQ(resumed, 1);
  take(io, *inbox);
  EXPECT_EQ(resumed, 1);
}

TEST(ChannelInbox, AnUnpausedInboxNeverResumes) {
  asio::io_context io;
  auto inbox = std::make_shared<ChannelInbox>();
  int resumed = 0;
  inbox->set_resume([&] { ++resumed; });
  inbox->push(data(ChannelInbox::kHighWater));
  EXPECT_FALSE(inbox->has_room());
  take(io, *inbox);
  EXPECT_EQ(resumed, 0);
}

TEST(ChannelInbox, ClosedRepeatsAndDropsLaterEvents) {
  asio::io_context io;
  auto inbox = std::make_shared<ChannelInbox>();
  inbox->push(data(3));
  ChannelEvent closed{ChannelEvent::Kind::Closed};
  closed.text = "why";
  inbox->push(closed);
  inbox->push(data(5));
  EXPECT_EQ(take(io, *inbox).bytes, "xxx");
  for (int i = 0; i < 2; ++i) {
    ChannelEvent event = take(io, *inbox);
    EXPECT_EQ(event.kind, ChannelEvent::Kind::Closed);
    EXPECT_EQ(event.text, "why");
  }
}

ChannelEvent event_of(ChannelEvent::Kind kind, std::string bytes = "") {
  ChannelEvent event{kind};
  event.bytes = std::move(bytes);
  return event;
}

// Queued data of the same stream joins the event in order until it holds
// the bound; the first other event met comes back to be handled next.
TEST(ChannelInbox, QueuedDataOfOneStreamJoinsUpToTheBound) {
  using Kind = ChannelEvent::Kind;
  asio::io_context io;
  auto inbox = std::make_shared<ChannelInbox>();
  for (ChannelEvent event :
       {event_of(Kind::Data, "ab"), event_of(Kind::Data, "cd"), event_of(Kind::Data, "ef"),
        event_of(Kind::ExtendedData, "gh"), event_of(Kind::ExitStatus)})
    inbox->push(std::move(event));

  ChannelEvent first = take(io, *inbox);
  EXPECT_FALSE(gather_queued_data(*inbox, first, 3));
  EXPECT_EQ(first.bytes, "abcd");
  std::optional<ChannelEvent> other = gather_queued_data(*inbox, first, 100);
  EXPECT_EQ(first.bytes, "abcdef");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, Kind::ExtendedData);
  EXPECT_EQ(other->bytes, "gh");
  other = gather_queued_data(*inbox, *other, 100);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, Kind::ExitStatus);
  EXPECT_FALSE(gather_queued_data(*inbox, first, 100));  // nothing queued
}

}  // namespace
}  // namespace tolvanrik
