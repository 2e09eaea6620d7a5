// Key logins with every private-key format we read, made at test time by
// ssh-keygen, openssl and puttygen.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/sshd.h"
#include "fixtures/temp_dir.h"
#include "ssh/private_key.h"
#include "ssh/putty_key.h"

namespace tolvanrik {
namespace {

using testing::run_shell;
using testing::Sshd;
using testing::SshHarness;

// One row of the format table. The conversion text runs in the shell that make_key() sets up, so
// it can use $src and $key and may leave helper files beside them.
struct KeyFormat {
  const char* name;
  const char* type;        // ssh-keygen -t
  std::string convert;     // shell text turning $src (plain OpenSSH) into $key
  std::string passphrase;  // what the profile stores
};

// The tests below pick rows by position, so new formats belong at the end. Rows 1, 5, 9 and 11,
// counted from zero, must stay encrypted, and row 10 must stay an unencrypted PuTTY key.
const KeyFormat kFormats[] = {
    {"OpenSSH Ed25519", "ed25519", "cp $src $key", ""},
    {"OpenSSH RSA, encrypted", "rsa", "cp $src $key && ssh-keygen -q -p -P '' -N secret1 -f $key", "secret1"},
    {"PEM PKCS#1 RSA", "rsa", "cp $src $key && ssh-keygen -q -p -P '' -N '' -m PEM -f $key", ""},
    {"PEM SEC1 ECDSA", "ecdsa", "cp $src $key && ssh-keygen -q -p -P '' -N '' -m PEM -f $key", ""},
    {"PKCS#8 ECDSA", "ecdsa", "cp $src $key && ssh-keygen -q -p -P '' -N '' -m PKCS8 -f $key", ""},
    {"PKCS#8 RSA, encrypted", "rsa",
     "cp $src $key.pem && ssh-keygen -q -p -P '' -N '' -m PEM -f $key.pem && "
     "openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret2 -in $key.pem -out $key",
     "secret2"},
    {"legacy encrypted PEM RSA", "rsa",
     "cp $src $key.pem && ssh-keygen -q -p -P '' -N '' -m PEM -f $key.pem && "
     "openssl rsa -traditional -aes256 -passout pass:secret3 -in $key.pem -out $key 2>/dev/null",
     "secret3"},
    {"legacy encrypted PEM ECDSA", "ecdsa",
     "cp $src $key.pem && ssh-keygen -q -p -P '' -N '' -m PEM -f $key.pem && "
     "openssl ec -aes256 -passout pass:secret4 -in $key.pem -out $key 2>/dev/null",
     "secret4"},
    {"PuTTY v2 RSA", "rsa", "puttygen $src -O private -o $key --ppk-param version=2", ""},
    {"PuTTY v2 Ed25519, encrypted", "ed25519",
     "echo secret5 > $key.pass && puttygen $src -O private -o $key --ppk-param version=2 --new-passphrase "
     "$key.pass",
     "secret5"},
    {"PuTTY v3 ECDSA", "ecdsa", "puttygen $src -O private -o $key --ppk-param version=3", ""},
    {"PuTTY v3 Ed25519, encrypted (Argon2id)", "ed25519",
     "echo secret6 > $key.pass && puttygen $src -O private -o $key --ppk-param version=3 --new-passphrase "
     "$key.pass",
     "secret6"},
    {"PuTTY v3 RSA, encrypted (Argon2i)", "rsa",
     "echo secret7 > $key.pass && puttygen $src -O private -o $key --ppk-param version=3,kdf=argon2i "
     "--new-passphrase $key.pass",
     "secret7"},
};

// Makes the key of `format` under `dir` and answers its path and public line.
std::pair<std::string, std::string> make_key(const testing::TempDir& dir, const KeyFormat& format,
                                             int index) {
  // The index keeps the files of several keys apart in one directory. Reusing one would make
  // ssh-keygen stop to ask about overwriting.
  const std::string src = (dir.path() / ("src" + std::to_string(index))).string();
  const std::string key = (dir.path() / ("key" + std::to_string(index))).string();
  // The steps are joined with && so that any failure shows in the status. The public line is taken
  // from $src, which is always plain OpenSSH, because ssh-keygen may not read the converted file
  // or may ask for its passphrase.
  const std::string script = "src=" + src + "; key=" + key + "; ssh-keygen -q -t " + format.type +
                             " -N '' -f $src && " + format.convert + " && ssh-keygen -y -f $src";
  // The parentheses gather the error output of every step, so a failure message shows what the
  // tools said. On success the output is used as the public line.
  auto made = run_shell("(" + script + ") 2>&1");
  EXPECT_EQ(made.status, 0) << format.name << ": " << made.output;
  return {key, made.output};
}

struct Login {
  Sshd* server;
  testing::TestAccount account;
};

// Prefers the dedicated test account and falls back to the user running the tests, which will do
// here because key logins need no password. Empty means that there is no server.
std::optional<Login> login_account() {
  Sshd* server = Sshd::shared();
  if (!server) return std::nullopt;
  if (const auto* account = testing::test_account()) return Login{server, *account};
  return Login{server, testing::current_user()};
}

TEST(SshKeys, EveryFormatLogsIn) {
  auto login = login_account();
  if (!login) GTEST_SKIP() << "no test sshd: " << Sshd::unavailable_reason();
  if (run_shell("command -v puttygen").status != 0) GTEST_SKIP() << "puttygen (putty-tools) is not installed";
  testing::TempDir dir;
  SshHarness harness;
  harness.trust(*login->server);
  int index = 0;
  for (const auto& format : kFormats) {
    auto [path, public_line] = make_key(dir, format, ++index);
    // The server must know the public key before the connect below, as it is the only credential
    // the profile has.
    login->server->authorize_key(login->account.user, public_line);
    const std::string id = "k" + std::to_string(index);
    harness.key_profile(id, *login->server, login->account.user, path, format.passphrase);
    auto answer = harness.connect(id, id);
    // Stops at the first format that cannot log in, since the command after it needs the
    // connection.
    ASSERT_TRUE(answer.ok) << format.name << ": " << answer.value.dump();
    EXPECT_EQ(harness.exec(id, "whoami").value["stdout"], login->account.user + "\n") << format.name;
  }
}

TEST(SshKeys, WrongOrMissingPassphraseIsReported) {
  testing::TempDir dir;
  const std::string failure_start = "Could not load private key (";
  // These count from one, like the file numbers: 2 is row 1 of the table. The four are an
  // encrypted OpenSSH, a PKCS#8, a PuTTY v2 and a PuTTY v3 key.
  for (int index : {2, 6, 10, 12}) {
    const KeyFormat& format = kFormats[index - 1];
    auto [path, public_line] = make_key(dir, format, index);
    // The empty optional means that no passphrase was given at all, which must fail as a key error
    // just like a wrong one.
    for (std::optional<std::string> passphrase :
         {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
      auto key = load_private_key(path, passphrase);
      EXPECT_FALSE(key.ok()) << format.name;
      if (!key.ok()) EXPECT_EQ(key.error().kind(), AppError::Kind::Key) << format.name;
    }
  }
  // The connect error wraps the reason.
  auto login = login_account();
  // Returns instead of skipping, because the checks above needed no server and their result should
  // count.
  if (!login) return;
  SshHarness harness;
  harness.trust(*login->server);
  // Index 99 avoids the names already used in this directory. The public line is not authorized on
  // the server, because loading the key has to fail before any login.
  auto [path, public_line] = make_key(dir, kFormats[11], 99);
  harness.key_profile("k", *login->server, login->account.user, path, "wrong");
  auto answer = harness.connect("k", "k");
  EXPECT_EQ(answer.value.get<std::string>(),
            failure_start +
                "Key error: PuTTY key: wrong passphrase). If the key is encrypted, set its passphrase.");
}

TEST(SshKeys, DamagedPuttyFileIsRefused) {
  testing::TempDir dir;
  // Index 1 makes the file "key1" that is read back below.
  auto [path, public_line] = make_key(dir, kFormats[10], 1);
  std::string text = dir.read("key1");
  const auto at = text.find("Private-Lines");
  ASSERT_NE(at, std::string::npos);
  std::string damaged = text;
  // The search ends at the line break after the Private-Lines header, so +1 is the first character
  // of the key data and +2 the second. Flipping the lowest bit always changes it, for example B
  // (0x42) into C (0x43), and keeps the length.
  damaged[damaged.find('\n', at) + 2] ^= 1;  // one changed character of the private part
  auto key = putty_key_to_openssh(damaged, "");
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().inner().find("PuTTY key"), std::string::npos);
  // The untouched text must still convert, which shows that the changed character alone caused the
  // refusal.
  EXPECT_TRUE(putty_key_to_openssh(text, "").ok());
}

TEST(SshKeys, TildePathUsesHomeThenUserProfile) {
  const char* saved = std::getenv("HOME");
  // Copied before the first setenv, because the pointer from getenv may no longer be valid after
  // the environment changes.
  const std::string home = saved ? saved : "";
  setenv("HOME", "/h", 1);
  setenv("USERPROFILE", "/u", 1);
  EXPECT_EQ(expand_key_path("~/.ssh/id_ed25519"), "/h/.ssh/id_ed25519");
  unsetenv("HOME");
  EXPECT_EQ(expand_key_path("~/.ssh/id_ed25519"), "/u/.ssh/id_ed25519");
  // Only a leading "~/" is expanded; a lone tilde and an absolute path come back as they were.
  EXPECT_EQ(expand_key_path("~"), "~");
  EXPECT_EQ(expand_key_path("/abs/key"), "/abs/key");
  unsetenv("USERPROFILE");
  // With neither variable set there is nothing to put in place of the tilde, so the path stays
  // unchanged.
  EXPECT_EQ(expand_key_path("~/k"), "~/k");
  // Other tests in this process may need HOME. The checks above use EXPECT, which carries on after
  // a failure, so this line is still reached.
  if (saved) setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace tolvanrik
