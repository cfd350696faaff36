// Bounded random-input runs over the request lines the helper reads from its host. Seeds come
// from the small corpus in data; mutations are seeded, so a failure reproduces.

#include <gtest/gtest.h>

#include <random>

#include "base/testing/mutation.hpp"
#include "control/control.hpp"

namespace tunnel {
namespace {

using test_support::corpusLines;
using test_support::mutate;

TEST(Fuzz, RequestDecoderNeverFailsBadly) {
  auto pool = corpusLines(std::string(TEST_DATA_DIR) + "/requests.txt");
  ASSERT_FALSE(pool.empty()) << "corpus missing";
  std::mt19937 rng(20240601);
  std::size_t decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    auto line = mutate(pool[i % pool.size()], rng, pool);
    auto r = control::decodeRequest(line);
    if (r) {
      ++decoded;
      // Whatever decodes must survive validation without throwing.
      (void)control::validateUp(*r);
    }
  }
  EXPECT_GT(decoded, 100u) << "mutations never produced valid requests; the run proves little";
}

}  // namespace
}  // namespace tunnel
