// The SFTP packet codec and the pure rules of the transfers: paths, names,
// progress throttle, link batches and the strict Base64 of sftp_write.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_dir.h"
#include "ssh/sftp_codec.h"
#include "ssh/sftp_single_file.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfers.h"

namespace tolvanrik {
namespace {

using namespace sftp;

std::string body_of(const std::string& packet) { return packet.substr(4); }

// Writes the high byte first, by shifts of 24, 16, 8 and 0: 261 becomes 00 00 01 05. Expected
// packets are spelled out with this and not with the codec's own writer. The shift is signed
// because the loop ends on -8.
std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}
std::string str(const std::string& text) { return u32(static_cast<std::uint32_t>(text.size())) + text; }

TEST(SftpCodec, RequestsCarryTheirLengthIdAndAnEmptyAttributeSet) {
  const std::string open = build_open(7, "a b", kOpenWrite | kOpenCreate | kOpenTruncate);
  // The length counts what follows it: type 1, id 4, path 4 + 3, open flags 4 and attribute flags
  // 4, so 20. The flags 0x1A are 0x02, 0x08 and 0x10 joined, and the closing zero word says that
  // no attribute follows.
  EXPECT_EQ(open, u32(1 + 4 + 7 + 4 + 4) + "\x03" + u32(7) + str("a b") + u32(0x1A) + u32(0));
  EXPECT_EQ(build_init(3), u32(5) + "\x01" + u32(3));
  EXPECT_EQ(build_mkdir(1, "d"), u32(1 + 4 + 5 + 4) + "\x0E" + u32(1) + str("d") + u32(0));

  // Only what is set is sent. Size and owner stay unset, so neither their flag bits nor their
  // bytes appear; one bit, 0x08, covers both times together.
  FileAttributes attributes;
  attributes.permissions = 04755;
  attributes.atime = 10;
  attributes.mtime = 20;
  EXPECT_EQ(body_of(build_setstat(2, "f", attributes)),
            "\x09" + u32(2) + str("f") + u32(0x04 | 0x08) + u32(04755) + u32(10) + u32(20));
}

TEST(SftpCodec, ParsesEveryAnswerTheClientUses) {
  // Flags 0x0F announce size, owner and group, mode and both times, in that order. The size is 64
  // bits wide, high word first, hence u32(0) before u32(1234).
  const std::string attrs =
      u32(0x0F) + u32(0) + u32(1234) + u32(1000) + u32(1001) + u32(0100644) + u32(5) + u32(6);
  auto parsed = parse_reply("\x69" + u32(9) + attrs);
  ASSERT_TRUE(parsed) << parsed.error().debug();
  EXPECT_EQ(parsed->id, 9u);
  EXPECT_EQ(parsed->attributes.size, 1234u);
  EXPECT_EQ(parsed->attributes.permissions, 0100644u);
  EXPECT_TRUE(parsed->attributes.is_regular());
  EXPECT_EQ(parsed->attributes.mtime, 6u);

  // The second entry sets the top flag bit beside 0x04: after its mode come a count of 1 and one
  // extra pair. The parser has to step over that pair, or an entry behind it would be read from
  // the wrong offset.
  auto names = parse_reply("\x68" + u32(1) + u32(2) + str("a") + str("la") + u32(0) + str("b") + str("lb") +
                           u32(0x80000004) + u32(040700) + u32(1) + str("x") + str("y"));
  ASSERT_TRUE(names) << names.error().debug();
  ASSERT_EQ(names->names.size(), 2u);
  EXPECT_EQ(names->names[1].name, "b");
  EXPECT_TRUE(names->names[1].attributes.is_directory());

  auto status = parse_reply("\x65" + u32(3) + u32(kNoSuchFile) + str("No such file") + str(""));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, kNoSuchFile);
  EXPECT_EQ(status->message, "No such file");
  // Some version 3 servers end a status after its code.
  EXPECT_TRUE(parse_reply("\x65" + u32(3) + u32(kEof)));

