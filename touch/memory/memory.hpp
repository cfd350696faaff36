// The in-memory backend of the touch platform for tests and the testing add-on: it keeps
// what reached each view and window, and runs the few page statements the gesture handling
// sends, against a small document model. The product add-on does not link it, so nothing of
// this grows there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "touch/platform/platform.hpp"

namespace touch::memory {

// Linking this library starts the recording when the process starts; every query below reads
// what was recorded since the view or window was made.
const std::vector<platform::Event>& receivedEvents(const platform::View& view);
void clearReceivedEvents(const platform::View& view);
const std::vector<platform::Event>& wheelEvents(const platform::WebView& view);
const std::vector<std::string>& scripts(const platform::WebView& view);
// Classes that scripts put on the page's root element, in order.
const std::vector<std::string>& rootClasses(const platform::WebView& view);
// Global variables that scripts set to Date.now(): the number of the script that set it.
std::optional<double> globalNumber(const platform::WebView& view, std::string_view name);
const std::vector<platform::Event>& sentEvents(const platform::Window& window);
// Menus opened by right presses, in order.
const std::vector<std::string>& openedMenus(const platform::Window& window);

}  // namespace touch::memory
