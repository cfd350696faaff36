// Request decoding, key conversion, "up" validation, the device configuration text and the
// reading of the "get" dump; what releasing the startup pages must keep.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/control.hpp"

namespace tunnel::control {
namespace {

// One key in both spellings; b64ToHex must turn the first into the second, and the configuration
// test expects the hex form for both keys.
const std::string kKey = "YNqDSoVgFRTaG2uBJwUkLtfVyQ3Qa6nQn1RS0U9ZC0s=";
const std::string kKeyHex = "60da834a85601514da1b6b812705242ed7d5c90dd06ba9d09f5452d14f590b4b";

TEST(DecodeRequest, StrictTypes) {
  struct Row {
    const char* line;
    bool decodes;
  };
  // The id rows sit on both ends of the 64-bit range: 9223372036854775807 decodes and one more
  // does not. The unknown key shows that strictness covers known keys only, and the last row fails
  // because a raw 0xff byte is not valid UTF-8.
  const Row rows[] = {
      {R"({"id":1,"op":"hello"})", true},
      {"null", true},
      {"{}", true},
      {R"({"id":-9223372036854775808})", true},
      {R"({"id":9223372036854775807})", true},
      {R"({"id":9223372036854775808})", false},
      {R"({"id":1.0})", false},
      {R"({"id":1e3})", false},
      {R"({"id":"1"})", false},
      {R"({"op":null})", false},
      {R"({"mtu":"1280"})", false},
      {R"({"waitMs":500.5})", false},
      {R"({"dns":["10.0.0.1"]})", false},
      {R"({"unknown":[1,{"x":2}],"op":"status"})", true},
      {"[]", false},
      {"true", false},
      {"", false},
      {" ", false},
      {R"({"op":"hello"} {})", false},
      {"{\"op\":\"\xff\"}", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decodeRequest(row.line).has_value(), row.decodes) << row.line;
  }
}

TEST(DecodeRequest, FieldsAndDefaults) {
  // A negative waitMs must decode, since only types are checked here; handleUp later uses its
  // default wait for values that are not above zero.
  auto r = decodeRequest(R"({"id":42,"op":"up","name":"n","privateKey":"p","address":"a",)"
                         R"("dns":"d","peerPublicKey":"k","endpoint":"e","mtu":1280,"waitMs":-5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 42);
  EXPECT_EQ(r->op, "up");
  // Each text field holds its own letter, so one comparison of the joined string also catches two
  // fields read into each other's place.
  EXPECT_EQ(r->name + r->privateKey + r->address + r->dns + r->peerPublicKey + r->endpoint,
            "npadke");
  EXPECT_EQ(r->mtu, 1280);
  EXPECT_EQ(r->waitMs, -5);
  // A null line counts as a request with all defaults, not as a failure.
  auto empty = decodeRequest("null");
  EXPECT_EQ(empty->id, 0);
  EXPECT_EQ(empty->op, "");
}

TEST(B64ToHex, KeysAndRefusals) {
  EXPECT_EQ(*b64ToHex(kKey), kKeyHex);
  EXPECT_EQ(*b64ToHex(" \t" + kKey + "\n"), kKeyHex) << "surrounding white space is trimmed";
  // The 31-byte and 33-byte rows are well-formed base64, so only the length test refuses them. The
  // blank in the fifth row is inside the key, where trimming does not reach, and '-' in the last
  // belongs to the URL-safe alphabet, not the standard one.
  const std::string refused[] = {
      "",
      kKey.substr(0, 43),                              // padding missing
      "YNqDSoVgFRTaG2uBJwUkLtfVyQ3Qa6nQn1RS0U9ZCw==",  // 31 bytes
      "YNqDSoVgFRTaG2uBJwUkLtfVyQ3Qa6nQn1RS0U9ZC0tA",  // 33 bytes
      "YNqDSoVgFRTaG2uBJwUkLtfVyQ3Qa6nQn1RS0U9Z C0s=",
      "YNqDSoVgFRTaG2uBJwUkLtfVyQ3Qa6nQn1RS0U9ZC0s-",
  };
  for (const auto& key : refused) {
    auto r = b64ToHex(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), "not a 32-byte base64 WireGuard key");
  }
}

// A request that passes every check. Tests alter a copy, so a refusal comes from the altered
// field. Both keys may be the same because validateUp does not compare them.
Request validUp() {
  Request r;
  r.op = "up";
  r.name = "work";
  r.privateKey = kKey;
  r.peerPublicKey = kKey;
  r.endpoint = "203.0.113.5:51820";
  r.address = "10.64.0.2/32";
  r.dns = "10.64.0.1, 10.64.0.53";
  return r;
}

TEST(ValidateUp, ChecksInOrderWithExactTexts) {
  struct Row {
    const char* what;
    std::function<void(Request&)> change;
    std::string error;  // a trailing ": " means the parser's own message follows
  };
  // Rows follow the order of the checks in validateUp. The endpoint row with a trailing blank
  // fails because that field is not trimmed, unlike the address. The tab row fails because only
  // commas and blanks split the list, so both addresses reach the parser as one field.
  const Row rows[] = {
      {"no name", [](Request& r) { r.name = ""; }, "name required"},
      {"bad private key and empty dns",
       [](Request& r) {
         // Two fields are broken at once; the private key is checked earlier, so its error must be
         // the one reported.
         r.privateKey = "short";
         r.dns = "";
       },
       "private key: not a 32-byte base64 WireGuard key"},
      {"bad peer key", [](Request& r) { r.peerPublicKey = kKey + "AA"; },
       "peer public key: not a 32-byte base64 WireGuard key"},
      {"host name endpoint", [](Request& r) { r.endpoint = "vpn.example.com:51820"; },
       "endpoint must be ip:port: "},
      {"endpoint with blank", [](Request& r) { r.endpoint = "203.0.113.5:51820 "; },
       "endpoint must be ip:port: "},
      {"bad address", [](Request& r) { r.address = "10.64.0.256/32"; }, "address: "},
      {"bad dns field", [](Request& r) { r.dns = "10.64.0.1,dns.example"; }, "dns: "},
      {"tab is no separator", [](Request& r) { r.dns = "10.64.0.1\t10.64.0.2"; }, "dns: "},
      {"no dns", [](Request& r) { r.dns = ""; },
       "at least one DNS server is required (names resolve over the tunnel only)"},
      {"only separators", [](Request& r) { r.dns = " ,, , "; },
       "at least one DNS server is required (names resolve over the tunnel only)"},
  };
  for (const auto& row : rows) {
    Request r = validUp();
    row.change(r);
    auto s = validateUp(r);
    ASSERT_FALSE(s) << row.what;
    // For address and endpoint parser errors only the prefix is fixed, so the text must start with
    // it and be longer, which proves that a reason was added.
    if (row.error.ends_with(": ")) {
      EXPECT_TRUE(s.error().starts_with(row.error) && s.error().size() > row.error.size())
          << row.what << ": " << s.error();
    } else {
      EXPECT_EQ(s.error(), row.error) << row.what;
    }
  }
}

TEST(ValidateUp, AcceptedValues) {
  auto s = validateUp(validUp());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->address.to_string(), "10.64.0.2") << "prefix length is ignored";
  ASSERT_EQ(s->dns.size(), 2u);
  EXPECT_EQ(s->dns[0].to_string(), "10.64.0.1");
  EXPECT_EQ(s->dns[1].to_string(), "10.64.0.53");
  EXPECT_EQ(s->mtu, 1420) << "absent mtu";
  struct Row {
    std::int64_t mtu;
    int want;
  };
  // Zero takes the default, while -1 comes back unchanged: validateUp limits mtu to the range of
  // int and does not judge whether it is usable.
  for (auto [mtu, want] : {Row{0, 1420}, Row{1280, 1280}, Row{-1, -1}}) {
    Request r = validUp();
    r.mtu = mtu;
    EXPECT_EQ(validateUp(r)->mtu, want) << mtu;
  }
  // The address is trimmed first and then cut at the slash, so "  fd00::2/128 " is parsed as
  // fd00::2.
  Request v6 = validUp();
  v6.endpoint = "[2001:db8::1]:51820";
  v6.address = "  fd00::2/128 ";
  v6.dns = "fd00::1";
  EXPECT_TRUE(validateUp(v6));
}

TEST(DeviceConfig, ExactText) {
  auto s = validateUp(validUp());
  // The whole text is compared, so a change in the order of lines, the final newline or the
  // keepalive value fails here.
  EXPECT_EQ(deviceConfig(*s, "203.0.113.5:51820"),
            "private_key=" + kKeyHex + "\npublic_key=" + kKeyHex +
                "\nendpoint=203.0.113.5:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                "persistent_keepalive_interval=25\n");
}

TEST(ParseDump, CountersFromTheGetDump) {
  // tx_bytes appears twice and is 0 both times: x7 is no number, and 9223372036854775808 is one
  // past the largest value. That last line has no newline, so it also covers the end of the text.
  // The nsec line must not touch the seconds, as keys are compared whole.
  auto c = parseDump(
      "private_key=00\nlisten_port=1\npublic_key=11\nrx_bytes=12\ntx_bytes=x7\n"
      "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\nrx_bytes=99\n"
      "noequals\ntx_bytes=9223372036854775808");
  EXPECT_EQ(c.rxBytes, 99) << "a later line overrides an earlier one";
  EXPECT_EQ(c.txBytes, 0) << "a value that is not a 64-bit integer counts as 0";
  EXPECT_EQ(c.lastHandshakeSec, 1700000000);
  auto none = parseDump("");
  EXPECT_EQ(none.rxBytes + none.txBytes + none.lastHandshakeSec, 0);
}

// Values written at run time into each kind of memory the release must leave alone: data,
// zeroed data, the heap, a table the loader relocated (a vtable) and a local static.
volatile int writtenData = 1;
volatile int writtenZeroed;
// The virtual functions give this type a table of code addresses, which the loader may have to
// fill in at start. Dropping such a page would lose those addresses.
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const { return 3; }
};
struct Square : Shape {
  int sides() const override { return 4; }
};

// Writes a known value into each kind of memory, releases the pages, then reads all of it back and
// runs ordinary code again. A release that reached a written page would show as a changed value or
// a crash.
TEST(ReleaseStartupPages, KeepsEverythingWrittenAndRunsOn) {
  // Both globals are volatile, so the checks below read memory again instead of reusing the values
  // stored here.
  writtenData = 41;
  writtenZeroed = 42;
  auto heap = std::make_unique<int>(43);
  // Built at run time from the heap value, 43 + 1, so "44" cannot come from a constant in the
  // program file.
  static const std::string local = std::to_string(*heap + 1);
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  releaseStartupPages();
  EXPECT_EQ(writtenData, 41);
  EXPECT_EQ(writtenZeroed, 42);
  EXPECT_EQ(*heap, 43);
  EXPECT_EQ(local, "44");
  // The call goes through the base pointer and so is meant to read the table after the release.
  EXPECT_EQ(shape->sides(), 4);
  // Code and constants fault back in from the files.
  auto decoded = decodeRequest(R"({"id":7,"op":"status"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->op, "status");
  // A second release, after pages have faulted back in, must work as well: handleUp makes this
  // call after every successful "up". The key conversion then runs code and reads its digit table
  // once more.
  releaseStartupPages();
  EXPECT_EQ(*b64ToHex(kKey), kKeyHex);
}

}  // namespace
}  // namespace tunnel::control
