// The updater against a real HTTPS server on loopback (its own certificate,
// trusted through libcurl's CA option) serving manifests and artifacts
// signed by the real minisign with keys made here.
#include <elf.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.h"
#include "fixtures/unprivileged.h"
#include "platform/minisign.h"
#include "platform/updater.h"
#include "platform/updater_plugin.h"

namespace tolvanrik::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Gives the whole file as raw bytes. A file that can't be opened reads as an empty string and
// raises no error, so a missing file shows up only where a caller compares or uses the content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Creates the parent folders first, then replaces whatever the file held. The stream is a
// temporary, so it is flushed and closed when the statement ends and the content is on disk for
// the next reader.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs a program to its end with no input; true when it exits with 0.
bool run(std::vector<std::string> argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The child takes no input, so a program that asks a question meets the end of input instead
    // of waiting on the terminal. Its standard error stays connected, so its complaints still show
    // in the test log.
    freopen("/dev/null", "r", stdin);
    freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    // execvp finds the end of the arguments by a null pointer. The other pointers lead into argv,
    // which stays alive in the child until the exec replaces it.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for instance because the program is not installed. _exit
    // leaves without the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal counts as a failure too: WIFEXITED is false for it, and its exit
  // code would mean nothing.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A key pair as two files on disk. Signing passes the secret file's path to minisign, while the
// updater's settings take the public file's content through public_base64().
struct MinisignKey {
  fs::path public_file;
  fs::path secret_file;
  // Base64 of the whole key file, the form the build setting holds.
  std::string public_base64() const {
    const std::string text = read_file(public_file);
    std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts the closing zero that libsodium writes, so 3 bytes of text reserve 5
    // characters for 4 of Base64. The last one is cut off to keep a zero byte out of the key.
    encoded.resize(encoded.size() - 1);
    return encoded;
  }
};

MinisignKey make_key(const fs::path& folder) {
  MinisignKey key{folder / "minisign.pub", folder / "minisign.key"};
  fs::create_directories(folder);
  // With -W the secret key has no password, which lets sign() run minisign without input; -f
  // replaces files already there. The check is an EXPECT because gtest's ASSERT macros can't be
  // used in a function that returns a value.
  EXPECT_TRUE(run({"minisign", "-G", "-W", "-f", "-p", key.public_file, "-s", key.secret_file}));
  return key;
}

// What a release's signature says of the build it signs.
std::string signed_as(const std::string& version, const std::string& platform = kUpdatePlatform) {
  // For version 0.0.9 and the default platform this gives "tolvanrik version:0.0.9 platform:"
  // followed by kUpdatePlatform. sign() puts it in the trusted comment, which minisign signs as
  // well, so it can't be edited without breaking the signature.
  return "tolvanrik version:" + version + " platform:" + platform;
}

// The signature file's text for `file`, signed with `key`.
std::string sign(const MinisignKey& key, const fs::path& file, bool legacy = false,
                 const std::string& comment = signed_as("0.2.0")) {
  // The signature lands beside the file under a fixed name, so signing the same file again
  // replaces it. The text is therefore read back and returned at once; the suite setup relies on
  // this when it signs one artifact in both formats.
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",      "-s", key.secret_file, "-m", file,
                                   "-x",       signature, "-t", comment};
  if (legacy) argv.push_back("-l");
  EXPECT_TRUE(run(argv));
  return read_file(signature);
}

