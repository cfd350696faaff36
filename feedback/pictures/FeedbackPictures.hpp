#pragma once
// The pictures of a report while the composer holds them: `FeedbackPicture`, the picture open in
// the markup editor (`EditingPicture`), pasted or dropped image payloads (`FeedbackPastedImage`),
// the list rules and upload texts (`FeedbackPictureRules`) and the on-screen helpers
// (`FeedbackPictureImage`). Plain values and pure functions; safe on any thread except view().

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

class QMimeData;
class QWidget;

struct FeedbackPicture {
  enum class Source { snapshot, pasted, library, sketch };

  QUuid id = QUuid::createUuid();
  QByteArray data;  // encoded image bytes
  Source source = Source::pasted;
  bool edited = false;

  static QString rawValue(Source source);  // "snapshot", "pasted", "library", "sketch"
  static QString label(Source source);     // "This screen", "Pasted", "Photo", "Sketch"

  friend bool operator==(const FeedbackPicture&, const FeedbackPicture&) = default;
};

struct EditingPicture {
  QUuid id;         // the id of the picture being marked up
  QByteArray data;  // its bytes when it was opened
  bool sketch = false;

  // Sketch mode only for a sketch that has not been marked up yet.
  static EditingPicture opening(const FeedbackPicture& picture);

  friend bool operator==(const EditingPicture&, const EditingPicture&) = default;
};

struct FeedbackPastedImage {
  QByteArray data;

  // The bytes of the first "image/..." format the content offers, taken as they are; absent
  // when it offers none or they are empty.
  static std::optional<FeedbackPastedImage> fromMimeData(const QMimeData* mime);
};

namespace FeedbackPictureRules {

inline constexpr int maxPictures = 6;

// 6 minus the pictures held, never below 1.
int pickerLimit(int have);

struct Added {
  QList<FeedbackPicture> pictures;
  int dropped = 0;
};
// Appends new pictures (fresh ids, not edited) for each non-empty value not already held, while
// fewer than maxPictures are held; counts the rest as dropped.
Added adding(const QList<QByteArray>& incoming, FeedbackPicture::Source source,
             const QList<FeedbackPicture>& current);

// The markup result replaces the picture's data and marks it edited; id, source and position
// stay. A list without that id is returned unchanged.
QList<FeedbackPicture> applyingMarkup(const QList<FeedbackPicture>& current, const QUuid& id,
                                      const QByteArray& data);

// Absent without failures; the first text for one picture; "2 of 3: HTTP 503" otherwise.
std::optional<QString> uploadSummary(const QStringList& failures, int total);
// The note shown after a sent report when pictures failed; absent when none failed.
std::optional<QString> uploadNote(int failed, int total);

}  // namespace FeedbackPictureRules

namespace FeedbackPictureImage {

// A widget that paints the decoded picture stretched to its whole rectangle, or a grey
// rectangle at opacity 0.2 when the bytes do not decode.
QWidget* view(const QByteArray& data, QWidget* parent = nullptr);
// Width over height of the decoded picture with orientation applied; 0.75 when it does not
// decode or has no height.
double aspect(const QByteArray& data);

}  // namespace FeedbackPictureImage
