// The SFTP client, the session cache, whole-file access and the three
// transfers against the real test OpenSSH server (and a scripted one).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "fixtures/delay_relay.h"
#include "fixtures/sshd.h"
#include "lib/jobs.h"
#include "lib/unique_fd.h"
#include "ssh/connection.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_session.h"
#include "ssh/transfer_pipeline.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfers.h"

namespace tolvanrik {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Sshd;
using testing::SshHarness;

// A failed command answers with a plain string, which is returned as it is so that tests can
// compare the message; dump would put quotes around it. Other values are shown as JSON.
std::string text(const Answer& answer) {
  return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

// The same seed gives the same bytes in each run, and files that must not be confused get
// different seeds. Each byte is the low eight bits of one draw, so the content has no simple
// pattern and a chunk written at the wrong offset shows.
std::string random_bytes(std::size_t size, unsigned seed = 1) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// A file that cannot be opened reads as empty, so a test that cares about existence has to check
// it by other means, such as names_in or fs::exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what was there. The stream is a temporary, so the content is flushed and the file
// closed by the end of the statement, before a transfer can look at it.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry below `root`: relative path -> kind, mode bits and content or link text.
std::map<std::string, std::string> describe_tree(const fs::path& root, bool with_modes) {
  // A sorted map, so two trees compare equal whatever order their folders are read in. The root
  // itself has no entry: its own mode and times are not compared.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).native();
    struct stat metadata {};
    // lstat looks at the link, not at what it names. The iterator does not descend into linked
    // folders either, so a link shows up as one entry with its text.
    lstat(entry.path().c_str(), &metadata);
    std::string description;
    if (S_ISLNK(metadata.st_mode))
      description = "link:" + fs::read_symlink(entry.path()).native();
    else if (S_ISDIR(metadata.st_mode))
      description = "dir";
    else
      description = "file:" + read_file(entry.path());
    if (with_modes && !S_ISLNK(metadata.st_mode))
      description +=
          " mode:" + std::to_string(metadata.st_mode & 07777) + " mtime:" + std::to_string(metadata.st_mtime);
    tree[relative] = description;
  }
  return tree;
}

// Calls the given function inside send_json, so it runs in the middle of the transfer and the
// sender goes on only once it has returned. Tests use this to cancel a job, count server processes
// or look into a folder at that very moment.
class CallbackChannel : public Channel {
 public:
  explicit CallbackChannel(std::function<void(const Json&)> on_json) : on_json_(std::move(on_json)) {}
  bool send_bytes(std::string_view) override { return true; }
  bool send_json(const Json& value) override {
    on_json_(value);
    return true;
  }

 private:
  std::function<void(const Json&)> on_json_;
};

// The names in a folder, temporary files included.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().native());
  return names;
}

// Disconnects and waits until each session's executor is gone, so that no
// SFTP reader outlives the runtime that runs it.
void disconnect_all(SshHarness& harness, std::initializer_list<const char*> conn_ids) {
  // Weak pointers, taken while the connection can still be looked up: a shared one would itself
  // keep the executor alive and the wait below could not succeed.
  std::vector<std::weak_ptr<SessionExecutor>> executors;
  for (const char* conn_id : conn_ids) {
    // An id that is not connected adds nothing to wait for, so callers may name connections that a
    // test did not open, as TearDown does with "far".
    if (auto connection = get_connection(harness.app().ssh, conn_id))
      executors.push_back((*connection)->handle);
    harness.call("ssh_disconnect", {{"connId", conn_id}});
  }
  // Up to 100 rounds of 50 ms, 5 s in all; after that it returns without reporting a failure.
  for (int i = 0; i < 100; ++i) {
    if (std::all_of(executors.begin(), executors.end(), [](const auto& weak) { return weak.expired(); }))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The sftp-server processes of `user`: one per open SFTP channel.
int sftp_servers(const std::string& user) {
  // Matches the exact process name and counts over the whole machine, not for one connection, so
  // an expected number has to include the session of each connection still open. With no match the
  // output reads as 0.
  return std::atoi(testing::run_shell("pgrep -c -x -u " + user + " sftp-server").output.c_str());
}

// Waits up to 5 s for the count to come down to `expected`.
int sftp_servers_settle(const std::string& user, int expected) {
  // A closed channel's server process may end a moment later, hence the wait. The last count is
  // returned either way, so a failed comparison shows the real number.
  int count = sftp_servers(user);
  for (int i = 0; i < 50 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    count = sftp_servers(user);
  }
  return count;
}

// A transfer's request whose `moving` future is ready at its first progress
// message: the transfer is under way.
struct WatchedRequest {
  TransferRequest request;
  std::future<void> moving;
};
WatchedRequest watched_request(const std::string& job_id) {
  // Promise and flag are shared because std::function needs a copyable callable and a promise can
  // only be moved. The atomic flag lets the first message alone set the promise: a second
  // set_value would throw inside the transfer.
  auto moving = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto future = moving->get_future();
  return {TransferRequest{job_id, std::make_shared<CallbackChannel>([moving, first](const Json&) {
                            if (first->exchange(false)) moving->set_value();
                          })},
          std::move(future)};
}

// Connects `conn_id` to `server` through `relay`, with a profile of its own
// and the server's key trusted at the relay's port.
Answer connect_through(SshHarness& harness, const testing::DelayRelay& relay, const Sshd& server,
                       const testing::TestAccount& account, const std::string& conn_id) {
  // The profile takes the relay's port and an id made from conn_id, so several relayed connections
  // can stand side by side with the direct ones.
  ServerProfile profile = harness.password_profile("via-" + conn_id, server, account);
  profile.port = relay.port();
  harness.add(profile);
  {
    std::lock_guard lock(harness.app().store.known_hosts_mutex);
    // Known hosts are keyed by host and port, so the relay's port needs an entry although the key
    // behind it is the server's own. The mutex is held only for this write and released before
    // connect.
    harness.app().store.known_hosts[server.host() + ":" + std::to_string(relay.port())] =
        server.host_fingerprint();
  }
  return harness.connect(conn_id, profile.id);
}

// Round trips long enough for a large file to take several channels.
constexpr std::chrono::milliseconds kLongLinkDelay{5};

// A harness connected as the test account, with a fresh remote folder in
// the account's home (the server is this machine, so the test reads it directly).
class SftpRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Sshd::shared();
    if (!server_) GTEST_SKIP() << "no test sshd: " << Sshd::unavailable_reason();
    account_ = testing::test_account();
    if (!account_) GTEST_SKIP() << "password logins need root to create a test account";
    harness_.password_profile("s1", *server_, *account_);
    harness_.trust(*server_);
    // Two separate connections to the same server with the same login: the tests of copies and of
    // concurrent downloads need two ends.
    for (const char* conn_id : {"c1", "c2"}) {
      auto connected = harness_.connect(conn_id, "s1");
      ASSERT_TRUE(connected.ok) << text(connected);
    }
    static int counter = 0;
    // The process id and a counter that outlasts the single fixture make a new folder for each
    // test, also when two test processes share the account's home.
    remote_ = account_->home / ("sftp-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    // Made over SSH rather than with fs, so that the folder belongs to the account. One made
    // directly would belong to the user running the tests and need give_to_account first.
    auto made = harness_.exec("c1", "mkdir -p '" + remote_.native() + "'");
    ASSERT_TRUE(made.ok && made.value["code"] == 0) << text(made);
  }
  void TearDown() override {
    if (!remote_.empty()) fs::remove_all(remote_);
    // Comes before the members are destroyed, so "far" is closed while its relay still runs.
    disconnect_all(harness_, {"c1", "c2", "far"});
  }

  Answer call(const std::string& command, Json args) { return harness_.call(command, std::move(args)); }

  // The progress messages of one channel, in order.
  std::vector<Json> progress(int channel) {
    // Keyed by sequence number, which puts the messages in order even if they were recorded in
    // another. The harness keeps what earlier commands sent, so a test that reads progress gives
    // each transfer a channel number of its own.
    std::map<std::uint64_t, Json> ordered;
    for (const auto& message : harness_.channels().messages())
      if (message.value("channel", -1) == channel && message.contains("json"))
        ordered[message["seq"].get<std::uint64_t>()] = message["json"];
    std::vector<Json> messages;
    for (auto& [seq, json] : ordered) messages.push_back(json);
    return messages;
  }

  std::string channel_ref(int channel) { return "__CHANNEL__:" + std::to_string(channel); }

  // "far": the same server over a link with a longer round trip.
  void connect_far() {
    // The relay is a member because the connection runs through it until the end of the test.
    relay_ = std::make_unique<testing::DelayRelay>(server_->port(), kLongLinkDelay);
    auto connected = connect_through(harness_, *relay_, *server_, *account_, "far");
    ASSERT_TRUE(connected.ok) << text(connected);
  }

  // Owned by the test account, as if it had made it over SSH.
  void give_to_account(const fs::path& path) {
    // Tests write files directly, as the user they run as, and the login might then be unable to
    // change them. The colon with no group after it gives the account's login group too. The path
    // stands in single quotes for the shell, so it must contain none itself; names further down
    // are walked by chown and may.
    testing::run_shell("chown -R " + account_->user + ": '" + path.native() + "'");
  }

  // Futures need a default-constructible value; results are carried in an optional.
  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> work) {
    // The wrapper takes the work as a parameter, not as a capture, so the coroutine's own frame
    // holds it after the lambda is gone.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    // Returns at once while the work goes on in the runtime. References the coroutine was given
    // must stay valid until the future is ready, so such arguments belong in named variables.
    return asio::co_spawn(harness_.runtime().executor(), wrapped(std::move(work)), asio::use_future);
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    // Blocks the test's thread until the work has ended. Temporaries in the caller's statement,
    // such as a path's native() text, therefore live long enough for a coroutine that keeps
    // references; with spawn alone they would not. Called from a thread of the runtime, it could
    // end up waiting for itself.
    return std::move(*spawn(std::move(work)).get());
  }

  Sshd* server_ = nullptr;
  const testing::TestAccount* account_ = nullptr;
  SshHarness harness_;
  fs::path remote_;
  std::unique_ptr<testing::DelayRelay> relay_;
};

