/*
 * Pins down the JSON text of the OS DNS record in both directions. Expected values are built by
 * two small helpers, one for each mechanism, and tables of cases run them through `to_json` and
 * `from_json`. The first test compares exact bytes and then reads them back, the second feeds the
 * reader text that the writer would not produce, and the third checks the error for each malformed
 * text. The tests share no state, and each case names itself in the trace, so a failure inside a
 * loop can be placed.
 */
#include "agent/os_dns/installed.h"

#include <gtest/gtest.h>

namespace qel::agent::os_dns {
namespace {

using boost::asio::ip::make_address;

// The link name is fixed because the reader refuses any other: a record naming "eth0" is an error
// below, so it could not make the round trip.
Installed resolved(std::optional<std::string> public_zone) {
  return {Installed::Resolved{"qeldns0", Zones{"web.corp", std::move(public_zone)}}};
}

// The zone stays "web.corp" in each value made here, so cases differ in what was replaced and in
// the upstreams alone.
Installed resolv_conf(Original original, std::vector<boost::asio::ip::address> upstreams) {
  return {Installed::ResolvConf{"web.corp", std::move(original), std::move(upstreams)}};
}

// Exact bytes matter here: key order, the absence of spaces and an explicit null for a missing
// public zone are all part of the comparison.
TEST(OsDnsRecord, WrittenBytes) {
  const struct {
    const char* name;
    Installed record;
    std::string bytes;
  } cases[] = {
      {"resolved", resolved("acme.example"),
       R"({"mechanism":"resolved","link":"qeldns0","zones":{"internal":"web.corp","public":"acme.example"}})"},
      {"resolved, no public zone", resolved(std::nullopt),
       R"({"mechanism":"resolved","link":"qeldns0","zones":{"internal":"web.corp","public":null}})"},
      {"file", resolv_conf(Original{Original::File{"nameserver 10.0.0.2\n\"q\"\t\x01"}},
                           {make_address("10.0.0.2"), make_address("2001:DB8:0::1")}),
       R"({"mechanism":"resolv-conf","zone":"web.corp","original":{"kind":"file","contents":)"
       R"("nameserver 10.0.0.2\n\"q\"\t\u0001"},"upstreams":["10.0.0.2","2001:db8::1"]})"},
      {"symlink", resolv_conf(Original{Original::Symlink{"../run/systemd/resolve/stub.conf"}}, {}),
       R"({"mechanism":"resolv-conf","zone":"web.corp","original":{"kind":"symlink",)"
       R"("target":"../run/systemd/resolve/stub.conf"},"upstreams":[]})"},
      {"missing", resolv_conf(Original{Original::Missing{}}, {}),
       R"({"mechanism":"resolv-conf","zone":"web.corp","original":{"kind":"missing"},"upstreams":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.record.to_json();
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, c.bytes);
    // Reads the text just written, so a field that the writer emits but the reader drops or alters
    // shows up as an unequal record.
    auto back = Installed::from_json(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.record);
  }
  // A path may hold any byte but JSON text must be UTF-8. The writer reports an error instead of
  // substituting a character, since a changed target would later restore a different link.
  auto not_utf8 = resolv_conf(Original{Original::Symlink{"/run/\xff"}}, {});
  EXPECT_EQ(not_utf8.to_json().error().message(), "path contains invalid UTF-8 characters");
}

