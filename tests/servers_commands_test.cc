/*
 * Sends the server-profile commands through a dispatch harness and checks what each one leaves
 * behind in the answer, the list in memory, the servers.json file and the credential store.
 * Profile data goes to the list and the file, while secrets go to the credential store and show in
 * a profile only as has-flags. The fixture places a temporary data folder and a credential store
 * in the app's Store before a test sends its first command. Later tests make one of those two
 * targets fail, to pin down which state has already changed when a save stops halfway.
 */
#include "commands/servers_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "fixtures/dispatch.h"
#include "fixtures/secret_service.h"
#include "fixtures/temp_dir.h"
#include "fixtures/unprivileged.h"
#include "platform/secret_service_store.h"
#include "store/credentials.h"

namespace tolvanrik {
namespace {

using nlohmann::json;

// With no `id` the key is left out altogether, while an empty string is sent as it is;
// SaveTrimsAndFillsTheRecord needs both forms. No secret keys are set, so saving this over an
// existing profile leaves its secrets alone.
json input(std::optional<std::string> id, std::string name, std::string host = "10.0.0.7") {
  json value = {
      {"name", name}, {"host", host}, {"port", 22}, {"username", "deploy"}, {"authMethod", "password"}};
  if (id) value["id"] = *id;
  return value;
}

// Members are destroyed in reverse order, so the harness and its Store go before `temp_`, the
// folder they point into.
class ServersCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before make_system_credential_store() below, so that the secrets written by the
    // tests go to the private service.
    testing::use_private_secret_service();
    // A subfolder instead of the temp root, so that a test can change the data folder's owner and
    // mode without touching its parent.
    data_dir_ = temp_.path() / "data";
    std::filesystem::create_directory(data_dir_);
    store().data_dir = data_dir_;
    store().credentials = make_system_credential_store();
  }

  Store& store() { return harness_.app().store; }
  testing::Answer call(const std::string& command, json args) {
    return harness_.call(command, std::move(args));
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
  // save the test therefore goes on, with the error value in place of a profile.
  json save(json value) {
    auto answer = call("servers_save", {{"input", std::move(value)}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  // Keeps the order of the answer, so comparing with a vector checks positions as well as
  // membership.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& profile : call("servers_list", json::object()).value) ids.push_back(profile["id"]);
    return ids;
  }
  std::string servers_file() { return temp_.read("data/servers.json"); }
  // Asks the credential store itself, so a test can tell a secret that is really stored from a
  // has-flag that merely says so.
  std::optional<std::string> secret(const std::string& id, CredentialKind kind) {
    return get_secret(store().credentials.get(), id, kind);
  }

  testing::TempDir temp_;
  std::filesystem::path data_dir_;
  testing::DispatchHarness harness_;
};

TEST_F(ServersCommandsTest, FileIsByteExactForZeroOneAndTwoProfiles) {
  auto listed = call("servers_list", json::object());
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, json::array());
  // Reordering nothing is a way to get a write with no profiles, which shows the exact form of an
  // empty list: two brackets and no newline.
  ASSERT_TRUE(call("servers_reorder", {{"ids", json::array()}}).ok);
  EXPECT_EQ(servers_file(), "[]");

  json first = input("p1", "Web");
  first["color"] = "#ff8800";
  save(first);
  // Ends at the closing brace without a newline, so the same text serves as the last element here
  // and, followed by a comma, as the first of two below.
  const std::string one_profile =
      "[\n"
      "  {\n"
      "    \"id\": \"p1\",\n"
      "    \"name\": \"Web\",\n"
      "    \"host\": \"10.0.0.7\",\n"
      "    \"port\": 22,\n"
      "    \"username\": \"deploy\",\n"
      "    \"authMethod\": \"password\",\n"
      "    \"keyPath\": null,\n"
      "    \"color\": \"#ff8800\",\n"
      "    \"group\": null,\n"
      "    \"hasPassword\": false,\n"
      "    \"hasPassphrase\": false,\n"
      "    \"hasSudoPassword\": false\n"
      "  }";
  EXPECT_EQ(servers_file(), one_profile + "\n]");

  // This list becomes a JSON array, since its elements are not all key-value pairs: the twelve
  // fields by position, the last three being the secrets. The doubled braces make authMethod the
  // object {"key": null}. Both spellings must be accepted as input.
  json second = {
      "p2",    "Db \"main\"", "db.example", 2222,    "root", {{"key", nullptr}}, "/home/me/.ssh/id_ed25519",
      nullptr, "Prod",        nullptr,      nullptr, nullptr};
  save(second);
  // The file has one form whatever the input looked like: named keys, authMethod as a plain string
  // and quotes in the name escaped. The first profile's text must not change when a second is
  // added.
  EXPECT_EQ(servers_file(), one_profile +
                                ",\n"
                                "  {\n"
                                "    \"id\": \"p2\",\n"
                                "    \"name\": \"Db \\\"main\\\"\",\n"
                                "    \"host\": \"db.example\",\n"
                                "    \"port\": 2222,\n"
                                "    \"username\": \"root\",\n"
                                "    \"authMethod\": \"key\",\n"
                                "    \"keyPath\": \"/home/me/.ssh/id_ed25519\",\n"
                                "    \"color\": null,\n"
                                "    \"group\": \"Prod\",\n"
                                "    \"hasPassword\": false,\n"
                                "    \"hasPassphrase\": false,\n"
                                "    \"hasSudoPassword\": false\n"
                                "  }\n"
                                "]");
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "servers.json.tmp"));
}