  auto version = parse_reply("\x02" + u32(3) + str("limits@openssh.com") + str("1"));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->extensions.at(0).first, "limits@openssh.com");

  auto limits =
      parse_limits(u32(0) + u32(262144) + u32(0) + u32(261120) + u32(0) + u32(261120) + u32(0) + u32(0));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->max_write_length, 261120u);
}

TEST(SftpCodec, RejectsBrokenPackets) {
  // A length or count has to be held against the bytes left before it is used: the name count
  // claims 2147483647 entries with no byte behind it, and the data string claims 10 bytes where 5
  // are left.
  const std::string cases[] = {
      "",
      "\x67" + u32(1),                             // data without its string
      "\x67" + u32(1) + u32(10) + "short",         // string longer than the packet
      "\x68" + u32(1) + u32(0x7FFFFFFF),           // a count no packet can hold
      "\x69" + u32(1) + u32(0x01) + u32(0),        // size cut in half
      "\x69" + u32(1) + u32(0x80000000) + u32(3),  // extended pairs missing
      "\x65" + u32(1),                             // status without code
      "\x02" + u32(3) + str("name"),               // extension without value
      "\x2A" + u32(1),                             // unknown type
  };
  for (const auto& packet : cases) EXPECT_FALSE(parse_reply(packet)) << ::testing::PrintToString(packet);
  EXPECT_FALSE(parse_limits(u32(0) + u32(1)));
}

TEST(SftpCodec, FramerCutsAStreamAtAnyBoundary) {
  // The three packets take 9, 14 and 15 bytes, 38 in all. Steps of 1 and 3 cut inside a length
  // word, 7 cuts inside bodies, and 100 delivers everything in a single append.
  const std::string stream =
      build_init(3) + build_path_request(kStat, 1, "x") + build_path_request(kStat, 2, "yy");
  for (std::size_t step : {1u, 3u, 7u, 100u}) {
    PacketFramer framer;
    std::vector<std::string> packets;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      framer.append(std::string_view(stream).substr(at, step));
      // One append can complete several packets, so the framer is drained before more goes in. An
      // error differs from an empty success, which only means that the next packet is still
      // incomplete.
      while (true) {
        auto next = framer.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        packets.emplace_back(**next);
      }
    }
    ASSERT_EQ(packets.size(), 3u) << step;
    EXPECT_EQ(packets[2], body_of(build_path_request(kStat, 2, "yy")));
  }
  // Both are judged by the length word alone, with no body appended: a packet holds at least its
  // type byte, and an oversized length is refused before the framer waits for that much data.
  PacketFramer zero, huge;
  zero.append(u32(0));
  EXPECT_FALSE(zero.next());
  huge.append(u32(kMaxIncomingPacket + 1));
  EXPECT_FALSE(huge.next());
}

// The type is a number in the top mode bits, not a set of flags, so it must be masked out and
// compared whole. Testing the bit 0x4000 would take a socket, 0xC000, and a block device, 0x6000,
// for directories.
TEST(SftpCodec, DirectoriesAreKnownByTheirTypeBitsAlone) {
  struct Case {
    std::uint32_t mode;
    bool directory, regular, link;
  };
  const Case cases[] = {
      {040755, true, false, false},   {0100644, false, true, false},
      {0120777, false, false, true},  {0140755, false, false, false},  // socket: shares the 0x4000 bit
      {0060644, false, false, false},                                  // block device: likewise
      {0020644, false, false, false}};
  for (const auto& c : cases) {
    FileAttributes attributes;
    attributes.permissions = c.mode;
    EXPECT_EQ(attributes.is_directory(), c.directory) << std::oct << c.mode;
    EXPECT_EQ(attributes.is_regular(), c.regular) << std::oct << c.mode;
    EXPECT_EQ(attributes.is_symlink(), c.link) << std::oct << c.mode;
  }
  EXPECT_FALSE(FileAttributes{}.is_directory());
}