TEST_F(SftpRemote, ReadAndWriteWholeFiles) {
  const std::string file = (remote_ / "a.txt").native();
  EXPECT_EQ(call("sftp_write", {{"connId", "c1"}, {"path", file}, {"data", "aGVsbG8="}}).value, nullptr);
  EXPECT_EQ(read_file(file), "hello");

  struct ReadCase {
    Json max_bytes;
    std::string data;
    bool truncated;
  };
  // The size is that of the whole file, 5, however little is read. A limit of 2 gives "he" and
  // counts as truncated, 0 gives nothing and still does, and a limit equal to the size does not.
  const ReadCase reads[] = {
      {nullptr, "aGVsbG8=", false}, {0, "", true}, {2, "aGU=", true}, {5, "aGVsbG8=", false}};
  for (const auto& c : reads) {
    Json args = {{"connId", "c1"}, {"path", file}};
    if (!c.max_bytes.is_null()) args["maxBytes"] = c.max_bytes;
    auto answer = call("sftp_read", args);
    ASSERT_TRUE(answer.ok) << text(answer);
    EXPECT_EQ(answer.value.dump(), Json({{"data", c.data}, {"size", 5}, {"truncated", c.truncated}}).dump());
  }

  // Overwriting keeps the mode; empty data leaves an empty file.
  chmod(file.c_str(), 0640);
  EXPECT_TRUE(call("sftp_write", {{"connId", "c1"}, {"path", file}, {"data", ""}}).ok);
  struct stat metadata {};
  stat(file.c_str(), &metadata);
  EXPECT_EQ(metadata.st_mode & 07777, 0640u);
  EXPECT_EQ(call("sftp_read", {{"connId", "c1"}, {"path", file}}).value.dump(),
            R"({"data":"","size":0,"truncated":false})");

  // Large content in several requests each way; a read without a limit stops at 5 MiB.
  const std::string big = random_bytes(6000000);
  // 6000000 bytes lie above the default read limit of 5 * 1024 * 1024 = 5242880, so the write must
  // be whole while the later read is cut.
  EXPECT_TRUE(call("sftp_write", {{"connId", "c1"}, {"path", file}, {"data", base64_encode(big)}}).ok);
  EXPECT_EQ(read_file(file), big);
  // Reading through a link reports the size of the file it names, not the length of the link text.
  fs::create_symlink(file, remote_ / "link");
  auto read = call("sftp_read", {{"connId", "c1"}, {"path", (remote_ / "link").native()}});
  ASSERT_TRUE(read.ok) << text(read);
  EXPECT_EQ(read.value["size"], 6000000);
  EXPECT_EQ(read.value["truncated"], true);
  EXPECT_EQ(read.value["data"], base64_encode(big.substr(0, 5242880)));

  EXPECT_TRUE(
      text(call("sftp_read", {{"connId", "c1"}, {"path", file + ".missing"}})).starts_with("SFTP error: "));
  // The data is checked before the connection is looked up: "abc" is not valid Base64, and the
  // answer says so although "nobody" is not connected.
  EXPECT_TRUE(text(call("sftp_write", {{"connId", "nobody"}, {"path", file}, {"data", "abc"}}))
                  .starts_with("Invalid data: "));
  EXPECT_EQ(text(call("sftp_read", {{"connId", "nobody"}, {"path", file}})), "Not connected");
}

TEST_F(SftpRemote, OneSessionPerConnectionAndANewOneAfterItDied) {
  auto connection = get_connection(harness_.app().ssh, "c1");
  ASSERT_TRUE(connection);
  // Two callers at once on a connection without a session share one.
  auto first = spawn(open_sftp(*connection));
  // Started before the first is waited for, so that the two can overlap; one after the other, the
  // second would only find a finished session.
  auto second = spawn(open_sftp(*connection));
  auto a = *first.get(), b = *second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());

  // Killing the server side of it: the next operation gets a new session quietly.
  for (pid_t session : server_->session_pids()) {
    // Looks for sftp-server one and two levels below each session process. SIGKILL cannot be
    // caught, so the server gets no chance to end its session in an orderly way, much as in a
    // crash.
    auto children = testing::run_shell("pgrep -P " + std::to_string(session) + " -x sftp-server");
    std::istringstream pids(children.output);
    for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
    // The account's session process sits between the listener's child and sftp-server.
    auto grandchildren = testing::run_shell("for p in $(pgrep -P " + std::to_string(session) +
                                            "); do pgrep -P $p -x sftp-server; done");
    std::istringstream more(grandchildren.output);
    for (pid_t pid; more >> pid;) kill(pid, SIGKILL);
  }
  auto stale = run(a->get()->realpath("."));
  // The kill and the close of the channel take a moment to reach the client, so realpath is asked
  // again, with 50 pauses of 100 ms at most, until it fails.
  for (int i = 0; i < 50 && stale; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stale = run(a->get()->realpath("."));
  }
  EXPECT_FALSE(stale) << "the old session still answers";
  auto fresh = run(open_sftp(*connection));
  ASSERT_TRUE(fresh) << fresh.error().debug();
  // The old client is still held by a, so its address cannot have been given to the new one, and
  // different pointers mean different sessions.
  EXPECT_NE(fresh->get(), a->get());
  EXPECT_TRUE(run(fresh->get()->realpath(".")));
}

TEST_F(SftpRemote, RefusedSubsystemFailsInBoundedTime) {
  auto connection = get_connection(harness_.app().ssh, "c1");
  ASSERT_TRUE(connection);
  const auto started = std::chrono::steady_clock::now();
  // Builds a client by hand on a fresh channel instead of through open_sftp, so that a subsystem
  // the server does not have can be asked for and the wait cut to 3 s. The refusal itself is
  // dropped: start has to fail on its own.
  auto client =
      run([](std::shared_ptr<Connection> connection) -> asio::awaitable<Result<std::shared_ptr<SftpClient>>> {
        auto channel = co_await connection->handle->open_channel();
        if (!channel) co_return channel.error();
        (void)co_await (*channel)->request_subsystem("no-such-subsystem");
        co_return co_await SftpClient::start(*channel, SftpOptions{std::chrono::milliseconds(3000)});
      }(*connection));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), AppError::Kind::Sftp);
  // Well short of the default wait, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The connection itself is fine afterwards.
  EXPECT_TRUE(call("sftp_read", {{"connId", "c1"}, {"path", "/etc/hostname"}}).ok);
}

