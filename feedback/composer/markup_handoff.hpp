// The pictures section's hand-off to the markup editor: a held picture decoded at the editor's
// size on a picture worker and shown in the editor's window-modal sheet, and the blank page of
// a sketch. What comes back is handed on through signals.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <optional>

#include "pictures/pictures.hpp"

class QDialog;
class QWidget;

namespace FeedbackWidgets {

class MarkupHandoff : public QObject {
  Q_OBJECT

 public:
  // The sheets show over `over`, which owns this.
  explicit MarkupHandoff(QWidget* over);

  std::optional<EditingPicture> editing() const { return editing_; }
  bool sketching() const { return sketching_; }
  QDialog* sheet() const { return sheet_; }
  // Editor decodes not yet back.
  int pending() const { return pending_; }
  // A sheet is open or on its way: no second one.
  bool busy() const { return sheet_ || editing_; }

  void open(const FeedbackPicture& picture);
  void sketch();
  // The picture came back marked: its editing is over.
  void finishEditing() { editing_.reset(); }
  void closeSheet();

 signals:
  // Used with marks: the picture's new bytes.
  void marked(const QUuid& id, const QByteArray& bytes);
  void sketched(const QByteArray& bytes);
  void failed(const QString& note);
  // Editing or sketching began or ended.
  void changed();

 private:
  void present(const EditingPicture& editing, const QImage& image);

  QWidget* over_;
  std::optional<EditingPicture> editing_;
  bool sketching_ = false;
  int pending_ = 0;
  QPointer<QDialog> sheet_;
};

}  // namespace FeedbackWidgets
