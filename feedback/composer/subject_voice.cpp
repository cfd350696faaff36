#include "subject_voice.hpp"

#include "composer.hpp"
#include "look/look.hpp"
#include "widgets.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>

#include "pictures/pictures.hpp"

using FeedbackStyle::colors;
using FeedbackStyle::Text;
using FeedbackStyle::withOpacity;

namespace FeedbackSubjectRules {

QList<FeedbackSubject> listed(const QList<FeedbackSubject>& subjects, const QString& query) {
  const QString wanted = query.trimmed().toLower();
  if (wanted.isEmpty()) {
    return subjects;
  }
  QList<FeedbackSubject> found;
  for (const FeedbackSubject& subject : subjects) {
    if (subject.name.toLower().contains(wanted)) {
      found.append(subject);
    }
  }
  return found;
}

bool showsSearch(int subjects) {
  return subjects >= 9;
}

int listHeight(int listed, int subjects) {
  return std::min(listed * 38 + (showsSearch(subjects) ? 70 : 20), 420);
}

bool aboutAnotherApp(const std::optional<FeedbackSubject>& subject, const QString& appKey) {
  return subject.has_value() && subject->appKey != appKey;
}

}  // namespace FeedbackSubjectRules

namespace FeedbackWidgets {
namespace {

// One app in the list: its name, and a check mark for the chosen one.
class SubjectChoice : public QAbstractButton {
 public:
  SubjectChoice(const FeedbackSubject& subject, bool current, QWidget* parent)
      : QAbstractButton(parent), current_(current) {
    setText(subject.name);
    setAccessibleName(subject.name);
    setMinimumHeight(36);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }
  QSize sizeHint() const override { return {260, 36}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto c = colors(this);
    if (underMouse() || hasFocus() || isDown()) {
      FeedbackStyle::paintBox(painter, QRectF(rect()).adjusted(2, 1, -2, -1), 8,
                              withOpacity(c.accent, 0.12), Qt::transparent, 0);
    }
    painter.setPen(c.primary);
    painter.setFont(FeedbackStyle::font(Text::body));
    painter.drawText(QRectF(rect()).adjusted(12, 0, -36, 0), Qt::AlignVCenter, text());
    if (current_) {
      const QPixmap mark =
          FeedbackSymbols::pixmap(QStringLiteral("checkmark"), c.accent, 14, devicePixelRatioF());
      painter.drawPixmap(QPointF(width() - 12 - 14, (height() - 14) / 2.0), mark);
    }
  }
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  bool current_;
};

}  // namespace

// ---- SubjectRow -------------------------------------------------------------------------------

SubjectRow::SubjectRow(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("feedback.subject"));
  setAccessibleDescription(QStringLiteral("Choose which app this feedback is about."));
  setMinimumHeight(48);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSubject(std::nullopt);
}

void SubjectRow::setSubject(const std::optional<FeedbackSubject>& subject) {
  subject_ = subject;
  setAccessibleName(QStringLiteral("About ") +
                    (subject ? subject->name : QStringLiteral("which app")));
  update();
}

void SubjectRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto c = colors(this);
  FeedbackStyle::paintBox(painter, rect(), 12, c.control,
                          hasFocus() ? withOpacity(c.accent, 0.7) : withOpacity(c.primary, 0.06),
                          hasFocus() ? 1.5 : 1);
  const qreal ratio = devicePixelRatioF();
  painter.drawPixmap(QPointF(14, (height() - 18) / 2.0),
                     FeedbackSymbols::pixmap(QStringLiteral("app.badge"), c.accent, 18, ratio));
  const QFont small = FeedbackStyle::font(Text::caption);
  const QFont name = FeedbackStyle::font(Text::subheadline, QFont::DemiBold);
  const double left = 14 + 18 + 10;
  const double top =
      (height() - QFontMetricsF(small).height() - 1 - QFontMetricsF(name).height()) / 2;
  painter.setFont(small);
  painter.setPen(c.secondary);
  painter.drawText(QRectF(left, top, width() - left - 40, QFontMetricsF(small).height()),
                   Qt::AlignLeft | Qt::AlignTop, QStringLiteral("About"));
  painter.setFont(name);
  painter.setPen(c.primary);
  painter.drawText(QRectF(left, top + QFontMetricsF(small).height() + 1, width() - left - 40,
                          QFontMetricsF(name).height()),
                   Qt::AlignLeft | Qt::AlignTop,
                   subject_ ? subject_->name : QStringLiteral("Choose an app"));
  painter.drawPixmap(
      QPointF(width() - 14 - 12, (height() - 12) / 2.0),
      FeedbackSymbols::pixmap(QStringLiteral("chevron.up.chevron.down"), c.secondary, 12, ratio));
}

