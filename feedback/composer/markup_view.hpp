// The markup editor: a picture (or a blank sketch page) on black with five pens, a redaction and
// a crop tool, Undo, Cancel and Use. It hands back a JPEG of the picture with its marks burnt in,
// or a cancellation. The composer shows it as a window-modal sheet.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "pictures/pictures.hpp"

namespace FeedbackWidgets {
class MarkupCanvas;
}

class FeedbackMarkupView : public QWidget {
  Q_OBJECT

 public:
  enum class Tool { pen, redact, crop };

  // An invalid accent stands for the composer's, which follows the desktop while it is open.
  FeedbackMarkupView(QImage image, QColor accent, QColor accentInk, bool sketch,
                     std::function<void(QByteArray)> done, std::function<void()> cancel,
                     QWidget* parent = nullptr);

  static constexpr QSize minimumEditorSize{720, 540};
  static constexpr QSize idealEditorSize{900, 680};
  QSize sizeHint() const override { return idealEditorSize; }
  QSize minimumSizeHint() const override { return minimumEditorSize; }

  // The editor's state, read by tests.
  const QList<FeedbackMarkupMark>& marks() const { return marks_; }
  FeedbackMarkupInk ink() const { return ink_; }
  Tool tool() const { return tool_; }
  QSizeF shown() const { return shown_; }
  bool saving() const { return saving_; }
  bool confirmingCancel() const { return !confirm_.isNull(); }
  // The picture's rectangle inside the canvas widget.
  QRectF pictureRect() const;

  // When set, Use without marks calls this in place of exporting: the picture stays as it was.
  void setUntouchedUse(std::function<void()> untouched) { untouched_ = std::move(untouched); }

  void undo();
  void requestCancel();
  void use();
  void selectInk(FeedbackMarkupInk ink);
  void selectTool(Tool tool);

 signals:
  void marksChanged();

 protected:
  // The editor itself holds the first focus, so no button looks pressed when it opens.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
  }

 private:
  friend class FeedbackWidgets::MarkupCanvas;
  void finishMark(FeedbackMarkupMark mark);
  void refresh();

  QImage image_;
  QColor accent_;
  QColor accentInk_;
  bool sketch_;
  std::function<void(QByteArray)> done_;
  std::function<void()> cancel_;
  std::function<void()> untouched_;

  QList<FeedbackMarkupMark> marks_;
  FeedbackMarkupInk ink_ = FeedbackMarkupInk::red;
  Tool tool_ = Tool::pen;
  QSizeF shown_;
  bool saving_ = false;
  bool refreshing_ = false;
  QPointer<QMessageBox> confirm_;

  QLabel* prompt_;
  QAbstractButton* undo_;
  QAbstractButton* cancelButton_;
  QAbstractButton* use_;
  FeedbackWidgets::MarkupCanvas* canvas_;
  QList<QAbstractButton*> inkButtons_;
  QAbstractButton* redact_;
  QAbstractButton* crop_;
};

namespace FeedbackWidgets {

// Shows the editor as a window-modal sheet over `over`'s window. `done` or `cancel` is called
// once; the sheet closes itself after either. Closing the sheet from outside calls neither.
// With `untouched`, Use without marks calls it (and closes the sheet) in place of `done`.
QDialog* presentMarkupSheet(QWidget* over, const QImage& image, bool sketch,
                            std::function<void(QByteArray)> done, std::function<void()> cancel,
                            std::function<void()> untouched = {});

}  // namespace FeedbackWidgets