TEST_F(SftpRemote, TreesGoUpDownAndAcrossIntact) {
  testing::TempDir local;
  const fs::path top = local.path() / "top";
  // One name with spaces, both kinds of quotes, a line feed and UTF-8 letters. The literal is
  // split before "de" because d and e are hex digits: in one piece they would be read as part of
  // the escape \xB6.
  const std::string awkward =
      "with space 'single' \"double\"\nline \xC3\xBCnic\xC3\xB6"
      "de";
  fs::create_directories(top / "empty folder");
  fs::create_directories(top / "sub" / awkward);
  write_file(top / "empty.txt", "");
  write_file(top / awkward, "awkward content");
  write_file(top / "sub" / "data.bin", random_bytes(700000, 2));
  write_file(top / "sub" / awkward / "inner", "x");
  fs::create_symlink("sub/data.bin", top / "link-to-data");

  // Both paths end in a slash, which must change neither the name "top" nor the place it goes to.
  auto uploaded = call("sftp_upload", {{"connId", "c1"},
                                       {"jobId", "u1"},
                                       {"localPath", top.native() + "/"},
                                       {"remoteDir", remote_.native() + "/"},
                                       {"onProgress", channel_ref(1)}});
  ASSERT_TRUE(uploaded.ok) << text(uploaded);
  auto expected = describe_tree(top, false);
  expected["link-to-data"] = expected["sub/data.bin"];  // uploads follow links
  EXPECT_EQ(describe_tree(remote_ / "top", false), expected);
  auto messages = progress(1);
  ASSERT_FALSE(messages.empty());
  // data.bin counts twice, once as itself and once through the link: 2 * 700000, plus 15 for
  // "awkward content" and 1 for "inner", makes 1400016.
  EXPECT_EQ(messages.back().dump(), R"({"transferred":1400016,"total":1400016,"file":"","done":true})");
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i]["done"], false);

  // Remote modes, times and a link to carry across; the download skips the link.
  const fs::path remote_top = remote_ / "top";
  fs::create_symlink("sub/data.bin", remote_top / "remote-link");
  chmod((remote_top / "empty.txt").c_str(), 04750);
  chmod((remote_top / "sub").c_str(), 0750);
  // Access and modification time differ, so a copy that swapped them would show in the mtime that
  // describe_tree reads.
  const timeval times[2] = {{1000000000, 0}, {1200000000, 0}};
  // lutimes changes a link itself; utimes would go through remote-link and set the file it names.
  for (const auto& entry : fs::recursive_directory_iterator(remote_top)) lutimes(entry.path().c_str(), times);
  lutimes(remote_top.c_str(), times);
  give_to_account(remote_top);

  testing::TempDir downloads;
  // The same download twice into the same folder: the second finds "top" taken and must answer
  // with the name it really used.
  for (const char* expected_name : {"top", "top (1)"}) {
    auto downloaded = call("sftp_download", {{"connId", "c1"},
                                             {"jobId", "d1"},
                                             {"remotePath", remote_top.native() + "/"},
                                             {"localDir", downloads.path().native()},
                                             {"onProgress", channel_ref(2)}});
    ASSERT_TRUE(downloaded.ok) << text(downloaded);
    EXPECT_EQ(downloaded.value, (downloads.path() / expected_name).native());
    // Built anew without the link, because downloads skip links; modes and times are not compared
    // here.
    auto remote_tree = describe_tree(remote_top, false);
    remote_tree.erase("remote-link");
    EXPECT_EQ(describe_tree(downloads.path() / expected_name, false), remote_tree);
  }

  fs::create_directories(remote_ / "copies");
  give_to_account(remote_ / "copies");
  auto copied = call("sftp_copy_between", {{"srcConnId", "c1"},
                                           {"srcPath", remote_top.native()},
                                           {"dstConnId", "c2"},
                                           {"dstDir", (remote_ / "copies").native()},
                                           {"jobId", "k1"},
                                           {"onProgress", channel_ref(3)}});
  ASSERT_TRUE(copied.ok) << text(copied);
  EXPECT_EQ(copied.value, (remote_ / "copies" / "top").native());
  // Between servers more is kept than this test asks of a download: the link stays a link, and
  // modes and modification times are the source's.
  EXPECT_EQ(describe_tree(remote_ / "copies" / "top", true), describe_tree(remote_top, true));
  EXPECT_EQ(progress(3).back()["done"], true);
  // "/" has no last part that could name the copy, so it is refused.
  EXPECT_EQ(text(call("sftp_copy_between", {{"srcConnId", "c1"},
                                            {"srcPath", "/"},
                                            {"dstConnId", "c2"},
                                            {"dstDir", remote_.native()},
                                            {"jobId", "k2"},
                                            {"onProgress", channel_ref(4)}})),
            "Invalid source path");
}

TEST_F(SftpRemote, ProgressOfSmallAndEmptyFiles) {
  testing::TempDir local;
  write_file(local.path() / "hundred", std::string(100, 'h'));
  write_file(local.path() / "empty", "");
  std::vector<std::string> dumps;
  int channel = 10;
  for (const char* name : {"hundred", "empty"}) {
    auto answer = call("sftp_upload", {{"connId", "c1"},
                                       {"jobId", "p"},
                                       {"localPath", (local.path() / name).native()},
                                       {"remoteDir", remote_.native()},
                                       {"onProgress", channel_ref(channel)}});
    ASSERT_TRUE(answer.ok) << text(answer);
    for (const auto& message : progress(channel++)) dumps.push_back(message.dump());
  }
  // The path goes through dump to get its quotes and escapes, because the expected messages are
  // compared as text.
  const std::string remote_file = Json((remote_ / "hundred").native()).dump();
  // A file of 100 bytes sends one message for its only chunk and one at the end. An empty file has
  // no chunk, so the closing message, 0 of 0, is all that comes.
  EXPECT_EQ(dumps, (std::vector<std::string>{
                       R"({"transferred":100,"total":100,"file":)" + remote_file + R"(,"done":false})",
                       R"({"transferred":100,"total":100,"file":"","done":true})",
                       R"({"transferred":0,"total":0,"file":"","done":true})",
                   }));
  EXPECT_EQ(text(call("sftp_upload", {{"connId", "c1"},
                                      {"jobId", "p"},
                                      {"localPath", "/"},
                                      {"remoteDir", remote_.native()},
                                      {"onProgress", channel_ref(11)}})),
            "Invalid local path");
}

TEST_F(SftpRemote, CancelInTheMiddleOfAFile) {
  constexpr std::size_t kSize = 24 << 20;
  connect_far();
  // A failed ASSERT in connect_far returns from that helper alone and not from this test body, so
  // the failure has to be asked for here.
  if (HasFatalFailure()) return;
  testing::TempDir local;
  write_file(local.path() / "big", random_bytes(kSize, 3));
  write_file(remote_ / "big", random_bytes(kSize, 4));
  give_to_account(remote_ / "big");
  auto& app = harness_.app();
  // The first progress message cancels the job, so the cancel lands between chunks.
  auto cancelling = [&](const std::string& job_id) {
    // job_id is captured by copy, because the callback outlives the string passed in. Later
    // messages may cancel the same job again.
    return TransferRequest{job_id, std::make_shared<CallbackChannel>(
                                       [&app, job_id](const Json&) { cancel_job(app.ssh, job_id); })};
  };

  auto downloaded = run(download(*app.runtime, app.ssh, "far", (remote_ / "big").native(),
                                 local.path().native(), cancelling("j1")));
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().display(), "Cancelled");
  // "big" is already there as the source of the upload below, so this download would have been
  // named "big (1)".
  EXPECT_FALSE(fs::exists(local.path() / "big (1)"));

  // Over an existing file: the old content stays whole, no partial file remains.
  fs::create_directories(remote_ / "up");
  write_file(remote_ / "up" / "big", "old content");
  give_to_account(remote_ / "up");
  auto uploaded = run(upload(*app.runtime, app.ssh, "far", (local.path() / "big").native(),
                             (remote_ / "up").native(), cancelling("j2")));
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().display(), "Cancelled");
  EXPECT_EQ(read_file(remote_ / "up" / "big"), "old content");
  EXPECT_EQ(names_in(remote_ / "up"), std::set<std::string>{"big"});
  EXPECT_EQ(names_in(local.path()), std::set<std::string>{"big"});

  fs::create_directories(remote_ / "across");
  give_to_account(remote_ / "across");
  auto copied = run(copy_between(app.ssh, "c1", (remote_ / "big").native(), "c2",
                                 (remote_ / "across").native(), cancelling("j3")));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().display(), "Cancelled");
  EXPECT_TRUE(names_in(remote_ / "across").empty());
  // The large file went over extra channels on the far link; none of them
  // stays open, only each connection's own session.
  EXPECT_EQ(sftp_servers_settle(account_->user, 3), 3);
  // Every job left the registry.
  std::lock_guard lock(app.ssh.jobs_mutex);
  // The registry is read under its mutex, which lock holds to the end of the test body.
  EXPECT_TRUE(app.ssh.job_registry.empty());
}