TEST_F(ServersCommandsTest, SaveTrimsAndFillsTheRecord) {
  json value = input(std::nullopt, " \t\xE2\x80\x83\xC2\xA0", " 10.0.0.7 ");  // em space, no-break space
  // The literal is split because a hex escape takes in every hex digit that follows: joined up,
  // the "de" of "deploy" would become part of the last escape.
  value["username"] =
      "\xE3\x80\x80"
      "deploy\n";  // ideographic space
  value["keyPath"] = "  ";
  value["color"] = "";
  value["group"] = "";
  json saved = save(value);
  EXPECT_EQ(saved["name"], "deploy@10.0.0.7");
  EXPECT_EQ(saved["host"], "10.0.0.7");
  EXPECT_EQ(saved["username"], "deploy");
  EXPECT_EQ(saved["keyPath"], nullptr);
  // An empty color stays an empty string, whereas an empty group and a blank keyPath turn into
  // null.
  EXPECT_EQ(saved["color"], "");
  EXPECT_EQ(saved["group"], nullptr);
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(
      std::regex_match(saved["id"].get<std::string>(),
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << saved["id"];

  // Untrimmed where the texts are meaningful as typed.
  value["keyPath"] = " /k ";
  // `value` still has no id, so the next save adds a second record instead of editing the first.
  // Only the name loses its outer spaces; keyPath keeps them.
  value["name"] = " Web ";
  json again = save(value);
  EXPECT_NE(again["id"], saved["id"]);
  EXPECT_EQ(again["keyPath"], " /k ");
  EXPECT_EQ(again["name"], "Web");

  // An empty id counts as none and gets a generated one of 36 characters. The record is deleted
  // again so that the list checked below holds three.
  json blank_id = save(input("", "Blank"));
  EXPECT_EQ(blank_id["id"].get<std::string>().size(), 36u);
  ASSERT_TRUE(call("servers_delete", {{"id", blank_id["id"]}}).ok);

  // Any other id is taken literally, leading space included, because trimming it would make it a
  // different key.
  json chosen = save(input(" my id", "Chosen"));
  EXPECT_EQ(chosen["id"], " my id");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{saved["id"], again["id"], " my id"}));
  // Converting to json sorts the keys, so this compares contents only; the dump that follows
  // checks their order.
  EXPECT_EQ(json(call("servers_list", json::object()).value[2]), chosen);
  // The page receives the profile's keys in their documented order.
  EXPECT_EQ(call("servers_list", json::object()).value[2].dump(),
            R"({"id":" my id","name":"Chosen","host":"10.0.0.7","port":22,"username":"deploy",)"
            R"("authMethod":"password","keyPath":null,"color":null,"group":null,"hasPassword":false,)"
            R"("hasPassphrase":false,"hasSudoPassword":false})");
}

TEST_F(ServersCommandsTest, EditReplacesInPlaceAndKeepsFlags) {
  save(input("e1", "One"));
  json first = input("e2", "Two");
  // Only e2 has a secret. The edit below sends none, so its true flag can only be carried over
  // from the stored record.
  first["sudoPassword"] = "s";
  save(first);
  save(input("e3", "Three"));

  json edited = save(input("e2", "Two again"));  // no secrets given
  EXPECT_EQ(edited["hasSudoPassword"], true);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(call("servers_list", json::object()).value[1]["name"], "Two again");
}