TEST(SftpPaths, ChildPathsAndNames) {
  EXPECT_EQ(child_path("/srv", "a"), "/srv/a");
  EXPECT_EQ(child_path("/srv/", "a"), "/srv/a");
  EXPECT_EQ(child_path("a//", "x"), "a//x");

  for (const char* name : {"a", ".bashrc", "with space", "it's", "line\nfeed", "\xC3\xBC", "a\\b", "c:d",
                           "1700000000.M1P2:2,S", "..."})
    EXPECT_TRUE(usable_remote_name(name)) << name;
  for (std::string_view name : {"", ".", "..", "../x", "a/b", "/etc", "/"})
    EXPECT_FALSE(usable_remote_name(name)) << name;
  // The length 3 is given because a plain literal would end at the NUL and pass as the usable name
  // "a".
  EXPECT_FALSE(usable_remote_name(std::string_view("a\0b", 3)));

  // The last part of the remote path, after trailing slashes are dropped, names the local copy.
  // Where that part is empty, "." or ".." the name falls back to "download", so the target is not
  // the folder itself or its parent.
  const std::pair<const char*, const char*> downloads[] = {{"/var/log/syslog", "syslog"},
                                                           {"/srv/site/", "site"},
                                                           {"/", "download"},
                                                           {"", "download"},
                                                           {"/a/..", "download"},
                                                           {"/a/.", "download"},
                                                           {"/a/x:y", "x:y"},
                                                           {"name", "name"},
                                                           {"/a/b\\c", "b\\c"}};
  for (const auto& [remote, local] : downloads) EXPECT_EQ(download_local_name(remote), local) << remote;

  // Unlike a download, an upload has no fallback name. A closing "/." is dropped, so
  // "/home/u/data/." is still "data", but a path that ends in ".." or has no name gives nothing.
  const std::pair<const char*, std::optional<std::string>> uploads[] = {
      {"/home/u/data/", "data"},  {"/home/u/data", "data"}, {"file.txt", "file.txt"},
      {"/home/u/data/.", "data"}, {"/", std::nullopt},      {"..", std::nullopt},
      {"a/..", std::nullopt},     {".", std::nullopt}};
  for (const auto& [local, name] : uploads) EXPECT_EQ(upload_root_name(local), name) << local;
}

TEST(SftpPaths, FreeLocalNamesCountUp) {
  testing::TempDir dir;
  const auto& root = dir.path();
  dir.write("syslog", "");
  dir.write("syslog (1)", "");
  dir.write("report.pdf", "");
  dir.write("archive.tar.gz", "");
  dir.write(".bashrc", "");
  std::filesystem::create_directory(root / "logs");
  // The number starts at 1 and climbs past names already taken, here to 2. It goes before the last
  // extension only, and a leading dot does not begin an extension, which is why .bashrc gets its
  // number at the end.
  EXPECT_EQ(free_local_path(root / "syslog"), root / "syslog (2)");
  EXPECT_EQ(free_local_path(root / "report.pdf"), root / "report (1).pdf");
  EXPECT_EQ(free_local_path(root / "archive.tar.gz"), root / "archive.tar (1).gz");
  EXPECT_EQ(free_local_path(root / ".bashrc"), root / ".bashrc (1)");
  EXPECT_EQ(free_local_path(root / "logs"), root / "logs (1)");
  EXPECT_EQ(free_local_path(root / "new"), root / "new");
}

TEST(SftpPaths, SkippedNamesAreNamedInTheOutcome) {
  SkippedNames none;
  EXPECT_TRUE(none.accept("/srv", "a:b"));
  // The entries "." and ".." are part of an ordinary listing: they are turned away but not
  // counted, so the outcome stays a success.
  EXPECT_FALSE(none.accept("/srv", "."));
  EXPECT_FALSE(none.accept("/srv", ".."));
  EXPECT_TRUE(none.outcome());

  SkippedNames some;
  EXPECT_FALSE(some.accept("/srv/", "../up"));
  // Length 7 takes in the NUL and both quotes. The message prints the NUL as \x00 and escapes the
  // quotes, so the end of a name stays recognisable.
  EXPECT_FALSE(some.accept("/srv", std::string_view("nul\0\"q\"", 7)));
  EXPECT_FALSE(some.accept("/srv", ""));
  auto outcome = some.outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(
      outcome.error().display(),
      R"(Skipped 3 entries whose name cannot be a file name: "/srv/../up", "/srv/nul\x00\"q\"", "/srv/")");
}