// Both ends of a copy between servers go at once (a laptop losing its
// network): cut, every wait of the copy ends with its connection; silent,
// a cancel answers at once. Bounded waits stand in for a hang.
TEST_F(SftpRemote, ACopyAnswersWhenBothOfItsLinksGoAtOnce) {
  write_file(remote_ / "big", random_bytes(24 << 20, 6));
  fs::create_directories(remote_ / "across");
  give_to_account(remote_);
  auto& app = harness_.app();
  // Which wait notices the cut first is a matter of timing, so each of these four messages is
  // accepted.
  const std::regex lost("Disconnected|SFTP session is closed|closed the SFTP channel|channel is closed");
  for (const bool silent : {false, true}) {
    const std::string name = silent ? "silent" : "cut";
    SCOPED_TRACE(name);
    // New relays and connections for each round, since a cut or held one is of no use to the next.
    // The delay keeps 24 MiB under way long enough to be interrupted.
    testing::DelayRelay from(server_->port(), kLongLinkDelay), to(server_->port(), kLongLinkDelay);
    ASSERT_TRUE(connect_through(harness_, from, *server_, *account_, "from-" + name).ok);
    ASSERT_TRUE(connect_through(harness_, to, *server_, *account_, "to-" + name).ok);
    auto [request, moving] = watched_request("both-" + name);
    // The copy's arguments are references: they live as long as the copy.
    const std::string from_id = "from-" + name, to_id = "to-" + name, source = (remote_ / "big").native(),
                      into = (remote_ / "across").native();
    auto copying = spawn(copy_between(app.ssh, from_id, source, to_id, into, request));
    // Only a copy that is already moving data is interrupted; without this wait the links might go
    // while it still opens its sessions, which is another case.
    ASSERT_EQ(moving.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    if (silent) {
      // Held before the cancel, so that the copy cannot count on replies from the servers while it
      // winds down.
      from.hold();
      to.hold();
      cancel_job(app.ssh, "both-" + name);
    } else {
      from.cut();
      to.cut();
    }
    ASSERT_EQ(copying.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the copy hangs";
    auto copied = std::move(*copying.get());
    ASSERT_FALSE(copied);
    if (silent)
      EXPECT_EQ(copied.error().display(), "Cancelled");
    else
      EXPECT_TRUE(std::regex_search(copied.error().display(), lost)) << copied.error().display();
    EXPECT_FALSE(fs::exists(remote_ / "across" / "big"));
    // Done while both relays still exist; they are destroyed at the end of each round. The joined
    // strings live until the call returns, so the pointers stay valid that long.
    disconnect_all(harness_, {("from-" + name).c_str(), ("to-" + name).c_str()});
  }
  std::lock_guard lock(app.ssh.jobs_mutex);
  EXPECT_TRUE(app.ssh.job_registry.empty());
}

// An upload or download whose link falls silent halfway answers its Cancel
// within the grace it gives its files to stop, not after the 60 s a request
// waits for its reply.
TEST_F(SftpRemote, AnUploadOrDownloadOnASilentLinkAnswersItsCancel) {
  write_file(remote_ / "down.bin", random_bytes(24 << 20, 8));
  fs::create_directories(remote_ / "up");
  give_to_account(remote_);
  testing::TempDir local;
  write_file(local.path() / "up.bin", random_bytes(24 << 20, 9));
  auto& app = harness_.app();
  for (const bool uploading : {true, false}) {
    const std::string name = uploading ? "upload" : "download";
    SCOPED_TRACE(name);
    testing::DelayRelay relay(server_->port(), kLongLinkDelay);
    ASSERT_TRUE(connect_through(harness_, relay, *server_, *account_, name).ok);
    auto [request, moving] = watched_request(name);
    // The arguments are references: they live as long as the transfer.
    const std::string up_from = (local.path() / "up.bin").native(), up_to = (remote_ / "up").native(),
                      down_from = (remote_ / "down.bin").native(), down_to = local.path().native();
    // Both directions end up as a Status, so the steps after this are the same; the path a
    // download returns is of no interest here.
    std::future<std::optional<Status>> moved;
    if (uploading) {
      moved = spawn(upload(*app.runtime, app.ssh, name, up_from, up_to, request));
    } else {
      moved = spawn([&]() -> asio::awaitable<Status> {
        auto downloaded = co_await download(*app.runtime, app.ssh, name, down_from, down_to, request);
        if (!downloaded) co_return std::move(downloaded).error();
        co_return ok_status();
      }());
    }
    ASSERT_EQ(moving.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Silence comes first and the cancel second: the other way round, the transfer could still
    // finish its cleanup over a working link.
    relay.hold();
    cancel_job(app.ssh, name);
    // The 20 s must cover the grace and yet stay far enough below 60 s to tell the two apart.
    ASSERT_EQ(moved.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cancel waits";
    auto outcome = std::move(*moved.get());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "Cancelled");
    disconnect_all(harness_, {name.c_str()});
  }
}

TEST_F(SftpRemote, LargeFileOverSeveralChannelsArrivesIntact) {
  constexpr std::size_t kSize = (20 << 20) + 12345;  // not a whole number of stripes
  const std::string content = random_bytes(kSize, 7);
  write_file(remote_ / "large.bin", content);
  fs::create_directories(remote_ / "back");
  give_to_account(remote_);
  auto& app = harness_.app();
  // The most sftp-server processes of the account seen at a progress message, that is the channels
  // open at once, those of other connections included.
  int during = 0;
  auto counting = [&](const char* job_id) {
    return TransferRequest{job_id, std::make_shared<CallbackChannel>([&](const Json&) {
                             during = std::max(during, sftp_servers(account_->user));
                           })};
  };
  testing::TempDir local;
  const std::string source = (remote_ / "large.bin").native(), into = local.path().native();

  // Straight over loopback: how many channels a loaded machine needs is its
  // own measure (the rule itself is tested on its own below), the content
  // arrives whole whatever it was.
  auto near = run(download(*app.runtime, app.ssh, "c1", source, into, counting("l0")));
  ASSERT_TRUE(near) << near.error().display();
  // Compared to a bool first, so a failure does not print 20 MiB of bytes.
  EXPECT_EQ(read_file(*near) == content, true);
  EXPECT_GE(during, 1);
  // Frees the name: with this file still there the next download would become "large (1).bin", and
  // the upload after it would carry that name to the server instead of "large.bin".
  fs::remove(*near);

  // Over the longer link the file is striped over several.
  connect_far();
  if (HasFatalFailure()) return;
  during = 0;
  auto downloaded = run(download(*app.runtime, app.ssh, "far", source, into, counting("l1")));
  ASSERT_TRUE(downloaded) << downloaded.error().display();
  EXPECT_EQ(read_file(*downloaded) == content, true);
  // c1 still has its session from the download before and "far" has its own, which makes two; only
  // a third process shows an extra channel.
  EXPECT_GT(during, 2);

  during = 0;
  auto uploaded = run(upload(*app.runtime, app.ssh, "far", downloaded->native(), (remote_ / "back").native(),
                             counting("l2")));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  EXPECT_EQ(read_file(remote_ / "back" / "large.bin") == content, true);
  EXPECT_GT(during, 2);
  // The extra channels are closed again, and the sessions of c1 and "far" remain.
  EXPECT_EQ(sftp_servers_settle(account_->user, 2), 2);
}

TEST(SftpLanes, OneChannelPerRoundTripStepUpToTheMost) {
  using std::chrono::microseconds;
  // The round trip is divided by the step and rounded up, with at least one lane and at most
  // kMostLanes: exactly one step gives 1, one microsecond more gives 2, three steps give 3.
  const std::pair<microseconds, std::size_t> cases[] = {
      {microseconds(1), 1},
      {kRoundTripPerLane, 1},
      {kRoundTripPerLane + microseconds(1), 2},
      {kRoundTripPerLane * 3, 3},
      {kRoundTripPerLane * 100, kMostLanes},
      // Not measured yet: as a long link.
      {microseconds(0), kMostLanes},
  };
  for (const auto& [round_trip, lanes] : cases)
    EXPECT_EQ(lanes_for_round_trip(round_trip), lanes) << round_trip.count() << " µs";
}

TEST_F(SftpRemote, CopyOntoItselfIsRefusedBeforeAnythingIsWritten) {
  // "far" reaches the same server by another port: only its host key says so.
  connect_far();
  if (HasFatalFailure()) return;
  const fs::path folder = remote_ / "d";
  fs::create_directories(folder / "sub");
  write_file(folder / "f", "fourteen bytes");
  write_file(folder / "sub" / "g", "inner");
  fs::create_directories(remote_ / "elsewhere");
  // A name in another folder that leads back to the source: writing through it would overwrite the
  // file being read.
  fs::create_symlink(folder / "f", remote_ / "elsewhere" / "f");
  give_to_account(remote_);
  // Taken after the last change of owner, with modes and times, so that even a folder touched by a
  // short-lived temporary file can show as a change.
  const auto before = describe_tree(remote_, true);
  struct Case {
    const char* dst_conn_id;
    fs::path source, destination;
  };
  const Case cases[] = {
      {"c1", folder / "f", folder},                   // the file onto itself
      {"c2", folder / "f", remote_ / "d/"},           // another connection to the same server
      {"far", folder / "f", folder},                  // the same server by another route
      {"far", folder, folder / "sub"},                // into itself by another route
      {"c1", folder, remote_},                        // the folder onto itself
      {"c1", folder, folder},                         // into itself
      {"c2", folder.native() + "/", folder / "sub"},  // into a folder below it
      {"c1", folder / "f", remote_ / "elsewhere"},    // onto a link that leads back to it
  };
  int channel = 40;
  for (const auto& [dst_conn_id, source, destination] : cases) {
    auto answer = call("sftp_copy_between", {{"srcConnId", "c1"},
                                             {"srcPath", source.native()},
                                             {"dstConnId", dst_conn_id},
                                             {"dstDir", destination.native()},
                                             {"jobId", "self"},
                                             {"onProgress", channel_ref(channel++)}});
    EXPECT_FALSE(answer.ok) << source << " -> " << destination;
    EXPECT_TRUE(text(answer).starts_with("Cannot copy ") &&
                (text(answer).ends_with(" into itself") || text(answer).ends_with(" onto itself")))
        << text(answer);
    // Checked after each case, so that a change is reported with the pair that caused it.
    EXPECT_EQ(describe_tree(remote_, true), before) << source << " -> " << destination;
  }
  // Beside itself is fine.
  auto beside = call("sftp_copy_between", {{"srcConnId", "c1"},
                                           {"srcPath", (folder / "sub").native()},
                                           {"dstConnId", "c2"},
                                           {"dstDir", remote_.native()},
                                           {"jobId", "self"},
                                           {"onProgress", channel_ref(channel++)}});
  ASSERT_TRUE(beside.ok) << text(beside);
  EXPECT_EQ(read_file(remote_ / "sub" / "g"), "inner");
}

TEST_F(SftpRemote, ConcurrentDownloadsNeverShareAName) {
  for (const char* side : {"a", "b"}) {
    fs::create_directories(remote_ / side / "site");
    // Same names on both sides with different content, so a download that landed in the other's
    // file can be told; the seed is the side's letter.
    write_file(remote_ / side / "report.pdf", random_bytes(300000, side[0]));
    write_file(remote_ / side / "site" / "index.html", side);
  }
  give_to_account(remote_);
  auto& app = harness_.app();
  for (const char* item : {"report.pdf", "site"}) {
    testing::TempDir local;
    // Several rounds, so that both often look for a free name at the same moment.
    for (int round = 0; round < 3; ++round) {
      auto quiet = [&](const char* job_id) {
        return TransferRequest{job_id, std::make_shared<CallbackChannel>([](const Json&) {})};
      };
      // The coroutines keep references to their arguments: these outlive them.
      const std::string first_source = (remote_ / "a" / item).native(),
                        second_source = (remote_ / "b" / item).native(), into = local.path().native();
      const std::string c1 = "c1", c2 = "c2";
      // Two connections, both started before either is waited for: what the downloads compete for
      // is the free name in the local folder.
      auto first = spawn(download(*app.runtime, app.ssh, c1, first_source, into, quiet("a")));
      auto second = spawn(download(*app.runtime, app.ssh, c2, second_source, into, quiet("b")));
      auto first_path = *first.get();
      auto second_path = *second.get();
      ASSERT_TRUE(first_path) << first_path.error().display();
      ASSERT_TRUE(second_path) << second_path.error().display();
      EXPECT_NE(*first_path, *second_path);
      // A folder is told by its index.html, whose content is the side's letter; a file by all its
      // bytes.
      const auto content = [&](const fs::path& path) {
        return fs::is_directory(path) ? read_file(path / "index.html") : read_file(path);
      };
      const auto expected = [&](const char* side) {
        return fs::is_directory(remote_ / side / item) ? read_file(remote_ / side / item / "index.html")
                                                       : read_file(remote_ / side / item);
      };
      EXPECT_EQ(content(*first_path), expected("a"));
      EXPECT_EQ(content(*second_path), expected("b"));
    }
    // Six downloads, six names, none merged into another.
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 6);
  }
}

TEST_F(SftpRemote, NamesWithColonsAndBackslashesAreOrdinaryFiles) {
  const fs::path mail = remote_ / "Maildir" / "cur";
  fs::create_directories(mail);
  write_file(mail / "1700000000.M1P2:2,S", "mail");
  write_file(mail / "a\\b", "back");
  give_to_account(remote_);

  testing::TempDir local;
  auto downloaded = call("sftp_download", {{"connId", "c1"},
                                           {"jobId", "m1"},
                                           {"remotePath", (remote_ / "Maildir").native()},
                                           {"localDir", local.path().native()},
                                           {"onProgress", channel_ref(60)}});
  ASSERT_TRUE(downloaded.ok) << text(downloaded);
  EXPECT_EQ(describe_tree(local.path() / "Maildir", false), describe_tree(remote_ / "Maildir", false));
  auto single = call("sftp_download", {{"connId", "c1"},
                                       {"jobId", "m2"},
                                       {"remotePath", (mail / "1700000000.M1P2:2,S").native()},
                                       {"localDir", local.path().native()},
                                       {"onProgress", channel_ref(61)}});
  ASSERT_TRUE(single.ok) << text(single);
  EXPECT_EQ(single.value, (local.path() / "1700000000.M1P2:2,S").native());

  fs::create_directories(remote_ / "copies");
  give_to_account(remote_ / "copies");
  auto copied = call("sftp_copy_between", {{"srcConnId", "c1"},
                                           {"srcPath", (remote_ / "Maildir").native()},
                                           {"dstConnId", "c2"},
                                           {"dstDir", (remote_ / "copies").native()},
                                           {"jobId", "m3"},
                                           {"onProgress", channel_ref(62)}});
  ASSERT_TRUE(copied.ok) << text(copied);
  EXPECT_EQ(describe_tree(remote_ / "copies" / "Maildir", false), describe_tree(remote_ / "Maildir", false));
}

// What a refused replacement must leave alone, held together so that one comparison covers
// content, owner, group and mode.
struct Metadata {
  std::string content;
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const Metadata&) const = default;
};
// Prints the size instead of the content, which can be 3 MB of random bytes. The mode is written
// in octal and the stream set back, because std::oct stays in force for later numbers.
std::ostream& operator<<(std::ostream& out, const Metadata& m) {
  return out << m.content.size() << " bytes, " << m.owner << ":" << m.group << " mode " << std::oct << m.mode
             << std::dec;
}
// Owner and mode are those of the path itself, while read_file follows a link. For a link the two
// would belong to different files, so this is meant for regular files, such as a link's target.
Metadata metadata_of(const fs::path& path) {
  struct stat found {};
  lstat(path.c_str(), &found);
  return {read_file(path), found.st_uid, found.st_gid, found.st_mode & 07777};
}

// Each way a file reaches a server, as one call: the content of `local` (a
// file of the test's own) written as `name` into the remote folder.
struct WriteWay {
  const char* what;
  bool takes_source_mode;  // a copy keeps the source's mode, 0644 here
  std::function<Answer(SshHarness&, const fs::path& local, const fs::path& remote_dir,
                       const std::string& name)>
      write;
};
std::vector<WriteWay> write_ways() {
  auto upload = [](SshHarness& h, const fs::path& local, const fs::path& dir, const std::string& name) {
    // An upload takes the remote name from the local file, so the content is first copied to a
    // file of that name in a folder of its own. Later cases use the same folder again, hence
    // overwrite_existing.
    const fs::path named = local.parent_path() / "named" / name;
    fs::create_directories(named.parent_path());
    fs::copy_file(local, named, fs::copy_options::overwrite_existing);
    return h.call("sftp_upload", {{"connId", "c1"},
                                  {"jobId", "w"},
                                  {"localPath", named.native()},
                                  {"remoteDir", dir.native()},
                                  {"onProgress", "__CHANNEL__:90"}});
  };
  // The source lies beside the target on the same server, as the test account's.
  auto copy = [](SshHarness& h, const fs::path& local, const fs::path& dir, const std::string& name) {
    // Beside the target and not in it, because the test compares the complete list of names in the
    // target folder.
    const fs::path source_dir = dir.parent_path() / (dir.filename().native() + "-source");
    fs::create_directories(source_dir);
    fs::copy_file(local, source_dir / name, fs::copy_options::overwrite_existing);
    // Pins the mode that a copy is expected to pass on, whatever the umask gave the local file.
    chmod((source_dir / name).c_str(), 0644);
    testing::run_shell("chown -R " + testing::test_account()->user + " '" + source_dir.native() + "'");
    return h.call("sftp_copy_between", {{"srcConnId", "c1"},
                                        {"srcPath", (source_dir / name).native()},
                                        {"dstConnId", "c2"},
                                        {"dstDir", dir.native()},
                                        {"jobId", "w"},
                                        {"onProgress", "__CHANNEL__:91"}});
  };
  auto write = [](SshHarness& h, const fs::path& local, const fs::path& dir, const std::string& name) {
    return h.call(
        "sftp_write",
        {{"connId", "c1"}, {"path", (dir / name).native()}, {"data", base64_encode(read_file(local))}});
  };
  return {{"upload", false, upload}, {"copy", true, copy}, {"sftp_write", false, write}};
}

TEST_F(SftpRemote, ReplacingAFileNeverCutsItOrChangesItsOwner) {
  testing::TempDir local;
  // Two sizes, since a file of 17 bytes and one of 3000000 need not take the same way through a
  // transfer.
  const std::string small = "new small content", large = random_bytes(3000000, 11);
  struct stat home {};
  stat(account_->home.c_str(), &home);
  for (const auto& way : write_ways()) {
    for (const std::string* content : {&small, &large}) {
      SCOPED_TRACE(std::string(way.what) + (content == &small ? " small" : " large"));
      const fs::path dir = remote_ / (std::string(way.what) + std::to_string(content->size()));
      fs::create_directories(dir);
      give_to_account(dir);
      write_file(local.path() / "content", *content);
      // Cases that share a shape: what is there before, what must be there after.
      struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string refusal;  // empty where the file is replaced
      };
      const std::string cannot_keep_owner =
          ": its owner cannot be kept by the login, and writing over it in place would leave it cut if the "
          "transfer stopped. Turn on sudo mode to replace it.";
      const Case cases[] = {
          // The login's own: new content, same mode.
          {"own.txt", home.st_uid, home.st_gid, 0640, ""},
          // Root's, group-writable: a rename would give it to the login, and
          // writing in place would cut it on a cancel; left alone.
          {"shared.txt", 0, home.st_gid, 0660,
           "Cannot replace " + (dir / "shared.txt").native() + " safely" + cannot_keep_owner},
          // Root's, read-only: refused, left alone.
          {"notes.txt", 0, 0, 0444, "Cannot write " + (dir / "notes.txt").native() + ": Permission denied"},
      };
      for (const auto& c : cases) {
        write_file(dir / c.name, "old content of " + std::string(c.name));
        chown((dir / c.name).c_str(), c.owner, c.group);
        chmod((dir / c.name).c_str(), c.mode);
        const Metadata before = metadata_of(dir / c.name);
        auto answer = way.write(harness_, local.path() / "content", dir, c.name);
        const Metadata after = metadata_of(dir / c.name);
        if (c.refusal.empty()) {
          EXPECT_TRUE(answer.ok) << c.name << ": " << text(answer);
          // A copy brings the source's 0644 even to a file that had 0640; the other two ways keep
          // what was there.
          const mode_t mode = way.takes_source_mode ? 0644 : c.mode;
          EXPECT_EQ(after, (Metadata{*content, c.owner, c.group, mode})) << c.name;
        } else {
          EXPECT_EQ(text(answer), c.refusal);
          EXPECT_EQ(after, before) << c.name;
        }
      }
      // A link to a file is written through: the file it names takes the
      // content and keeps its mode, the link stays.
      write_file(dir / "target.txt", "old content of the target");
      // 0604 is neither the 0644 of a copy nor the 0600 of a temporary file, so a mode that was
      // kept can be told from both.
      chmod((dir / "target.txt").c_str(), 0604);
      give_to_account(dir / "target.txt");
      fs::create_symlink("target.txt", dir / "link.txt");
      auto through = way.write(harness_, local.path() / "content", dir, "link.txt");
      EXPECT_TRUE(through.ok) << text(through);
      // A rename onto the link's own name would have replaced the link by a file.
      EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
      EXPECT_EQ(metadata_of(dir / "target.txt"),
                (Metadata{*content, home.st_uid, home.st_gid, way.takes_source_mode ? 0644u : 0604u}));
      // Nothing but the targets: every temporary file went again.
      EXPECT_EQ(names_in(dir),
                (std::set<std::string>{"link.txt", "notes.txt", "own.txt", "shared.txt", "target.txt"}));
    }
  }
}

