/* VelloroTouch: the C interface of the touch add-on.
 *
 * The JavaScript functions of VelloroTouch.node call these; other native code in the host
 * process may call them directly. All but velloro_keychain_state belong to the host's main
 * thread (the thread that runs its JavaScript): called on another thread they do nothing and
 * return 0. */
#ifndef VELLORO_TOUCH_H
#define VELLORO_TOUCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELLORO_EXPORT __attribute__((visibility("default")))

/* Receives 1 while a finger or pen is in use and 0 when the mouse is back. */
typedef void (*velloro_finger_callback)(int32_t finger_in_use);

/* Installs touch handling (long-press menus and drag scrolling on) for the application named
 * by the zero-terminated UTF-8 app_name (null: "App"). Touch handling installs once; every call
 * replaces the finger callback, also with null. */
VELLORO_EXPORT void velloro_touch_install(const char* app_name, velloro_finger_callback callback);

/* 1 once touch handling is installed, else 0. */
VELLORO_EXPORT int32_t velloro_touch_installed(void);

/* Writes one line to the touch log: letters, digits and " _-.=:" of the zero-terminated UTF-8
 * text, at most 160 characters. */
VELLORO_EXPORT void velloro_touch_log(const char* text);

/* Lock state of the user's login keyring: 1 unlocked, 0 locked, -1 unknown. Any thread. */
VELLORO_EXPORT int32_t velloro_keychain_state(void);

/* Posts one synthetic touch into the window of the view at address `view`, at (x, y) in the
 * view's points from its top-left corner. kind: 0 press, 1 release, any other value drag.
 * 1 when the event was posted; 0 for an address that is not a live view, a view without a
 * window, or an event that could not be made. */
VELLORO_EXPORT int32_t velloro_touch_selftest_post(const void* view, double x, double y,
                                                   int32_t kind);

#ifdef __cplusplus
}
#endif

#endif /* VELLORO_TOUCH_H */
