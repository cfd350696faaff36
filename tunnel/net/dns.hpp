#pragma once
// DNS messages for A-record lookups (RFC 1035): the query and the checks an answer must pass
// before it is believed.

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel::net::dns {

// Lower-cased name without a trailing dot, or nothing when it cannot be a host name.
std::optional<std::string> normalizeName(std::string_view name);

// A recursive query for the A records of a normalised name.
std::vector<std::uint8_t> buildQuery(std::uint16_t id, std::string_view name);

enum class AnswerKind {
  NotOurs,     // different id, not a response, or a question other than ours
  Addresses,   // NOERROR; addresses may be empty (the name has no A record)
  NoSuchName,  // NXDOMAIN
  ServerFailed,
  Truncated,  // the server had no room for the whole answer: ask again over TCP
};

struct Answer {
  AnswerKind kind = AnswerKind::NotOurs;
  std::vector<asio::ip::address_v4> addresses;
};

// Matches a response against the query (id, question) and collects the A records of the name
// and of the CNAME chain that starts at it.
Answer parseAnswer(std::span<const std::uint8_t> message, std::uint16_t id, std::string_view name);

}  // namespace tunnel::net::dns
