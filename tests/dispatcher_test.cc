/*
 * Checks the path of a call by name: the look-up, reading typed arguments and the answer, plus the
 * channels a command can send output on. The harness supplies the application state and records
 * what channels post, so the tests can compare answers and messages. The reader test skips the
 * look-up and builds its own contexts, while the channel test drives a SequencedChannel directly.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include "fixtures/dispatch.h"

namespace tolvanrik {
namespace {

using testing::DispatchHarness;

TEST(DispatcherTest, NamesMatchOnlyExactly) {
  struct Case {
    const char* name;
    bool handled;
  };
  // One name matches; a change of case, a missing last letter, a trailing space, a shorter prefix
  // and the empty name must all count as unknown.
  const Case cases[] = {
      {"job_cancel", true},   {"Job_Cancel", false}, {"JOB_CANCEL", false},      {"job_cance", false},
      {"job_cancel ", false}, {"job", false},        {"no_such_command", false}, {"", false},
  };
  DispatchHarness harness;
  for (const auto& c : cases) {
    auto answer = harness.call(c.name, {{"jobId", "x"}});
    EXPECT_EQ(answer.handled, c.handled) << c.name;
    if (!c.handled) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, "command " + std::string(c.name) + " not found");
    }
  }
}

TEST(DispatcherTest, InlineCommandAnswersNullAndTheNextCallWorks) {
  DispatchHarness harness;
  auto bad = harness.call("job_cancel", nlohmann::json::object());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            "invalid args `jobId` for command `job_cancel`: command job_cancel missing required key jobId");
  // No job has this id, yet cancelling it is no error: the answer is null.
  auto good = harness.call("job_cancel", {{"jobId", "never-registered"}});
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.value.dump(), "null");
}

// The typed readers, checked through a context of their own.
TEST(DispatcherTest, ArgumentReadersApplyTheTypedRules) {
  DispatchHarness harness;
  std::vector<std::uint64_t> channel_ids;
  // Builds a fresh context per check; its channel factory notes each id asked for, which later
  // shows whether a reader got as far as making a channel.
  auto context = [&](nlohmann::json args) {
    return CommandContext(harness.app(), "term_resize", std::move(args), [&](std::uint64_t id) {
      channel_ids.push_back(id);
      return std::shared_ptr<Channel>(std::make_shared<SequencedChannel>(id, harness.channels().poster()));
    });
  };
  const std::string prefix = "invalid args `cols` for command `term_resize`: ";
  struct Case {
    nlohmann::json value;
    std::string error;  // empty: accepted
  };
  // 4294967295 is the largest u32 and passes; 4294967296 is one too many. Null and text that looks
  // like a number are type errors, not values to convert.
  const Case u32_cases[] = {
      {0, ""},
      {4294967295ull, ""},
      {4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {-1, "invalid value: integer `-1`, expected u32"},
      {1.5, "invalid value: floating point `1.5`, expected u32"},
      {"80", "invalid type: string \"80\", expected u32"},
      {nullptr, "invalid type: null, expected u32"},
  };
  for (const auto& c : u32_cases) {
    auto result = context({{"cols", c.value}}).u32("cols");
    if (c.error.empty())
      EXPECT_TRUE(result.ok()) << c.value;
    else
      EXPECT_EQ(result.error().display(), prefix + c.error) << c.value;
  }
  EXPECT_EQ(context({}).u32("cols").error().display(),
            prefix + "command term_resize missing required key cols");

  // The star unwraps the Result, so this expects an empty optional, not the value false; a null
  // argument counts as absent too, while a wrong type is an error.
  EXPECT_FALSE(*context({}).optional_bool("sudo"));
  EXPECT_FALSE(*context({{"sudo", nullptr}}).optional_bool("sudo"));
  EXPECT_EQ(*context({{"sudo", true}}).optional_bool("sudo"), true);
  EXPECT_FALSE(context({{"sudo", "yes"}}).optional_bool("sudo").ok());
  EXPECT_FALSE(*context({}).optional_u64("maxBytes"));
  EXPECT_EQ(*context({{"maxBytes", 10}}).optional_u64("maxBytes"), 10u);
  EXPECT_FALSE(context({{"port", 65536}}).u16("port").ok());
  EXPECT_EQ(*context({{"port", 65535}}).u16("port"), 65535);
  EXPECT_EQ(*context({{"ids", {"a", "b"}}}).text_list("ids"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(context({{"ids", {"a", 1}}}).text_list("ids").ok());

  EXPECT_TRUE(context({{"onData", "__CHANNEL__:42"}}).channel("onData").ok());
  EXPECT_EQ(channel_ids, std::vector<std::uint64_t>{42});
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:4x", "__CHANNEL__:-1", "CHANNEL:4", "__channel__:4"}) {
    auto result = context({{"onData", bad}}).channel("onData");
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_NE(result.error().display().find("__CHANNEL__:<number>"), std::string::npos);
  }
  EXPECT_FALSE(context({{"onData", 4}}).channel("onData").ok());
  // Still 1, from id 42: none of the rejected values reached the factory.
  EXPECT_EQ(channel_ids.size(), 1u);
}

TEST(DispatcherTest, ChannelsNumberTheirMessagesInSendOrder) {
  DispatchHarness harness;
  {
    // The inner scope matters: the destructor posts the end message, which takes the next number,
    // so three sends give four messages, numbered 0 to 3.
    SequencedChannel channel(7, harness.channels().poster());
    channel.send_bytes("ab");
    channel.send_json({{"done", true}});
    channel.send_bytes("");
  }
  auto messages = harness.channels().messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3].dump(), R"({"channel":7,"seq":3,"end":true})");
  EXPECT_EQ(messages[0].dump(), R"({"channel":7,"seq":0,"bytes":"YWI="})");
  EXPECT_EQ(messages[1].dump(), R"({"channel":7,"seq":1,"json":{"done":true}})");
  // The empty send still uses up a number.
  EXPECT_EQ(messages[2]["seq"], 2);
  EXPECT_EQ(harness.channels().bytes(7), "ab");
}

}  // namespace
}  // namespace tolvanrik
