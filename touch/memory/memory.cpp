/*
 * Keeps what the platform delivered to views, web pages and windows so that it can be asked for
 * afterwards. One static Recorder registers itself as the platform's delivery observer during
 * program start; its callbacks append to three maps keyed by object address, and the query
 * functions read those maps. Records go when the view or window is destroyed, because a later
 * object may get the same address. A reference returned for a recorded object therefore holds
 * until that object is destroyed or its record is cleared.
 */
#include "touch/memory/memory.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

namespace touch::memory {
namespace {

using platform::Event;

struct Page {
  std::vector<Event> wheel;
  std::vector<std::string> scripts;
  std::vector<std::string> rootClasses;
  std::map<std::string, double, std::less<>> globals;
};

struct WindowRecord {
  std::vector<Event> sent;
  std::vector<std::string> menus;
};

class Recorder final : public platform::DeliveryObserver {
 public:
  Recorder() { platform::setDeliveryObserver(this); }
  // Views destroyed after this recorder at process exit then find no observer instead of a dead
  // one.
  ~Recorder() override { platform::setDeliveryObserver(nullptr); }

  void viewReceived(const platform::View& view, const Event& event) override {
    views[&view].push_back(event);
  }
  void webViewWheel(const platform::WebView& view, const Event& event) override {
    pages[&view].wheel.push_back(event);
  }
  void scriptEvaluated(const platform::WebView& view, std::string_view script) override {
    Page& page = pages[&view];
    // Stored before the statements run, so that scripts.size() in runStatement is already this
    // script's number, counting from 1.
    page.scripts.emplace_back(script);
    while (!script.empty()) {
      const auto end = script.find(';');
      runStatement(page, script.substr(0, end));
      script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
    }
  }
  void windowSent(const platform::Window& window, const Event& event) override {
    windows[&window].sent.push_back(event);
  }
  void menuOpened(const platform::Window& window, const std::string& title) override {
    windows[&window].menus.push_back(title);
  }
  // Reached from View's destructor, so `view` serves as an address here. Web views arrive this way
  // too, which is why `pages` is keyed by View and not WebView.
  void viewGone(const platform::View& view) override {
    views.erase(&view);
    pages.erase(&view);
  }
  void windowGone(const platform::Window& window) override { windows.erase(&window); }

  std::unordered_map<const platform::View*, std::vector<Event>> views;
  std::unordered_map<const platform::View*, Page> pages;
  std::unordered_map<const platform::Window*, WindowRecord> windows;

 private:
  static void runStatement(Page& page, std::string_view statement) {
    constexpr std::string_view kAddClass = "document.documentElement.classList.add('";
    constexpr std::string_view kGlobal = "window.";
    if (statement.starts_with(kAddClass) && statement.ends_with("')")) {
      std::string name(statement.substr(kAddClass.size(), statement.size() - kAddClass.size() - 2));
      if (std::find(page.rootClasses.begin(), page.rootClasses.end(), name) ==
          page.rootClasses.end()) {
        page.rootClasses.push_back(std::move(name));
      }
    } else if (statement.starts_with(kGlobal) && statement.ends_with("=Date.now()")) {
      // For "window.__at=Date.now()" the '=' is at 11 and the prefix is 7 long, which leaves the 4
      // characters "__at".
      auto name = statement.substr(kGlobal.size(), statement.find('=') - kGlobal.size());
      // The script's number replaces the clock, so the value is repeatable and shows which script
      // wrote last.
      page.globals[std::string(name)] = static_cast<double>(page.scripts.size());
    }
  }
};

Recorder recorder;

// Looks up without inserting. A miss returns a shared empty value, and a reference to it stays
// empty even if the object is recorded later, so query again after new events.
template <typename Map>
const auto& find(const Map& map, const typename Map::key_type& key) {
  static const typename Map::mapped_type empty{};
  auto it = map.find(key);
  return it == map.end() ? empty : it->second;
}

}  // namespace

const std::vector<Event>& receivedEvents(const platform::View& view) {
  return find(recorder.views, &view);
}

void clearReceivedEvents(const platform::View& view) {
  recorder.views.erase(&view);
}

const std::vector<Event>& wheelEvents(const platform::WebView& view) {
  return find(recorder.pages, &view).wheel;
}

const std::vector<std::string>& scripts(const platform::WebView& view) {
  return find(recorder.pages, &view).scripts;
}

const std::vector<std::string>& rootClasses(const platform::WebView& view) {
  return find(recorder.pages, &view).rootClasses;
}

std::optional<double> globalNumber(const platform::WebView& view, std::string_view name) {
  const auto& globals = find(recorder.pages, &view).globals;
  auto it = globals.find(name);
  if (it == globals.end()) {
    return std::nullopt;
  }
  return it->second;
}

const std::vector<Event>& sentEvents(const platform::Window& window) {
  return find(recorder.windows, &window).sent;
}

const std::vector<std::string>& openedMenus(const platform::Window& window) {
  return find(recorder.windows, &window).menus;
}

}  // namespace touch::memory
