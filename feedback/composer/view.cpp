/*
 * Builds the feedback form and its thank-you page and takes a report from typing to its outcome.
 * FeedbackView is the outer widget: its getters read FeedbackComposerState, and its resize handler
 * and event filter drive that state's layout. Changes of intent or subject go through
 * refreshTexts(), which ends in refreshFace(), where the Send button, hint and error banner are
 * set from the shared fields. A report goes from submit() to deliver() once the pictures have
 * arrived, then to finish(). Layout is a loop: arrange() sets sizes, measure() reads the result
 * back, and it stops when nothing changes.
 */
#include "composer_internal.hpp"

#include "look/look.hpp"
#include "pictures_pane.hpp"
#include "subject_voice.hpp"
#include "texts.hpp"
#include "widgets.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

using namespace FeedbackWidgets;
using FeedbackStyle::colors;
using FeedbackStyle::Text;
using FeedbackStyle::withOpacity;
namespace Layout = FeedbackSheetLayout;
namespace Texts = FeedbackComposerTexts;

namespace {

// How long the code button shows that its code was copied.
constexpr int copiedMilliseconds = 1800;

// Shared by refreshFace() and submit(), so that the button and the send agree on what an empty
// message is.
QString trimmed(const QString& text) {
  return text.trimmed();
}

// The scroll area takes ownership of the content and keeps it as wide as the viewport. As there is
// no horizontal scroll bar, the content has to wrap or shrink to fit.
QScrollArea* makeScroll(QWidget* content, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Not a stop of its own for Tab: it follows the focus through its controls.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FeedbackStyle::useThinScrollBar(scroll->verticalScrollBar(),
                                  FeedbackStyle::ScrollBarPlace::overMargin);
  // setWidget() switches the content's background fill on, so it must be switched off after that
  // call for the composer's window colour to show through.
  scroll->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  return scroll;
}

// The footer's bar: a faint divider over a slightly translucent window colour.
class FooterBar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The colours are looked up at each paint, so a change of palette needs only a repaint. The
  // divider is drawn second, or the bar's fill would cover it.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const auto c = colors(this);
    QColor material = c.dark ? c.window.lighter(112) : c.window.lighter(103);
    material.setAlphaF(0.92f);
    painter.fillRect(rect(), material);
    painter.fillRect(QRectF(0, 0, width(), 1), withOpacity(c.primary, 0.12));
  }
};

}  // namespace

// ---- State ------------------------------------------------------------------------------------

class FeedbackComposerState : public QObject {
 public:
  FeedbackComposerState(FeedbackView* view, FeedbackIntent intent,
                        std::optional<QByteArray> screenshot, QList<FeedbackSubject> subjects,
                        std::optional<FeedbackSubject> about, std::function<void()> onClose);
  bool aboutAnotherApp() const;
  void chooseSubject(const FeedbackSubject& chosen);
  void openSubjects();

  void arrange();
  int messageBoxRoom() const;
  void scheduleMeasure();
  void measure();
  void selectIntent(FeedbackIntent intent, bool animated);
  void refreshTexts();
  void refreshFace();
  void submit();
  void deliver(const QString& message, const QString& contact, FeedbackIntent sentIntent);
  // The success texts describe the report as it was sent, whatever the form shows meanwhile.
  void finish(const DeliveryResult& result, FeedbackIntent sentIntent, const QString& contact);
  void showSuccess();
  void copyCode();
  void close();
  void markFocused();
  void fitNote();
  void revealError();
  // Scrolls the form so that `widget` shows, also while the layout still settles around it.
  void reveal(QWidget* widget);
  void revealNow();

  FeedbackView* view;
  std::function<void()> onClose;
  // Called by deliver(). The constructor sets the real delivery and FeedbackView::setDelivery()
  // replaces it.
  FeedbackView::Delivery delivery;

  FeedbackIntent intent;
  // True from an accepted submit() until finish(); while it is set, a second submit() returns at
  // once.
  bool sending = false;
  std::optional<QString> code;
  // Set when a report is refused or has failed, and cleared by the next submit(). While it has a
  // value the banner shows, also if the person edits the message.
  std::optional<QString> errorText;
  std::optional<QString> screenshotNote;
  bool copiedCode = false;
  // Set on the first tap into the message box and not reset; from then on measure() leaves the
  // layout alone.
  bool composerFocused = false;
  // The measurements that arrange() last worked from. measure() compares new ones with these,
  // which is what ends the loop between the two.
  Layout::Measurements measured;
  bool twoColumnMode = false;
  // False until the first arrange(), which must place the pictures pane whatever the mode. Until
  // then changes to the pictures do not trigger a layout.
  bool arranged = false;
  bool measureQueued = false;
  // True for 400 ms after an error. Only in that time does a changed scroll range bring the banner
  // back into view.
  bool revealingError = false;
  // A guarded pointer, as the widget may be deleted while the layout settles; it then reads as
  // null.
  QPointer<QWidget> revealing;

