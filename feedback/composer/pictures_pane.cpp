#include "pictures_pane.hpp"

#include "look/look.hpp"
#include "markup_handoff.hpp"
#include "picture_choosers.hpp"
#include "picture_intake.hpp"
#include "picture_tiles.hpp"
#include "widgets.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

using FeedbackStyle::Text;
using Source = FeedbackPicture::Source;

namespace FeedbackWidgets {

namespace {

// The note under the tiles. Screen readers meet it as an alert, read out as it appears.
class NoteLabel : public QLabel {
 public:
  using QLabel::QLabel;
};

class NoteAccessible : public QAccessibleWidget {
 public:
  explicit NoteAccessible(NoteLabel* label) : QAccessibleWidget(label, QAccessible::AlertMessage) {}
  QString text(QAccessible::Text kind) const override {
    return kind == QAccessible::Name ? static_cast<QLabel*>(widget())->text()
                                     : QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* noteAccessible(const QString&, QObject* object) {
  auto* note = dynamic_cast<NoteLabel*>(object);
  return note != nullptr ? new NoteAccessible(note) : nullptr;
}

NoteLabel* makeNoteLabel(QWidget* parent) {
  static const bool installed = [] {
    QAccessible::installFactory(&noteAccessible);
    return true;
  }();
  Q_UNUSED(installed);
  auto* note = new NoteLabel(parent);
  note->setFont(FeedbackStyle::font(Text::caption));
  note->setTextFormat(Qt::PlainText);
  note->setForegroundRole(QPalette::PlaceholderText);
  return note;
}

}  // namespace

PicturesPane::PicturesPane(QList<FeedbackPicture> pictures,
                           std::optional<QByteArray> offeredSnapshot, QWidget* parent)
    : QWidget(parent),
      offered_(std::move(offeredSnapshot)),
      intake_(new PictureIntake(std::move(pictures), this)),
      markup_(new MarkupHandoff(this)),
      countLabel_(makeLabel({}, FeedbackStyle::font(Text::caption), true, this)),
      caption_(makeLabel({}, FeedbackStyle::font(Text::caption), true, this)),
      addRow_(new PicturesAddRow(this)),
      tiles_(new PictureTiles(this)),
      noteLabel_(makeNoteLabel(this)) {
  setObjectName(QStringLiteral("feedback.pictures"));
  setAccessibleName(QStringLiteral("Pictures"));
  countLabel_->setObjectName(QStringLiteral("feedback.pictures.count"));
  caption_->setObjectName(QStringLiteral("feedback.pictures.caption"));
  caption_->setWordWrap(true);
  noteLabel_->setObjectName(QStringLiteral("feedback.pictures.note"));
  noteLabel_->setWordWrap(true);
  noteLabel_->hide();

  connect(intake_, &PictureIntake::listChanged, this, &PicturesPane::rebuild);
  connect(intake_, &PictureIntake::thumbnailDecoded, this, &PicturesPane::thumbnailDecoded);
  connect(intake_, &PictureIntake::stateChanged, this, &PicturesPane::picturesChanged);
  connect(intake_, &PictureIntake::noted, this, &PicturesPane::setNote);
  connect(intake_, &PictureIntake::readyToEdit, this, &PicturesPane::openEditor);

  connect(markup_, &MarkupHandoff::marked, this, &PicturesPane::edited);
  connect(markup_, &MarkupHandoff::sketched, this,
          [this](const QByteArray& bytes) { addPictures({bytes}, Source::sketch); });
  connect(markup_, &MarkupHandoff::failed, this, &PicturesPane::setNote);
  connect(markup_, &MarkupHandoff::changed, this, &PicturesPane::picturesChanged);

  connect(addRow_, &PicturesAddRow::pasteClicked, this, &PicturesPane::paste);
  connect(addRow_, &PicturesAddRow::photosClicked, this, &PicturesPane::choosePhotos);
  connect(addRow_, &PicturesAddRow::fileClicked, this, &PicturesPane::chooseFile);
  connect(addRow_, &PicturesAddRow::sketchClicked, this, &PicturesPane::startSketch);
  connect(addRow_, &PicturesAddRow::restoreClicked, this, &PicturesPane::restoreSnapshot);
  connect(addRow_, &PicturesAddRow::phonePicture, this,
          [this](const QByteArray& bytes) { addPictures({bytes}, Source::library); });

  connect(tiles_, &PictureTiles::openRequested, this, &PicturesPane::openEditor);
  connect(tiles_, &PictureTiles::removeRequested, this, &PicturesPane::removePicture);

  auto* title = makeLabel(QStringLiteral("Pictures"),
                          FeedbackStyle::font(Text::subheadline, QFont::DemiBold), false, this);
  auto* titleRow = new QHBoxLayout;
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(8);
  titleRow->addWidget(title, 0, Qt::AlignBaseline);
  titleRow->addStretch();
  titleRow->addWidget(countLabel_, 0, Qt::AlignBaseline);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addLayout(titleRow);
  column->addWidget(caption_);
  column->addWidget(addRow_);
  column->addWidget(tiles_);
  column->addWidget(noteLabel_);

  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
          &PicturesPane::refreshControls);
  rebuild();
}

PicturesPane::~PicturesPane() {
  markup_->closeSheet();
  if (fileDialog_) {
    fileDialog_->deleteLater();
  }
}

// ---- What the section holds -------------------------------------------------------------------

const QList<FeedbackPicture>& PicturesPane::pictures() const {
  return intake_->pictures();
}

std::optional<EditingPicture> PicturesPane::editingPicture() const {
  return markup_->editing();
}

bool PicturesPane::sketching() const {
  return markup_->sketching();
}

int PicturesPane::pending() const {
  return intake_->pending() + markup_->pending();
}

int PicturesPane::arriving() const {
  return intake_->arriving();
}

int PicturesPane::shownCount() const {
  return intake_->shownCount();
}

void PicturesPane::whenArrived(std::function<void()> then) {
  intake_->whenArrived(std::move(then));
}

bool PicturesPane::awaitsArrival() const {
  return intake_->awaitsArrival();
}

bool PicturesPane::tilesDecoded() const {
  return tiles_->decoded();
}

QDialog* PicturesPane::markupSheet() const {
  return markup_->sheet();
}

QString PicturesPane::kind(const FeedbackPicture& picture) {
  if (picture.edited) {
    return QStringLiteral("Marked up");
  }
  return FeedbackPicture::label(picture.source);
}

// ---- Adding -----------------------------------------------------------------------------------

void PicturesPane::addPictures(const QList<QByteArray>& list, Source source) {
  intake_->add(list, source);
}

bool PicturesPane::received(const QMimeData* mime) {
  return intake_->receive(mime);
}

void PicturesPane::paste() {
  intake_->paste(QGuiApplication::clipboard()->mimeData());
}

void PicturesPane::chooseFile() {
  if (fileDialog_) {
    fileDialog_->raise();
    return;
  }
  openFiles(fileChooser(this));
}

void PicturesPane::choosePhotos() {
  if (fileDialog_) {
    fileDialog_->raise();
    return;
  }
  // The dialog cannot stop a person picking more than the room left: what does not fit is
  // left out with the note that says so.
  openFiles(photosChooser(this, FeedbackPictureRules::pickerLimit(int(pictures().size()))));
}

void PicturesPane::openFiles(QFileDialog* dialog) {
  fileDialog_ = dialog;
  connect(dialog, &QFileDialog::filesSelected, this,
          [this](const QStringList& files) { intake_->addFiles(files); });
  showChooser(dialog);
}

void PicturesPane::startSketch() {
  markup_->sketch();
}

// ---- Removing, restoring, marking up ----------------------------------------------------------

void PicturesPane::removePicture(const QUuid& id) {
  // The keys stay in the section: on the next tile, else the one before, else the add row.
  const bool focused = tiles_->holdsFocus(id);
  const int index = tiles_->indexOf(id);
  const auto refocus = qScopeGuard([this, focused, index] {
    if (focused && !tiles_->focusNear(index)) {
      addRow_->focusFirst();
    }
  });
  if (intake_->dropArrival(id)) {
    return;
  }
  const QList<FeedbackPicture>& held = pictures();
  std::optional<FeedbackPicture> removed;
  for (const FeedbackPicture& picture : held) {
    if (picture.id == id) {
      removed = picture;
    }
  }
  QList<FeedbackPicture> rest = held;
  rest.removeIf([&](const FeedbackPicture& picture) { return picture.id == id; });
  if (removed && removed->source == Source::snapshot && !removed->edited) {
    offered_ = removed->data;
  }
  setNote(std::nullopt);
  setPictures(rest);
}

void PicturesPane::restoreSnapshot() {
  if (!offered_) {
    return;
  }
  const QByteArray snapshot = *offered_;
  offered_.reset();
  addPictures({snapshot}, Source::snapshot);
  rebuild();
}

void PicturesPane::setAboutAnotherApp(bool another) {
  aboutAnotherApp_ = another;
  refreshControls();
}

void PicturesPane::followSubject(bool anotherApp) {
  setAboutAnotherApp(anotherApp);
  const QList<FeedbackPicture>& held = pictures();
  if (anotherApp) {
    for (const FeedbackPicture& picture : held) {
      if (picture.source == Source::snapshot && !picture.edited) {
        offered_ = picture.data;
        QList<FeedbackPicture> rest = held;
        rest.removeIf([&](const FeedbackPicture& p) { return p.id == picture.id; });
        setPictures(rest);
        return;
      }
    }
    return;
  }
  const bool holdsSnapshot = std::any_of(
      held.begin(), held.end(), [](const auto& p) { return p.source == Source::snapshot; });
  if (offered_ && !holdsSnapshot) {
    QList<FeedbackPicture> list = held;
    list.prepend(FeedbackPicture{QUuid::createUuid(), *offered_, Source::snapshot, false});
    offered_.reset();
    setPictures(list);
  }
}

void PicturesPane::openEditor(const QUuid& id) {
  if (markup_->busy()) {
    return;
  }
  if (intake_->isArriving(id)) {
    intake_->editOnArrival(id);
    return;
  }
  const QList<FeedbackPicture>& held = pictures();
  auto found =
      std::find_if(held.begin(), held.end(), [&](const FeedbackPicture& p) { return p.id == id; });
  if (found != held.end()) {
    markup_->open(*found);
  }
}

void PicturesPane::edited(const QUuid& id, const QByteArray& bytes) {
  markup_->finishEditing();
  setPictures(FeedbackPictureRules::applyingMarkup(pictures(), id, bytes));
}

// ---- Drops and the paste key ------------------------------------------------------------------

void PicturesPane::acceptPicturesOn(QWidget* content) {
  content->setAcceptDrops(true);
  content->installEventFilter(this);
  // Text fields paste their own text; a picture on the clipboard comes here instead. A text
  // box's drags reach its viewport, not the box.
  for (QPlainTextEdit* field : content->findChildren<QPlainTextEdit*>()) {
    field->installEventFilter(this);
    field->viewport()->installEventFilter(this);
  }
  for (QWidget* field : content->findChildren<QLineEdit*>()) {
    field->installEventFilter(this);
  }
  auto* pasteKey = new QShortcut(QKeySequence::Paste, content);
  pasteKey->setContext(Qt::WidgetWithChildrenShortcut);
  connect(pasteKey, &QShortcut::activated, this,
          [this] { received(QGuiApplication::clipboard()->mimeData()); });
}

bool PicturesPane::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (offersPicture(drag->mimeData())) {
        drag->acceptProposedAction();
        return true;
      }
      break;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (received(drop->mimeData())) {
        drop->acceptProposedAction();
        return true;
      }
      break;
    }
    // A text field's paste key brings a picture when the clipboard holds one, or copied
    // picture files, in place of text. The field keeps the key from the composer's shortcut.
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      const QMimeData* clipboard = QGuiApplication::clipboard()->mimeData();
      if (key->matches(QKeySequence::Paste) &&
          (qobject_cast<QPlainTextEdit*>(watched) || qobject_cast<QLineEdit*>(watched)) &&
          offersPicture(clipboard) && (!clipboard->hasText() || copiesPictureFiles(clipboard))) {
        if (event->type() == QEvent::KeyPress) {
          received(clipboard);
        }
        key->accept();
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Showing ----------------------------------------------------------------------------------

void PicturesPane::useStrip(double tileWidth, double tileHeight) {
  if (tiles_->useStrip(tileWidth, tileHeight)) {
    rebuild();
  }
}

void PicturesPane::useGrid(double tileWidth, double tileHeight) {
  if (tiles_->useGrid(tileWidth, tileHeight)) {
    rebuild();
  }
}

int PicturesPane::stripTop() const {
  return addRow_->geometry().bottom() + 1 + 8;
}

void PicturesPane::setPictures(QList<FeedbackPicture> pictures) {
  intake_->setPictures(std::move(pictures));
}

void PicturesPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  addRow_->fitTitles(width());
}

void PicturesPane::setNote(std::optional<QString> note) {
  note_ = std::move(note);
  noteLabel_->setText(note_.value_or(QString()));
  noteLabel_->setVisible(note_.has_value());
  if (note_) {
    QAccessibleEvent named(noteLabel_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
    QAccessibleEvent alert(noteLabel_, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    emit noteShown(noteLabel_);
  }
}

void PicturesPane::refreshControls() {
  const int count = shownCount();
  countLabel_->setText(
      QStringLiteral("%1 of %2").arg(count).arg(FeedbackPictureRules::maxPictures));
  countLabel_->setVisible(count > 0);
  caption_->setText(
      count == 0
          ? QStringLiteral("Paste a screenshot, or add one from Photos.")
          : QStringLiteral("Tap a picture to mark it up, crop it, or hide something private."));
  addRow_->setRestoreShown(offered_.has_value() && !aboutAnotherApp_);
  addRow_->fitTitles(width());
  addRow_->setFull(count >= FeedbackPictureRules::maxPictures);
  addRow_->setPasteEnabled(offersPicture(QGuiApplication::clipboard()->mimeData()));
}

void PicturesPane::thumbnailDecoded(const QUuid& id, const QImage& image) {
  if (tiles_->grid()) {
    rebuild();  // the row fits the picture's proportions
  }
  tiles_->setImage(id, image);
  emit picturesChanged();
}

// The pictures, then those on their way with their first small decode.
void PicturesPane::rebuild() {
  refreshControls();
  QList<PictureTiles::Content> contents;
  for (const FeedbackPicture& picture : pictures()) {
    contents.append({picture.id, kind(picture), intake_->thumbnail(picture.id)});
  }
  for (const PictureIntake::Arrival* arrival : intake_->shownArrivals()) {
    contents.append({arrival->id, FeedbackPicture::label(arrival->source), arrival->preview});
  }
  tiles_->present(contents, addRow_->lastButton());
  emit picturesChanged();
}

}  // namespace FeedbackWidgets