// Owns the HTTPS server, a Python script running as a child process. The constructor returns once
// the script has printed its port or closed its output, and the destructor ends the process and
// waits for it. A port of 0 means that it did not start.
class UpdateServer {
 public:
  UpdateServer(const fs::path& root, const fs::path& tls) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The script's standard output becomes the pipe. Both original descriptors are closed
      // afterwards, so the pipe's write end lives exactly as long as the script's output does.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", TOLVANRIK_UPDATE_SERVER, root.c_str(), tls.c_str(), nullptr);
      _exit(127);
    }
    // The parent has to give up its own copy of the write end. If it kept it, a script that dies
    // before printing a port would leave the read below waiting forever instead of seeing the end
    // of the pipe.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // An empty line means that the script ended or failed before naming a port. It becomes 0,
    // which SetUp() turns into a readable failure.
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~UpdateServer() {
    // pid_ is -1 when the pipe or the fork failed. The guard matters because kill() with -1
    // signals every process this user may signal, and with 0 the whole process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string random_bytes(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. Each byte is
  // the low eight bits of one generated number.
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Keys, signatures, artifact and server are made once for the suite, since they are slow to make
// and the tests only read them. Each test gets its own install folder and executable. The served
// folder is shared, so a test writes the manifests it needs itself before it checks for an update.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new TempDir();
    const fs::path root = folder->path() / "www";
    trusted = make_key(folder->path() / "trusted");
    other = make_key(folder->path() / "other");
    // A real program for this machine, made larger.
    artifact = read_file("/bin/true") + random_bytes(700 * 1024);
    write_file(root / "tolvanrik-0.2.0", artifact);
    good_signature = sign(trusted, root / "tolvanrik-0.2.0");
    legacy_signature = sign(trusted, root / "tolvanrik-0.2.0", true);
    std::string tampered = artifact;
    // One flipped bit at a third of the length, at least 238,933 bytes in, leaves both the size
    // and the ELF header as they were. Only the signature can tell this file from the good one.
    tampered[tampered.size() / 3] ^= 1;
    write_file(root / "tampered", tampered);
    // The same bytes as the good artifact with a valid signature by the wrong key, so a refusal
    // can only be about who signed it.
    write_file(root / "by-other-key", artifact);
    other_signature = sign(other, root / "by-other-key");
    // The folder has to exist before the server starts, as the server is handed its path. config()
    // later takes cert.pem from it as the trusted certificate.
    fs::create_directories(folder->path() / "tls");
    server = new UpdateServer(root, folder->path() / "tls");
  }
  static void TearDownTestSuite() {
    // The server goes first, because it serves from the folder that is removed next.
    delete server;
    delete folder;
  }

  void SetUp() override {
    // A failed ASSERT in SetUp() keeps the test body from running, so a missing server gives this
    // one message instead of a row of connection errors.
    ASSERT_NE(server->port(), 0) << "the HTTPS test server did not start";
    install_dir = std::make_unique<TempDir>();
    executable = install_dir->path() / "tolvanrik";
    write_file(executable, "#!/bin/sh\necho old\n");
    // An unusual mode on purpose: 0751 is unlikely to come from a default, so finding it after an
    // update shows that the old file's permissions were carried over.
    fs::permissions(executable, fs::perms(0751));
  }

  UpdaterConfig config(const std::string& manifest_path = "latest.json") const {
    UpdaterConfig config;
    config.endpoint = server->url(manifest_path);
    config.public_key = trusted.public_base64();
    config.current_version = "0.1.0";
    // The server's certificate is its own, so connections succeed only with this file named as the
    // authority. Clearing the field is how a test gets an untrusted server.
    config.https.ca_file = (folder->path() / "tls" / "cert.pem").string();
    // Keeps the stalled download short: the transfer is given up after about two seconds without
    // progress.
    config.https.stall_seconds = 2;
    return config;
  }

  static void write_manifest(const std::string& name, const nlohmann::json& manifest) {
    write_file(folder->path() / "www" / name, manifest.dump());
  }

  static nlohmann::json manifest(const std::string& version, const std::string& url,
                                 const std::string& signature) {
    nlohmann::json entry = {{"url", url}};
    // An empty signature leaves the key out altogether, which is how an unsigned release looks in
    // a manifest. The Windows entry below never has one, and a good update is still offered, so
    // only this platform's entry has to be signed.
    if (!signature.empty()) entry["signature"] = signature;
    return {{"version", version},
            {"notes", "Faster file transfers.\nFewer reconnects."},
            {"pub_date", "2024-05-01T10:00:00Z"},
            {"platforms", {{"linux-x86_64", entry}, {"windows-x86_64", {{"url", "https://127.0.0.1/x"}}}}}};
  }

  UpdateOffer offer(const std::string& url, const std::string& signature,
                    const std::string& version = "0.2.0") const {
    // An offer built by hand goes straight to download_and_install(), past everything
    // check_for_update() would have refused. Tests use it to show that installing makes its own
    // checks.
    return UpdateOffer{version, "0.1.0", "", "", url, signature};
  }

  // The executable and nothing beside it, as before the attempt.
  void expect_untouched() const {
    EXPECT_EQ(read_file(executable), "#!/bin/sh\necho old\n");
    std::size_t entries = 0;
    // The iterator also lists names that begin with a dot, as staged downloads do, so a leftover
    // one raises the count above 1.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(install_dir->path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a staged download was left behind";
  }

  static inline TempDir* folder = nullptr;
  static inline UpdateServer* server = nullptr;
  static inline MinisignKey trusted, other;
  static inline std::string artifact, good_signature, legacy_signature, other_signature;
  std::unique_ptr<TempDir> install_dir;
  fs::path executable;
};