  QStackedLayout* faces = nullptr;
  QWidget* form = nullptr;
  QWidget* success = nullptr;

  QLabel* title = nullptr;
  QHBoxLayout* contentRow = nullptr;
  QScrollArea* leftScroll = nullptr;
  QWidget* leftColumn = nullptr;
  QVBoxLayout* leftLayout = nullptr;
  QScrollArea* rightScroll = nullptr;
  QVBoxLayout* rightLayout = nullptr;
  QList<IntentCard*> cards;
  MessageBox* messageBox = nullptr;
  PicturesPane* picturesPane = nullptr;
  QList<FeedbackSubject> subjects;
  std::optional<FeedbackSubject> subject;
  // Null when the composer was given no subjects. openSubjects() and chooseSubject() use it
  // unchecked, because they are reached only from a click on this row.
  SubjectRow* subjectRow = nullptr;
  // Null when no recorder was installed as the composer was built, so each use has to check it.
  VoiceRow* voiceRow = nullptr;
  ContactField* contactField = nullptr;
  RewardRow* rewardRow = nullptr;
  ErrorBanner* errorBanner = nullptr;
  AccentButton* sendButton = nullptr;
  QLabel* hint = nullptr;

  Seal* seal = nullptr;
  QLabel* successSubtitle = nullptr;
  CodeButton* codeButton = nullptr;
  QLabel* nextText = nullptr;
  QHBoxLayout* nextRow = nullptr;
  QWidget* noteRow = nullptr;
  QLabel* noteText = nullptr;

 private:
  QWidget* buildHeader();
  QWidget* buildFooter();
  QWidget* buildSuccess();
  QWidget* closeRow();
};

