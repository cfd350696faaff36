/*
 * Turns drops, pastes and chosen files into the report's pictures and keeps a small decode of each
 * for its tile. An incoming item is listed as an arrival under a fresh id while workers make its
 * preview and its report version. Both results are posted to the main thread, where previewed
 * fills in the tile and converted moves the arrival into the picture list. Workers hold copies and
 * a guarded pointer that is tested on the main thread, so the intake may be destroyed while jobs
 * run. The pending count covers results still due, while waiters depend on the arrivals alone.
 */
#include "picture_intake.hpp"

#include "clipboard_reader.hpp"
#include "picture_workers.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QUrl>
#include <algorithm>

#include "delivery/delivery.hpp"
#include "platform/platform.hpp"

using Source = FeedbackPicture::Source;

namespace FeedbackWidgets {

namespace {

// Largest edge of a tile's decoded picture: a 200-point tile at pixel ratio 3.
constexpr int thumbnailEdge = 640;
// A tile's first small decode runs ahead of conversions queued for the workers.
constexpr int previewPriority = 1;

QString droppedNote(int dropped) {
  return QStringLiteral("A report holds %1 pictures; %2 didn't fit.")
      .arg(FeedbackPictureRules::maxPictures)
      .arg(dropped);
}

QString unreadableNote(int unreadable) {
  return unreadable == 1
             ? QStringLiteral("1 picture couldn't be read and was left out.")
             : QStringLiteral("%1 pictures couldn't be read and were left out.").arg(unreadable);
}

}  // namespace

// A local file counts whatever its type; whether it can be read as a picture is left to the
// conversion.
bool offersPicture(const QMimeData* mime) {
  if (mime == nullptr) {
    return false;
  }
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) {
      return true;
    }
  }
  const QStringList formats = mime->formats();
  return mime->hasImage() || std::any_of(formats.begin(), formats.end(), [](const QString& f) {
           return f.startsWith(QLatin1String("image/"));
         });
}

// Goes by the file name's extension, so nothing on disk has to be read while the person waits for
// the paste.
bool copiesPictureFiles(const QMimeData* mime) {
  if (mime == nullptr) {
    return false;
  }
  const QMimeDatabase types;
  const QList<QUrl> urls = mime->urls();
  return std::any_of(urls.begin(), urls.end(), [&](const QUrl& url) {
    return url.isLocalFile() &&
           types.mimeTypeForFile(url.toLocalFile(), QMimeDatabase::MatchExtension)
               .name()
               .startsWith(QLatin1String("image/"));
  });
}

// ---- What came in -----------------------------------------------------------------------------

std::optional<QByteArray> PictureIntake::Incoming::forReport() const {
  // A path wins over the other two fields, and the raw bytes are used when there is neither a path
  // nor an image.
  if (!path.isEmpty()) {
    return Feedback::pictureFromFile(path);
  }
  return image.isNull() ? Feedback::pictureForReport(bytes) : Feedback::pictureForReport(image);
}

// Decoded at the tile's size: a JPEG at a reduced scale, for a fraction of a full decode.
QImage PictureIntake::Incoming::preview() const {
  // An image of 1280 x 960 is scaled to 640 x 480, while one of 300 x 200 keeps its size.
  if (!image.isNull()) {
    const bool large = image.width() > thumbnailEdge || image.height() > thumbnailEdge;
    return FeedbackPlatform::onWhite(large ? image.scaled(thumbnailEdge, thumbnailEdge,
                                                          Qt::KeepAspectRatio,
                                                          Qt::SmoothTransformation)
                                           : image);
  }
  // A failure in reading, opening or decoding ends in a null image. That leaves the arrival
  // without a tile but doesn't stop its conversion.
  const std::optional<QByteArray> data =
      path.isEmpty() ? std::optional<QByteArray>(bytes) : Feedback::readPictureFile(path);
  auto source = data ? FeedbackPlatform::ImageSource::open(*data) : std::nullopt;
  auto decoded = source ? source->thumbnail(thumbnailEdge) : std::nullopt;
  return decoded ? FeedbackPlatform::onWhite(*decoded) : QImage();
}

// ---- The list ---------------------------------------------------------------------------------

PictureIntake::PictureIntake(QList<FeedbackPicture> pictures, QObject* parent)
    : QObject(parent), pictures_(std::move(pictures)) {
  decodeThumbnails();
}

void PictureIntake::setPictures(QList<FeedbackPicture> pictures) {
  // The list is replaced before decodeThumbnails runs, because that call also discards thumbnails
  // whose ids are not in the list. Entries that converted has just stored for new pictures survive
  // for this reason.
  pictures_ = std::move(pictures);
  decodeThumbnails();
  emit listChanged();
}