// The modes of the temporary files in `folder` at this moment.
void note_temporary_modes(const fs::path& folder, std::set<mode_t>& seen) {
  // Called while a transfer runs, so the folder can change underneath. The error code keeps a
  // folder that cannot be opened from throwing, and a file that was renamed between listing and
  // lstat is passed over.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    struct stat found {};
    if (is_temporary_name(entry.path().filename().native()) && lstat(entry.path().c_str(), &found) == 0)
      seen.insert(found.st_mode & 07777);
  }
}

TEST_F(SftpRemote, TemporaryFilesAreTheLoginsAloneUntilTheyGetTheirModeAtTheEnd) {
  const std::string content = random_bytes(6 << 20, 5);
  write_file(remote_ / "source.bin", content);
  chmod((remote_ / "source.bin").c_str(), 0640);
  fs::create_directories(remote_ / "into");
  give_to_account(remote_);
  testing::TempDir local;
  write_file(local.path() / "up.bin", content);
  auto& app = harness_.app();
  std::set<mode_t> seen;
  auto watching = [&](const char* job_id) {
    return TransferRequest{job_id, std::make_shared<CallbackChannel>(
                                       [&](const Json&) { note_temporary_modes(remote_ / "into", seen); })};
  };
  auto copied = run(copy_between(app.ssh, "c1", (remote_ / "source.bin").native(), "c2",
                                 (remote_ / "into").native(), watching("t1")));
  ASSERT_TRUE(copied) << copied.error().display();
  auto uploaded = run(upload(*app.runtime, app.ssh, "c1", (local.path() / "up.bin").native(),
                             (remote_ / "into").native(), watching("t2")));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  // The set must hold exactly this one mode. An empty set fails as well, so the check also proves
  // that a temporary file was seen at work.
  EXPECT_EQ(seen, std::set<mode_t>{0600});
  // The copy keeps its source's mode; the new upload gets what the server
  // gives a new file (the umask sshd was started with, this process's).
  const mode_t mask = umask(022);
  // umask can be read only by setting it, so the old value is put back at once. With a mask of 022
  // a new file gets 0666 & ~022 = 0644.
  umask(mask);
  EXPECT_EQ(metadata_of(remote_ / "into" / "source.bin").mode, mode_t{0640});
  EXPECT_EQ(metadata_of(remote_ / "into" / "up.bin").mode, 0666 & ~mask);
  EXPECT_EQ(names_in(remote_ / "into"), (std::set<std::string>{"source.bin", "up.bin"}));
}