FeedbackComposerState::FeedbackComposerState(FeedbackView* view, FeedbackIntent intent,
                                             std::optional<QByteArray> screenshot,
                                             QList<FeedbackSubject> subjects,
                                             std::optional<FeedbackSubject> about,
                                             std::function<void()> onClose)
    : view(view),
      onClose(std::move(onClose)),
      intent(intent),
      subjects(std::move(subjects)),
      subject(std::move(about)) {
  // The voice note and the subject are read when the delivery is called, while the other values
  // are passed in. Without a voice row there is no note.
  delivery = [this](FeedbackIntent kind, const QString& message, const QString& contact,
                    const QList<QByteArray>& screenshots) {
    return Feedback::deliverOutcome(kind, message, contact, screenshots,
                                    voiceRow ? voiceRow->note() : std::nullopt, subject);
  };
  QList<FeedbackPicture> pictures;
  std::optional<QByteArray> offeredSnapshot;
  // An empty byte array counts as no snapshot, so no blank picture is attached or offered.
  if (screenshot && !screenshot->isEmpty()) {
    // About another app the snapshot is only offered.
    if (Feedback::snapshotAttachedByDefault() && !aboutAnotherApp()) {
      pictures.append(FeedbackPicture{QUuid::createUuid(), *screenshot,
                                      FeedbackPicture::Source::snapshot, false});
    } else {
      // Reached for a report about another app, and also when the program does not attach
      // snapshots by default.
      offeredSnapshot = *screenshot;
    }
  }

  form = new QWidget(view);
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setContentsMargins(0, 0, 0, 0);
  formLayout->setSpacing(0);
  formLayout->addWidget(buildHeader());

  leftColumn = new QWidget;
  leftLayout = new QVBoxLayout(leftColumn);
  leftLayout->setSpacing(14);
  // The constructor's parameter has the same name and was moved from in the initialiser list, so
  // the member has to be named explicitly.
  if (!this->subjects.isEmpty()) {
    subjectRow = new SubjectRow(leftColumn);
    subjectRow->setSubject(subject);
    connect(subjectRow, &QAbstractButton::clicked, this, &FeedbackComposerState::openSubjects);
    leftLayout->addWidget(subjectRow);
  }
  auto* intentRow = new QHBoxLayout;
  intentRow->setSpacing(10);
  for (FeedbackIntent kind : FeedbackIntent::allCases()) {
    auto* card = new IntentCard(kind, leftColumn);
    // Clicks, keys and the accessibility toggle all end in the checked state changing.
    connect(card, &QAbstractButton::toggled, this, [this, kind](bool checked) {
      // Changing the choice can toggle two cards, the old one off and the new one on. Only the one
      // switched on selects, and not if its intent is already the current one.
      if (checked && this->intent != kind)
        selectIntent(kind, true);
    });
    cards.append(card);
    intentRow->addWidget(card);
  }
  leftLayout->addLayout(intentRow);

  messageBox = new MessageBox(leftColumn);
  messageBox->setObjectName(QStringLiteral("feedback.message"));
  messageBox->editor()->setObjectName(QStringLiteral("feedback.message.editor"));
  messageBox->editor()->setAccessibleName(QStringLiteral("Message"));
  connect(messageBox, &MessageBox::tapped, this, &FeedbackComposerState::markFocused);
  // refreshFace() uses the Send button, the hint and the error banner, which are built further
  // down, so nothing may change the editor's text before they exist.
  connect(messageBox->editor(), &QPlainTextEdit::textChanged, this,
          &FeedbackComposerState::refreshFace);
  leftLayout->addWidget(messageBox);

  picturesPane = new PicturesPane(pictures, offeredSnapshot, leftColumn);
  // The message box's height depends on whether pictures are shown, so a change in their number
  // needs a new layout.
  connect(picturesPane, &PicturesPane::picturesChanged, this, [this] {
    if (arranged)
      arrange();
  });
  leftLayout->addWidget(picturesPane);
  picturesPane->setAboutAnotherApp(aboutAnotherApp());
  connect(picturesPane, &PicturesPane::noteShown, this, &FeedbackComposerState::reveal);

  // The recorder is read once here. Installing or clearing one later does not change a composer
  // that is already open.
  if (Feedback::VoiceNoteRecorder recorder = Feedback::voiceNoteRecorder()) {
    voiceRow = new VoiceRow(recorder, leftColumn);
    connect(voiceRow, &VoiceRow::recorded, this, [this](const FeedbackVoiceNote& note) {
      QPlainTextEdit* editor = messageBox->editor();
      editor->setPlainText(FeedbackMarkupRules::joined(editor->toPlainText(), note.words));
    });
    leftLayout->addWidget(voiceRow);
  }

  contactField = new ContactField(leftColumn);
  contactField->setObjectName(QStringLiteral("feedback.contact"));
  contactField->field()->setObjectName(QStringLiteral("feedback.contact.field"));
  contactField->field()->setAccessibleName(QStringLiteral("Email"));
  contactField->field()->setText(Feedback::contactEmail());
  leftLayout->addWidget(contactField);

  rewardRow = new RewardRow(leftColumn);
  rewardRow->setObjectName(QStringLiteral("feedback.reward"));
  leftLayout->addWidget(rewardRow);

  errorBanner = new ErrorBanner(leftColumn);
  errorBanner->setObjectName(QStringLiteral("feedback.error"));
  leftLayout->addWidget(errorBanner);
  // Takes up the spare height at the end, so the controls stay together at the top of a tall
  // column.
  leftLayout->addStretch(1);

  leftScroll = makeScroll(leftColumn, form);
  leftScroll->setObjectName(QStringLiteral("feedback.form"));
  // Showing the banner lengthens the form only after the layout has run. The range change marks
  // that moment, when scrolling to it can succeed.
  connect(leftScroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          &FeedbackComposerState::revealError);
  // The view's eventFilter() turns resizes and layout requests of these three widgets into new
  // measurements.
  leftScroll->viewport()->installEventFilter(view);
  leftColumn->installEventFilter(view);
  messageBox->installEventFilter(view);

  auto* rightColumn = new QWidget;
  rightLayout = new QVBoxLayout(rightColumn);
  // The pictures pane is inserted above this stretch when the composer is wide enough for two
  // columns.
  rightLayout->addStretch(1);
  rightScroll = makeScroll(rightColumn, form);
  rightScroll->setObjectName(QStringLiteral("feedback.pictures.column"));
  for (QScrollArea* scroll : {leftScroll, rightScroll}) {
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &FeedbackComposerState::revealNow);
  }
  rightScroll->hide();

  leftColumn->setObjectName(QStringLiteral("feedback.words"));
  contentRow = new QHBoxLayout;
  contentRow->setContentsMargins(0, 0, 0, 0);
  contentRow->addWidget(leftScroll, 1);
  contentRow->addWidget(rightScroll, 0);
  formLayout->addLayout(contentRow, 1);
  formLayout->addWidget(buildFooter());

  // The form is added first and so is the page shown at the start; showSuccess() switches to the
  // other.
  success = buildSuccess();
  faces = new QStackedLayout(view);
  faces->setContentsMargins(0, 0, 0, 0);
  faces->addWidget(form);
  faces->addWidget(success);

  // Ctrl+Return sends from the message and the address fields.
  messageBox->editor()->installEventFilter(view);
  contactField->field()->installEventFilter(view);

  picturesPane->acceptPicturesOn(leftColumn);
  picturesPane->acceptPicturesOn(rightColumn);

  // Comes last because it fills in widgets from the header, the form and the footer, all of which
  // must exist. The starting choice is shown without animation.
  selectIntent(intent, false);
}

// Returned without a parent; the layout it is added to gives it one. The header and the success
// page each call this, so two buttons carry the same object name.
QWidget* FeedbackComposerState::closeRow() {
  auto* close = new CloseButton;
  close->setObjectName(QStringLiteral("feedback.close"));
  connect(close, &QAbstractButton::clicked, this, &FeedbackComposerState::close);
  return close;
}

