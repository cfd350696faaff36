// DNS queries and the checks an answer must pass.

#include <gtest/gtest.h>

#include "net/dns.hpp"
#include "net/wire.hpp"

using namespace tunnel::net;

namespace {

// A response to the query for name with the given rcode and extra records appended.
std::vector<std::uint8_t> response(std::uint16_t id, std::string_view name, int rcode,
                                   std::uint16_t answers,
                                   const std::vector<std::uint8_t>& records) {
  auto m = dns::buildQuery(id, name);
  m[2] |= 0x80;
  m[3] = static_cast<std::uint8_t>(0x80 | rcode);
  wire::store16(&m[6], answers);
  m.insert(m.end(), records.begin(), records.end());
  return m;
}

// An A record whose owner is the question's name (a pointer to offset 12).
std::vector<std::uint8_t> aRecord(std::uint8_t last) {
  return {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, last};
}

TEST(Dns, QueryAsksRecursivelyForOneARecord) {
  const auto q = dns::buildQuery(0xbeef, "www.example.com");
  const std::vector<std::uint8_t> want = {
      0xbe, 0xef, 0x01, 0x00, 0, 1,   0,   0,   0,   0,   0,   0,  // id, RD, one question
      3,    'w',  'w',  'w',  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
      3,    'c',  'o',  'm',  0, 0,   1,   0,   1};  // type A, class IN
  EXPECT_EQ(q, want);
}

TEST(Dns, NamesAreNormalisedOrRefused) {
  EXPECT_EQ(dns::normalizeName("WWW.Example.COM."), "www.example.com");
  EXPECT_FALSE(dns::normalizeName(""));
  EXPECT_FALSE(dns::normalizeName("a..b"));
  EXPECT_FALSE(dns::normalizeName(std::string(64, 'a') + ".com")) << "labels have at most 63";
  EXPECT_FALSE(dns::normalizeName("evil\n.com"));
}

TEST(Dns, AnswersAreMatchedAgainstTheQuery) {
  const std::string name = "example.com";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    dns::AnswerKind kind;
    std::size_t addresses;
  };
  auto notResponse = response(7, name, 0, 1, aRecord(1));
  notResponse[2] &= 0x7f;
  auto truncated = response(7, name, 0, 1, aRecord(1));
  truncated.erase(truncated.end() - 3, truncated.end());
  auto tcBit = response(7, name, 0, 1, aRecord(1));
  tcBit[2] |= 0x02;
  auto loop = response(7, name, 0, 1, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
  loop[12] = 0xc0, loop[13] = 12;  // the question's name points at itself
  const std::vector<std::uint8_t> cname = {
      0xc0, 12,  0,   5,   0,    1,  0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xc0, 20,  // -> cdn.com
      3,    'c', 'd', 'n', 0xc0, 20, 0, 1, 0, 1,  0, 0, 0, 60,  0,   4,   192,  0,  2, 9};
  const Case cases[] = {
      {"matching answer", response(7, name, 0, 1, aRecord(1)), dns::AnswerKind::Addresses, 1},
      {"other id", response(8, name, 0, 1, aRecord(1)), dns::AnswerKind::NotOurs, 0},
      {"other question", response(7, "example.org", 0, 1, aRecord(1)), dns::AnswerKind::NotOurs, 0},
      {"a query, not a response", notResponse, dns::AnswerKind::NotOurs, 0},
      {"NXDOMAIN", response(7, name, 3, 0, {}), dns::AnswerKind::NoSuchName, 0},
      {"SERVFAIL", response(7, name, 2, 0, {}), dns::AnswerKind::ServerFailed, 0},
      {"no A record", response(7, name, 0, 0, {}), dns::AnswerKind::Addresses, 0},
      {"record cut short", truncated, dns::AnswerKind::Addresses, 0},
      {"compression loop", loop, dns::AnswerKind::NotOurs, 0},
      {"CNAME chain", response(7, name, 0, 2, cname), dns::AnswerKind::Addresses, 1},
      {"truncation bit: the records may be cut", tcBit, dns::AnswerKind::Truncated, 0},
  };
  for (const Case& c : cases) {
    const auto answer = dns::parseAnswer(c.message, 7, name);
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    EXPECT_EQ(answer.addresses.size(), c.addresses) << c.name;
  }
}

TEST(Dns, RecordsOfOtherNamesAreIgnored) {
  // An A record for "evil.com" smuggled into the answer to "example.com".
  const std::vector<std::uint8_t> other = {4, 'e', 'v', 'i', 'l', 3,  'c', 'o', 'm', 0, 0, 1,
                                           0, 1,   0,   0,   0,   60, 0,   4,   6,   6, 6, 6};
  auto records = other;
  const auto mine = aRecord(5);
  records.insert(records.end(), mine.begin(), mine.end());
  const auto answer = dns::parseAnswer(response(9, "example.com", 0, 2, records), 9, "example.com");
  ASSERT_EQ(answer.addresses.size(), 1u);
  EXPECT_EQ(answer.addresses[0], asio::ip::make_address_v4("192.0.2.5"));
}

}  // namespace
