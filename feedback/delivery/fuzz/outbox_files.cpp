// Stored outbox files as the drain and the expiry read them: which file is posted, under which
// identifier, which counts as a stored report, and the report with the addresses of the
// pictures kept beside it.
//
// Input: the file's name up to the first line feed, then its bytes.
#include <cstddef>
#include <cstdint>

#include <QJsonDocument>

#include "delivery/delivery_internal.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Feedback::setAppKey(QStringLiteral("app-one"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  const qsizetype end = input.indexOf('\n');
  const QString name = QString::fromUtf8(end < 0 ? input : input.left(end));
  const QByteArray bytes = end < 0 ? QByteArray() : input.mid(end + 1);

  const std::optional<QUuid> id = Feedback::detail::sendableStoredReport(bytes, name);
  Feedback::detail::holdsStoredReport(bytes);
  if (id && (id->isNull() || !QJsonDocument::fromJson(bytes).isObject())) {
    __builtin_trap();  // only a JSON object is ever posted, and under a real identifier
  }
  if (id) {
    const Feedback::detail::UploadSlots uploads{
        {QStringLiteral("https://example.invalid/screenshot/1"), std::nullopt},
        {std::nullopt, QStringLiteral("HTTP 500")},
        {}};
    const QJsonDocument patched =
        QJsonDocument::fromJson(Feedback::detail::withUploads(bytes, uploads));
    const QString key = QStringLiteral("client_report_id");
    if (!patched.isObject() ||
        patched.object().value(key) != QJsonDocument::fromJson(bytes).object().value(key)) {
      __builtin_trap();  // the addresses go in; the report stays the same report
    }
  }
  return 0;
}