void PictureIntake::add(const QList<QByteArray>& list, Source source) {
  if (list.isEmpty()) {
    return;
  }
  const auto added = FeedbackPictureRules::adding(list, source, pictures_);
  // With nothing dropped, an empty note is sent, which replaces whatever was noted before.
  emit noted(added.dropped > 0 ? std::optional<QString>(droppedNote(added.dropped)) : std::nullopt);
  setPictures(added.pictures);
}

// A picture's bytes can change under the same id, so the cached bytes are compared as well. After
// such a change this returns a null image until the new decode is in.
QImage PictureIntake::thumbnail(const QUuid& id) const {
  auto cached = thumbnails_.constFind(id);
  auto held = std::find_if(pictures_.begin(), pictures_.end(),
                           [&](const FeedbackPicture& p) { return p.id == id; });
  const bool fresh =
      cached != thumbnails_.constEnd() && held != pictures_.end() && cached->data == held->data;
  return fresh ? cached->image : QImage();
}

// Can be called after any change to the list: pictures with a current thumbnail or a decode under
// way are skipped. If the bytes changed during that decode, thumbnailed notices and calls this
// again.
void PictureIntake::decodeThumbnails() {
  for (const FeedbackPicture& picture : pictures_) {
    auto cached = thumbnails_.constFind(picture.id);
    if ((cached != thumbnails_.constEnd() && cached->data == picture.data) ||
        decoding_.contains(picture.id)) {
      continue;
    }
    decoding_.insert(picture.id);
    ++pending_;
    QPointer<PictureIntake> self(this);
    pictureWorkers()->start([self, id = picture.id, data = picture.data] {
      QImage image;
      if (auto source = FeedbackPlatform::ImageSource::open(data)) {
        image = source->thumbnail(thumbnailEdge).value_or(QImage());
      }
      QMetaObject::invokeMethod(qApp, [self, id, data, image] {
        if (self) {
          self->thumbnailed(id, data, image);
        }
      });
    });
  }
  // Forget thumbnails of pictures that are gone.
  for (auto it = thumbnails_.begin(); it != thumbnails_.end();) {
    const QUuid id = it.key();
    const bool held = std::any_of(pictures_.begin(), pictures_.end(),
                                  [&](const FeedbackPicture& p) { return p.id == id; });
    it = held ? std::next(it) : thumbnails_.erase(it);
  }
}

void PictureIntake::thumbnailed(const QUuid& id, const QByteArray& data, const QImage& image) {
  --pending_;
  // Has to come before the call to decodeThumbnails below, which would otherwise take the id for
  // one still being decoded and skip it.
  decoding_.remove(id);
  auto held = std::find_if(pictures_.begin(), pictures_.end(),
                           [&](const FeedbackPicture& p) { return p.id == id; });
  if (held == pictures_.end()) {
    return;
  }
  // The picture was changed while its old bytes were being decoded, so this result is discarded
  // and the new bytes are queued.
  if (held->data != data) {
    decodeThumbnails();
    return;
  }
  if (image.isNull()) {
    // Never a broken tile: the picture goes, and the note says why.
    QList<FeedbackPicture> rest = pictures_;
    rest.removeIf([&](const FeedbackPicture& p) { return p.id == id; });
    emit noted(unreadableNote(1));
    setPictures(rest);
    emit stateChanged();
    return;
  }
  thumbnails_.insert(id, {data, image});
  emit thumbnailDecoded(id, image);
}

// ---- Pictures on their way --------------------------------------------------------------------

bool PictureIntake::receive(const QMimeData* mime) {
  if (!offersPicture(mime)) {
    return false;
  }
  // The content is only valid now, on the main thread: copy what it offers and convert later.
  QList<Incoming> items;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) {
      items.append({{}, url.toLocalFile(), {}});
    }
  }
  // Applies when the content is the clipboard's own; for other content readAside returns false and
  // the data is read here.
  if (items.isEmpty() && readAside(mime)) {
    return true;
  }
  if (items.isEmpty()) {
    // Image data is looked at when there are no local files, so a drag that offers a file along
    // with its image arrives as one picture. Encoded bytes are preferred to the image Qt decodes.
    if (auto pasted = FeedbackPastedImage::fromMimeData(mime)) {
      items.append({pasted->data, {}, {}});
    } else if (mime->hasImage()) {
      items.append({{}, {}, qvariant_cast<QImage>(mime->imageData())});
    }
  }
  convert(std::move(items), Source::pasted, true);
  return true;
}