TEST_F(SftpRemote, AFullDiskKeepsTheOldFileAndSaysSo) {
  const fs::path disk = remote_ / "small";
  fs::create_directories(disk);
  // A file system of its own with 256 KiB, a quarter of the 1 MiB to be sent, so the transfer has
  // to run out of room partway.
  ASSERT_EQ(testing::run_shell("mount -t tmpfs -o size=256k tolvanrik-test '" + disk.native() + "'").status,
            0);
  write_file(disk / "backup.bin", "the old backup");
  give_to_account(disk);
  testing::TempDir local;
  write_file(local.path() / "backup.bin", random_bytes(1 << 20, 3));
  auto uploaded = call("sftp_upload", {{"connId", "c1"},
                                       {"jobId", "f1"},
                                       {"localPath", (local.path() / "backup.bin").native()},
                                       {"remoteDir", disk.native()},
                                       {"onProgress", channel_ref(95)}});
  // The results are read before the unmount, which takes the files with it, and judged afterwards,
  // so that the mount is gone before TearDown removes the folder.
  const std::string said = text(uploaded);
  const Metadata after = metadata_of(disk / "backup.bin");
  const std::set<std::string> left = names_in(disk);
  testing::run_shell("umount '" + disk.native() + "'");
  EXPECT_EQ(said, "I/O error: The disk is full: no room is left in " + disk.native() +
                      "; the file there was left as it was");
  EXPECT_EQ(after.content, "the old backup");
  EXPECT_EQ(left, std::set<std::string>{"backup.bin"});
}