// ---- SubjectList ------------------------------------------------------------------------------

SubjectList::SubjectList(QList<FeedbackSubject> subjects, std::optional<FeedbackSubject> current,
                         QWidget* parent)
    : QFrame(parent, Qt::Popup),
      subjects_(std::move(subjects)),
      current_(std::move(current)),
      rows_(new QVBoxLayout),
      none_(makeLabel(QStringLiteral("No app by that name"), FeedbackStyle::font(Text::callout),
                      true, this)) {
  setObjectName(QStringLiteral("feedback.subject.list"));
  setAccessibleName(QStringLiteral("Apps"));
  setAttribute(Qt::WA_DeleteOnClose);
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 10, 0, 10);
  column->setSpacing(2);
  if (FeedbackSubjectRules::showsSearch(int(subjects_.size()))) {
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("feedback.subject.search"));
    search_->setPlaceholderText(QStringLiteral("Find an app"));
    search_->setAccessibleName(QStringLiteral("Find an app"));
    auto* inset = new QHBoxLayout;
    inset->setContentsMargins(10, 0, 10, 10);
    inset->addWidget(search_);
    column->addLayout(inset);
    connect(search_, &QLineEdit::textChanged, this, &SubjectList::refill);
  }
  rows_->setContentsMargins(4, 0, 4, 0);
  rows_->setSpacing(2);
  column->addLayout(rows_);
  none_->setObjectName(QStringLiteral("feedback.subject.none"));
  none_->setContentsMargins(14, 6, 14, 6);
  column->addWidget(none_);
  column->addStretch(1);
  refill();
}

void SubjectList::refill() {
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* row = item->widget()) {
      row->hide();
      row->deleteLater();
    }
    delete item;
  }
  const auto shown = FeedbackSubjectRules::listed(subjects_, search_ ? search_->text() : QString());
  for (const FeedbackSubject& subject : shown) {
    auto* choice = new SubjectChoice(subject, current_ && *current_ == subject, this);
    connect(choice, &QAbstractButton::clicked, this, [this, subject] {
      emit chosen(subject);
      close();
    });
    rows_->addWidget(choice);
    choice->show();
  }
  none_->setVisible(shown.isEmpty());
  setFixedSize(FeedbackSubjectRules::listWidth,
               FeedbackSubjectRules::listHeight(int(shown.size()), int(subjects_.size())));
}

// ---- VoiceRow ---------------------------------------------------------------------------------

namespace {

class VoiceButton : public QAbstractButton {
 public:
  VoiceButton(const QString& text, QString symbol, QWidget* parent)
      : QAbstractButton(parent), symbol_(std::move(symbol)) {
    setText(text);
    setAccessibleName(text);
    setMinimumHeight(44);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(FeedbackStyle::font(Text::subheadline, QFont::Medium));
    return {(text().isEmpty() ? 0 : 6 + metrics.horizontalAdvance(text())) + 18 + 4, 44};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto c = colors(this);
    const QColor ink = text().isEmpty() ? c.secondary : c.accent;
    painter.drawPixmap(QPointF(2, (height() - 18) / 2.0),
                       FeedbackSymbols::pixmap(symbol_, ink, 18, devicePixelRatioF()));
    if (!text().isEmpty()) {
      painter.setFont(FeedbackStyle::font(Text::subheadline, QFont::Medium));
      painter.setPen(ink);
      painter.drawText(QRectF(2 + 18 + 6, 0, width(), height()), Qt::AlignVCenter, text());
    }
    if (hasFocus()) {
      FeedbackStyle::paintBox(painter, rect(), 8, Qt::transparent, withOpacity(c.accent, 0.7), 1.5);
    }
  }