// Unlike receive, this collects image data and local files together, image first, and has the
// converted pictures delivered in one batch.
void PictureIntake::paste(const QMimeData* mime) {
  if (!offersPicture(mime)) {
    return;
  }
  // readAside fetches image formats and ignores file paths, so copied picture files must go
  // through the path handling below.
  if (!copiesPictureFiles(mime) && readAside(mime)) {
    return;
  }
  QList<Incoming> items;
  if (auto pasted = FeedbackPastedImage::fromMimeData(mime)) {
    items.append({pasted->data, {}, {}});
  } else if (mime->hasImage()) {
    items.append({{}, {}, qvariant_cast<QImage>(mime->imageData())});
  }
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) {
      items.append({{}, url.toLocalFile(), {}});
    }
  }
  convert(std::move(items), Source::pasted, false);
}

void PictureIntake::addFiles(const QStringList& paths) {
  QList<Incoming> items;
  for (const QString& path : paths) {
    items.append({{}, path, {}});
  }
  convert(std::move(items), Source::library, false);
}

// Each item gets its own preview job, while a single job converts them all in order. Three items
// raise the pending count by 6: each preview takes off 1, and the conversions take off 3, together
// or one at a time.
void PictureIntake::convert(QList<Incoming> items, Source source, bool oneByOne) {
  if (items.isEmpty()) {
    return;
  }
  QPointer<PictureIntake> self(this);
  QList<QUuid> ids;
  for (const Incoming& item : items) {
    const QUuid id = QUuid::createUuid();
    arriving_.append({id, source, {}});
    ids.append(id);
    // The jobs may finish before the pending count is raised below, but their results wait in the
    // main thread's event queue until this method has returned.
    pictureWorkers()->start(
        [self, id, item] {
          const QImage preview = item.preview();
          QMetaObject::invokeMethod(qApp, [self, id, preview] {
            if (self) {
              self->previewed(id, preview);
            }
          });
        },
        previewPriority);
  }
  // A preview and a conversion for each.
  pending_ += 2 * int(items.size());
  // Each finished picture is handed to the main thread on its own or with the rest.
  auto deliver = [self](QList<Converted> results) {
    QMetaObject::invokeMethod(qApp, [self, results = std::move(results)] {
      if (self) {
        self->converted(results);
      }
    });
  };
  pictureWorkers()->start([items = std::move(items), ids, oneByOne, deliver] {
    QList<Converted> results;
    for (qsizetype i = 0; i < items.size(); ++i) {
      // A failed conversion is delivered too, with no picture, so that its arrival is removed and
      // the pending count comes down.
      Converted done{ids[i], items[i].forReport()};
      if (oneByOne) {
        deliver({done});
      } else {
        results.append(std::move(done));
      }
    }
    if (!oneByOne) {
      deliver(std::move(results));
    }
  });
}

// On X11, Qt waits for the program that owns the clipboard to hand over its data, which would hold
// up the main thread. True means an arrival was added and the caller is done; false leaves the
// caller to read the content itself.
bool PictureIntake::readAside(const QMimeData* mime) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (QGuiApplication::platformName() != QLatin1String("xcb") || mime != clipboard->mimeData() ||
      clipboard->ownsClipboard()) {
    return false;
  }
  // An offer of text/html and image/png is cut down to image/png; with no image format left, the
  // caller takes over.
  QStringList formats = mime->formats();
  formats.removeIf([](const QString& f) { return !f.startsWith(QLatin1String("image/")); });
  if (formats.isEmpty()) {
    return false;
  }
  // Read, decoded for the tile and converted on a worker, through a display connection of the
  // worker's own; the tile shows once its small decode is ready, as for a drop.
  const QUuid id = QUuid::createUuid();
  arriving_.append({id, Source::pasted, {}});
  // Both results are posted even if the read fails, as a null preview and a conversion without a
  // picture, so the count returns to where it was.
  pending_ += 2;
  QPointer<PictureIntake> self(this);
  pictureWorkers()->start([self, id, formats, display = qgetenv("DISPLAY")] {
    const std::optional<QByteArray> bytes = FeedbackClipboard::read(display, formats);
    const Incoming item{bytes.value_or(QByteArray()), {}, {}};
    // The conversion goes on beside the tile's small decode, as for a drop.
    pictureWorkers()->start([self, id, item, read = bytes.has_value()] {
      const Converted done{id, read ? item.forReport() : std::nullopt};
      QMetaObject::invokeMethod(qApp, [self, done] {
        if (self) {
          self->converted({done});
        }
      });
    });
    const QImage preview = bytes ? item.preview() : QImage();
    QMetaObject::invokeMethod(qApp, [self, id, preview] {
      if (self) {
        self->previewed(id, preview);
      }
    });
  });
  return true;
}

void PictureIntake::previewed(const QUuid& id, const QImage& preview) {
  --pending_;
  auto arrival = std::find_if(arriving_.begin(), arriving_.end(),
                              [&](const Arrival& a) { return a.id == id; });
  // The arrival may already be converted or removed, as the two jobs finish in either order. A
  // null preview leaves it without a tile.
  if (arrival == arriving_.end() || preview.isNull()) {
    return;
  }
  arrival->preview = preview;
  emit listChanged();
}

