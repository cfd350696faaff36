#include "net/dns.hpp"

#include <algorithm>

#include "net/wire.hpp"

namespace tunnel::net::dns {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeader = 12;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads a possibly compressed name at offset; returns the offset after it in the message.
std::optional<std::size_t> readName(std::span<const std::uint8_t> m, std::size_t offset,
                                    std::string& out) {
  out.clear();
  std::optional<std::size_t> end;
  int jumps = 0;
  while (true) {
    if (offset >= m.size())
      return std::nullopt;
    const std::uint8_t len = m[offset];
    if ((len & 0xc0) == 0xc0) {
      if (offset + 1 >= m.size() || ++jumps > 16)
        return std::nullopt;
      if (!end)
        end = offset + 2;
      offset = std::size_t(len & 0x3f) << 8 | m[offset + 1];
      continue;
    }
    if (len & 0xc0)
      return std::nullopt;
    if (len == 0)
      return end ? *end : offset + 1;
    if (offset + 1 + len > m.size() || out.size() + len + 1 > 255)
      return std::nullopt;
    if (!out.empty())
      out.push_back('.');
    for (std::size_t i = 0; i < len; ++i)
      out.push_back(lower(static_cast<char>(m[offset + 1 + i])));
    offset += 1 + len;
  }
}

}  // namespace

std::optional<std::string> normalizeName(std::string_view name) {
  if (!name.empty() && name.back() == '.')
    name.remove_suffix(1);
  if (name.empty() || name.size() > 253)
    return std::nullopt;
  std::string out;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0)
        return std::nullopt;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok || ++label > 63)
        return std::nullopt;
    }
    out.push_back(lower(c));
  }
  return out;
}

std::vector<std::uint8_t> buildQuery(std::uint16_t id, std::string_view name) {
  std::vector<std::uint8_t> q(kHeader, 0);
  wire::store16(&q[0], id);
  q[2] = 0x01;  // RD
  wire::store16(&q[4], 1);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos)
      dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.push_back(0);
  const std::uint8_t tail[4] = {0, kTypeA, 0, kClassIn};
  q.insert(q.end(), tail, tail + 4);
  return q;
}

Answer parseAnswer(std::span<const std::uint8_t> m, std::uint16_t id, std::string_view name) {
  Answer notOurs;
  if (m.size() < kHeader || wire::load16(&m[0]) != id)
    return notOurs;
  const std::uint8_t flags = m[2];
  if (!(flags & 0x80) || ((flags >> 3) & 0x0f) != 0)
    return notOurs;  // QR, standard query
  if (wire::load16(&m[4]) != 1)
    return notOurs;
  std::string owner;
  auto offset = readName(m, kHeader, owner);
  if (!offset || *offset + 4 > m.size() || owner != name)
    return notOurs;
  if (wire::load16(&m[*offset]) != kTypeA || wire::load16(&m[*offset + 2]) != kClassIn)
    return notOurs;
  std::size_t pos = *offset + 4;

  Answer answer;
  if (flags & 0x02) {
    answer.kind = AnswerKind::Truncated;
    return answer;
  }
  const int rcode = m[3] & 0x0f;
  if (rcode == 3) {
    answer.kind = AnswerKind::NoSuchName;
    return answer;
  }
  if (rcode != 0) {
    answer.kind = AnswerKind::ServerFailed;
    return answer;
  }
  answer.kind = AnswerKind::Addresses;
  std::vector<std::string> chain{std::string(name)};
  std::vector<asio::ip::address_v4> candidates;
  std::vector<std::string> candidateOwners;
  std::string target;
  const std::size_t count = wire::load16(&m[6]);
  for (std::size_t i = 0; i < count; ++i) {
    auto next = readName(m, pos, owner);
    if (!next || *next + 10 > m.size())
      break;
    const std::uint16_t type = wire::load16(&m[*next]);
    const std::uint16_t cls = wire::load16(&m[*next + 2]);
    const std::size_t rdlength = wire::load16(&m[*next + 8]);
    const std::size_t rdata = *next + 10;
    if (rdata + rdlength > m.size())
      break;
    if (cls == kClassIn && type == kTypeA && rdlength == 4) {
      candidates.emplace_back(wire::load32(&m[rdata]));
      candidateOwners.push_back(owner);
    } else if (cls == kClassIn && type == kTypeCname &&
               std::find(chain.begin(), chain.end(), owner) != chain.end() &&
               readName(m, rdata, target)) {
      chain.push_back(target);
    }
    pos = rdata + rdlength;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (std::find(chain.begin(), chain.end(), candidateOwners[i]) != chain.end())
      answer.addresses.push_back(candidates[i]);
  }
  return answer;
}

}  // namespace tunnel::net::dns
