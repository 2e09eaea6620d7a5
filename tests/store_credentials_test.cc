/*
 * Runs the system credential store against a private Secret Service and checks what can be read
 * back through the store and through the `secret-tool` client. An entry is addressed by profile id
 * and credential kind, joined into one account name. The store itself reports removing a missing
 * entry as an error, while `apply_secret`, the step used when saving a profile, accepts it and
 * keeps a has-secret flag in line with what is stored. The private service has to be set up before
 * a store is made, and entries may outlive a test, so the tests use ids of their own.
 */
#include "platform/secret_service_store.h"
#include "store/credentials.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/secret_service.h"

namespace tolvanrik {
namespace {

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the store made on the next line works with the private service and not
    // with the user's own keyring.
    testing::use_private_secret_service();
    store_ = make_system_credential_store();
  }

  std::shared_ptr<CredentialStore> store_;
};

// What another Secret Service client sees for an account.
std::string secret_tool(const std::string& arguments) {
  // The arguments go through the shell unquoted, so callers pass plain words. Error output is
  // folded in, so a failed lookup shows its message in the failed comparison.
  std::string command = "secret-tool " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  // The exit status is dropped; callers judge by the text alone.
  return output;
}

TEST_F(CredentialStoreTest, StoresReplacesAndRemovesOneEntryPerAccount) {
  ASSERT_TRUE(store_->set("srv-1", CredentialKind::Password, "first").ok());
  ASSERT_TRUE(store_->set("srv-1", CredentialKind::Password, "second").ok());
  ASSERT_TRUE(store_->set("srv-1", CredentialKind::Sudo, "root pw").ok());

  // The outer `*` opens the result and leaves an optional: a missing entry is a success holding
  // nullopt, not an error.
  EXPECT_EQ(*store_->get("srv-1", CredentialKind::Password), std::optional<std::string>("second"));
  EXPECT_EQ(*store_->get("srv-1", CredentialKind::Sudo), std::optional<std::string>("root pw"));
  EXPECT_EQ(*store_->get("srv-1", CredentialKind::Passphrase), std::nullopt);

  ASSERT_TRUE(store_->remove("srv-1", CredentialKind::Password).ok());
  EXPECT_EQ(*store_->get("srv-1", CredentialKind::Password), std::nullopt);
  EXPECT_EQ(*store_->get("srv-1", CredentialKind::Sudo), std::optional<std::string>("root pw"));

  // Removing twice is an error at this level, unlike reading a missing entry. `apply_secret` has
  // to turn this case into success for a save.
  auto again = store_->remove("srv-1", CredentialKind::Password);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Keychain error: No matching entry found in secure storage");
}

TEST_F(CredentialStoreTest, EntryCarriesServiceAccountAndLabelForOtherClients) {
  ASSERT_TRUE(store_->set("6f1c", CredentialKind::Passphrase, "key words").ok());
  // The comparison is exact, so the secret must be stored without an added newline or any encoding
  // around it.
  EXPECT_EQ(secret_tool("lookup service com.quembra.tolvanrik account 6f1c:passphrase"), "key words");
  std::string listing = secret_tool("search --all service com.quembra.tolvanrik account 6f1c:passphrase");
  EXPECT_NE(listing.find("label = 6f1c:passphrase.com.quembra.tolvanrik"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.account = 6f1c:passphrase"), std::string::npos) << listing;

  // An entry deleted behind the program's back simply reads as absent.
  secret_tool("clear service com.quembra.tolvanrik account 6f1c:passphrase");
  EXPECT_EQ(get_secret(store_.get(), "6f1c", CredentialKind::Passphrase), std::nullopt);
}

TEST_F(CredentialStoreTest, SecretsComeBackByteForByte) {
  // The explicit length 10 counts "nul", the zero byte and "inside" (3 + 1 + 6); without it the
  // string would end at "nul" and the zero byte would go untested.
  const std::string secrets[] = {" ", "p\xC3\xA4ss \xF0\x9F\x94\x91 word", std::string("nul\0inside", 10),
                                 std::string(4000, 'x')};
  for (const auto& secret : secrets) {
    // The same entry is overwritten in each round, so a leftover from the longer or shorter secret
    // before it would show as well.
    ASSERT_TRUE(store_->set("bytes", CredentialKind::Password, secret).ok());
    auto stored = store_->get("bytes", CredentialKind::Password);
    ASSERT_TRUE(stored.ok()) << stored.error().display();
    EXPECT_EQ(*stored, std::optional<std::string>(secret));
  }
}

// The account name is the id, a colon and the kind. The id "a:password" therefore leads to
// "a:password:password", not to the entry "a:password" that belongs to id "a".
TEST_F(CredentialStoreTest, IdsNeverShareAnEntry) {
  ASSERT_TRUE(store_->set("a", CredentialKind::Password, "for a").ok());
  ASSERT_TRUE(store_->set("b", CredentialKind::Password, "for b").ok());
  EXPECT_EQ(*store_->get("a", CredentialKind::Password), std::optional<std::string>("for a"));
  // "a:password" must not be reachable through an id that contains it.
  EXPECT_EQ(*store_->get("a:password", CredentialKind::Password), std::nullopt);
}

TEST_F(CredentialStoreTest, WorksFromAThreadWithoutMainLoop) {
  ASSERT_TRUE(store_->set("threaded", CredentialKind::Sudo, "from main").ok());
  std::optional<std::string> seen;
  std::thread reader([&] { seen = get_secret(store_.get(), "threaded", CredentialKind::Sudo); });
  // The join also orders the accesses: `seen` is written by the reader thread and may be read here
  // without a lock only after it has ended.
  reader.join();
  EXPECT_EQ(seen, std::optional<std::string>("from main"));
}

TEST(CredentialApplyTest, AbsentKeepsEmptyDeletesTextSets) {
  testing::use_private_secret_service();
  auto store = make_system_credential_store();
  // `flag_before` and `flag_after` are the profile's has-secret flag around the call. `input` has
  // three meanings: nullopt leaves things alone, an empty string deletes, and other text is
  // stored.
  struct Case {
    const char* what;
    std::optional<std::string> input;
    bool flag_before;
    bool flag_after;
    std::optional<std::string> stored_after;
  };
  const Case cases[] = {
      {"absent keeps a stored secret", std::nullopt, true, true, "old"},
      {"empty deletes it", "", true, false, std::nullopt},
      {"text replaces it", "new", true, true, "new"},
      {"one space is a real password", " ", false, true, " "},
  };
  for (const auto& c : cases) {
    // Stores "old" again for each row, so a row does not depend on the one before, such as the row
    // that deletes the entry.
    ASSERT_TRUE(store->set("apply", CredentialKind::Password, "old").ok());
    // Passed by reference and updated by `apply_secret`; a copy keeps the table constant.
    bool flag = c.flag_before;
    EXPECT_TRUE(apply_secret(store.get(), "apply", CredentialKind::Password, c.input, flag).ok()) << c.what;
    EXPECT_EQ(flag, c.flag_after) << c.what;
    EXPECT_EQ(get_secret(store.get(), "apply", CredentialKind::Password), c.stored_after) << c.what;
  }
  // Deleting what was never stored is no failure of a save.
  bool flag = false;
  // The store's own `remove` would fail here with "No matching entry"; the save must still succeed
  // and leave the flag false.
  EXPECT_TRUE(apply_secret(store.get(), "never", CredentialKind::Sudo, std::string(), flag).ok());
  EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace tolvanrik
