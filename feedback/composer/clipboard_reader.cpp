#include "clipboard_reader.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <cstdlib>
#include <functional>
#include <memory>

namespace FeedbackClipboard {

namespace {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Connection {
  xcb_connection_t* c;
  ~Connection() { xcb_disconnect(c); }
};

xcb_atom_t atom(xcb_connection_t* c, const QByteArray& name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The next event `wanted` accepts, within `milliseconds`; null on a timeout or a lost display.
Reply<xcb_generic_event_t> nextEvent(
    xcb_connection_t* c, int milliseconds,
    const std::function<bool(const xcb_generic_event_t*)>& wanted) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      if (wanted(event.get())) {
        return event;
      }
    }
    const qint64 left = milliseconds - clock.elapsed();
    if (xcb_connection_has_error(c) || left <= 0) {
      return nullptr;
    }
    pollfd socket{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&socket, 1, int(left));
  }
}

// Appends the property's value to `out` and deletes the property; false on an error or when
// `out` would pass `max` bytes.
bool takeProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, qint64 max,
                  QByteArray& out, xcb_atom_t& type) {
  // Pieces of at most 4 MB (the length counts 32-bit units).
  constexpr uint32_t pieceLength = 1u << 20;
  uint32_t offset = 0;
  for (;;) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, pieceLength),
        nullptr));
    if (!reply) {
      return false;
    }
    type = reply->type;
    const int length = xcb_get_property_value_length(reply.get());
    if (out.size() + length > max) {
      return false;
    }
    out.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    if (reply->bytes_after == 0) {
      break;
    }
    offset += uint32_t(length) / 4;
  }
  xcb_delete_property(c, window, property);
  xcb_flush(c);
  return true;
}

bool isSelectionNotify(const xcb_generic_event_t* event) {
  return (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
}

}  // namespace

std::optional<QByteArray> read(const QByteArray& display, const QStringList& formats,
                               Limits limits) {
  int screenNumber = 0;
  Connection connection{
      xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber)};
  xcb_connection_t* c = connection.c;
  if (xcb_connection_has_error(c)) {
    return std::nullopt;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
    xcb_screen_next(&screens);
  }
  if (screens.rem == 0) {
    return std::nullopt;
  }
  // The window the owner writes into; its property changes pace a transfer in pieces.
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, 0, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  const xcb_atom_t clipboard = atom(c, "CLIPBOARD");
  const xcb_atom_t property = atom(c, "FEEDBACK_CLIPBOARD");
  const xcb_atom_t incremental = atom(c, "INCR");

  for (const QString& format : formats) {
    xcb_convert_selection(c, window, clipboard, atom(c, format.toLatin1()), property,
                          XCB_CURRENT_TIME);
    xcb_flush(c);
    Reply<xcb_generic_event_t> answer = nextEvent(c, limits.stepMilliseconds, isSelectionNotify);
    if (!answer) {
      return std::nullopt;  // a silent owner answers no other format either
    }
    if (reinterpret_cast<xcb_selection_notify_event_t*>(answer.get())->property == XCB_ATOM_NONE) {
      continue;  // not offered in this format
    }
    QByteArray bytes;
    xcb_atom_t type = XCB_ATOM_NONE;
    if (!takeProperty(c, window, property, limits.maxBytes, bytes, type)) {
      return std::nullopt;
    }
    if (type == incremental) {
      // Deleting the property asked for the first piece; each new value is the next one, and an
      // empty one ends the transfer.
      bytes.clear();
      for (;;) {
        Reply<xcb_generic_event_t> piece =
            nextEvent(c, limits.stepMilliseconds, [&](const xcb_generic_event_t* event) {
              if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
                return false;
              }
              const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
              return change->atom == property && change->state == XCB_PROPERTY_NEW_VALUE;
            });
        const qint64 before = bytes.size();
        if (!piece || !takeProperty(c, window, property, limits.maxBytes, bytes, type)) {
          return std::nullopt;
        }
        if (bytes.size() == before) {
          break;
        }
      }
    }
    if (!bytes.isEmpty()) {
      return bytes;
    }
  }
  return std::nullopt;
}

}  // namespace FeedbackClipboard
