/*
 * Runs the start-up step against temporary data folders and checks what it loads into AppState or
 * which error ends it. A missing file means an empty list, but a damaged or unreadable one must
 * stop start-up. On failure the Store's data_dir stays empty. The permission checks run under an
 * unprivileged account, since root would pass them all.
 */
#include "lib/setup.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "fixtures/unprivileged.h"

namespace tolvanrik {
namespace {

using testing::TempDir;

// Has just the required keys, so a test loading it also sees the defaults of the optional ones.
const char* kOneProfile = R"([
  {
    "id": "a1",
    "name": "Web",
    "host": "10.0.0.1",
    "port": 22,
    "username": "root",
    "authMethod": "password"
  }
])";

TEST(SetupTest, CreatesTheDataDirectoryWithItsParentsAndWritesNothing) {
  TempDir temp;
  AppState app;
  // Neither "a" nor "b" exists yet, so the whole chain of folders has to be created.
  auto data_dir = temp.path() / "a" / "b" / kAppIdentifier;
  ASSERT_TRUE(run_setup(app, data_dir).ok());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
  EXPECT_TRUE(std::filesystem::is_empty(data_dir));
  EXPECT_EQ(app.store.data_dir, data_dir);
  EXPECT_TRUE(app.store.profiles.empty());
  EXPECT_TRUE(app.store.known_hosts.empty());
}

TEST(SetupTest, DataDirectoryFollowsXdgDataHome) {
  TempDir temp;
  setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
  EXPECT_EQ(*resolve_data_dir(), temp.path() / "com.quembra.tolvanrik");
  // A relative path in XDG_DATA_HOME is ignored, and the result falls back to .local/share under
  // HOME.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", temp.path().c_str(), 1);
  EXPECT_EQ(*resolve_data_dir(), temp.path() / ".local/share/com.quembra.tolvanrik");
  unsetenv("XDG_DATA_HOME");
}

TEST(SetupTest, LoadsProfilesAndKnownHosts) {
  TempDir temp;
  temp.write("servers.json", kOneProfile);
  // The same host appears twice on purpose: the later entry wins, so "SHA256:new" is expected. It
  // is raw text because a JSON object built in code could not hold both.
  temp.write("known_hosts.json", R"({"10.0.0.1:22": "SHA256:old", "10.0.0.1:22": "SHA256:new"})");
  AppState app;
  ASSERT_TRUE(run_setup(app, temp.path()).ok());
  ASSERT_EQ(app.store.profiles.size(), 1u);
  const auto& profile = app.store.profiles[0];
  EXPECT_EQ(profile.id, "a1");
  EXPECT_EQ(profile.port, 22);
  EXPECT_EQ(profile.auth_method, AuthMethod::Password);
  // Keys absent from the file load as empty optionals and false flags.
  EXPECT_FALSE(profile.key_path || profile.color || profile.group);
  EXPECT_FALSE(profile.has_password || profile.has_passphrase || profile.has_sudo_password);
  EXPECT_EQ(app.store.known_hosts.at("10.0.0.1:22"), "SHA256:new");
}

TEST(SetupTest, DamagedFilesEndStartUp) {
  struct Case {
    const char* file;
    const char* content;
    const char* error_part;
  };
  // Each case writes one file and leaves the other missing, which is no error, so the failure
  // comes from the file named. An empty servers.json counts as damaged and not as an empty list. A
  // repeated field in a profile is refused, unlike a repeated host in known_hosts.json.
  const Case cases[] = {
      {"servers.json", "", "line 1 column 1"},
      {"servers.json", "[] x", "line 1 column"},
      {"servers.json", R"([{"id":"a","name":"n","host":"h","port":22,"username":"u"}])",
       "missing field `authMethod`"},
      {"servers.json",
       R"([{"id":"a","id":"b","name":"n","host":"h","port":22,"username":"u","authMethod":"key"}])",
       "duplicate field `id`"},
      {"servers.json", R"([{"id":"a","name":"n","host":"h","port":70000,"username":"u","authMethod":"key"}])",
       "for `port`"},
      {"servers.json", R"([{"id":"a","name":"n","host":"h","port":22,"username":"u","authMethod":"telnet"}])",
       "unknown variant `telnet`"},
      {"servers.json", "[\"\xff\"]", "I/O error: stream did not contain valid UTF-8"},
      {"known_hosts.json", R"({"h:22": 5})", "expected a string"},
      {"known_hosts.json", "[]", "expected a map"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    temp.write(c.file, c.content);
    AppState app;
    auto status = run_setup(app, temp.path());
    ASSERT_FALSE(status.ok()) << c.content;
    EXPECT_NE(status.error().display().find(c.error_part), std::string::npos) << status.error().display();
    // A folder registered despite the failure could let a later save overwrite the damaged file.
    EXPECT_TRUE(app.store.data_dir.empty()) << "nothing registered on failure";
  }
}

TEST(SetupTest, EmptyArrayAndUnknownKeysAreFine) {
  TempDir temp;
  temp.write("servers.json",
             R"([{"id":"a","name":"n","host":"h","port":22,"username":"u","authMethod":"agent",
    "futureKey":1,"keyPath":null,"group":"G","hasSudoPassword":true}])");
  // Whitespace around the value is accepted, while other text after it, as in "[] x" above, is
  // not.
  temp.write("known_hosts.json", " {} ");
  AppState app;
  ASSERT_TRUE(run_setup(app, temp.path()).ok());
  EXPECT_EQ(app.store.profiles[0].auth_method, AuthMethod::Agent);
  EXPECT_EQ(app.store.profiles[0].group, "G");
  EXPECT_TRUE(app.store.profiles[0].has_sudo_password);
}

TEST(SetupTest, ADataDirectoryThatIsAFileFails) {
  TempDir temp;
  // A regular file occupies the path, so the folder cannot be created there.
  temp.write("taken", "x");
  AppState app;
  auto status = run_setup(app, temp.path() / "taken");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), AppError::Kind::Io);
}

// Unreadable metadata is not "missing": treating it so would let the next
// save replace every stored profile.
TEST(SetupTest, UnreadableFilesAreErrorsNotMissing) {
  TempDir temp;
  auto data_dir = temp.path() / "data";
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "servers.json") << kOneProfile;
  // Others may pass through the temp folder but not list it, so the unprivileged account can reach
  // `data_dir` and the denial comes from there.
  chmod(temp.path().c_str(), 0711);

  // Returns text so the result can be handed back from the unprivileged run; an unexpected success
  // gives a text that cannot equal `denied`.
  auto setup_error = [&] {
    AppState app;
    auto status = run_setup(app, data_dir);
    return status.ok() ? std::string("setup succeeded") : status.error().display();
  };
  const std::string denied = "I/O error: Permission denied (os error 13)";

  chmod(data_dir.c_str(), 0300);  // no search permission: the file's metadata cannot be read
  EXPECT_EQ(testing::run_unprivileged(setup_error), denied);

  // Opens the folder to everyone, so that the second denial can come only from the file's own
  // mode.
  chmod(data_dir.c_str(), 0777);
  chmod((data_dir / "servers.json").c_str(), 0000);  // it exists but cannot be read
  EXPECT_EQ(testing::run_unprivileged(setup_error), denied);
}

}  // namespace
}  // namespace tolvanrik
