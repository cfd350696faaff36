// The pictures section of the composer: the title with its count, the caption, the add row
// (Paste, Photos, From iPhone, File, Sketch, and This screen for a removed snapshot; it wraps
// onto a second line rather than hide a button), the tiles
// (a strip in one column, a two-column grid beside the words), and the note. It holds the
// report's pictures, the offered snapshot and the open markup sheets. Pictures that arrive are
// read, converted and thumbnailed on a thread pool; only finished results touch the list, on
// the main thread. A picture on its way gets its tile as soon as a small decode of it is ready,
// while its conversion to the report's JPEG goes on; it joins the list once converted.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QThreadPool>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>

#include "picture_workers.hpp"
#include "pictures/pictures.hpp"

#include <QDialog>
#include <QFileDialog>
class QMimeData;
class FeedbackContinuityButton;

// The label of every add button: title and symbol in the accent colour on a tinted capsule.
// When the titles of the whole row do not fit its width, every button shows its symbol alone
// (the title stays its accessible name and hover help).
struct FeedbackAddLabel {
  QString title;
  QString symbol;
  QColor accent;
  bool symbolOnly = false;

  // Whether `button` shows its symbol alone; set by the row it stands in.
  static bool symbolOnlyOn(const QWidget* button);
  static void setSymbolOnly(QWidget* button, bool symbolOnly);
  // Titles show while the row at full size fits `room`.
  static bool titlesFit(const QList<int>& widths, int spacing, int room);

  QSize sizeHint() const;
  void paint(QPainter& painter, const QRectF& rect, bool down, bool focused,
             bool bordered = false) const;
};

namespace FeedbackWidgets {

class PicturesPane : public QWidget {
  Q_OBJECT

 public:
  PicturesPane(QList<FeedbackPicture> pictures, std::optional<QByteArray> offeredSnapshot,
               QWidget* parent = nullptr);
  ~PicturesPane() override;

  const QList<FeedbackPicture>& pictures() const { return pictures_; }
  std::optional<QByteArray> offeredSnapshot() const { return offered_; }
  std::optional<QString> note() const { return note_; }
  std::optional<EditingPicture> editingPicture() const { return editing_; }
  bool sketching() const { return sketching_; }
  // Pictures being read, converted or decoded for their tiles in the background.
  int pending() const { return pending_; }
  // Pictures on their way in, not yet in pictures(), whether or not their tile shows.
  int arriving() const { return int(arriving_.size()); }
  // The tiles shown: the pictures, then those on their way whose small decode is ready.
  int shownCount() const;
  // Runs `then` once no picture is on its way in any more: at once when none is.
  void whenArrived(std::function<void()> then);
  // Something given to whenArrived still waits.
  bool awaitsArrival() const { return !arrivalWaiters_.isEmpty(); }
  // True once every tile shows its decoded picture.
  bool tilesDecoded() const;
  QDialog* markupSheet() const { return sheet_; }
  QFileDialog* fileDialog() const { return fileDialog_; }

  void useStrip(double tileWidth, double tileHeight);
  void useGrid(double tileWidth, double tileHeight);
  // Top of the tile strip inside this pane: the add row's bottom plus 8.
  int stripTop() const;

  // While the report is about another app the snapshot cannot be brought back here.
  void setAboutAnotherApp(bool another);
  // The snapshot follows a change of subject: offered for another app, attached again for ours.
  void followSubject(bool anotherApp);

  void addPictures(const QList<QByteArray>& list, FeedbackPicture::Source source);
  // Drops and pasted content: true when any of it can bring a picture.
  bool received(const QMimeData* mime);
  void paste();
  void chooseFile();
  void choosePhotos();
  void startSketch();
  // A picture on its way stops arriving; its conversion is thrown away.
  void removePicture(const QUuid& id);
  void restoreSnapshot();
  // For a picture on its way the editor opens once it has arrived.
  void openEditor(const QUuid& id);
  void edited(const QUuid& id, const QByteArray& bytes);
  // Drops and the paste key anywhere on `content` come here.
  void acceptPicturesOn(QWidget* content);

  // Accessibility kind of a picture: "Marked up", "This screen", "Pasted", "Photo", "Sketch".
  static QString kind(const FeedbackPicture& picture);
  // Accessible name of a tile's remove button for a picture of that kind.
  static QString removeLabel(const QString& kind);

 signals:
  // The pictures, the offered snapshot, the note or a tile's decoded picture changed.
  void picturesChanged();
  // A note appeared or changed: the composer brings it into view.
  void noteShown(QWidget* note);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Incoming;
  // A picture on its way: its tile shows `preview` once that is decoded.
  struct Arrival {
    QUuid id;
    FeedbackPicture::Source source;
    QImage preview;
  };
  // An arrival's conversion: the report's JPEG, absent when it could not be read.
  struct Converted {
    QUuid id;
    std::optional<QByteArray> picture;
  };
  void convert(QList<Incoming> items, FeedbackPicture::Source source, bool oneByOne);
  // Content another program holds on the X clipboard: read on a worker, never through Qt's
  // clipboard, which waits on the main thread for every byte. False where that does not apply.
  bool readAside(const QMimeData* mime);
  void previewed(const QUuid& id, const QImage& preview);
  void converted(const QList<Converted>& results);
  QList<const Arrival*> shownArrivals() const;
  void settleWaiters();
  void setPictures(QList<FeedbackPicture> pictures);
  void setNote(std::optional<QString> note);
  void decodeThumbnails();
  void rebuild();
  // A grid tile's height for its picture: the column's width at the picture's proportions.
  int gridTileHeight(const QImage& image) const;
  void refreshControls();
  // Gives the keys to the tile now at `index` (or the last), or to the add row without tiles.
  void focusNear(int index);
  // Titles on the add buttons while they fit the row, else symbols alone.
  void fitAddTitles();

  QList<FeedbackPicture> pictures_;
  std::optional<QByteArray> offered_;
  std::optional<QString> note_;
  std::optional<EditingPicture> editing_;
  bool sketching_ = false;
  bool aboutAnotherApp_ = false;
  int pending_ = 0;
  struct Thumbnail {
    QByteArray data;
    QImage image;
  };
  QHash<QUuid, Thumbnail> thumbnails_;
  QSet<QUuid> decoding_;
  QList<Arrival> arriving_;
  // The arrival whose tile was pressed: its editor opens once it has arrived.
  std::optional<QUuid> editOnArrival_;
  QList<std::function<void()>> arrivalWaiters_;

  bool grid_ = false;
  double tileWidth_ = 120;
  double tileHeight_ = 156;

  QLabel* countLabel_;
  QLabel* caption_;
  QWidget* addRow_;
  QWidget* buttons_;  // the add buttons, wrapping onto a second line when the width runs out
  QAbstractButton* paste_;
  QAbstractButton* photos_;
  FeedbackContinuityButton* iphone_;
  QAbstractButton* file_;
  QAbstractButton* sketch_;
  QAbstractButton* restore_;
  QScrollArea* strip_;
  QWidget* tiles_;
  QHash<QUuid, QAbstractButton*> tileOf_;  // each shown picture's tile
  QList<QUuid> shownIds_;                  // the tiles' pictures in the order they show
  QLabel* noteLabel_;
  QPointer<QDialog> sheet_;
  QPointer<QFileDialog> fileDialog_;
};

}  // namespace FeedbackWidgets