QWidget* FeedbackComposerState::buildHeader() {
  auto* header = new QWidget(form);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 18, 20, 12);
  row->setSpacing(12);
  auto* words = new QVBoxLayout;
  words->setSpacing(3);
  // Left empty here and filled by refreshTexts(), since the name in it depends on the subject.
  title = makeLabel({}, FeedbackStyle::font(Text::title3, QFont::DemiBold), false, header);
  title->setObjectName(QStringLiteral("feedback.title"));
  title->setWordWrap(true);
  words->addWidget(title);
  auto* subtitle = makeLabel(QStringLiteral("Goes straight to the people who build it."),
                             FeedbackStyle::font(Text::subheadline), true, header);
  words->addWidget(subtitle);
  row->addLayout(words, 1);
  row->addSpacing(8);
  row->addWidget(closeRow(), 0, Qt::AlignTop);
  return header;
}

QWidget* FeedbackComposerState::buildFooter() {
  auto* footer = new FooterBar(form);
  footer->setObjectName(QStringLiteral("feedback.footer"));
  auto* column = new QVBoxLayout(footer);
  column->setContentsMargins(20, 12, 20, 12);
  column->setSpacing(6);
  sendButton = new AccentButton(QStringLiteral("Send"), footer);
  sendButton->setObjectName(QStringLiteral("feedback.send"));
  connect(sendButton, &QAbstractButton::clicked, this, &FeedbackComposerState::submit);
  column->addWidget(sendButton);
  hint = makeLabel({}, FeedbackStyle::font(Text::footnote), true, footer);
  hint->setObjectName(QStringLiteral("feedback.hint"));
  hint->setAlignment(Qt::AlignHCenter);
  hint->setWordWrap(true);
  column->addWidget(hint);
  return footer;
}

