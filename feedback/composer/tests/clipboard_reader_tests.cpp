// The clipboard reader against owners on a private X display (Xvfb): one that hands the picture
// over at once, one that sends it in pieces, one that refuses a format, one that sends more
// than the limit and one that never answers.
#include <sys/prctl.h>
#include <xcb/xcb.h>

#include <csignal>

#include <QProcess>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "composer/clipboard_reader.hpp"

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return found;
}

// Owns CLIPBOARD on its own connection and answers requests on a thread of its own.
class Owner {
 public:
  enum class Way { whole, pieces, silent };

  Owner(const QByteArray& display, Way way, QByteArray data, QByteArray format, int piece = 0)
      : c_(connect(display)), way_(way), data_(std::move(data)), piece_(piece) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, 0, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    format_ = atom(c_, format.constData());
    incremental_ = atom(c_, "INCR");
    const xcb_atom_t clipboard = atom(c_, "CLIPBOARD");
    xcb_set_selection_owner(c_, window_, clipboard, XCB_CURRENT_TIME);
    // A round trip: the server has made this window the owner before any reader asks.
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard), nullptr);
    owns_ = owner != nullptr && owner->owner == window_;
    std::free(owner);
    thread_ = std::thread([this] { serve(); });
  }
  bool owns() const { return owns_; }
  ~Owner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }

 private:
  // A loaded server can refuse a connection while it is still closing the previous owner's;
  // the fixture tries again rather than fail a case that is not about connecting.
  static xcb_connection_t* connect(const QByteArray& display) {
    for (int attempt = 0;; ++attempt) {
      xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
      if (!xcb_connection_has_error(c) || attempt == 50) {
        return c;
      }
      xcb_disconnect(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t answer{};
    answer.response_type = XCB_SELECTION_NOTIFY;
    answer.time = request.time;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.property = property;
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&answer));
    xcb_flush(c_);
  }
  void put(const xcb_selection_request_event_t& request, xcb_atom_t type, int format,
           const void* bytes, uint32_t units) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, type,
                        uint8_t(format), units, bytes);
  }
  void serve() {
    // The request being answered in pieces, while `inPieces` holds.
    xcb_selection_request_event_t sending{};
    bool inPieces = false;
    int sent = 0;
    while (!stop_) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (event == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const int type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST && way_ != Way::silent) {
        const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
        if (request.target != format_) {
          notify(request, XCB_ATOM_NONE);
        } else if (way_ == Way::whole) {
          put(request, format_, 8, data_.constData(), uint32_t(data_.size()));
          notify(request, request.property);
        } else {
          const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &events);
          const uint32_t size = uint32_t(data_.size());
          put(request, incremental_, 32, &size, 1);
          notify(request, request.property);
          sending = request;
          inPieces = true;
          sent = 0;
        }
      } else if (type == XCB_PROPERTY_NOTIFY && inPieces) {
        const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (change->state == XCB_PROPERTY_DELETE && change->atom == sending.property) {
          // The reader took the last piece: the next one, or an empty one at the end.
          const int length = std::min<int>(piece_, int(data_.size()) - sent);
          put(sending, format_, 8, data_.constData() + sent, uint32_t(length));
          xcb_flush(c_);
          sent += length;
          if (length == 0) {
            inPieces = false;
          }
        }
      }
      std::free(event);
    }
  }

  xcb_connection_t* c_;
  Way way_;
  QByteArray data_;
  int piece_;
  xcb_window_t window_ = 0;
  xcb_atom_t format_ = 0;
  xcb_atom_t incremental_ = 0;
  bool owns_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

QByteArray pattern(int size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) {
    bytes[i] = char((i * 7) ^ (i >> 9));
  }
  return bytes;
}

}  // namespace

class ClipboardReaderTests : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    xvfb_.setProgram(QStringLiteral("Xvfb"));
    xvfb_.setArguments({"-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"});
    // The display ends with the test, also when the test dies.
    xvfb_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    xvfb_.start();
    if (!xvfb_.waitForStarted(5000)) {
      QSKIP("Xvfb is not installed");
    }
    QTRY_VERIFY_WITH_TIMEOUT(xvfb_.canReadLine(), 10000);
    display_ = ":" + xvfb_.readLine().trimmed();
  }
  void cleanupTestCase() {
    xvfb_.kill();
    xvfb_.waitForFinished(5000);
  }

  void readsWhatTheOwnerGivesAndNothingPastTheBounds() {
    using Way = Owner::Way;
    struct Case {
      const char* what;
      Way way;
      int size;
      int piece;
      QStringList asked;
      bool given;
      qint64 limit = 1 << 20;
    };
    const QStringList png{"image/png"};
    const Case cases[] = {
        {"at once", Way::whole, 200 * 1024, 0, png, true},
        {"in pieces", Way::pieces, 900 * 1024, 64 * 1024, png, true},
        {"in pieces, to the byte of the limit", Way::pieces, 1 << 20, 100 * 1024, png, true},
        {"in pieces, one byte past the limit", Way::pieces, (1 << 20) + 1, 100 * 1024, png, false},
        // Within one X request (an owner's larger one would need BIG-REQUESTS), past a
        // smaller limit.
        {"at once, past the limit", Way::whole, 200 * 1024, 0, png, false, 100 * 1024},
        {"a refused format, then one it has",
         Way::whole,
         1000,
         0,
         {"image/tiff", "image/png"},
         true},
        {"only formats it refuses", Way::whole, 1000, 0, {"image/tiff"}, false},
        {"an owner that never answers", Way::silent, 1000, 0, png, false},
    };
    for (const Case& test : cases) {
      const QByteArray data = pattern(test.size);
      Owner owner(display_, test.way, data, "image/png", test.piece);
      QVERIFY2(owner.owns(), "the test's owner must hold the clipboard before the read");
      const std::optional<QByteArray> read =
          FeedbackClipboard::read(display_, test.asked,
                                  // Only the silent owner is waited for to the end.
                                  {test.limit, test.way == Way::silent ? 400 : 5000});
      QVERIFY2(read.has_value() == test.given, test.what);
      if (test.given) {
        QVERIFY2(*read == data, test.what);
      }
    }
  }

  void noDisplayReadsNothing() {
    QVERIFY(!FeedbackClipboard::read(":4095", {"image/png"}, {1 << 20, 200}));
  }

 private:
  QProcess xvfb_;
  QByteArray display_;
};

QTEST_GUILESS_MAIN(ClipboardReaderTests)
#include "clipboard_reader_tests.moc"