// The tag may come last, so the reader has to keep the earlier fields until it knows which variant
// they belong to. Unknown keys are skipped whatever they hold, even nested values, and white space
// after the object is accepted. With kind "missing", a `target` of the wrong type does no harm.
// Zones may also be an array, taken in the order internal, public.
TEST(OsDnsRecord, ReadsKeysInAnyOrder) {
  const struct {
    const char* text;
    Installed record;
  } cases[] = {
      {R"({"zones":{"public":null,"internal":"web.corp"},"x":[1,{"y":null}],"link":"qeldns0",)"
       R"("mechanism":"resolved"} )"
       "\n",
       resolved(std::nullopt)},
      {R"({"upstreams":["::1"],"original":{"contents":"a","extra":true,"kind":"file"},)"
       R"("mechanism":"resolv-conf","zone":"web.corp"})",
       resolv_conf(Original{Original::File{"a"}}, {make_address("::1")})},
      {R"({"mechanism":"resolv-conf","zone":"web.corp","upstreams":[],)"
       R"("original":{"kind":"missing","target":5,"contents":null}})",
       resolv_conf(Original{Original::Missing{}}, {})},
      {R"({"mechanism":"resolved","link":"qeldns0","zones":["web.corp","acme.example"]})",
       resolved("acme.example")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Installed::from_json(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.record);
  }
}

// The message and its line are exact; the column is where the reader noticed.
TEST(OsDnsRecord, DecodeErrors) {
  // A complete member without commas around it, so a case can put it first or last in its object.
  const std::string zones = R"("zones":{"internal":"web.corp","public":null})";
  // Leaves the object open: each case that uses it adds the remaining fields and the closing
  // brace.
  const std::string conf = R"({"mechanism":"resolv-conf","zone":"z",)";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{" + zones + R"(,"link":"qeldns0"})", "missing field `mechanism` at line 1"},
      {R"({"mechanism":"resolved","link":"qeldns0","mechanism":"resolved",)" + zones + "}",
       "duplicate field `mechanism` at line 1"},
      {R"({"mechanism":"resolved","link":"qeldns0","link":"qeldns0",)" + zones + "}",
       "duplicate field `link` at line 1"},
      {R"({"mechanism":"Resolved"})",
       "unknown variant `Resolved`, expected `resolved` or `resolv-conf` at line 1"},
      {"{\n\"mechanism\": 5}", "invalid type: integer `5`, expected variant identifier at line 2"},
      {"[]", "invalid type: sequence, expected internally tagged enum Installed at line 1"},
      {R"("resolved")",
       "invalid type: string \"resolved\", expected internally tagged enum Installed at line 1"},
      {R"({"mechanism":"resolved"})", "missing field `link` at line 1"},
      {R"({"mechanism":"resolved","link":"qeldns0"})", "missing field `zones` at line 1"},
      {R"({"mechanism":"resolved","link":7,)" + zones + "}",
       "invalid type: integer `7`, expected a string at line 1"},
      {R"({"mechanism":"resolved","link":"eth0",)" + zones + "}",
       "link \"eth0\" is not the agent's qeldns0 at line 1"},
      {R"({"mechanism":"resolved","link":"qeldns0","zones":{"public":null}})",
       "missing field `internal` at line 1"},
      // A zones value's own faults, at the offending value.
      {"{\"mechanism\":\"resolved\",\"link\":\"qeldns0\",\"zones\":{\n\"internal\":\n 5}}",
       "invalid type: integer `5`, expected a string at line 3"},
      {R"({"mechanism":"resolved","link":"qeldns0","zones":"web.corp"})",
       "invalid type: string \"web.corp\", expected struct Zones at line 1"},
      {R"({"mechanism":"resolved","link":"qeldns0","zones":{"internal":"a","public":{}}})",
       "invalid type: map, expected a string at line 1"},
      {R"({"mechanism":"resolved","link":"qeldns0","zones":["web.corp"]})",
       "invalid length 1, expected struct Zones with 2 elements at line 1"},
      {conf + R"("original":"file","upstreams":[]})",
       "invalid type: string \"file\", expected internally tagged enum Original at line 1"},
      {conf + R"("original":{"kind":"dir"},"upstreams":[]})",
       "unknown variant `dir`, expected one of `symlink`, `file`, `missing` at line 1"},
      {conf + R"("original":{"contents":"a"},"upstreams":[]})", "missing field `kind` at line 1"},
      {conf + R"("original":{"kind":"file"},"upstreams":[]})",
       "missing field `contents` at line 1"},
      {conf + R"("original":{"kind":"symlink","target":5},"upstreams":[]})",
       "invalid type: integer `5`, expected path string at line 1"},
      {conf + R"("original":{"kind":"missing"}})", "missing field `upstreams` at line 1"},
      {conf + R"("original":{"kind":"missing"},"upstreams":"10.0.0.2"})",
       "invalid type: string \"10.0.0.2\", expected a sequence at line 1"},
      {conf + R"("original":{"kind":"missing"},"upstreams":[5]})",
       "invalid type: integer `5`, expected IP address at line 1"},
      {conf + R"("original":{"kind":"missing"},)" + "\n\n" + R"("upstreams":["10.0.0.2:53"]})",
       "invalid IP address syntax at line 3"},
      {conf + R"("original":{"kind":"missing"},"upstreams":["[::1]"]})",
       "invalid IP address syntax at line 1"},
      {R"({"mechanism":"resolv-conf","original":{"kind":"missing"},"upstreams":[]})",
       "missing field `zone` at line 1"},
      {R"({"mechanism":"resolved","link":"qeldns0",)" + zones + "}x",
       "trailing characters at line 1"},
      {"{\"mechanism\":", "EOF while parsing a value at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Installed::from_json(c.text);
    // Stops the whole test if a text is accepted, because there would be no error to read below.
    ASSERT_FALSE(r);
    const auto& message = r.error().message();
    EXPECT_EQ(message.substr(0, message.rfind(" column ")), c.message);
  }
}

}  // namespace
}  // namespace qel::agent::os_dns