 private:
  QString symbol_;
};

}  // namespace

VoiceRow::VoiceRow(Feedback::VoiceNoteRecorder recorder, QWidget* parent)
    : QWidget(parent), recorder_(std::move(recorder)), column_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("feedback.voice"));
  column_->setContentsMargins(0, 0, 0, 0);
  start_ = new VoiceButton(QStringLiteral("Say it instead"), QStringLiteral("mic.fill"), this);
  start_->setObjectName(QStringLiteral("feedback.voice.start"));
  start_->setAccessibleDescription(
      QStringLiteral("Records a voice note; its words land in your message."));
  connect(start_, &QAbstractButton::clicked, this, &VoiceRow::startRecording);
  column_->addWidget(start_, 0, Qt::AlignLeft);

  noteRow_ = new QWidget(this);
  noteRow_->setObjectName(QStringLiteral("feedback.voice.note"));
  auto* row = new QHBoxLayout(noteRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new SymbolView(QStringLiteral("waveform"), 18, noteRow_));
  auto* words = new QVBoxLayout;
  words->setSpacing(1);
  noteTitle_ =
      makeLabel({}, FeedbackStyle::font(Text::subheadline, QFont::Medium), false, noteRow_);
  noteDetail_ = makeLabel({}, FeedbackStyle::font(Text::caption), true, noteRow_);
  words->addWidget(noteTitle_);
  words->addWidget(noteDetail_);
  row->addLayout(words, 1);
  auto* remove = new VoiceButton({}, QStringLiteral("xmark.circle.fill"), noteRow_);
  remove->setObjectName(QStringLiteral("feedback.voice.remove"));
  remove->setAccessibleName(QStringLiteral("Remove the voice note"));
  connect(remove, &QAbstractButton::clicked, this, &VoiceRow::removeNote);
  row->addWidget(remove);
  column_->addWidget(noteRow_);
  showFace();
}

void VoiceRow::startRecording() {
  if (recorder_view_ || !recorder_) {
    return;
  }
  QPointer<VoiceRow> self(this);
  // The recorder calls back on the main thread; its view goes once it has answered.
  auto finish = [self] {
    if (!self || !self->recorder_view_) {
      return;
    }
    self->recorder_view_->hide();
    self->recorder_view_->deleteLater();
    self->recorder_view_ = nullptr;
    self->showFace();
  };
  QWidget* view = recorder_(
      [self, finish](FeedbackVoiceNote note) {
        if (!self) {
          return;
        }
        self->note_ = note;
        emit self->recorded(note);
        finish();
      },
      finish);
  if (view == nullptr) {
    return;
  }
  recorder_view_ = view;
  view->setParent(this);
  column_->addWidget(view);
  showFace();
}

void VoiceRow::removeNote() {
  note_.reset();
  showFace();
}

void VoiceRow::showFace() {
  const bool recording = recorder_view_ != nullptr;
  start_->setVisible(!recording && !note_);
  noteRow_->setVisible(!recording && note_.has_value());
  if (recording) {
    recorder_view_->show();
  }
  if (note_) {
    noteTitle_->setText(QStringLiteral("Voice note, ") +
                        FeedbackMarkupRules::clock(note_->seconds));
    noteDetail_->setText(note_->words.trimmed().isEmpty()
                             ? QStringLiteral("It goes with your report.")
                             : QStringLiteral("Its words are in your message."));
  }
  emit changed();
}

}  // namespace FeedbackWidgets