TEST_F(ServersCommandsTest, EachSecretIsKeptDeletedOrSet) {
  struct Field {
    const char* key;
    const char* flag;
    CredentialKind kind;
  };
  const Field fields[] = {{"password", "hasPassword", CredentialKind::Password},
                          {"passphrase", "hasPassphrase", CredentialKind::Passphrase},
                          {"sudoPassword", "hasSudoPassword", CredentialKind::Sudo}};
  struct Step {
    const char* what;
    std::optional<json> value;  // nullopt: the key is left out
    bool flag;
    std::optional<std::string> stored;
  };
  // The steps build on one another and must stay in this order: "absent keeps" expects the "first
  // secret" set one step earlier, and "empty deletes" removes the "second" that "text replaces"
  // stored.
  const Step steps[] = {
      {"empty with nothing stored", json(""), false, std::nullopt},
      {"text sets", json("first secret"), true, "first secret"},
      {"absent keeps", std::nullopt, true, "first secret"},
      {"null keeps", json(nullptr), true, "first secret"},
      {"text replaces", json("second"), true, "second"},
      {"empty deletes", json(""), false, std::nullopt},
      {"one space is a password", json(" "), true, " "},
  };
  for (const auto& field : fields) {
    // An id per field gives each run of the steps a profile with nothing stored yet, as the first
    // step requires.
    const std::string id = std::string("matrix-") + field.key;
    for (const auto& step : steps) {
      json value = input(id, "Matrix");
      if (step.value) value[field.key] = *step.value;
      json saved = save(value);
      const std::string where = std::string(field.key) + ": " + step.what;
      EXPECT_EQ(saved[field.flag], step.flag) << where;
      EXPECT_EQ(secret(id, field.kind), step.stored) << where;
      // The other two kinds are never touched, and no secret reaches the file.
      for (const auto& other : fields)
        if (other.kind != field.kind) EXPECT_EQ(saved[other.flag], false) << where;
      // The single space is left out of the search because the file's indentation is full of
      // spaces.
      if (step.stored && *step.stored != " ") EXPECT_EQ(servers_file().find(*step.stored), std::string::npos);
    }
  }
}

TEST_F(ServersCommandsTest, MalformedInputChangesNothing) {
  save(input("keep", "Keep"));
  const std::string before = servers_file();
  // Each bad value but the empty object names the existing profile, so accepting it would show as
  // an edit. Port 70000 is above the 16-bit limit of 65535, and the password beside it shows
  // whether secrets are stored before the input is fully checked.
  json bad_port = input("keep", "Changed");
  bad_port["port"] = 70000;
  bad_port["password"] = "never stored";
  // The positional form with one value too few: eleven instead of twelve.
  json eleven =
      json::array({"keep", "Changed", "h", 22, "u", "key", nullptr, nullptr, nullptr, nullptr, nullptr});
  const std::pair<json, std::string> cases[] = {
      {bad_port,
       "invalid args `input` for command `servers_save`: invalid value: integer `70000` for `port`"},
      {eleven, "invalid args `input` for command `servers_save`: invalid length 11"},
      {json::object(), "invalid args `input` for command `servers_save`: missing field `name`"},
  };
  for (const auto& [value, error] : cases) {
    auto answer = call("servers_save", {{"input", value}});
    EXPECT_FALSE(answer.ok);
    // rfind with position 0 matches only at the start, so the message may continue after the
    // expected text.
    EXPECT_EQ(answer.value.get<std::string>().rfind(error, 0), 0u) << answer.value;
  }
  auto missing = call("servers_save", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("invalid args `input`"), std::string::npos);
  EXPECT_EQ(servers_file(), before);
  EXPECT_EQ(secret("keep", CredentialKind::Password), std::nullopt);
}

TEST_F(ServersCommandsTest, ReorderPutsNamedIdsFirst) {
  for (const char* id : {"A", "B", "C"}) save(input(id, id));
  // X matches no profile and the second C repeats the first, so both are skipped. C and A come
  // first as named, then B, which was not named: C, A, B.
  ASSERT_TRUE(call("servers_reorder", {{"ids", {"C", "X", "C", "A"}}}).ok);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"C", "A", "B"}));
  // Parses the file as well, since the new order has to be saved and not just held in memory.
  std::vector<std::string> on_file;
  for (const auto& profile : json::parse(servers_file())) on_file.push_back(profile["id"]);
  EXPECT_EQ(on_file, (std::vector<std::string>{"C", "A", "B"}));

  // Profiles that are not named keep their current order, not the one they were added in: C, A, B
  // becomes B, C, A.
  ASSERT_TRUE(call("servers_reorder", {{"ids", {"B"}}}).ok);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"B", "C", "A"}));
  // One element that is not a string makes the whole call fail.
  EXPECT_FALSE(call("servers_reorder", {{"ids", {"B", 1}}}).ok);
}