TEST(UpdaterVersions, FollowSemanticVersionPrecedence) {
  // Each row covers one rule: numbers compare as numbers (10 is above 9, also within beta.10), a
  // pre-release comes before its release, a shorter list of identifiers before a longer one with
  // the same start, a numeric identifier before a word, and build data does not count.
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.2.0", "0.1.0", 1},
      {"0.1.0", "0.1.0", 0},
      {"0.0.9", "0.1.0", -1},
      {"0.10.0", "0.9.0", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.1.0-beta.1", "0.1.0", -1},
      {"0.1.0-beta.2", "0.1.0-beta.10", -1},
      {"0.1.0-alpha", "0.1.0-alpha.1", -1},
      {"0.1.0-1", "0.1.0-alpha", -1},
      {"0.1.0+build.5", "0.1.0", 0},
  };
  for (const auto& c : cases) {
    Result<int> order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order.ok()) << c.a << " vs " << c.b;
    // Only the sign of the result is compared, so compare_versions() is free to return any
    // positive or negative number.
    EXPECT_EQ(*order > 0 ? 1 : *order < 0 ? -1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // Refused here are too few or too many numbers, a leading letter, a leading zero, a letter in
  // place of a number, and an empty pre-release or an empty identifier within one.
  for (const char* bad : {"", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-a..b"})
    EXPECT_FALSE(compare_versions(bad, "0.1.0").ok()) << bad;
}

TEST_F(UpdaterTest, PublicKeyIsReadInEachForm) {
  const Result<MinisignPublicKey> from_base64 = parse_minisign_public_key(trusted.public_base64());
  const Result<MinisignPublicKey> from_file = parse_minisign_public_key(read_file(trusted.public_file));
  ASSERT_TRUE(from_base64.ok() && from_file.ok());
  EXPECT_EQ(from_base64->key, from_file->key);
  EXPECT_EQ(from_base64->key_id, from_file->key_id);
  for (const char* bad : {"", "not a key", "dW50cnVzdGVkIGNvbW1lbnQ6IA==", "RWQAAAA="})
    EXPECT_FALSE(parse_minisign_public_key(bad).ok()) << bad;
}

TEST_F(UpdaterTest, GoodUpdateIsOfferedAndInstalledWithProgress) {
  write_manifest("latest.json", manifest("0.2.0", server->url("tolvanrik-0.2.0"), good_signature));
  Result<std::optional<UpdateOffer>> checked = check_for_update(config());
  ASSERT_TRUE(checked.ok()) << checked.error().display();
  ASSERT_TRUE(checked->has_value());
  const UpdateOffer& found = **checked;
  EXPECT_EQ(found.version, "0.2.0");
  EXPECT_EQ(found.current_version, "0.1.0");
  EXPECT_EQ(found.date, "2024-05-01T10:00:00Z");
  EXPECT_EQ(found.body, "Faster file transfers.\nFewer reconnects.");

  // The callbacks note the order of the stages. Neighbouring progress calls are noted once, so the
  // expected list holds however many pieces the network delivers; the sizes are summed separately.
  std::vector<std::string> events;
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  InstallProgress progress{[&](std::optional<std::uint64_t> length) {
                             events.push_back("started");
                             announced = length;
                           },
                           [&](std::size_t length) {
                             // back() needs a non-empty list, so this relies on the start being
                             // reported before the first piece arrives.
                             if (events.back() != "progress") events.push_back("progress");
                             received += length;
                           },
                           [&] { events.push_back("finished"); }};
  const Status installed = download_and_install(config(), found, executable, progress);
  ASSERT_TRUE(installed.ok()) << installed.error().display();
  EXPECT_EQ(read_file(executable), artifact);
  EXPECT_EQ(fs::status(executable).permissions(), fs::perms(0751));
  EXPECT_EQ(events, (std::vector<std::string>{"started", "progress", "finished"}));
  EXPECT_EQ(announced, artifact.size());
  EXPECT_EQ(received, artifact.size());
}

TEST_F(UpdaterTest, LegacySignatureAndUnannouncedLengthAlsoInstall) {
  // Starts as 1 so that the empty value expected below proves two things: the start callback ran,
  // and it was given no length. The other two callbacks stay empty, which the installer has to
  // accept.
  std::optional<std::uint64_t> announced = 1;
  InstallProgress progress{[&](std::optional<std::uint64_t> length) { announced = length; }, {}, {}};
  const Status installed = download_and_install(
      config(), offer(server->url("nolength/tolvanrik-0.2.0"), legacy_signature), executable, progress);
  ASSERT_TRUE(installed.ok()) << installed.error().display();
  EXPECT_EQ(announced, std::nullopt);
  EXPECT_EQ(read_file(executable), artifact);
}

TEST_F(UpdaterTest, NothingIsInstalledThatDoesNotVerifyOrArrive) {
  std::string swapped_comment = good_signature;
  // The leading newline matters, since the file's first line, "untrusted comment: ", contains the
  // same words. The searched text is 18 characters long, so the position found plus 18 is where
  // the comment itself begins.
  const std::size_t comment = swapped_comment.find("\ntrusted comment: ") + 18;
  // Eight letters are replaced by eight, which changes the comment but neither the file's
  // signature nor the layout. Only the signature over the trusted comment can catch it.
  swapped_comment.replace(comment, 8, "TOLVANRI");
  const struct {
    const char* name;
    std::string url;
    std::string signature;
    // A part of the expected message. It ties each case to the check that should refuse it, so a
    // case that fails for some other reason does not pass unnoticed.
    const char* error;
  } cases[] = {
      {"tampered artifact", server->url("tampered"), good_signature, "does not match the file"},
      {"signed with another key", server->url("by-other-key"), other_signature, "not with the trusted key"},
      {"trusted comment changed", server->url("tolvanrik-0.2.0"), swapped_comment, "trusted comment"},
      {"signature of another file", server->url("tampered"), legacy_signature, "does not match the file"},
      {"server stops mid-download", server->url("cut/tolvanrik-0.2.0"), good_signature, "failed"},
      {"server stalls", server->url("stall/tolvanrik-0.2.0"), good_signature, "failed"},
      {"artifact missing", server->url("nothing-here"), good_signature, "404"},
      {"plain http", "http://127.0.0.1:" + std::to_string(server->port()) + "/tolvanrik-0.2.0",
       good_signature, "not https"},
      {"no signature", server->url("tolvanrik-0.2.0"), "", "carries no signature"},
      {"garbled signature", server->url("tolvanrik-0.2.0"), "untrusted comment: x\nAAAA\n",
       "Invalid minisign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status installed = download_and_install(config(), offer(c.url, c.signature), executable, {});
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().display().find(c.error), std::string::npos) << installed.error().display();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, WrongTrustedKeyRefusesTheProjectsOwnSignature) {
  UpdaterConfig wrong = config();
  // The reverse of the foreign signature case above: the artifact and its signature are good, but
  // this updater trusts the other key.
  wrong.public_key = other.public_base64();
  const Status installed =
      download_and_install(wrong, offer(server->url("tolvanrik-0.2.0"), good_signature), executable, {});
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().display().find("not with the trusted key"), std::string::npos);
  expect_untouched();
}

TEST_F(UpdaterTest, ABuildSignedAsAnotherVersionOrPlatformIsNeitherOfferedNorInstalled) {
  const struct {
    const char* name;
    // The signed comment is the only thing wrong in each case. The bytes are the good artifact and
    // the signature is made with the trusted key, so checking the signature alone would let all of
    // them through.
    std::string comment;
    const char* version;
    const char* error;
  } cases[] = {
      {"an old build offered as a new one", signed_as("0.0.9"), "9.9.9", "signed as version 0.0.9"},
      {"a pre-release offered as the release", signed_as("0.2.0-rc.1"), "0.2.0",
       "signed as version 0.2.0-rc.1"},
      {"a build for another platform", signed_as("0.2.0", "windows-x86_64"), "0.2.0",
       "signed for windows-x86_64"},
      {"a signature that names nothing", "tolvanrik update", "0.2.0",
       "without naming its version and platform"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "named-" + std::to_string(++n);
    write_file(folder->path() / "www" / file, artifact);
    const std::string signature = sign(trusted, folder->path() / "www" / file, false, c.comment);
    write_manifest(file + ".json", manifest(c.version, server->url(file), signature));
    // The comment is part of the signature text in the manifest, so the mismatch already shows at
    // the check, without the artifact. In the first case the manifest says 9.9.9 while the
    // signature says 0.0.9.
    Result<std::optional<UpdateOffer>> checked = check_for_update(config(file + ".json"));
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().display().find(c.error), std::string::npos) << checked.error().display();
    // The same build is handed directly to the installer, which has to refuse it for the same
    // reason without relying on an earlier check.
    const Status installed =
        download_and_install(config(), offer(server->url(file), signature, c.version), executable, {});
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().display().find(c.error), std::string::npos) << installed.error().display();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, OnlyAProgramForThisMachineReplacesTheExecutable) {
  std::string other_machine = artifact;
  std::uint16_t here = 0;
  // The machine is read from the real program instead of being assumed, so the test also works on
  // other processors. memcpy avoids reading a 16-bit field through a pointer into a character
  // buffer.
  std::memcpy(&here, artifact.data() + offsetof(Elf64_Ehdr, e_machine), sizeof here);
  // Any machine but the present one will do: on x86-64 the file claims to be for AArch64, and
  // anywhere else for x86-64.
  const std::uint16_t foreign = here == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  std::memcpy(other_machine.data() + offsetof(Elf64_Ehdr, e_machine), &foreign, sizeof foreign);
  std::string other_class = artifact;
  other_class[EI_CLASS] = other_class[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  std::string library_like = artifact;
  const std::uint16_t relocatable = ET_REL;
  // Only the type field changes. ET_REL marks an object file as a compiler leaves it before
  // linking, which has the right machine and word size but can't be run.
  std::memcpy(library_like.data() + offsetof(Elf64_Ehdr, e_type), &relocatable, sizeof relocatable);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"a shell script", "#!/bin/sh\necho new\n"},       {"a program for another machine", other_machine},
      {"a program of the other word size", other_class}, {"an object file", library_like},
      {"a header cut short", artifact.substr(0, 20)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "program-" + std::to_string(++n);
    write_file(folder->path() / "www" / file, c.content);
    // Each file gets a valid signature with the right version and platform, so the refusal has to
    // come from looking at the content. The 20-byte file ends just after the machine field, so
    // type and machine look right and only the header's length is wrong.
    const std::string signature = sign(trusted, folder->path() / "www" / file);
    const Status installed =
        download_and_install(config(), offer(server->url(file), signature), executable, {});
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().display(), "The update is not a program for this computer");
    expect_untouched();
  }
}

TEST(UpdaterStart, SweepsOnlyTheDownloadsThatNoInstallHolds) {
  TempDir install;
  const fs::path executable = install.path() / "tolvanrik";
  write_file(executable, "old");
  TempDir elsewhere;
  write_file(elsewhere.path() / "kept", "x");
  for (const char* name : {".tolvanrik.update-a1B2c3", ".tolvanrik.update-Zz9y8x", ".tolvanrik.update-short",
                           "tolvanrik.update-abcdef", ".other.update-abcdef"})
    write_file(install.path() / name, std::string(4096, 'x'));
  // A folder and a symbolic link whose names fit the pattern: the sweep may remove neither, and it
  // must not reach through the link to the file outside.
  fs::create_directory(install.path() / ".tolvanrik.update-dddddd");
  fs::create_symlink(elsewhere.path() / "kept", install.path() / ".tolvanrik.update-llllll");
  // Another instance is writing this one now.
  const int held = open((install.path() / ".tolvanrik.update-Zz9y8x").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, not to the process. The plugin opens the file
  // anew and so meets this lock just as it would meet one held by another instance.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  // Constructing the plugin is what runs the sweep. The lock has to be held until the constructor
  // is done, so the descriptor is closed only afterwards.
  UpdaterPlugin plugin(UpdaterConfig{}, executable);
  close(held);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(install.path())) left.push_back(entry.path().filename());
  // Directory order is not defined, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  // Of eight entries seven remain. Only .tolvanrik.update-a1B2c3 goes: it is a regular file, has
  // the leading dot, this program's name and a six-character ending, and nobody holds a lock on
  // it.
  EXPECT_EQ(left,
            (std::vector<std::string>{".other.update-abcdef", ".tolvanrik.update-Zz9y8x",
                                      ".tolvanrik.update-dddddd", ".tolvanrik.update-llllll",
                                      ".tolvanrik.update-short", "tolvanrik", "tolvanrik.update-abcdef"}));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "kept"));
}

