#include "x11_windows.hpp"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace FeedbackExternalHost::detail {
namespace {

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> own(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

xcb_connection_t* connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t* c) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  return screen ? screen->root : XCB_NONE;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto reply = own(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                xcb_atom_t type) {
  auto reply = own(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->format != 32)
    return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                 xcb_atom_t type) {
  const auto values = cardinals(c, window, property, type);
  if (values.empty())
    return std::nullopt;
  return values.front();
}

// Top-level windows bottom to top: the window manager's stacking list, or without a window
// manager the root's children, which X keeps in stacking order.
std::vector<xcb_window_t> stackedWindows(xcb_connection_t* c, xcb_window_t root) {
  const auto managed = cardinals(c, root, atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  if (!managed.empty())
    return {managed.begin(), managed.end()};
  auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree)
    return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return {children, children + xcb_query_tree_children_length(tree.get())};
}

struct Atoms {
  xcb_atom_t pid, type, normal, dialog, opacity, state, hidden;
};

std::optional<QVariantMap> describe(xcb_connection_t* c, xcb_window_t root, xcb_window_t window,
                                    const Atoms& atoms) {
  auto attributes =
      own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
    return std::nullopt;
  for (uint32_t state : cardinals(c, window, atoms.state, XCB_ATOM_ATOM)) {
    if (state == atoms.hidden)
      return std::nullopt;
  }
  auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  auto origin = own(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
  if (!geometry || !origin)
    return std::nullopt;

  QVariantMap info;
  if (const auto pid = cardinal(c, window, atoms.pid, XCB_ATOM_CARDINAL)) {
    info.insert(QStringLiteral("kCGWindowOwnerPID"), static_cast<qlonglong>(*pid));
  }
  // Normal and dialog windows are the ordinary layer 0; docks, menus and the like sit above.
  const auto types = cardinals(c, window, atoms.type, XCB_ATOM_ATOM);
  const bool ordinary =
      types.empty() || types.front() == atoms.normal || types.front() == atoms.dialog;
  info.insert(QStringLiteral("kCGWindowLayer"), ordinary ? 0 : 1);
  if (const auto opacity = cardinal(c, window, atoms.opacity, XCB_ATOM_CARDINAL)) {
    info.insert(QStringLiteral("kCGWindowAlpha"), *opacity / 4294967295.0);
  }
  info.insert(QStringLiteral("kCGWindowBounds"),
              QVariantMap{{QStringLiteral("X"), double(origin->dst_x)},
                          {QStringLiteral("Y"), double(origin->dst_y)},
                          {QStringLiteral("Width"), double(geometry->width)},
                          {QStringLiteral("Height"), double(geometry->height)}});
  return info;
}

}  // namespace

std::optional<QList<QVariantMap>> x11WindowDictionaries() {
  xcb_connection_t* c = connection();
  if (!c)
    return std::nullopt;
  const xcb_window_t root = rootWindow(c);
  const Atoms atoms{atom(c, "_NET_WM_PID"),
                    atom(c, "_NET_WM_WINDOW_TYPE"),
                    atom(c, "_NET_WM_WINDOW_TYPE_NORMAL"),
                    atom(c, "_NET_WM_WINDOW_TYPE_DIALOG"),
                    atom(c, "_NET_WM_WINDOW_OPACITY"),
                    atom(c, "_NET_WM_STATE"),
                    atom(c, "_NET_WM_STATE_HIDDEN")};
  const auto stacked = stackedWindows(c, root);
  QList<QVariantMap> windows;
  for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) {
    if (auto info = describe(c, root, *it, atoms))
      windows.append(*info);
  }
  return windows;
}

std::optional<int32_t> x11FrontmostPID() {
  xcb_connection_t* c = connection();
  if (!c)
    return std::nullopt;
  const auto active = cardinal(c, rootWindow(c), atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active || *active == XCB_NONE)
    return std::nullopt;
  const auto pid = cardinal(c, *active, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
  if (!pid)
    return std::nullopt;
  return static_cast<int32_t>(*pid);
}

bool x11ActivateProcess(int32_t pid) {
  xcb_connection_t* c = connection();
  if (!c)
    return false;
  const xcb_window_t root = rootWindow(c);
  const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
  const auto stacked = stackedWindows(c, root);
  for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) {
    const auto owner = cardinal(c, *it, pidAtom, XCB_ATOM_CARDINAL);
    if (!owner || static_cast<int32_t>(*owner) != pid)
      continue;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = *it;
    event.type = atom(c, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 1;  // source: an application
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    return true;
  }
  return false;
}

}  // namespace FeedbackExternalHost::detail
