// The pictures section's intake, without widgets: the report's pictures, the pictures on their
// way in (read, converted to the report's JPEG and given a small decode for their tiles on the
// picture workers) and the tile pictures of those held. Only finished results touch the list,
// on the main thread. A picture on its way shows as soon as its small decode is ready and joins
// the list once converted; one that cannot be read never joins it, and a note says so.
#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>
#include <functional>
#include <optional>

#include "pictures/pictures.hpp"

class QMimeData;

namespace FeedbackWidgets {

// Whether a drop or the clipboard can bring a picture: a local file, or image data.
bool offersPicture(const QMimeData* mime);
// A file manager's copy: addresses of files named as pictures (with their paths as text).
bool copiesPictureFiles(const QMimeData* mime);

class PictureIntake : public QObject {
  Q_OBJECT

 public:
  // What came in: a file's path, encoded bytes, or decoded image data.
  struct Incoming {
    QByteArray bytes;
    QString path;
    QImage image;

    std::optional<QByteArray> forReport() const;
    // The tile's picture as the report's JPEG will show it; null when it does not decode.
    QImage preview() const;
  };
  // A picture on its way: its tile shows `preview` once that is decoded.
  struct Arrival {
    QUuid id;
    FeedbackPicture::Source source;
    QImage preview;
  };

  explicit PictureIntake(QList<FeedbackPicture> pictures, QObject* parent = nullptr);

  const QList<FeedbackPicture>& pictures() const { return pictures_; }
  void setPictures(QList<FeedbackPicture> pictures);
  // Encoded pictures that join at once; what does not fit is left out with a note.
  void add(const QList<QByteArray>& list, FeedbackPicture::Source source);
  // A drop or pasted content: file addresses, else the picture it holds, each on its own.
  // False when none of it can bring a picture.
  bool receive(const QMimeData* mime);
  // The paste button: the clipboard's picture and copied picture files, all handed over at once.
  void paste(const QMimeData* mime);
  // Files picked in a chooser.
  void addFiles(const QStringList& paths);

  // Work on the picture workers not yet back: small decodes, conversions, tile pictures.
  int pending() const { return pending_; }
  int arriving() const { return int(arriving_.size()); }
  bool isArriving(const QUuid& id) const;
  // Those on their way whose small decode is ready, as many as there is room for.
  QList<const Arrival*> shownArrivals() const;
  int shownCount() const { return int(pictures_.size() + shownArrivals().size()); }
  // The tile picture of a held picture; null until it is decoded.
  QImage thumbnail(const QUuid& id) const;

  // A picture on its way stops arriving; its conversion is thrown away. False when it was none.
  bool dropArrival(const QUuid& id);
  // Once the picture on its way with `id` has arrived, readyToEdit names it.
  void editOnArrival(const QUuid& id) { editOnArrival_ = id; }
  // Runs `then` once no picture is on its way any more: at once when none is.
  void whenArrived(std::function<void()> then);
  bool awaitsArrival() const { return !arrivalWaiters_.isEmpty(); }

 signals:
  // The pictures or the shown arrivals changed: the tiles follow.
  void listChanged();
  // A held picture's tile picture is decoded.
  void thumbnailDecoded(const QUuid& id, const QImage& image);
  // Something else a watcher may show changed (arrivals settled).
  void stateChanged();
  // The note to show under the tiles, or none.
  void noted(const std::optional<QString>& note);
  // The picture pressed on its way has arrived.
  void readyToEdit(const QUuid& id);

 private:
  struct Converted {
    QUuid id;
    std::optional<QByteArray> picture;
  };
  struct Thumbnail {
    QByteArray data;
    QImage image;
  };
  void convert(QList<Incoming> items, FeedbackPicture::Source source, bool oneByOne);
  // Content another program holds on the X clipboard: read on a worker, never through Qt's
  // clipboard, which waits on the main thread for every byte. False where that does not apply.
  bool readAside(const QMimeData* mime);
  void previewed(const QUuid& id, const QImage& preview);
  void converted(const QList<Converted>& results);
  void thumbnailed(const QUuid& id, const QByteArray& data, const QImage& image);
  void settleWaiters();
  void decodeThumbnails();

  QList<FeedbackPicture> pictures_;
  int pending_ = 0;
  QHash<QUuid, Thumbnail> thumbnails_;
  QSet<QUuid> decoding_;
  QList<Arrival> arriving_;
  std::optional<QUuid> editOnArrival_;
  QList<std::function<void()>> arrivalWaiters_;
};

}  // namespace FeedbackWidgets
