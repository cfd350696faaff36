// The pictures section's add row: Paste, Photos, From iPhone, File, Sketch, and This screen for
// a removed snapshot, with the line under them. The buttons wrap onto a second line rather than
// hide one, and show their symbols alone when the titles of the whole row do not fit.
#pragma once

#include <QColor>
#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QPainter;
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

class PicturesAddRow : public QWidget {
  Q_OBJECT

 public:
  explicit PicturesAddRow(QWidget* parent = nullptr);

  void setRestoreShown(bool shown);
  // A full report takes no more: the row steps back.
  void setFull(bool full);
  // Paste steps back while the clipboard holds no picture.
  void setPasteEnabled(bool enabled);
  // Titles on the buttons while they fit `room`, else symbols alone.
  void fitTitles(int room);
  // The last button: Tab goes on from it to the tiles.
  QWidget* lastButton() const;
  // Gives the keys to the first button that takes them; false when none does.
  bool focusFirst();

 signals:
  void pasteClicked();
  void photosClicked();
  void fileClicked();
  void sketchClicked();
  void restoreClicked();
  // A picture sent from a phone.
  void phonePicture(const QByteArray& bytes);

 private:
  QList<QAbstractButton*> buttons() const;

  QAbstractButton* paste_;
  QAbstractButton* photos_;
  FeedbackContinuityButton* iphone_;
  QAbstractButton* file_;
  QAbstractButton* sketch_;
  QAbstractButton* restore_;
};

}  // namespace FeedbackWidgets