TEST(UpdaterStart, AnInstallFolderThisUserCannotWriteIsSaidBeforeAnyDownload) {
  TempDir install;
  const fs::path executable = install.path() / "tolvanrik";
  write_file(executable, "old");
  for (const auto& [mode, expected] : {std::pair{fs::perms(0777), false}, std::pair{fs::perms(0555), true}}) {
    // A plain copy for the lambda to capture, because before C++20 a lambda could not capture a
    // structured binding.
    const bool blocked = expected;
    fs::permissions(install.path(), mode);
    // Root may write to a folder whatever its mode says, so the question is asked without
    // privileges. An empty answer means that all was as expected; otherwise the text says what was
    // seen, and the comparison below reports it.
    const std::string seen = testing::run_unprivileged([&]() -> std::string {
      const std::optional<std::string> blocker = install_blocker(executable);
      if (blocker.has_value() != blocked) return blocker.value_or("no blocker");
      // The message has to name the folder, so that the user learns which place can't be written.
      if (blocker && blocker->find(install.path().string()) == std::string::npos) return *blocker;
      return "";
    });
    EXPECT_EQ(seen, "") << "mode " << static_cast<int>(mode);
  }
  // Gives the owner write permission again, without which a user other than root could not delete
  // the folder's content.
  fs::permissions(install.path(), fs::perms(0700));
}