TEST_F(SftpRemote, ATransferIntoAFolderSweepsTheTemporaryFilesOfCutOnes) {
  fs::create_directories(remote_ / "swept");
  // Each file tests one condition: the first has the temporary form and is old, the second has the
  // form but is new, the third is old but lacks the eight hex digits. Only the first may go.
  const fs::path stale = remote_ / "swept" / ".big.iso.0badf00d.part";
  const fs::path fresh = remote_ / "swept" / ".other.iso.12345678.part";
  const fs::path lookalike = remote_ / "swept" / ".notes.part";
  for (const auto& path : {stale, fresh, lookalike}) write_file(path, "cut short");
  // Two hours untouched: no live transfer writes it.
  const struct timeval old_times[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  utimes(stale.c_str(), old_times);
  utimes(lookalike.c_str(), old_times);
  give_to_account(remote_);
  testing::TempDir local;
  write_file(local.path() / "new.txt", "new");
  auto uploaded = call("sftp_upload", {{"connId", "c1"},
                                       {"jobId", "s1"},
                                       {"localPath", (local.path() / "new.txt").native()},
                                       {"remoteDir", (remote_ / "swept").native()},
                                       {"onProgress", channel_ref(96)}});
  ASSERT_TRUE(uploaded.ok) << text(uploaded);
  EXPECT_EQ(names_in(remote_ / "swept"),
            (std::set<std::string>{".notes.part", ".other.iso.12345678.part", "new.txt"}));
}

// Locally the lock tells: a download into a folder removes the temporary
// files of this user that no running transfer (of any instance) holds.
TEST_F(SftpRemote, ADownloadIntoAFolderSweepsTheTemporaryFilesOfCutOnes) {
  testing::TempDir local;
  // All four are new, so age cannot be what decides here. The first is free to go; the second is
  // locked, the third belongs to another user and the fourth only looks similar.
  const fs::path cut = local.path() / ".big.iso.0badf00d.part";
  const fs::path running = local.path() / ".live.iso.12345678.part";
  const fs::path theirs = local.path() / ".theirs.iso.abcdef01.part";
  const fs::path lookalike = local.path() / ".notes.part";
  for (const auto& path : {cut, running, theirs, lookalike}) write_file(path, "cut short");
  struct stat home {};
  stat(account_->home.c_str(), &home);
  ASSERT_EQ(chown(theirs.c_str(), home.st_uid, home.st_gid), 0);
  // A flock belongs to the open file, not to the process, so a download that opens the file anew
  // meets this lock although it runs in the same process. The lock lasts as long as holder is
  // open, to the end of the test.
  UniqueFd holder(open(running.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  write_file(remote_ / "new.txt", "new");
  give_to_account(remote_);
  auto downloaded = call("sftp_download", {{"connId", "c1"},
                                           {"jobId", "s2"},
                                           {"remotePath", (remote_ / "new.txt").native()},
                                           {"localDir", local.path().native()},
                                           {"onProgress", channel_ref(97)}});
  ASSERT_TRUE(downloaded.ok) << text(downloaded);
  EXPECT_EQ(names_in(local.path()), (std::set<std::string>{".live.iso.12345678.part", ".notes.part",
                                                           ".theirs.iso.abcdef01.part", "new.txt"}));
}

TEST_F(SftpRemote, PipesSocketsAndDevicesAreRefusedWithoutBlockingTheSession) {
  const fs::path pipe = remote_ / "pipe";
  // Opening a pipe that has no other end can block, and a server stuck in that open would answer
  // nothing else on its session. The type has to be found out before the file is opened.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  give_to_account(remote_);
  testing::TempDir local;
  const std::string message = "Not a regular file: " + pipe.native();
  // Three ways to ask for the same file, all refused with the same words. The copy's target is the
  // local folder, which exists for the server too because it is this machine; it has to stay
  // empty.
  const Json calls[][2] = {
      {"sftp_read", {{"connId", "c1"}, {"path", pipe.native()}}},
      {"sftp_download",
       {{"connId", "c1"},
        {"jobId", "p"},
        {"remotePath", pipe.native()},
        {"localDir", local.path().native()},
        {"onProgress", channel_ref(70)}}},
      {"sftp_copy_between",
       {{"srcConnId", "c1"},
        {"srcPath", pipe.native()},
        {"dstConnId", "c2"},
        {"dstDir", local.path().native()},
        {"jobId", "p"},
        {"onProgress", channel_ref(71)}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(text(call(command.get<std::string>(), args)), message) << command;
    // The session answers at once afterwards: the pipe was never opened.
    auto after = call("sftp_read", {{"connId", "c1"}, {"path", "/etc/hostname"}});
    EXPECT_TRUE(after.ok) << text(after);
  }
  EXPECT_TRUE(names_in(local.path()).empty());

  // A local pipe in an uploaded folder: the rest goes, the pipe is named.
  const fs::path top = local.path() / "top";
  fs::create_directories(top);
  write_file(top / "file.txt", "content");
  ASSERT_EQ(mkfifo((top / "fifo").c_str(), 0666), 0);
  auto uploaded = call("sftp_upload", {{"connId", "c1"},
                                       {"jobId", "p"},
                                       {"localPath", top.native()},
                                       {"remoteDir", remote_.native()},
                                       {"onProgress", channel_ref(72)}});
  // The command answers with an error although the folder went over: the message names what is
  // missing, while file.txt has arrived.
  EXPECT_EQ(text(uploaded),
            "Skipped 1 entry that is not a regular file or folder: \"" + (top / "fifo").native() + "\"");
  EXPECT_EQ(read_file(remote_ / "top" / "file.txt"), "content");
  EXPECT_FALSE(fs::exists(remote_ / "top" / "fifo"));
  EXPECT_EQ(text(call("sftp_upload", {{"connId", "c1"},
                                      {"jobId", "p"},
                                      {"localPath", (top / "fifo").native()},
                                      {"remoteDir", remote_.native()},
                                      {"onProgress", channel_ref(73)}})),
            "Not a regular file: " + (top / "fifo").native());
}

TEST_F(SftpRemote, NamesThatAreNotUtf8GoByteForByte) {
  testing::TempDir local;
  const fs::path top = local.path() / "names";
  fs::create_directories(top);
  // Latin-1 bytes: both would read as one "caf\uFFFD.txt".
  write_file(top / "caf\xe9.txt", "e acute");
  write_file(top / "caf\xe8.txt", "e grave");
  // The arguments name only the folder, so the odd bytes come from its listing. SFTP strings are a
  // length and raw bytes, and can carry them unchanged.
  auto uploaded = call("sftp_upload", {{"connId", "c1"},
                                       {"jobId", "n"},
                                       {"localPath", top.native()},
                                       {"remoteDir", remote_.native()},
                                       {"onProgress", channel_ref(80)}});
  ASSERT_TRUE(uploaded.ok) << text(uploaded);
  EXPECT_EQ(describe_tree(remote_ / "names", false), describe_tree(top, false));
  give_to_account(remote_);
  testing::TempDir back;
  auto downloaded = call("sftp_download", {{"connId", "c1"},
                                           {"jobId", "n"},
                                           {"remotePath", (remote_ / "names").native()},
                                           {"localDir", back.path().native()},
                                           {"onProgress", channel_ref(81)}});
  ASSERT_TRUE(downloaded.ok) << text(downloaded);
  EXPECT_EQ(describe_tree(back.path() / "names", false), describe_tree(top, false));
}

TEST_F(SftpRemote, ManySmallFilesAreReadAheadWithinTheLimits) {
  constexpr std::size_t kFiles = 3 * kPrefetchFiles;
  std::vector<RemotePrefetch::Source> sources;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const fs::path file = remote_ / ("f" + std::to_string(i));
    write_file(file, "x");
    // Path and size; one byte each, so the number of files is what limits the reading ahead, not
    // their bytes.
    sources.push_back({file.native(), 1});
  }
  give_to_account(remote_);
  auto session = run(open_sftp(*get_connection(harness_.app().ssh, "c1")));
  ASSERT_TRUE(session);
  RemotePrefetch prefetch(harness_.runtime().executor(), *session, sources, kTransferChunk);
  // Taking the first file makes room for one more, which is why the count below settles at the
  // limit plus one.
  auto first = run(prefetch.take(0));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->first, "x");
  // However small the files, no more than the limit run ahead of the one taken.
  for (int i = 0; i < 50 && prefetch.started() <= kPrefetchFiles; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above ends once the expected number is reached; the pause gives a prefetch that
  // ignores the limit time to start more before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(prefetch.started(), kPrefetchFiles + 1);
  for (std::size_t i = 1; i < kFiles; ++i) {
    auto taken = run(prefetch.take(i));
    ASSERT_TRUE(taken) << i;
    // A one-byte file holds no chunk's room while it waits.
    EXPECT_EQ(taken->first, "x");
    // Capacity, not size: a buffer of a whole kTransferChunk kept for each waiting file would show
    // here.
    EXPECT_LT(taken->first.capacity(), 4096u);
  }
}

// A server whose sftp subsystem is scripted; exec requests run as usual.
class SftpScriptedServer : public ::testing::Test {
 protected:
  // Not in SetUp, because each test chooses the mode of the scripted server. A skip or failed
  // ASSERT leaves only this function, so tests check both right after calling it.
  void start(const std::string& mode) {
    if (!testing::test_account()) GTEST_SKIP() << "password logins need root to create a test account";
    // ForceCommand makes sshd run this program in place of whatever a session asks for, the sftp
    // subsystem included.
    server_ = std::make_unique<Sshd>(
        testing::SshdOptions{"ed25519", std::string("ForceCommand ") + SFTP_TEST_SERVER + " " + mode});
    ASSERT_TRUE(server_->running()) << server_->failure();
    harness_.password_profile("scripted", *server_, *testing::test_account());
    harness_.trust(*server_);
    auto connected = harness_.connect("s", "scripted");
    ASSERT_TRUE(connected.ok) << text(connected);
  }
  void TearDown() override { disconnect_all(harness_, {"s"}); }
  std::unique_ptr<Sshd> server_;
  SshHarness harness_;
};

TEST_F(SftpScriptedServer, HostileNamesNeverLeaveTheDestination) {
  start("hostile");
  if (IsSkipped() || HasFatalFailure()) return;
  testing::TempDir local;
  // A folder inside the temporary one, so that a name with ".." would land in local.path(), where
  // describe_tree looks too.
  const fs::path into = local.path() / "into";
  fs::create_directories(into);
  auto answer = harness_.call("sftp_download", {{"connId", "s"},
                                                {"jobId", "h"},
                                                {"remotePath", "/hostile"},
                                                {"localDir", into.native()},
                                                {"onProgress", "__CHANNEL__:1"}});
  // Names with "\" and ":" are ordinary here; the rest is done, then the skipped ones are named.
  EXPECT_EQ(text(answer),
            "Skipped 3 entries whose name cannot be a file name: \"/hostile/../escaped.txt\", "
            "\"/hostile/../escaped\", \"/hostile//tmp/absolute.txt\"");
  // The whole tree from one level above the destination: just the usable names are there, and the
  // backslash did not turn into a folder.
  EXPECT_EQ(describe_tree(local.path(), false),
            (std::map<std::string, std::string>{{"into", "dir"},
                                                {"into/hostile", "dir"},
                                                {"into/hostile/..\\windows.txt", "file:hello"},
                                                {"into/hostile/c:drive.txt", "file:hello"},
                                                {"into/hostile/good.txt", "file:hello"}}));
}

// MaxSessions 1 allows one session channel per connection, so requests for more are refused and
// the one SFTP session has to carry the file alone, in both directions.
TEST(SftpOneChannel, AServerWithOneSessionChannelStillMovesLargeFiles) {
  const testing::TestAccount* account = testing::test_account();
  if (!account) GTEST_SKIP() << "password logins need root to create a test account";
  Sshd server(testing::SshdOptions{"ed25519", "MaxSessions 1\n"});
  ASSERT_TRUE(server.running()) << server.failure();
  // Over a link long enough that more channels would be asked for.
  testing::DelayRelay relay(server.port(), kLongLinkDelay);
  SshHarness harness;
  ASSERT_TRUE(connect_through(harness, relay, server, *account, "o").ok);
  const fs::path remote = account->home / ("one-channel-" + std::to_string(getpid()));
  fs::create_directories(remote / "back");
  const std::string content = random_bytes((12 << 20) + 1, 8);
  write_file(remote / "large.bin", content);
  testing::run_shell("chown -R " + account->user + " '" + remote.native() + "'");
  testing::TempDir local;
  auto downloaded = harness.call("sftp_download", {{"connId", "o"},
                                                   {"jobId", "o1"},
                                                   {"remotePath", (remote / "large.bin").native()},
                                                   {"localDir", local.path().native()},
                                                   {"onProgress", "__CHANNEL__:1"}});
  ASSERT_TRUE(downloaded.ok) << text(downloaded);
  EXPECT_EQ(read_file(local.path() / "large.bin") == content, true);
  auto uploaded = harness.call("sftp_upload", {{"connId", "o"},
                                               {"jobId", "o2"},
                                               {"localPath", (local.path() / "large.bin").native()},
                                               {"remoteDir", (remote / "back").native()},
                                               {"onProgress", "__CHANNEL__:2"}});
  ASSERT_TRUE(uploaded.ok) << text(uploaded);
  EXPECT_EQ(read_file(remote / "back" / "large.bin") == content, true);
  fs::remove_all(remote);
  disconnect_all(harness, {"o"});
}

TEST_F(SftpScriptedServer, ChannelThatEndsAtOnceFailsAsSftp) {
  start("exit");
  if (IsSkipped() || HasFatalFailure()) return;
  // Twice, because the first failure must not leave a dead session behind that would change the
  // answer to the second call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = harness_.call("sftp_read", {{"connId", "s"}, {"path", "/etc/hostname"}});
    EXPECT_TRUE(text(answer).starts_with("SFTP error: ")) << text(answer);
  }
}

TEST_F(SftpScriptedServer, CancelIsHonouredWhileTheSessionOpens) {
  start("silent");
  if (IsSkipped() || HasFatalFailure()) return;
  auto& app = harness_.app();
  testing::TempDir local;
  // Named variables, because the coroutine keeps references to them until it ends, long after the
  // statement that starts it.
  const std::string conn_id = "s", remote = "/etc/hostname", into = local.path().native();
  TransferRequest request{"open", std::make_shared<CallbackChannel>([](const Json&) {})};
  auto wrapped =
      [](asio::awaitable<Result<fs::path>> inner) -> asio::awaitable<std::optional<Result<fs::path>>> {
    co_return co_await std::move(inner);
  };
  auto transfer = asio::co_spawn(harness_.runtime().executor(),
                                 wrapped(download(*app.runtime, app.ssh, conn_id, remote, into, request)),
                                 asio::use_future);
  // Once the job is there, the session is still waiting for the server's version.
  for (int i = 0; i < 100; ++i) {
    {
      // The lock ends with the inner block, so it is held neither during the sleep nor when
      // cancel_job is called.
      std::lock_guard lock(app.ssh.jobs_mutex);
      if (app.ssh.job_registry.count("open")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cancel_job(app.ssh, "open");
  // Well short of the session's own wait for the version, however loaded the machine.
  ASSERT_EQ(transfer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto outcome = std::move(*transfer.get());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "Cancelled");
}

TEST_F(SftpScriptedServer, MissingVersionAnswerFailsInBoundedTime) {
  start("silent");
  if (IsSkipped() || HasFatalFailure()) return;
  const auto started = std::chrono::steady_clock::now();
  auto answer = harness_.call("sftp_read", {{"connId", "s"}, {"path", "/etc/hostname"}});
  EXPECT_TRUE(text(answer).starts_with("SFTP error: ")) << text(answer);
  // The start's own wait (10 s), not a request's (60 s), however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
}

}  // namespace
}  // namespace tolvanrik
