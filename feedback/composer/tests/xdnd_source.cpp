// A separate X client that drags for a test: a small window in the screen's top-left corner
// that starts a drag of file addresses or of text when the pointer is pressed on it. The test
// moves the X pointer (xdotool) from here onto the composer and lets go; the drag itself is the
// window system's XDND, exactly as from a file manager or a browser. It can also hold the
// clipboard, as a program that copied a picture does.
//
//   feedback_xdnd_source --files PATH...   drags text/uri-list (and the paths as text, as file
//                                          managers offer them)
//   feedback_xdnd_source --text WORDS      drags text/plain
//   feedback_xdnd_source --copy-png PATH   holds the file's bytes on the clipboard as image/png
//                                          until it is ended (prints "ready" once it does)
//
// Prints "ready" once the window is mapped, then the action the drop ended in ("copy",
// "ignore", ...). The drop's target reads the data after that, so the program stays until it
// is ended, or ten seconds at most.
#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QTextStream>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>

namespace {

class Source : public QWidget {
 public:
  explicit Source(QMimeData* (*make)(const QStringList&), QStringList values)
      : make_(make), values_(std::move(values)) {
    setWindowFlag(Qt::FramelessWindowHint);
    setAccessibleName(QStringLiteral("Drag source"));
    setGeometry(0, 0, 80, 80);
  }

 protected:
  void showEvent(QShowEvent*) override {
    QTimer::singleShot(100, this, [] {
      std::puts("ready");
      std::fflush(stdout);
    });
  }
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    drag->setMimeData(make_(values_));
    const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
    const char* name = action == Qt::CopyAction   ? "copy"
                       : action == Qt::MoveAction ? "move"
                       : action == Qt::LinkAction ? "link"
                                                  : "ignore";
    std::puts(name);
    std::fflush(stdout);
    hide();
    QTimer::singleShot(10000, qApp, &QApplication::quit);
  }

 private:
  QMimeData* (*make_)(const QStringList&);
  QStringList values_;
};

QMimeData* files(const QStringList& paths) {
  auto* mime = new QMimeData;
  QList<QUrl> urls;
  for (const QString& path : paths) {
    urls << QUrl::fromLocalFile(path);
  }
  mime->setUrls(urls);
  mime->setText(paths.join(QLatin1Char('\n')));
  return mime;
}

QMimeData* text(const QStringList& words) {
  auto* mime = new QMimeData;
  mime->setText(words.join(QLatin1Char(' ')));
  return mime;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.size() == 2 && args.first() == "--copy-png") {
    QFile file(args.last());
    if (!file.open(QIODevice::ReadOnly)) {
      return 1;
    }
    auto* mime = new QMimeData;
    mime->setData(QStringLiteral("image/png"), file.readAll());
    QGuiApplication::clipboard()->setMimeData(mime);
    QTimer::singleShot(100, [] {
      std::puts("ready");
      std::fflush(stdout);
    });
    return app.exec();
  }
  if (args.size() < 2 || (args.first() != "--files" && args.first() != "--text")) {
    std::fputs("usage: feedback_xdnd_source --files PATH... | --text WORDS... | --copy-png PATH\n",
               stderr);
    return 2;
  }
  const bool dragsFiles = args.takeFirst() == "--files";
  Source source(dragsFiles ? &files : &text, args);
  source.show();
  return app.exec();
}
