/*
 * Drives host_trust through the dispatcher and checks both places a fingerprint lives: the store's
 * map in memory and known_hosts.json in a temporary data folder. A server id leads to its profile,
 * whose host and port form the key, so profiles with the same address share one entry. The cases
 * cover replacing a key, an unknown server, and a write that fails and is tried again.
 */
#include "commands/host_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/dispatch.h"
#include "fixtures/temp_dir.h"
#include "fixtures/unprivileged.h"
#include "store/known_hosts.h"
#include "store/profile_json.h"
#include "store/profile_store.h"

namespace tolvanrik {
namespace {

using nlohmann::json;

class HostTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = temp_.path() / "data";
    std::filesystem::create_directory(data_dir_);
    store().data_dir = data_dir_;
  }

  Store& store() { return harness_.app().store; }
  // Profiles without secrets: the credential store is never reached.
  void add_profile(const std::string& id, const std::string& host, int port) {
    json value = {{"id", id},     {"name", id},      {"host", host},
                  {"port", port}, {"username", "u"}, {"authMethod", "agent"}};
    ASSERT_TRUE(save_profile(store(), *read_server_input(value)).ok());
  }
  testing::Answer trust(const std::string& server_id, const std::string& fingerprint) {
    return harness_.call("host_trust", {{"serverId", server_id}, {"fingerprint", fingerprint}});
  }
  std::string hosts_file() { return temp_.read("data/known_hosts.json"); }

  // Members are destroyed in reverse order, so the harness and its store go before temp_.
  testing::TempDir temp_;
  std::filesystem::path data_dir_;
  testing::DispatchHarness harness_;
};

TEST_F(HostTrustTest, ProfilesOnOneHostAndPortShareTheirKey) {
  add_profile("web", " 10.0.0.7 ", 2222);  // trimmed when saved
  add_profile("web-as-root", "10.0.0.7", 2222);
  add_profile("web-other-port", "10.0.0.7", 22);

  auto answer = trust("web", "SHA256:first");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  auto root = get_profile(store(), "web-as-root");
  EXPECT_EQ(known_host_fingerprint(store(), root->host, root->port),
            std::optional<std::string>("SHA256:first"));
  EXPECT_EQ(known_host_fingerprint(store(), "10.0.0.7", 22), std::nullopt);
  EXPECT_EQ(hosts_file(), "{\n  \"10.0.0.7:2222\": \"SHA256:first\"\n}");

  // A changed key replaces the old one; the file keeps one member for it.
  ASSERT_TRUE(trust("web-as-root", "SHA256:second").ok);
  EXPECT_EQ(hosts_file(), "{\n  \"10.0.0.7:2222\": \"SHA256:second\"\n}");

  ASSERT_TRUE(trust("web-other-port", "").ok);  // stored as given, never checked
  // Comparing the parsed map leaves the order of the two members in the file open.
  auto on_file = parse_known_hosts(hosts_file());
  ASSERT_TRUE(on_file.ok());
  EXPECT_EQ(*on_file, (std::unordered_map<std::string, std::string>{{"10.0.0.7:2222", "SHA256:second"},
                                                                    {"10.0.0.7:22", ""}}));
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "known_hosts.json.tmp"));
}

TEST_F(HostTrustTest, UnknownServerChangesNothing) {
  add_profile("known", "h", 22);
  auto answer = trust("unknown", "SHA256:x");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Server not found");
  // The failed look-up must come before any change, in memory or on disk.
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "known_hosts.json"));
  EXPECT_TRUE(store().known_hosts.empty());

  auto missing = harness_.call("host_trust", {{"serverId", "known"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("invalid args `fingerprint`"), std::string::npos);
}

TEST_F(HostTrustTest, FailedWriteKeepsTheKeyForThisRunAndARetryWrites) {
  ::chmod(temp_.path().c_str(), 0755);
  // Root passes permission checks, so the body below runs unprivileged; it must own the folder to
  // change its mode, hence the hand-over to uid 65534.
  if (::geteuid() == 0) ASSERT_EQ(::chown(data_dir_.c_str(), 65534, 65534), 0);
  // Saved while the folder is still writable, since trust needs the profile to find host and port.
  add_profile("s", "h", 22);

  // The body returns an empty text on success, else what went wrong first.
  std::string outcome = testing::run_unprivileged([&]() -> std::string {
    ::chmod(data_dir_.c_str(), 0555);
    auto failed = trust("s", "SHA256:k");
    if (failed.ok) return "a write into a read-only folder succeeded";
    if (failed.value != "I/O error: Permission denied (os error 13)")
      return "wrong error: " + failed.value.dump();
    if (known_host_fingerprint(store(), "h", 22) != "SHA256:k") return "the key is not trusted in memory";
    if (std::filesystem::exists(data_dir_ / "known_hosts.json")) return "a file was written";
    ::chmod(data_dir_.c_str(), 0755);
    // The same fingerprint is already in memory, yet this call must still write the file; skipping
    // unchanged keys would leave it missing.
    if (!trust("s", "SHA256:k").ok) return "the retry failed";
    if (hosts_file() != "{\n  \"h:22\": \"SHA256:k\"\n}") return "the retry wrote " + hosts_file();
    return "";
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace tolvanrik
