// Message framing: sizes, types and reserved bytes, fields through a round trip, TAI64N.

#include <gtest/gtest.h>

#include "wg/message.hpp"

namespace tunnel::wg {
namespace {

TEST(Messages, SizesTypesAndReservedBytes) {
  struct Row {
    std::uint8_t type;
    std::size_t size;
    bool parses;
  };
  // Types 1 to 3 have one exact size, tried here with a length just off it. Type 4 has only a
  // minimum of 32, so 1500 parses and 31 does not. Types 0 and 5 fail even at a size that suits
  // another type.
  const Row rows[] = {
      {1, 148, true},  {1, 147, false}, {1, 149, false}, {2, 92, true},  {2, 93, false},
      {3, 64, true},   {3, 63, false},  {4, 32, true},   {4, 31, false}, {4, 1500, true},
      {0, 148, false}, {5, 64, false},  {4, 0, false},
  };
  for (const auto& row : rows) {
    std::vector<std::uint8_t> d(row.size, 0);
    // The row of size 0 has no byte to hold a type; it checks that the parser copes with empty
    // input.
    if (!d.empty())
      d[0] = row.type;
    EXPECT_EQ(parseMessage(d).has_value(), row.parses)
        << "type " << int(row.type) << " size " << row.size;
    if (row.parses) {
      // Byte 2 is one of the three reserved bytes after the type.
      d[2] = 1;
      EXPECT_FALSE(parseMessage(d)) << "reserved byte set, type " << int(row.type);
    }
  }
}

TEST(Messages, RoundTripKeepsFields) {
  Initiation i;
  i.sender = 0x01020304;
  i.noise[0] = 9;
  auto bytes = writeInitiation(i);
  EXPECT_EQ(bytes[4], 0x04) << "indices are little-endian";
  auto parsed = std::get<Initiation>(*parseMessage(bytes));
  EXPECT_EQ(parsed.sender, i.sender);
  EXPECT_EQ(parsed.noise, i.noise);

  // 48 bytes are 16 of header and 32 of sealed data, hence the size expected below.
  std::vector<std::uint8_t> t(48, 0);
  writeTransportHeader(7, 0x0102030405060708ull, t.data());
  auto tr = std::get<Transport>(*parseMessage(t));
  EXPECT_EQ(tr.receiver, 7u);
  EXPECT_EQ(tr.counter, 0x0102030405060708ull);
  EXPECT_EQ(tr.sealed.size(), 32u);
}

TEST(Tai64n, LabelIsTwoToTheSixtySecondPlusSecondsBigEndian) {
  auto t = tai64n(1, 2);
  std::array<std::uint8_t, 12> want{0x40, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(t, want);
  // Arrays compare byte by byte from the front, so big-endian labels sort by time.
  EXPECT_LT(tai64n(100, 999'999'999), tai64n(101, 0)) << "later times compare greater";
}

}  // namespace
}  // namespace tunnel::wg
