#include "FeedbackComposer.hpp"

#include "style.hpp"

#include <QLabel>
#include <QVBoxLayout>

FeedbackRewardLine::FeedbackRewardLine(std::optional<QColor> ink, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("feedback.rewardLine"));
  auto* label = new QLabel(Feedback::rewards().copy.settingsLine, this);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(FeedbackStyle::font(FeedbackStyle::Text::caption));
  QPalette palette = label->palette();
  const QColor color =
      ink.value_or(FeedbackStyle::withOpacity(palette.color(QPalette::WindowText), 0.75));
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label);
}