// The subtitle, code, next steps and note start out empty. finish() fills them before
// showSuccess() brings the page up.
QWidget* FeedbackComposerState::buildSuccess() {
  auto* page = new QWidget(view);
  page->setObjectName(QStringLiteral("feedback.success"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(20, 18, 20, 0);
  top->addStretch(1);
  top->addWidget(closeRow());
  column->addLayout(top);
  column->addStretch(1);

  auto* middle = new QVBoxLayout;
  middle->setSpacing(18);
  seal = new Seal(page);
  middle->addWidget(seal, 0, Qt::AlignHCenter);

  auto* thanks = new QVBoxLayout;
  thanks->setSpacing(6);
  auto* thankYou = makeLabel(QStringLiteral("Thank you!"),
                             FeedbackStyle::font(Text::title2, QFont::Bold), false, page);
  thankYou->setAlignment(Qt::AlignHCenter);
  thanks->addWidget(thankYou);
  successSubtitle = makeLabel({}, FeedbackStyle::font(Text::subheadline), true, page);
  successSubtitle->setAlignment(Qt::AlignHCenter);
  thanks->addWidget(successSubtitle);
  middle->addLayout(thanks);

  codeButton = new CodeButton(page);
  codeButton->setObjectName(QStringLiteral("feedback.code"));
  connect(codeButton, &QAbstractButton::clicked, this, &FeedbackComposerState::copyCode);
  middle->addWidget(codeButton, 0, Qt::AlignHCenter);

  nextText = makeLabel({}, FeedbackStyle::font(Text::footnote), true, page);
  nextText->setObjectName(QStringLiteral("feedback.next"));
  nextText->setAlignment(Qt::AlignHCenter);
  nextText->setWordWrap(true);
  nextRow = new QHBoxLayout;
  nextRow->setContentsMargins(28, 0, 28, 0);
  nextRow->addWidget(nextText);
  middle->addLayout(nextRow);

  noteRow = new QWidget(page);
  noteRow->setObjectName(QStringLiteral("feedback.screenshotNote"));
  auto* noteLayout = new QHBoxLayout(noteRow);
  noteLayout->setContentsMargins(28, 0, 28, 0);
  noteLayout->setSpacing(6);
  noteLayout->addStretch(1);
  noteLayout->addWidget(new SymbolView(QStringLiteral("photo.badge.exclamationmark"), 14, noteRow),
                        0, Qt::AlignVCenter);
  noteText = makeLabel({}, FeedbackStyle::font(Text::footnote), true, noteRow);
  noteText->setWordWrap(true);
  // Sits between two stretches, which centre the symbol and the text together. Its width comes
  // from the minimum set in fitNote(), as a wrapping label could otherwise settle for a narrower
  // one.
  noteLayout->addWidget(noteText, 0);
  noteLayout->addStretch(1);
  middle->addWidget(noteRow);
  column->addLayout(middle);
  column->addStretch(1);

  auto* done = new AccentButton(QStringLiteral("Done"), page);
  done->setObjectName(QStringLiteral("feedback.done"));
  connect(done, &QAbstractButton::clicked, this, &FeedbackComposerState::close);
  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(20, 0, 20, 16);
  bottom->addWidget(done);
  column->addLayout(bottom);
  return page;
}

// ---- Behaviour --------------------------------------------------------------------------------

void FeedbackComposerState::selectIntent(FeedbackIntent kind, bool animated) {
  // Set before the cards are touched: a toggled signal that comes back from setSelected() then
  // finds its intent already current and does not start another selection.
  intent = kind;
  for (IntentCard* card : cards)
    card->setSelected(card->intent() == kind, animated);
  refreshTexts();
}

void FeedbackComposerState::refreshTexts() {
  // The subject is dereferenced without a check, which relies on aboutAnotherApp() being true only
  // when a subject is set.
  title->setText(Texts::title(aboutAnotherApp() ? subject->name : Feedback::productName()));
  messageBox->setPlaceholder(intent.prompt());
  contactField->field()->setPlaceholderText(Texts::contactPlaceholder(intent));
  rewardRow->refresh();
  rewardRow->setVisible(Texts::showsRewardLine(intent));
  refreshFace();
}

// Derives the footer and the banner from the message, sending and errorText, so it can be called
// at any time and in any number. Whoever changes one of those fields must call it. faceChanged is
// emitted each time, even when nothing looks different.
void FeedbackComposerState::refreshFace() {
  const bool hasMessage = !trimmed(messageBox->editor()->toPlainText()).isEmpty();
  // A message of spaces alone counts as empty: Send stays disabled and the hint stays visible.
  sendButton->setEnabled(!sending && hasMessage);
  sendButton->setBusy(sending);
  sendButton->setText(sending ? QStringLiteral("Sending\u2026") : QStringLiteral("Send"));
  const QString hintText = Texts::hint(intent);
  hint->setText(hintText);
  hint->setAccessibleName(Texts::hintAccessibility(hintText));
  hint->setVisible(!hasMessage && !sending);
  errorBanner->setVisible(errorText.has_value());
  if (errorText)
    errorBanner->setText(*errorText);
  emit view->faceChanged();
}

// Takes the trimmed message, the contact and the intent as they are at this moment. What the
// person changes in those fields while the pictures are awaited does not alter this report.
void FeedbackComposerState::submit() {
  const QString message = trimmed(messageBox->editor()->toPlainText());
  if (sending || message.isEmpty())
    return;
  // Set before the wait for pictures begins, so that pressing Send again meanwhile does not start
  // a second report.
  sending = true;
  errorText.reset();
  refreshFace();

  const QString contact = trimmed(contactField->field()->text());
  // A picture whose tile shows goes with the report: the send waits until it has arrived.
  picturesPane->whenArrived(
      [this, message, contact, sentIntent = intent] { deliver(message, contact, sentIntent); });
}

void FeedbackComposerState::deliver(const QString& message, const QString& contact,
                                    FeedbackIntent sentIntent) {
  // Read only now, after the wait, so that pictures still on their way at the press of Send are
  // included.
  QList<QByteArray> screenshots;
  for (const FeedbackPicture& picture : picturesPane->pictures())
    screenshots.append(picture.data);
  // The delivery outlives a closed composer: the contact of an accepted report is remembered
  // even when nobody is left to show its code.
  QPointer<FeedbackView> guard(view);
  QFuture<DeliveryResult> outcome = delivery(sentIntent, message, contact, screenshots);
  // Tells listeners that the delivery has been started; its outcome is not known yet.
  emit view->handedOver();
  // The continuations run on the application object's thread and do not depend on the view. With
  // the view as context, closing it would drop the result and the contact would not be remembered.
  // A cancelled future skips the first handler and ends in the second, which reports a failure.
  outcome
      .then(qApp,
            [guard, contact, sentIntent](const DeliveryResult& result) {
              // A refused or failed report leaves the remembered contact as it was.
              if (result.outcome.kind() == SendOutcome::Kind::sent)
                Feedback::rememberContact(contact);
              if (guard)
                guard->state_->finish(result, sentIntent, contact);
            })
      .onCanceled(qApp, [guard, contact, sentIntent] {
        // A delivery that never answers must not leave the composer sending for ever.
        if (guard)
          guard->state_->finish(DeliveryResult{SendOutcome::failed(), std::nullopt}, sentIntent,
                                contact);
      });
}

// Ends the sending state for each outcome. After a refusal or a failure the form stays in place
// with its message and pictures, so the person can send again.
void FeedbackComposerState::finish(const DeliveryResult& result, FeedbackIntent sentIntent,
                                   const QString& contact) {
  sending = false;
  screenshotNote = result.screenshotNote;
  switch (result.outcome.kind()) {
    case SendOutcome::Kind::sent:
      code = result.outcome.code();
      successSubtitle->setText(Texts::successSubtitle(sentIntent));
      // A report can be accepted without a code; the button then gets an empty one.
      codeButton->setCode(code.value_or(QString()));
      nextText->setText(Texts::whatHappensNext(sentIntent, contact, Feedback::productName(),
                                               Feedback::rewards().copy));
      noteRow->setVisible(screenshotNote.has_value());
      noteText->setText(screenshotNote.value_or(QString()));
      // Must follow setText(), because the width is worked out from the note's text.
      fitNote();
      noteRow->setAccessibleName(screenshotNote.value_or(QString()));
      showSuccess();
      break;
    case SendOutcome::Kind::refused:
      // A refusal brings its own text. Without one an empty string is stored, which still counts
      // as an error and shows the banner.
      errorText = result.outcome.refusal().value_or(QString());
      break;
    case SendOutcome::Kind::failed:
      errorText = Texts::failedText();
      break;
  }
  // Runs before the banner is revealed, as revealError() ignores a banner that is not visible yet.
  refreshFace();
  // The banner sits at the end of the words: bring it into view, also while its text still
  // settles into its final number of lines.
  if (errorText) {
    // The first attempt waits for the event loop so that the banner can be laid out. Range changes
    // in the next 400 ms repeat it, and after that the person can scroll freely.
    revealingError = true;
    QTimer::singleShot(0, this, &FeedbackComposerState::revealError);
    QTimer::singleShot(400, this, [this] { revealingError = false; });
  }
}

// Switches the page at once and fades it in through an opacity effect that the page owns.
void FeedbackComposerState::showSuccess() {
  faces->setCurrentWidget(success);
  auto* fade = new QGraphicsOpacityEffect(success);
  success->setGraphicsEffect(fade);
  const auto motion = FeedbackStyle::easeOut(0.25);
  auto* animator = new Animator(fade, [fade](double value) { fade->setOpacity(value); });
  animator->run(motion.milliseconds, motion.curve);
  // Waits slightly longer than the fade, because removing the effect deletes it and the animation
  // writes to it until its last step. The seal's own animation starts only then. With the page as
  // context, the timer is dropped if the page is deleted first.
  QTimer::singleShot(motion.milliseconds + 20, success, [this] {
    success->setGraphicsEffect(nullptr);
    seal->show(true);
  });
}

void FeedbackComposerState::copyCode() {
  if (!code)
    return;
  // The clipboard takes ownership of this object, so it is not deleted here.
  auto* mime = new QMimeData;
  mime->setText(*code);
  QGuiApplication::clipboard()->setMimeData(mime);
  copiedCode = true;
  codeButton->setCopied(true);
  // Each click starts its own timer. The first to fire clears the flag, and one that fires later
  // without a new click finds nothing to do.
  QTimer::singleShot(copiedMilliseconds, this, [this] {
    if (!copiedCode)
      return;
    copiedCode = false;
    codeButton->setCopied(false);
  });
}

// A given callback replaces the default entirely. Without one the window around the composer is
// closed, but a composer that is itself the window is left open.
void FeedbackComposerState::close() {
  if (onClose) {
    onClose();
    return;
  }
  if (QWidget* window = view->window(); window != view)
    window->close();
}

// Tries once when control returns to the event loop and again at each range change of either
// scroll bar, for 400 ms.
void FeedbackComposerState::reveal(QWidget* widget) {
  revealing = widget;
  QTimer::singleShot(0, this, &FeedbackComposerState::revealNow);
  QTimer::singleShot(400, this, [this, widget] {
    // Only the latest request is ended by its own timer: if one widget is asked for at 0 ms and
    // another at 300, the timer at 400 leaves the second in place until 700.
    if (revealing == widget)
      revealing = nullptr;
  });
}

void FeedbackComposerState::revealNow() {
  if (!revealing || !revealing->isVisible())
    return;
  // The pictures pane moves between the columns, so the scroll area to use is looked up each time.
  QScrollArea* scroll = rightScroll->isAncestorOf(revealing) ? rightScroll : leftScroll;
  scroll->ensureWidgetVisible(revealing, 0, 12);
}

// Does nothing outside the 400 ms after an error, or later growth of the form would pull the
// person back to the banner.
void FeedbackComposerState::revealError() {
  if (revealingError && errorBanner->isVisible())
    leftScroll->ensureWidgetVisible(errorBanner, 0, 12);
}

// The note and its symbol are centred as one unit; the text wraps only when the line would be
// wider than the view allows.
void FeedbackComposerState::fitNote() {
  // Lines of the what-happens-next text stay at a readable length on a wide composer.
  const int inset = qMax(28, (view->width() - 440) / 2);
  // A view 460 wide gets the smallest inset, 28; one 800 wide gets (800 - 440) / 2 = 180, which
  // leaves 440 for the text.
  nextRow->setContentsMargins(inset, 0, inset, 0);
  const QFontMetrics metrics(noteText->font());
  // Takes off the row's two margins, the symbol and the gap beside it. A view 460 wide leaves 460
  // - 56 - 14 - 6 = 384.
  const int room = view->width() - 2 * 28 - 14 - 6;
  noteText->setMinimumWidth(qMax(0, qMin(metrics.horizontalAdvance(noteText->text()) + 2, room)));
}

void FeedbackComposerState::markFocused() {
  composerFocused = true;
  messageBox->setLit(true);
}

// ---- Subject ----------------------------------------------------------------------------------

bool FeedbackComposerState::aboutAnotherApp() const {
  return FeedbackSubjectRules::aboutAnotherApp(subject, Feedback::appKey());
}

void FeedbackComposerState::openSubjects() {
  // A new list is built for each opening, so it starts from the current subject and an empty
  // search.
  auto* list = new SubjectList(subjects, subject, view);
  connect(list, &SubjectList::chosen, this, &FeedbackComposerState::chooseSubject);
  // Placed in screen coordinates, 4 pixels below the row and level with its left edge.
  list->move(subjectRow->mapToGlobal(QPoint(0, subjectRow->height() + 4)));
  list->show();
  // Short lists have no search field, so the pointer is null for them.
  if (list->search())
    list->search()->setFocus();
}

void FeedbackComposerState::chooseSubject(const FeedbackSubject& chosen) {
  // Stored first, because the pictures pane's new state and the title below are both worked out
  // from it.
  subject = chosen;
  subjectRow->setSubject(subject);
  picturesPane->followSubject(aboutAnotherApp());
  refreshTexts();
}

// ---- Layout -----------------------------------------------------------------------------------

void FeedbackComposerState::arrange() {
  // Can be repeated freely: it works from the view's current size and the last measurements, and
  // moves the pictures pane only when the number of columns changes.
  const double width = view->width();
  const double height = view->height();
  const double g = Layout::gutter(width);
  const bool two = Layout::twoColumns(width);
  const int gap = qRound(g);

  if (!arranged || two != twoColumnMode) {
    twoColumnMode = two;
    if (two) {
      leftLayout->removeWidget(picturesPane);
      rightLayout->insertWidget(0, picturesPane);
    } else {
      rightLayout->removeWidget(picturesPane);
      // The position is looked up from the message box, as the subject row above it is not always
      // there.
      leftLayout->insertWidget(leftLayout->indexOf(messageBox) + 1, picturesPane);
    }
    rightScroll->setVisible(two);
    arranged = true;
  }

  // Each scroll view holds its column and the gutter to its right, where its scroll bar
  // floats: the bar never narrows the content, and the margins stay even.
  contentRow->setSpacing(0);
  // From left to right this gives gutter, words, gutter, pictures, gutter. With a gutter of 20 and
  // a pictures column of 200, the right scroll area is 220 wide and its bar floats over the last
  // 20.
  if (two) {
    const double column = Layout::picturesColumn(width);
    contentRow->setContentsMargins(gap, 0, 0, 0);
    leftLayout->setContentsMargins(0, 4, gap, 12);
    rightLayout->setContentsMargins(0, 4, gap, 12);
    rightScroll->setFixedWidth(qRound(column) + gap);
    // messageBoxRoom() reads the margins of the left layout, so they have to be set before this
    // call, here and in the one-column case.
    messageBox->setHeights(qRound(Layout::messageMinHeight(height, true)), messageBoxRoom());
    const double tile = Layout::gridTileWidth(column);
    picturesPane->useGrid(tile, Layout::tileHeight(tile));
  } else {
    const double row = width - 2 * g;
    contentRow->setContentsMargins(0, 0, 0, 0);
    leftLayout->setContentsMargins(gap, 4, gap, 12);
    const auto fit = Layout::oneColumnFit(measured, row);
    // With no pictures shown, the box takes its standard height; otherwise the measured fit
    // divides the room between the message and the tiles.
    messageBox->setHeights(
        qRound(picturesPane->shownCount() == 0 ? Layout::messageBoxHeight : fit.messageHeight),
        messageBoxRoom());
    picturesPane->useStrip(Layout::tileWidth(row), fit.tileHeight);
  }
}

// The message box grows with its text until it fills the visible part of its column.
int FeedbackComposerState::messageBoxRoom() const {
  // With the margins of 4 and 12 set by arrange(), a viewport 500 high leaves 484 for the box.
  const QMargins insets = leftLayout->contentsMargins();
  return leftScroll->viewport()->height() - insets.top() - insets.bottom();
}

// A single layout pass can send many events. They are gathered into one measurement, taken when
// control returns to the event loop.
void FeedbackComposerState::scheduleMeasure() {
  if (measureQueued)
    return;
  measureQueued = true;
  QTimer::singleShot(0, this, [this] {
    measureQueued = false;
    measure();
  });
}

// Applies only to one column and only until the message is in use, so that the box and the tiles
// do not shift while the person types.
void FeedbackComposerState::measure() {
  if (twoColumnMode || composerFocused || messageBox->editor()->hasFocus())
    return;
  // Starts from the old values, so the row's position is kept while the pictures pane is hidden.
  Layout::Measurements now = measured;
  now.formHeight = leftScroll->viewport()->height();
  now.messageBoxHeight = messageBox->height();
  if (picturesPane->isVisible()) {
    // Measured against the column instead of the viewport, so scrolling does not change the value.
    now.rowTop = picturesPane->mapTo(leftColumn, QPoint(0, picturesPane->stripTop())).y();
  }
  // arrange() causes new layout events and so another measurement. Once that one brings the same
  // numbers, the loop ends here.
  if (now == measured)
    return;
  measured = now;
  arrange();
}

// ---- FeedbackView -----------------------------------------------------------------------------

FeedbackView::FeedbackView(FeedbackIntent intent, std::optional<QByteArray> screenshot,
                           QList<FeedbackSubject> subjects, std::optional<FeedbackSubject> about,
                           std::function<void()> onClose, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("feedback.composer"));
  setAccessibleName(QStringLiteral("Send Feedback"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  setMinimumSize(minimumComposerSize);
  // Builds all child widgets, and the handlers below use it without a check. The first resize
  // event then lays them out.
  state_ = std::make_unique<FeedbackComposerState>(this, intent, std::move(screenshot),
                                                   std::move(subjects), std::move(about),
                                                   std::move(onClose));
  // The composer itself holds the first focus: the message box lights up and the layout's
  // measurements freeze only once the person taps into it.
  setFocusPolicy(Qt::ClickFocus);
  setFocus(Qt::OtherFocusReason);
}

// Defined here because destroying state_ needs the complete FeedbackComposerState, which only this
// source file defines.
FeedbackView::~FeedbackView() = default;

void FeedbackView::setDelivery(Delivery delivery) {
  state_->delivery = std::move(delivery);
}

FeedbackIntent FeedbackView::intent() const {
  return state_->intent;
}
QString FeedbackView::message() const {
  // The text as typed; submit() sends it trimmed.
  return state_->messageBox->editor()->toPlainText();
}
QString FeedbackView::contact() const {
  return state_->contactField->field()->text();
}
bool FeedbackView::sending() const {
  return state_->sending;
}
bool FeedbackView::awaitingPictures() const {
  return state_->picturesPane->awaitsArrival();
}
std::optional<QString> FeedbackView::code() const {
  return state_->code;
}
std::optional<QString> FeedbackView::errorText() const {
  return state_->errorText;
}
std::optional<QString> FeedbackView::screenshotNote() const {
  return state_->screenshotNote;
}
QList<FeedbackPicture> FeedbackView::pictures() const {
  return state_->picturesPane->pictures();
}
std::optional<FeedbackSubject> FeedbackView::subject() const {
  return state_->subject;
}
std::optional<FeedbackVoiceNote> FeedbackView::voiceNote() const {
  return state_->voiceRow ? state_->voiceRow->note() : std::nullopt;
}
std::optional<QByteArray> FeedbackView::offeredSnapshot() const {
  return state_->picturesPane->offeredSnapshot();
}
bool FeedbackView::copiedCode() const {
  return state_->copiedCode;
}
bool FeedbackView::composerFocused() const {
  return state_->composerFocused;
}
FeedbackSheetLayout::Measurements FeedbackView::measurements() const {
  return state_->measured;
}

// The measurement is put off because the sizes set by arrange() and fitNote() reach the child
// widgets only with the next layout pass.
void FeedbackView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  state_->arrange();
  state_->fitNote();
  state_->scheduleMeasure();
}

void FeedbackView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange)
    update();
  QWidget::changeEvent(event);
}

// Watches the two text fields for the send shortcut, and the form's widgets for changes of size.
// Events other than the shortcut are passed on.
bool FeedbackView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (enter && key->modifiers().testFlag(Qt::ControlModifier)) {
      // The button's state stands for both conditions, a message that is not empty and no send
      // under way.
      if (state_->sendButton->isEnabled())
        state_->submit();
      // The key is swallowed even when nothing can be sent, so that the shortcut never reaches the
      // editor as input.
      return true;
    }
  }
  if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) {
    // The viewport can change its height while the view keeps its size, as when the hint in the
    // footer disappears. The room for the message box depends on that height, so the layout is
    // redone.
    if (watched == state_->leftScroll->viewport() && event->type() == QEvent::Resize)
      state_->arrange();
    state_->scheduleMeasure();
  }
  return QWidget::eventFilter(watched, event);
}
