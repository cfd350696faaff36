#include "composer.hpp"

#include "look/look.hpp"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

FeedbackRewardLine::FeedbackRewardLine(std::optional<QColor> ink, QWidget* parent)
    : QWidget(parent), ink_(ink), label_(new QLabel(Feedback::rewards().copy.settingsLine, this)) {
  setObjectName(QStringLiteral("feedback.rewardLine"));
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setFont(FeedbackStyle::font(FeedbackStyle::Text::caption));
  colourLabel();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label_);
}

void FeedbackRewardLine::colourLabel() {
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, ink_.value_or(FeedbackStyle::withOpacity(
                                             this->palette().color(QPalette::WindowText), 0.75)));
  label_->setPalette(palette);
}

// The label's own colour is drawn from the line's palette: read again when the desktop's face
// changes.
void FeedbackRewardLine::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange)
    colourLabel();
  QWidget::changeEvent(event);
}
