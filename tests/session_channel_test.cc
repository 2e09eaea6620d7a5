// Channel requests against a real server: what a refusal answers.
#include <chrono>

#include <gtest/gtest.h>

#include "fixtures/sshd.h"

namespace tolvanrik {
namespace {

TEST(SessionChannel, ServerWithoutSftpIsReportedAtOnce) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  testing::Sshd plain({.sftp_subsystem = false});
  ASSERT_TRUE(plain.running()) << plain.failure();
  testing::SshHarness harness;
  harness.trust(plain);
  harness.password_profile("s", plain, *account);
  ASSERT_TRUE(harness.connect("c", "s").ok);

  const auto started = std::chrono::steady_clock::now();
  auto answer = harness.call("sftp_read", {{"connId", "c"}, {"path", "/etc/hostname"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "SSH error: the server offers no SFTP (it refused the \"sftp\" subsystem)");
  // Commands still run on the same connection.
  EXPECT_EQ(harness.exec("c", "echo fine").value["stdout"], "fine\n");
}

}  // namespace
}  // namespace tolvanrik
