// Stands for the host browser on a bare X server: one 1000 x 600 window with _NET_WM_PID, made
// the active window on the root as a window manager would. Commands on stdin, one per line:
// "resign" makes no window active, "activate" makes ours active again. Ends at end of input.
#include <xcb/xcb.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(reply);
  return result;
}

void setActive(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom(c, "_NET_ACTIVE_WINDOW"),
                      XCB_ATOM_WINDOW, 32, 1, &window);
  xcb_flush(c);
}

}  // namespace

int main() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "fake_owner: no X display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {0x5a6f8c, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 100, 80, 1000, 600, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const uint32_t pid = uint32_t(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                      32, 1, &pid);
  const char title[] = "Velloro";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof title - 1, title);
  xcb_map_window(c, window);
  setActive(c, screen->root, window);
  printf("ready %u %d\n", window, int(getpid()));
  fflush(stdout);

  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    const std::string command(line, strcspn(line, "\n"));
    if (command == "resign")
      setActive(c, screen->root, XCB_NONE);
    else if (command == "activate")
      setActive(c, screen->root, window);
    printf("ok\n");
    fflush(stdout);
  }
  xcb_disconnect(c);
  return 0;
}
