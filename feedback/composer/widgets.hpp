// The composer's own controls. Each paints itself in the composer's look (style.hpp) and exposes
// its accessibility name; the composer view wires them to its state.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVariantAnimation>
#include <QWidget>

#include "settings/settings.hpp"

namespace FeedbackWidgets {

// Runs `step` from 0 to 1 with the given motion; an animation already running is replaced.
class Animator : public QObject {
 public:
  Animator(QObject* parent, std::function<void(double)> step);
  void run(int milliseconds, const QEasingCurve& curve, double from = 0, double to = 1);
  void jumpTo(double value);
  double value() const { return value_; }

 private:
  // A child, so that whoever holds the view can see whether anything still moves.
  QVariantAnimation* animation_;
  std::function<void(double)> step_;
  double value_ = 0;
};

// A symbol centred in its rectangle.
class SymbolView : public QWidget {
 public:
  SymbolView(QString symbol, double size, QWidget* parent = nullptr);
  void setSymbol(const QString& symbol);
  void setColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  double size_;
  QColor color_;
};

// The close control: a cross in a soft disc, "Close" to accessibility.
class CloseButton : public QAbstractButton {
 public:
  explicit CloseButton(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {24, 24}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
};

// One card of the intent picker.
class IntentCard : public QAbstractButton {
 public:
  IntentCard(FeedbackIntent intent, QWidget* parent = nullptr);
  FeedbackIntent intent() const { return intent_; }
  void setSelected(bool selected, bool animated);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {80, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  FeedbackIntent intent_;
  Animator selection_;
};

// The prominent, large, accent-filled button (Send, Done). While busy it shows a spinner.
class AccentButton : public QAbstractButton {
 public:
  explicit AccentButton(const QString& text, QWidget* parent = nullptr);
  void setBusy(bool busy);
  QSize sizeHint() const override { return {200, 38}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  bool busy_ = false;
  int spinnerTimer_ = 0;
  int spinnerStep_ = 0;
};

// The multi-line message box: a plain-text editor on a rounded field that lights up while
// focused (or once the person has tapped into it). It is at least its minimum height and grows
// with its text up to its maximum; past that the editor scrolls.
class MessageBox : public QWidget {
  Q_OBJECT

 public:
  explicit MessageBox(QWidget* parent = nullptr);
  QPlainTextEdit* editor() const { return editor_; }
  void setPlaceholder(const QString& text);
  void setLit(bool lit);
  void setHeights(int minimum, int maximum);
  // Height the whole text needs, with the box's insets.
  int contentHeight() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void tapped();

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  QPlainTextEdit* editor_;
  bool lit_ = false;
  int minimum_ = 120;
  int maximum_ = 120;
};

// The e-mail row: an envelope and a single-line field on a rounded field.
class ContactField : public QWidget {
 public:
  explicit ContactField(QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLineEdit* field_;
  SymbolView* envelope_;
};

// A rounded, orange-tinted banner with a symbol and a wrapped text.
class ErrorBanner : public QWidget {
 public:
  explicit ErrorBanner(QWidget* parent = nullptr);
  void setText(const QString& text);

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  QLabel* text_;
  SymbolView* symbol_;
};

// The composer's reward explanation: the sheet line, the fixed store-credit sentence and its
// "How it works" link.
class RewardRow : public QWidget {
 public:
  explicit RewardRow(QWidget* parent = nullptr);
  void refresh();

 protected:
  void changeEvent(QEvent*) override;

 private:
  SymbolView* symbol_;
  QLabel* sheetLine_;
  QLabel* credit_;
};

// A capsule holding the reference code and a copy symbol that turns into a check mark.
class CodeButton : public QAbstractButton {
 public:
  explicit CodeButton(QWidget* parent = nullptr);
  void setCode(const QString& code);
  void setCopied(bool copied);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Animator copied_;
};

// The success seal: a tinted disc with the seal symbol that grows in when shown.
class Seal : public QWidget {
 public:
  explicit Seal(QWidget* parent = nullptr);
  void show(bool animated);
  QSize sizeHint() const override { return {96, 96}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Animator entrance_;
};

// A label in one of the composer's text styles and colours.
QLabel* makeLabel(const QString& text, QFont font, bool secondary, QWidget* parent);

}  // namespace FeedbackWidgets