TEST_F(UpdaterTest, OlderOrSameVersionIsNotOfferedNorInstalled) {
  // An older version, the same one, and a pre-release of the same one, which comes before 0.1.0
  // and so counts as older.
  for (const char* version : {"0.0.9", "0.1.0", "0.1.0-rc.1"}) {
    SCOPED_TRACE(version);
    write_manifest("old.json", manifest(version, server->url("tolvanrik-0.2.0"), good_signature));
    Result<std::optional<UpdateOffer>> checked = check_for_update(config("old.json"));
    // Having nothing newer is a success with an empty offer, not an error, so callers have to look
    // at both.
    ASSERT_TRUE(checked.ok()) << checked.error().display();
    EXPECT_FALSE(checked->has_value());
    // Even an offer made up by hand: the artifact is never fetched.
    const Status installed = download_and_install(
        config(), offer(server->url("tolvanrik-0.2.0"), good_signature, version), executable, {});
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().display().find("not newer"), std::string::npos);
    expect_untouched();
  }
}

TEST_F(UpdaterTest, CheckFailsOnBadManifestsAndUntrustedServers) {
  write_manifest("unsigned.json", manifest("0.2.0", server->url("tolvanrik-0.2.0"), ""));
  // The key is "versions" instead of "version": this is valid JSON that lacks what a manifest
  // needs.
  write_manifest("garbled.json", nlohmann::json{{"versions", "0.2.0"}});
  nlohmann::json elsewhere = manifest("0.2.0", server->url("tolvanrik-0.2.0"), good_signature);
  // The Windows entry stays, so the manifest itself is valid and merely has nothing for this
  // platform.
  elsewhere["platforms"].erase("linux-x86_64");
  write_manifest("elsewhere.json", elsewhere);
  UpdaterConfig untrusted = config();
  // Without the test certificate the server is unknown to the client, and the connection has to
  // fail before any manifest is read.
  untrusted.https.ca_file.clear();
  const struct {
    const char* name;
    UpdaterConfig config;
    const char* error;
  } cases[] = {
      {"missing signature", config("unsigned.json"), "carries no signature"},
      {"garbled manifest", config("garbled.json"), "not valid"},
      {"no download for this platform", config("elsewhere.json"), "no download for linux-x86_64"},
      {"no manifest", config("missing.json"), "404"},
      {"certificate not trusted", untrusted, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<UpdateOffer>> checked = check_for_update(c.config);
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().display().find(c.error), std::string::npos) << checked.error().display();
  }
}