void PictureIntake::converted(const QList<Converted>& results) {
  // Counts every result, including those whose arrival was removed, because their jobs were
  // counted at the start.
  pending_ -= int(results.size());
  // One conversion's pictures all came the same way.
  Source source = Source::pasted;
  QList<QByteArray> kept;
  QList<std::pair<QByteArray, QImage>> previews;
  std::optional<QByteArray> toEdit;
  int unreadable = 0;
  for (const Converted& result : results) {
    auto arrival = std::find_if(arriving_.begin(), arriving_.end(),
                                [&](const Arrival& a) { return a.id == result.id; });
    if (arrival == arriving_.end()) {
      // Removed on its way.
      continue;
    }
    source = arrival->source;
    if (result.picture) {
      kept.append(*result.picture);
      previews.append({*result.picture, arrival->preview});
    } else {
      ++unreadable;
    }
    // The request to edit is cleared even when the conversion failed; `toEdit` is then empty and
    // no editor is asked for.
    if (editOnArrival_ == result.id) {
      toEdit = result.picture;
      editOnArrival_.reset();
    }
    // Comes last, since the iterator used above is invalid once its entry is erased.
    arriving_.erase(arrival);
  }
  if (!kept.isEmpty()) {
    const auto added = FeedbackPictureRules::adding(kept, source, pictures_);
    QStringList notes;
    if (added.dropped > 0) {
      notes << droppedNote(added.dropped);
    }
    if (unreadable > 0) {
      notes << unreadableNote(unreadable);
    }
    emit noted(notes.isEmpty() ? std::nullopt
                               : std::optional<QString>(notes.join(QLatin1Char(' '))));
    // The tile keeps the picture it showed on the way: no second decode, no flicker.
    for (const FeedbackPicture& picture : added.pictures) {
      // The new list is matched by bytes, as arrivals and pictures have separate ids. Storing the
      // preview before setPictures lets decodeThumbnails find it and skip the picture; where no
      // preview has come yet, a decode is queued as usual.
      for (const auto& [data, preview] : previews) {
        if (picture.data == data && !preview.isNull() && !thumbnails_.contains(picture.id)) {
          thumbnails_.insert(picture.id, {data, preview});
        }
      }
    }
    setPictures(added.pictures);
  } else {
    // Reached when every result was unreadable or had been removed on its way. The list is still
    // announced, since arrivals may have been erased.
    if (unreadable > 0) {
      emit noted(unreadableNote(unreadable));
    }
    emit listChanged();
  }
  // Runs after setPictures so that the picture can be found in the list. One that was dropped for
  // lack of room has no match, and no signal is sent.
  if (toEdit) {
    for (const FeedbackPicture& picture : pictures_) {
      if (picture.data == *toEdit) {
        emit readyToEdit(picture.id);
      }
    }
  }
  // Waiters run once the list holds the new pictures, though previews or thumbnails may still be
  // pending.
  settleWaiters();
  emit stateChanged();
}

bool PictureIntake::isArriving(const QUuid& id) const {
  return std::any_of(arriving_.begin(), arriving_.end(),
                     [&](const Arrival& a) { return a.id == id; });
}

// With one place left and two previews ready, just the first is shown. The pointers lead into the
// arrivals list and are good until it next changes.
QList<const PictureIntake::Arrival*> PictureIntake::shownArrivals() const {
  QList<const Arrival*> shown;
  for (const Arrival& arrival : arriving_) {
    if (!arrival.preview.isNull() &&
        pictures_.size() + shown.size() < FeedbackPictureRules::maxPictures) {
      shown.append(&arrival);
    }
  }
  return shown;
}

// The worker jobs run on; their results find no arrival and are discarded. Returns false for an id
// that isn't arriving, such as one already converted.
bool PictureIntake::dropArrival(const QUuid& id) {
  if (arriving_.removeIf([&](const Arrival& a) { return a.id == id; }) == 0) {
    return false;
  }
  if (editOnArrival_ == id) {
    editOnArrival_.reset();
  }
  emit noted(std::nullopt);
  emit listChanged();
  // Removing the last arrival may be what the waiters were held up by.
  settleWaiters();
  return true;
}

// Calls `then` before returning if nothing is arriving.
void PictureIntake::whenArrived(std::function<void()> then) {
  arrivalWaiters_.append(std::move(then));
  settleWaiters();
}

void PictureIntake::settleWaiters() {
  if (!arriving_.isEmpty()) {
    return;
  }
  // The list is emptied before the calls, so each waiter runs once and may itself call whenArrived
  // without changing the list being walked.
  const QList<std::function<void()>> waiters = std::exchange(arrivalWaiters_, {});
  for (const auto& then : waiters) {
    then();
  }
}

}  // namespace FeedbackWidgets