TEST_F(ServersCommandsTest, DeleteRewritesTheFileAndForgetsTheSecrets) {
  json value = input("gone", "Gone");
  value["password"] = "p";
  value["passphrase"] = "k";
  value["sudoPassword"] = "s";
  save(value);
  save(input("stays", "Stays"));
  ASSERT_TRUE(call("servers_delete", {{"id", "gone"}}).ok);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"stays"}));
  for (auto kind : {CredentialKind::Password, CredentialKind::Passphrase, CredentialKind::Sudo})
    EXPECT_EQ(secret("gone", kind), std::nullopt);

  // An id that matches nothing still rewrites the file and clears its secrets.
  ASSERT_TRUE(store().credentials->set("ghost", CredentialKind::Sudo, "left behind").ok());
  // With the file gone, finding it again afterwards proves that the delete wrote it although no
  // profile matched.
  std::filesystem::remove(data_dir_ / "servers.json");
  ASSERT_TRUE(call("servers_delete", {{"id", "ghost"}}).ok);
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "servers.json"));
  EXPECT_EQ(secret("ghost", CredentialKind::Sudo), std::nullopt);
}

// Fails one kind, to show what a save leaves behind when the keyring refuses.
class RefusingCredentialStore final : public CredentialStore {
 public:
  explicit RefusingCredentialStore(CredentialKind refused) : refused_(refused) {}
  Result<std::optional<std::string>> get(const std::string& id, CredentialKind kind) override {
    auto found = secrets_.find(credential_account(id, kind));
    // A missing secret is a successful, empty answer and not an error.
    if (found == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Status set(const std::string& id, CredentialKind kind, const std::string& secret) override {
    // Refuses before touching the map, so an earlier secret of that kind would stay as it was.
    if (kind == refused_) return keychain_error("Couldn't access platform secure storage: refused");
    secrets_[credential_account(id, kind)] = secret;
    return ok_status();
  }
  Status remove(const std::string& id, CredentialKind kind) override {
    secrets_.erase(credential_account(id, kind));
    return ok_status();
  }

 private:
  CredentialKind refused_;
  std::map<std::string, std::string> secrets_;
};

TEST_F(ServersCommandsTest, RefusedSecretStopsTheSaveBeforeTheListChanges) {
  save(input("r", "Before"));
  const std::string before = servers_file();
  auto refusing = std::make_shared<RefusingCredentialStore>(CredentialKind::Passphrase);
  // Swapped in after the first save, so that save succeeds. The new store starts empty, and
  // `refusing` keeps access to it for the checks at the end.
  store().credentials = refusing;
  json value = input("r", "After");
  // Secrets are applied in the order password, passphrase, sudo password. The refusal in the
  // middle leaves the password stored, with no rollback, and the sudo password untried; the
  // profile itself changes only after all three.
  value["password"] = "applied first";
  value["passphrase"] = "refused";
  value["sudoPassword"] = "never reached";
  auto answer = call("servers_save", {{"input", value}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Keychain error: Couldn't access platform secure storage: refused");
  EXPECT_EQ(call("servers_list", json::object()).value[0]["name"], "Before");
  EXPECT_EQ(servers_file(), before);
  EXPECT_EQ(*refusing->get("r", CredentialKind::Password), std::optional<std::string>("applied first"));
  EXPECT_EQ(*refusing->get("r", CredentialKind::Sudo), std::nullopt);
}

TEST_F(ServersCommandsTest, FailedWriteIsReportedAndARetrySucceeds) {
  // Root ignores permission bits, so the check runs in a child that drops to
  // an unprivileged account and owns the data folder.
  ::chmod(temp_.path().c_str(), 0755);
  // Only root can give a folder away. The child needs to own it because it changes the folder's
  // mode itself.
  if (::geteuid() == 0) ASSERT_EQ(::chown(data_dir_.c_str(), 65534, 65534), 0);
  save(input("old", "Old"));
  const std::string before = servers_file();

  // The checks return the first problem as text, empty when all is well, because a gtest assertion
  // that failed in a child process would not count in the parent.
  std::string outcome = testing::run_unprivileged([&]() -> std::string {
    ::chmod(data_dir_.c_str(), 0555);
    auto failed = call("servers_save", {{"input", input("new", "New")}});
    if (failed.ok) return "a save into a read-only folder succeeded";
    if (failed.value != "I/O error: Permission denied (os error 13)")
      return "wrong error: " + failed.value.dump();
    // The list in memory takes the new record even though the write fails, so at this point memory
    // and file differ: old and new against old alone.
    if (listed_ids() != std::vector<std::string>{"old", "new"}) return "the new record is not in memory";
    if (servers_file() != before) return "the file changed";
    ::chmod(data_dir_.c_str(), 0755);
    // With the folder writable again, saving the same id once more brings the file up to date.
    if (!call("servers_save", {{"input", input("new", "New")}}).ok) return "the retry failed";
    if (servers_file().find("\"id\": \"new\"") == std::string::npos) return "the retry wrote nothing";
    return "";
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace tolvanrik
