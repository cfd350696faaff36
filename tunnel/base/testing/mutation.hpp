#pragma once
// Seeded mutations for the bounded random-input tests of what the helper reads from outside:
// each run reproduces from its seed. Test support only; nothing in the product includes it.

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tunnel::test_support {

// The lines of a seed file; empty when it cannot be read.
inline std::vector<std::string> corpusLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// One to four random edits: flipped bits, replaced, dropped or inserted bytes, a splice from
// another pool entry, two neighbours swapped.
template <typename Bytes>
Bytes mutate(Bytes input, std::mt19937& rng, const std::vector<Bytes>& pool) {
  auto pick = [&](std::size_t n) {
    return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0;
  };
  int steps = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < steps; ++i) {
    switch (pick(6)) {
      case 0:
        if (!input.empty())
          input[pick(input.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        if (!input.empty())
          input[pick(input.size())] = static_cast<char>(pick(256));
        break;
      case 2:
        input.resize(pick(input.size() + 1));
        break;
      case 3:
        input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)),
                     static_cast<char>(pick(256)));
        break;
      case 4: {
        const auto& other = pool[pick(pool.size())];
        std::size_t from = pick(other.size() + 1);
        input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)),
                     other.begin() + static_cast<long>(from), other.end());
        break;
      }
      default:
        if (input.size() > 1) {
          std::size_t at = pick(input.size() - 1);
          std::swap(input[at], input[at + 1]);
        }
    }
  }
  return input;
}

}  // namespace tunnel::test_support
