#pragma once
// The pictures of a report while the composer holds them: `FeedbackPicture`, the picture open in
// the markup editor (`EditingPicture`), pasted or dropped image payloads (`FeedbackPastedImage`),
// the list rules and upload texts (`FeedbackPictureRules`) and the on-screen helpers
// (`FeedbackPictureImage`), and the markup editor's model: inks, strokes, redactions and crops,
// its size and text rules (`FeedbackMarkupRules`) and the export that burns marks into a picture
// (`FeedbackMarkup`). Plain values and pure functions; safe on any thread except view().

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <array>
#include <optional>
#include <variant>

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

// ---- Markup -----------------------------------------------------------------------------------

enum class FeedbackMarkupInk { red, yellow, blue, white, black };

namespace FeedbackMarkupInks {

inline constexpr std::array<FeedbackMarkupInk, 5> allCases{
    FeedbackMarkupInk::red, FeedbackMarkupInk::yellow, FeedbackMarkupInk::blue,
    FeedbackMarkupInk::white, FeedbackMarkupInk::black};

QString rawValue(FeedbackMarkupInk ink);  // "red", ...; also the identifier suffix
QString name(FeedbackMarkupInk ink);      // "Red", ...
QColor color(FeedbackMarkupInk ink);      // opaque sRGB

}  // namespace FeedbackMarkupInks

// One pen stroke in unit coordinates of the shown picture: origin top-left, y downwards, 0 to 1.
struct FeedbackMarkupStroke {
  QList<QPointF> points;
  FeedbackMarkupInk ink = FeedbackMarkupInk::red;
  friend bool operator==(const FeedbackMarkupStroke&, const FeedbackMarkupStroke&) = default;
};

// A rectangle burnt in as solid black, in unit coordinates.
struct FeedbackMarkupRedaction {
  QRectF rect;
  friend bool operator==(const FeedbackMarkupRedaction&, const FeedbackMarkupRedaction&) = default;
};

// The frame that the export keeps, in unit coordinates; the latest one counts.
struct FeedbackMarkupCrop {
  QRectF rect;
  friend bool operator==(const FeedbackMarkupCrop&, const FeedbackMarkupCrop&) = default;
};

// Everything the person did in the editor, in order; Undo removes the last one.
using FeedbackMarkupMark =
    std::variant<FeedbackMarkupStroke, FeedbackMarkupRedaction, FeedbackMarkupCrop>;

namespace FeedbackMarkupRules {

inline constexpr int minLongSide = 1600;
inline constexpr int maxLongSide = 2048;
inline constexpr double penWidth = 5;
inline constexpr QSize sketchPage{1600, 1000};
inline constexpr int previewHeight = 132;
inline constexpr int previewMinWidth = 76;
inline constexpr int previewMaxWidth = 188;

// The largest size of the image's proportions inside the container, each side rounded down;
// empty when any side is not positive.
QSizeF fitted(QSizeF image, QSizeF container);
// Long side raised to 1600 when smaller, capped at 2048; sides rounded to whole pixels.
QSize exportSize(QSize pixels);
double rescale(double from, double to);
// A point in the shown picture as unit coordinates, clamped to 0...1.
QPointF unit(QPointF point, QSizeF shown);
bool cancelAsksFirst(int strokes);
QSize preview(QSizeF image);
// The typed message and a spoken transcript as one text.
QString joined(const QString& typed, const QString& spoken);
// Seconds as "m:ss".
QString clock(double seconds);

}  // namespace FeedbackMarkupRules

namespace FeedbackMarkup {

// A white sketch page of 1600 x 1000.
QImage blankPage();
// The drawing path of a stroke for a size; a single point is a dot, no points an empty path.
QPainterPath path(const FeedbackMarkupStroke& stroke, QSizeF size);
// The rectangle spanned by two unit points, clamped to the picture.
QRectF unitRect(QPointF from, QPointF to);
// The frame of the latest crop among the marks; the whole picture without one.
QRectF cropFrame(const QList<FeedbackMarkupMark>& marks);
// The picture with its marks burnt in, as JPEG at exportSize of the cropped pixels, the pen
// widened so that marks keep their on-screen thickness relative to the picture. Absent when
// the picture is empty or encoding fails.
std::optional<QByteArray> flatten(const QImage& image, const QList<FeedbackMarkupMark>& marks,
                                  QSizeF shown);
std::optional<QByteArray> flatten(const QImage& image, const QList<FeedbackMarkupStroke>& strokes,
                                  QSizeF shown);

}  // namespace FeedbackMarkup