TEST(SftpPaths, LinkCommandsAreBatchedByCountAndLength) {
  std::vector<std::string> short_commands(450, "ln -sfn -- 'a' 'b'");
  auto batches = link_batches(short_commands, 200, 64 << 10);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(std::count(batches[2].begin(), batches[2].end(), '&'), 2 * 49);

  // Long paths: the byte cap, counted as the line is finally quoted, splits first.
  const std::string long_command = "ln -sfn -- '" + std::string(1000, 'x') + "' 'it'\\''s'";
  std::vector<std::string> long_commands(200, long_command);
  // Each quote grows from one character to four when the line is quoted again, hence 3 more per
  // quote. A command has 1023 characters and 7 quotes, so it counts 1044; at most 62 fit under
  // 65536, and 200 commands need four batches or more.
  batches = link_batches(long_commands, 200, 64 << 10);
  EXPECT_GT(batches.size(), 3u);
  for (const auto& batch : batches) {
    const auto quotes = static_cast<std::size_t>(std::count(batch.begin(), batch.end(), '\''));
    EXPECT_LE(batch.size() + 3 * quotes, std::size_t{64 << 10});
  }
  // A single command over the cap still goes, alone.
  EXPECT_EQ(link_batches({std::string(100, 'y'), "z"}, 200, 50).size(), 2u);
  EXPECT_TRUE(link_batches({}, 200, 50).empty());
}

class RecordingChannel : public Channel {
 public:
  bool send_bytes(std::string_view) override { return true; }
  bool send_json(const Json& value) override {
    messages.push_back(value);
    return false;  // a page that is gone changes nothing
  }
  std::vector<Json> messages;
};

TEST(SftpProgress, ThrottleSendsTheFirstChunkThenOncePerInterval) {
  using namespace std::chrono_literals;
  auto channel = std::make_shared<RecordingChannel>();
  // The tracker reads its time through the lambda, so changing this variable moves its clock
  // without a sleep. The start lies 100 s past the epoch and stays past it when 10 s are taken off
  // below.
  auto now = ProgressTracker::Clock::time_point() + 100s;
  ProgressTracker tracker(channel, 300, [&] { return now; });
  tracker.report(100, "/a");  // first: always
  now += 100ms;
  tracker.report(100, "/a");  // within the interval
  now += 50ms;
  tracker.report(100, "/b");  // exactly 150 ms: still within
  now += 1ms;
  tracker.report(50, "/b");  // more than 150 ms: the running sum, beyond the total
  now -= 10s;
  tracker.report(1, "/b");  // a clock that went back counts as no time
  tracker.finish();
  // The sum runs 100, 200, 300, 350, 351, and only the first and the fourth report are sent. The
  // 350 is passed on although it exceeds the total; finish sends the total itself, not the 351,
  // with no file name.
  const std::vector<Json> expected = {
      {{"transferred", 100}, {"total", 300}, {"file", "/a"}, {"done", false}},
      {{"transferred", 350}, {"total", 300}, {"file", "/b"}, {"done", false}},
      {{"transferred", 300}, {"total", 300}, {"file", ""}, {"done", true}},
  };
  EXPECT_EQ(channel->messages, expected);
  EXPECT_EQ(to_json(TransferProgress{1, 2, "f", false}).dump(),
            R"({"transferred":1,"total":2,"file":"f","done":false})");
}

// Bytes have exactly one accepted text. In "YQ==" the Q is 010000 and its four unused bits are
// zero; the R of "YR==" is 010001, which would decode to the same "a", so it is refused. "YWJ="
// fails likewise by its two spare bits, and "-_==" uses the URL alphabet.
TEST(SftpBase64, OnlyCanonicalTextDecodes) {
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"/+8=", "\xFF\xEF"}};
  for (const auto& [text, bytes] : good) {
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
  for (const char* text :
       {"abc", "YQ=", "Y===", "YQ=a", "Y Q==", "YR==", "YWJ=", "YQ==YQ==", "-_==", "YWJj\n"}) {
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(decoded.error().display().starts_with("Invalid data: ")) << decoded.error().display();
  }
}

}  // namespace
}  // namespace tolvanrik
