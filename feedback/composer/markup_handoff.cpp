/*
 * Runs one markup sheet at a time for the pictures section. open() decodes a picture on a worker
 * and returns to the main thread to present it, while sketch() shows a blank page directly.
 * editing_, sketching_ and the guarded sheet pointer hold the state, and signals report the
 * outcome.
 */
#include "markup_handoff.hpp"

#include "markup_view.hpp"
#include "picture_workers.hpp"

#include <QApplication>
#include <QDialog>
#include <QImage>

#include "platform/platform.hpp"

namespace FeedbackWidgets {

namespace {
// Largest edge decoded for the markup editor.
constexpr int editorEdge = 4096;
}  // namespace

MarkupHandoff::MarkupHandoff(QWidget* over) : QObject(over), over_(over) {}

void MarkupHandoff::closeSheet() {
  if (sheet_) {
    sheet_->close();
  }
}

void MarkupHandoff::open(const FeedbackPicture& picture) {
  if (busy()) {
    return;
  }
  editing_ = EditingPicture::opening(picture);
  // Counted per decode and lowered on return even if the result is dropped.
  ++pending_;
  QPointer<MarkupHandoff> self(this);
  // The worker gets its own copy of the picture and only passes self along; self is dereferenced
  // on the main thread alone.
  pictureWorkers()->start([self, editing = *editing_] {
    QImage image;
    if (auto source = FeedbackPlatform::ImageSource::open(editing.data)) {
      image = source->thumbnail(editorEdge).value_or(QImage());
    }
    QMetaObject::invokeMethod(qApp, [self, editing, image] {
      if (!self) {
        return;
      }
      --self->pending_;
      // The editing ended or changed during the decode, so this image is no longer wanted.
      if (self->editing_ != editing) {
        return;
      }
      if (image.isNull()) {
        self->editing_.reset();
        emit self->failed(QStringLiteral("That picture couldn't be opened for marking up."));
        emit self->changed();
        return;
      }
      self->present(editing, image);
    });
  });
}

void MarkupHandoff::present(const EditingPicture& editing, const QImage& image) {
  const QUuid id = editing.id;
  QPointer<MarkupHandoff> self(this);
  auto ended = [self] {
    if (self) {
      self->editing_.reset();
      emit self->changed();
    }
  };
  sheet_ = presentMarkupSheet(
      over_, image, editing.sketch,
      [self, id](QByteArray bytes) {
        if (self) {
          // editing_ stays set here; the receiver of the signal ends it with finishEditing().
          emit self->marked(id, bytes);
        }
      },
      ended,
      // Used without a mark, the picture keeps its own bytes: nothing re-encoded.
      ended);
  // Covers a sheet closed from its title bar, where none of the callbacks run.
  connect(sheet_, &QObject::destroyed, this, [this] { editing_.reset(); });
  emit changed();
}

void MarkupHandoff::sketch() {
  if (sheet_) {
    return;
  }
  sketching_ = true;
  QPointer<MarkupHandoff> self(this);
  sheet_ = presentMarkupSheet(
      over_, FeedbackMarkup::blankPage(), true,
      [self](QByteArray bytes) {
        if (self) {
          // Cleared before the signal, so slots already see sketching() as false.
          self->sketching_ = false;
          emit self->sketched(bytes);
        }
      },
      [self] {
        if (self) {
          self->sketching_ = false;
          emit self->changed();
        }
      });
  connect(sheet_, &QObject::destroyed, this, [this] { sketching_ = false; });
  emit changed();
}

}  // namespace FeedbackWidgets