// The plugin's answer to one call, waited for.
struct Answer {
  // True when the plugin resolved the call, with the result in value; false when it rejected it,
  // with the reason there.
  bool ok = false;
  Json value;
};

Answer call(UpdaterPlugin& plugin, const char* name, const nlohmann::json& args,
            const ChannelFactory& channels = {}) {
  // The promise is shared because the responder may be copied and may answer from another thread,
  // and a promise itself can only be moved. The responder's copy also keeps it alive for as long
  // as an answer can come.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  Responder responder([promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); });
  // handle() returns whether it knows the command, while the outcome arrives separately through
  // the responder. It has to answer exactly once, as setting a promise twice throws.
  EXPECT_TRUE(plugin.handle(name, args, responder, channels)) << name;
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
  return answer.get();
}

// Stands in for the page's end of a channel and keeps the messages in order. The lock allows sends
// from another thread; the test reads the list only after the install has been answered. Bytes are
// refused, since progress is sent as JSON.
class RecordingChannel final : public Channel {
 public:
  bool send_bytes(std::string_view) override { return false; }
  bool send_json(const Json& value) override {
    std::lock_guard lock(mutex);
    messages.push_back(value);
    return true;
  }
  std::mutex mutex;
  std::vector<Json> messages;
};

TEST_F(UpdaterTest, PluginInstallsOnlyAnOfferItCheckedItself) {
  write_manifest("latest.json", manifest("0.2.0", server->url("tolvanrik-0.2.0"), good_signature));
  UpdaterPlugin plugin(config(), executable);
  const Answer checked = call(plugin, "updater:check", nlohmann::json::object());
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value["version"], "0.2.0");
  EXPECT_EQ(checked.value["currentVersion"], "0.1.0");
  EXPECT_EQ(checked.value["date"], "2024-05-01T10:00:00Z");
  // Null means that nothing prevents an install: the temporary folder can be written.
  EXPECT_EQ(checked.value["blocked"], nullptr);
  const std::uint64_t rid = checked.value["rid"].get<std::uint64_t>();

  // An id that was never handed out. The page can name an offer only by its id and can't supply an
  // address or signature of its own.
  const Answer unknown = call(plugin, "updater:downloadAndInstall", {{"rid", rid + 1}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "The update is no longer known; check for updates again");
  expect_untouched();

  auto channel = std::make_shared<RecordingChannel>();
  std::uint64_t channel_id = 0;
  // Records which id the plugin asks for. The argument "__CHANNEL__:7" below has to arrive here as
  // the number 7.
  const ChannelFactory channels = [&](std::uint64_t id) {
    channel_id = id;
    return channel;
  };
  const Answer installed =
      call(plugin, "updater:downloadAndInstall", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}}, channels);
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(channel_id, 7u);
  EXPECT_EQ(read_file(executable), artifact);
  ASSERT_GE(channel->messages.size(), 3u);
  EXPECT_EQ(channel->messages.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", artifact.size()}}}}));
  EXPECT_EQ(channel->messages.back(), (Json{{"event", "Finished"}}));
  std::uint64_t received = 0;
  // Skips the first and the last message, which were checked above. All between them have to be
  // progress, and their lengths have to add up to the whole artifact.
  for (std::size_t i = 1; i + 1 < channel->messages.size(); ++i) {
    EXPECT_EQ(channel->messages[i]["event"], "Progress");
    received += channel->messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, artifact.size());

  // Installing does not use up the offer, so it can still be released afterwards. From then on its
  // id is unknown and a further install is refused.
  EXPECT_TRUE(call(plugin, "updater:release", {{"rid", rid}}).ok);
  EXPECT_FALSE(call(plugin, "updater:downloadAndInstall", {{"rid", rid}}).ok);
  Responder unused([](bool, Json) {});
  // A command the plugin does not know makes handle() return false.
  EXPECT_FALSE(plugin.handle("updater:other", {}, unused, {}));
}

