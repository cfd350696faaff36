// The records file parser on arbitrary bytes: it never crashes, and whatever it accepts is
// written back and read again unchanged.
#include <cstdint>
#include <cstdlib>

#include "records/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  std::optional<RecordsMap> records = FailureRecords::decodeRecords(bytes);
  if (!records) {
    return 0;
  }
  std::optional<RecordsMap> again =
      FailureRecords::decodeRecords(FailureRecords::encodeRecords(*records));
  if (again != records) {
    std::abort();
  }
  return 0;
}
