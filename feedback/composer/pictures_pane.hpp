// The pictures section of the composer: the title with its count, the caption, the add row
// (add_row), the tiles (picture_tiles: a strip in one column, a two-column grid beside the
// words), and the note. It holds the offered snapshot and ties together the intake of the
// report's pictures (picture_intake), the choosers (picture_choosers) and the hand-off to the
// markup editor (markup_handoff). Drops and the paste key anywhere on the composer come here.
#pragma once

#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>

#include "add_row.hpp"
#include "pictures/pictures.hpp"

class QDialog;
class QMimeData;

namespace FeedbackWidgets {

class MarkupHandoff;
class PictureIntake;
class PictureTiles;

class PicturesPane : public QWidget {
  Q_OBJECT

 public:
  PicturesPane(QList<FeedbackPicture> pictures, std::optional<QByteArray> offeredSnapshot,
               QWidget* parent = nullptr);
  ~PicturesPane() override;

  const QList<FeedbackPicture>& pictures() const;
  std::optional<QByteArray> offeredSnapshot() const { return offered_; }
  std::optional<QString> note() const { return note_; }
  std::optional<EditingPicture> editingPicture() const;
  bool sketching() const;
  // Pictures being read, converted or decoded for their tiles or the editor in the background.
  int pending() const;
  // Pictures on their way in, not yet in pictures(), whether or not their tile shows.
  int arriving() const;
  // The tiles shown: the pictures, then those on their way whose small decode is ready.
  int shownCount() const;
  // Runs `then` once no picture is on its way in any more: at once when none is.
  void whenArrived(std::function<void()> then);
  // Something given to whenArrived still waits.
  bool awaitsArrival() const;
  // True once every tile shows its decoded picture.
  bool tilesDecoded() const;
  QDialog* markupSheet() const;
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

 signals:
  // The pictures, the offered snapshot, the note or a tile's decoded picture changed.
  void picturesChanged();
  // A note appeared or changed: the composer brings it into view.
  void noteShown(QWidget* note);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setPictures(QList<FeedbackPicture> pictures);
  void setNote(std::optional<QString> note);
  void rebuild();
  void refreshControls();
  void thumbnailDecoded(const QUuid& id, const QImage& image);
  void openFiles(QFileDialog* dialog);

  std::optional<QByteArray> offered_;
  std::optional<QString> note_;
  bool aboutAnotherApp_ = false;

  PictureIntake* intake_;
  MarkupHandoff* markup_;
  QLabel* countLabel_;
  QLabel* caption_;
  PicturesAddRow* addRow_;
  PictureTiles* tiles_;
  QLabel* noteLabel_;
  QPointer<QFileDialog> fileDialog_;
};

}  // namespace FeedbackWidgets
