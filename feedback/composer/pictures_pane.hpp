// The pictures area of the composer: the title with its count, the tiles (a strip in one
// column, a two-column grid beside the words) and the button that brings a removed snapshot
// back. The ways of adding pictures join its add row.
#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QUuid>
#include <QWidget>

#include "pictures/FeedbackPictures.hpp"

class QGridLayout;
class QHBoxLayout;

namespace FeedbackWidgets {

class PicturesPane : public QWidget {
  Q_OBJECT

 public:
  explicit PicturesPane(QWidget* parent = nullptr);

  void setPictures(const QList<FeedbackPicture>& pictures, bool snapshotOffered);
  void setNote(const std::optional<QString>& note);
  void useStrip(double tileWidth, double tileHeight);
  void useGrid(double tileWidth, double tileHeight);
  // Top of the tile strip inside this pane; the composer measures it for the one-column fit.
  int stripTop() const;
  bool empty() const { return count_ == 0 && !offered_; }
  // Beside the words the pane keeps its column even without pictures.
  void setShownWhenEmpty(bool shown);

  // Accessibility kind of a picture: "Marked up", "This screen", "Pasted", "Photo", "Sketch".
  static QString kind(const FeedbackPicture& picture);

 signals:
  void removeRequested(QUuid id);
  void restoreRequested();

 private:
  void rebuild();

  QList<FeedbackPicture> pictures_;
  bool offered_ = false;
  bool grid_ = false;
  bool shownWhenEmpty_ = false;
  double tileWidth_ = 120;
  double tileHeight_ = 156;
  int count_ = 0;

  QLabel* count_label_;
  QWidget* addRow_;
  QWidget* restore_;
  QScrollArea* strip_;
  QWidget* tiles_;
  QLabel* note_;
  QLabel* emptyCaption_;
};

}  // namespace FeedbackWidgets
