// The pictures section's tiles: each shown picture with its Mark up pill and remove button, in
// a strip that scrolls sideways (one column) or a two-column grid whose rows fit their pictures
// (beside the words). A tile lives as long as its picture, so a screen reader's objects for it
// stay valid across changes.
#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QScrollArea>
#include <QUuid>

class QAbstractButton;

namespace FeedbackWidgets {

class PictureTiles : public QScrollArea {
  Q_OBJECT

 public:
  // What one tile shows: its picture's kind ("Pasted", "Marked up", ...) and its tile picture,
  // null while that decodes.
  struct Content {
    QUuid id;
    QString kind;
    QImage image;
  };

  explicit PictureTiles(QWidget* parent = nullptr);

  // False when nothing changed, so the tiles need no new layout.
  bool useStrip(double tileWidth, double tileHeight);
  bool useGrid(double tileWidth, double tileHeight);
  bool grid() const { return grid_; }

  // Shows `contents` in their order; Tab reaches the tiles right after `before`.
  void present(const QList<Content>& contents, QWidget* before);
  void setImage(const QUuid& id, const QImage& image);
  // True once every tile shows its decoded picture.
  bool decoded() const;
  // Whether the keys are on the tile of `id` or its remove button.
  bool holdsFocus(const QUuid& id) const;
  int indexOf(const QUuid& id) const { return int(shownIds_.indexOf(id)); }
  // Gives the keys to the tile now at `index` (or the last); false without tiles.
  bool focusNear(int index);

  // Accessible name of a tile's remove button for a picture of that kind.
  static QString removeLabel(const QString& kind);

 signals:
  void openRequested(const QUuid& id);
  void removeRequested(const QUuid& id);

 private:
  // A grid tile's height for its picture: the column's width at the picture's proportions.
  int gridTileHeight(const QImage& image) const;
  QList<int> rowHeights(const QList<Content>& contents) const;

  bool grid_ = false;
  double tileWidth_ = 120;
  double tileHeight_ = 156;
  QWidget* tiles_;
  QHash<QUuid, QAbstractButton*> tileOf_;  // each shown picture's tile
  QList<QUuid> shownIds_;                  // the tiles' pictures in the order they show
};

}  // namespace FeedbackWidgets