TEST(UpdaterConfig, TestSettingsCountOnlyUnderAutomation) {
  const std::vector<std::string> test_settings = {"tolvanrik",
                                                  "--update-endpoint=https://127.0.0.1:1/latest.json",
                                                  "--update-public-key=RWQ", "--update-ca=/tmp/ca.pem"};
  // Without --automation the three settings are ignored and the values built into the program
  // stay, so command line arguments alone can't point an installed program at another server or
  // key.
  const UpdaterConfig normal = updater_config(test_settings);
  EXPECT_EQ(normal.endpoint, TOLVANRIK_UPDATE_ENDPOINT);
  EXPECT_EQ(normal.public_key, TOLVANRIK_UPDATE_PUBLIC_KEY);
  EXPECT_EQ(normal.https.ca_file, "");
  EXPECT_EQ(normal.current_version, TOLVANRIK_VERSION);
  EXPECT_TRUE(parse_minisign_public_key(normal.public_key).ok()) << "the built-in key is not a minisign key";

  std::vector<std::string> automation = test_settings;
  // The flag comes last here, after the settings it enables, so they have to count wherever it
  // stands on the command line.
  automation.push_back("--automation");
  const UpdaterConfig tested = updater_config(automation);
  EXPECT_EQ(tested.endpoint, "https://127.0.0.1:1/latest.json");
  EXPECT_EQ(tested.public_key, "RWQ");
  EXPECT_EQ(tested.https.ca_file, "/tmp/ca.pem");

  // Automation without a test server reaches no outside address.
  const UpdaterConfig unpointed = updater_config({"tolvanrik", "--automation"});
  EXPECT_EQ(unpointed.endpoint, "");
  Result<std::optional<UpdateOffer>> checked = check_for_update(unpointed);
  // An empty address is refused with a message of its own rather than being passed on as a
  // request.
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().display(), "No update address is set");
}

}  // namespace
}  // namespace tolvanrik::platform
