/*
 * Pins down how profiles, known hosts and the server form's input are read from JSON, and how
 * profiles are written back. Records may come as objects or as arrays in field order, and the
 * readers answer with a result whose error text the tables match by fragment. The profile file and
 * the form input differ in strictness: a profile array may stop after its six required fields,
 * while a form array of 11 elements is refused. The write test closes the loop by parsing its own
 * output and comparing the profiles.
 */
#include "store/profile_json.h"

#include <gtest/gtest.h>

namespace tolvanrik {
namespace {

using nlohmann::json;

TEST(ProfileFileReadTest, OptionalKeysDefaultAndEntriesMayBeArrays) {
  // Entry "a" carries an unknown key, which is ignored. Entry "b" is positional, stops after the
  // sixth field and spells its method as an object with a null value. Entry "c" fills all 12
  // positions. Port 0 and an empty username are accepted at this stage.
  auto profiles = parse_profiles(R"([
    {"id": "a", "name": "A", "host": "h", "port": 22, "username": "u", "authMethod": "agent", "future": [1]},
    ["b", "B", "h2", 2222, "root", {"key": null}],
    ["c", "C", "h3", 0, "", "password", "/k", "#fff", "g", true, false, true]
  ])");
  ASSERT_TRUE(profiles.ok()) << profiles.error().display();
  ASSERT_EQ(profiles->size(), 3u);
  // The members left out here take the defaults of `ServerProfile`, so the comparison also checks
  // what the parser fills in for missing fields.
  ServerProfile a{"a", "A", "h", 22, "u", AuthMethod::Agent};
  ServerProfile b{"b", "B", "h2", 2222, "root", AuthMethod::Key};
  ServerProfile c{"c", "C", "h3", 0, "", AuthMethod::Password, "/k", "#fff", "g", true, false, true};
  EXPECT_EQ((*profiles)[0], a);
  EXPECT_EQ((*profiles)[1], b);
  EXPECT_EQ((*profiles)[2], c);
}

TEST(ProfileFileReadTest, OneBadEntryFailsTheWholeFile) {
  // A valid entry. In the rows that build on it the entry itself parses, so the failure must come
  // from what surrounds it.
  const std::string good =
      R"({"id": "a", "name": "A", "host": "h", "port": 22, "username": "u", "authMethod": "key"})";
  // `error` is a fragment looked for anywhere in the message, so wording around it may change
  // without breaking a row.
  struct Case {
    std::string text;
    std::string error;
  };
  // The edges are tested from outside: 5 and 13 elements where 6 to 12 are allowed, and port
  // 65536, one above the 16-bit range. Variant names are case-sensitive, and a flag may be missing
  // but not null.
  const Case cases[] = {
      {"", "at line 1 column 1"},
      {"[" + good + "] []", "syntax error"},
      {"{}", "invalid type: object, expected a sequence"},
      {R"([{"id": "a", "name": "A", "name": "B", "host": "h", "port": 22, "username": "u", "authMethod": "key"}])",
       "duplicate field `name`"},
      {R"([{"id": "a", "name": "A", "host": "h", "username": "u", "authMethod": "key"}])",
       "missing field `port`"},
      {R"([{"id": "a", "name": "A", "host": "h", "port": 22, "username": "u"}])",
       "missing field `authMethod`"},
      {R"([["a", "A", "h", 22, "u"]])", "invalid length 5, expected struct ServerProfile with 12 elements"},
      {R"([["a", "A", "h", 22, "u", "key", null, null, null, false, false, false, 1]])", "invalid length 13"},
      {R"([{"id": "a", "name": "A", "host": "h", "port": 65536, "username": "u", "authMethod": "key"}])",
       "invalid value: integer `65536` for `port`"},
      {R"([{"id": "a", "name": "A", "host": "h", "port": "22", "username": "u", "authMethod": "key"}])",
       "invalid type: string for `port`"},
      {R"([{"id": "a", "name": "A", "host": "h", "port": 22, "username": "u", "authMethod": "Key"}])",
       "unknown variant `Key` for `authMethod`, expected one of `password`, `key`, `agent`"},
      {R"([{"id": 7, "name": "A", "host": "h", "port": 22, "username": "u", "authMethod": "key"}])",
       "invalid type: number for `id`"},
      {R"([{"id": "a", "name": "A", "host": "h", "port": 22, "username": "u", "authMethod": "key", "hasPassword": null}])",
       "invalid type: null for `hasPassword`, expected a boolean"},
      {"[" + good + ", 5]", "invalid type: number, expected struct ServerProfile"},
  };
  for (const auto& c : cases) {
    auto profiles = parse_profiles(c.text);
    ASSERT_FALSE(profiles.ok()) << c.text;
    // The kind must be Json even for an entry that is well-formed JSON but has the wrong shape.
    EXPECT_EQ(profiles.error().kind(), AppError::Kind::Json);
    EXPECT_NE(profiles.error().display().find(c.error), std::string::npos)
        << c.text << "\n  gave: " << profiles.error().display();
  }
}

TEST(KnownHostsReadTest, RepeatedKeyKeepsLastAndValuesMustBeStrings) {
  // Here a repeated key is settled by the last value, whereas a repeated field in a profile is an
  // error. Blanks around the document and an empty fingerprint are accepted.
  auto hosts = parse_known_hosts(R"( {"h:22": "SHA256:old", "h:22": "SHA256:new", "g:2": ""} )");
  ASSERT_TRUE(hosts.ok()) << hosts.error().display();
  EXPECT_EQ(hosts->at("h:22"), "SHA256:new");
  EXPECT_EQ(hosts->at("g:2"), "");
  EXPECT_FALSE(parse_known_hosts(R"({"h:22": 1})").ok());
  EXPECT_FALSE(parse_known_hosts("[]").ok());
}

TEST(ServerInputReadTest, ObjectAndArrayForms) {
  // Keys are case-sensitive: "Password" counts as unknown and is ignored, so `password` stays
  // absent. An empty name passes, and a missing id reads as nullopt.
  auto minimal = read_server_input(json::parse(R"({"name": "", "host": "h", "port": 22, "username": "u",
                                                   "authMethod": {"key": null}, "Password": "ignored"})"));
  ASSERT_TRUE(minimal.ok()) << minimal.error().display();
  EXPECT_EQ(minimal->id, std::nullopt);
  EXPECT_EQ(minimal->auth_method, AuthMethod::Key);
  EXPECT_EQ(minimal->password, std::nullopt);

  // Null and the empty string must stay apart: for secrets, absent keeps the stored one while
  // empty deletes it. Positions 10 to 12 are password, passphrase and sudo password, so "", " "
  // and null here give empty, one space and nullopt.
  auto array = read_server_input(
      json::parse(R"(["x", "N", "h", 65535, "u", "agent", null, "", null, "", " ", null])"));
  ASSERT_TRUE(array.ok()) << array.error().display();
  EXPECT_EQ(array->id, std::optional<std::string>("x"));
  EXPECT_EQ(array->port, 65535);
  EXPECT_EQ(array->color, std::optional<std::string>(""));
  EXPECT_EQ(array->password, std::optional<std::string>(""));
  EXPECT_EQ(array->passphrase, std::optional<std::string>(" "));
  EXPECT_EQ(array->sudo_password, std::nullopt);
}

TEST(ServerInputReadTest, RefusesMalformedInputWithoutQuotingSecrets) {
  const json base = {
      {"name", "n"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"authMethod", "password"}};
  // Works on a copy of `base`, so each row has one fault in an otherwise valid input. The key is
  // replaced if present and added if not, as with "password".
  auto with = [&](const char* key, json value) {
    json input = base;
    input[key] = std::move(value);
    return input;
  };
  json without_host = base;
  without_host.erase("host");
  struct Case {
    json input;
    std::string error;
  };
  // The object form of a method needs exactly one key with a null value, so a value of 1 and a
  // second key are both refused. A wrong number is quoted in the message for the port, but not for
  // the password.
  const Case cases[] = {
      {with("port", 70000), "invalid value: integer `70000` for `port`"},
      {with("port", -1), "invalid value: integer `-1` for `port`"},
      {with("port", 22.5), "invalid type: number for `port`"},
      {with("authMethod", "Key"), "unknown variant `Key`"},
      {with("authMethod", {{"key", 1}}), "invalid type: object for `authMethod`"},
      {with("authMethod", {{"key", nullptr}, {"agent", nullptr}}), "invalid type: object for `authMethod`"},
      {with("name", nullptr), "invalid type: null for `name`"},
      {without_host, "missing field `host`"},
      {with("password", 9876543), "invalid type: number for `password`, expected a string"},
      {json::parse(R"(["x", "N", "h", 22, "u", "key", null, null, null, null, null])"),
       "invalid length 11, expected struct ServerInput with 12 elements"},
      {"text", "invalid type: string, expected struct ServerInput"},
  };
  for (const auto& c : cases) {
    auto input = read_server_input(c.input);
    ASSERT_FALSE(input.ok()) << c.input.dump();
    EXPECT_NE(input.error().display().find(c.error), std::string::npos)
        << c.input.dump() << "\n  gave: " << input.error().display();
    // Checked on all rows; it bites on the one whose password is this number. Error text can end
    // up on screen or in a log, so it may name the field and the type but not the value.
    EXPECT_EQ(input.error().display().find("9876543"), std::string::npos);
  }
}

TEST(ProfileFileWriteTest, EscapesOnlyWhatJsonNeedsAndReadsBack) {
  // The name mixes characters that JSON must escape (quote, backslash) with ones it need not
  // (slash, a two-byte UTF-8 letter, 0x7F). The host holds control characters with and without a
  // short escape.
  ServerProfile profile{"i",
                        "q\"b\\s/\xC3\xA9\x7F",
                        "t\b\f\n\r\t\x01\x1f",
                        1,
                        "u",
                        AuthMethod::Agent,
                        std::nullopt,
                        "",
                        std::nullopt,
                        false,
                        true,
                        false};
  auto text = profiles_file_text({profile});
  ASSERT_TRUE(text.ok());
  // Two literals joined: the raw one holds the escapes as they stand in the file, the ordinary one
  // the bytes that must pass through unescaped.
  EXPECT_NE(text->find(R"("name": "q\"b\\s/)"
                       "\xC3\xA9\x7F\""),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("host": "t\b\f\n\r\t\u0001\u001f")"), std::string::npos) << *text;
  auto back = parse_profiles(*text);
  ASSERT_TRUE(back.ok());
  // Equality also shows that an absent key path and an empty colour are still told apart after the
  // round trip.
  EXPECT_EQ(back->at(0), profile);

  ServerProfile broken = profile;
  // The byte 0xFF cannot occur in UTF-8, so the text has no valid JSON form. The writer must
  // answer with an error rather than throw or replace the byte.
  broken.name = "\xFF";
  auto refused = profiles_file_text({broken});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Json);
}

}  // namespace
}  // namespace tolvanrik
