// The two sections that appear only for an app that carries the library: the subject row with
// its list of apps (and search from nine on), and the voice row around the embedding app's
// recorder.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <functional>
#include <optional>

#include "settings/settings.hpp"

namespace FeedbackSubjectRules {

// The subjects whose name holds the trimmed, lower-cased query; all of them for an empty one.
QList<FeedbackSubject> listed(const QList<FeedbackSubject>& subjects, const QString& query);
// The search field stands on top from nine subjects on.
bool showsSearch(int subjects);
// Height of the list for the listed and the offered count.
int listHeight(int listed, int subjects);
inline constexpr int listWidth = 280;
// Absent, or the configured app's key, counts as the configured app.
bool aboutAnotherApp(const std::optional<FeedbackSubject>& subject, const QString& appKey);

}  // namespace FeedbackSubjectRules

namespace FeedbackWidgets {

// "About" over the chosen app's name; opens the list.
class SubjectRow : public QAbstractButton {
 public:
  explicit SubjectRow(QWidget* parent = nullptr);
  void setSubject(const std::optional<FeedbackSubject>& subject);
  QSize sizeHint() const override { return {300, 48}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<FeedbackSubject> subject_;
};

// The popup list of apps under the subject row.
class SubjectList : public QFrame {
  Q_OBJECT

 public:
  SubjectList(QList<FeedbackSubject> subjects, std::optional<FeedbackSubject> current,
              QWidget* parent);
  QLineEdit* search() const { return search_; }

 signals:
  void chosen(const FeedbackSubject& subject);

 private:
  void refill();

  QList<FeedbackSubject> subjects_;
  std::optional<FeedbackSubject> current_;
  QLineEdit* search_ = nullptr;
  QVBoxLayout* rows_;
  QLabel* none_;
};

// "Say it instead", the recorder's own view while it records, or the recorded note.
class VoiceRow : public QWidget {
  Q_OBJECT

 public:
  VoiceRow(Feedback::VoiceNoteRecorder recorder, QWidget* parent = nullptr);
  std::optional<FeedbackVoiceNote> note() const { return note_; }
  bool recording() const { return recorder_view_ != nullptr; }
  void startRecording();
  void removeNote();

 signals:
  // The recorder finished with a note: its words join the message.
  void recorded(const FeedbackVoiceNote& note);
  void changed();

 private:
  void showFace();

  Feedback::VoiceNoteRecorder recorder_;
  std::optional<FeedbackVoiceNote> note_;
  QPointer<QWidget> recorder_view_;
  QAbstractButton* start_;
  QWidget* noteRow_;
  QLabel* noteTitle_;
  QLabel* noteDetail_;
  QVBoxLayout* column_;
};

}  // namespace FeedbackWidgets
