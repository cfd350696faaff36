#include "testing_exports.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host.hpp"
#include "touch/memory/memory.hpp"
#include "velloro_touch.h"

namespace velloro::testing {
namespace {

namespace platform = touch::platform;
namespace memory = touch::memory;

// --- reading arguments -----------------------------------------------------------------

struct Args {
  Args(napi_env env, napi_callback_info info) : env(env) {
    size_t count = values.size();
    napi_get_cb_info(env, info, &count, values.data(), nullptr, nullptr);
    this->count = count;
  }
  double number(size_t i, double fallback = 0) const {
    double value = fallback;
    if (i < count) {
      napi_get_value_double(env, values[i], &value);
    }
    return value;
  }
  napi_value property(size_t i, const char* name) const {
    napi_valuetype type = napi_undefined;
    if (i >= count || napi_typeof(env, values[i], &type) != napi_ok || type != napi_object) {
      return nullptr;
    }
    bool has = false;
    napi_value value = nullptr;
    if (napi_has_named_property(env, values[i], name, &has) != napi_ok || !has ||
        napi_get_named_property(env, values[i], name, &value) != napi_ok) {
      // A proxy's trap or a getter may throw: the option counts as absent, and the exception
      // must not reach the caller.
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
      return nullptr;
    }
    return value;
  }
  bool flag(size_t i, const char* name) const {
    bool result = false;
    if (napi_value value = property(i, name)) {
      napi_get_value_bool(env, value, &result);
    }
    return result;
  }
  double optionNumber(size_t i, const char* name, double fallback) const {
    double result = fallback;
    if (napi_value value = property(i, name)) {
      napi_get_value_double(env, value, &result);
    }
    return result;
  }
  std::string optionString(size_t i, const char* name) const { return string(property(i, name)); }
  std::string string(size_t i) const { return i < count ? string(values[i]) : std::string(); }
  std::shared_ptr<platform::View> view(size_t i) const {
    void* data = nullptr;
    size_t size = 0;
    std::uintptr_t address = 0;
    if (i >= count || napi_get_buffer_info(env, values[i], &data, &size) != napi_ok ||
        size < sizeof address) {
      return nullptr;
    }
    std::memcpy(&address, data, sizeof address);
    return platform::View::fromHandle(address);
  }

  napi_env env;
  std::array<napi_value, 8> values{};
  size_t count = 0;

 private:
  std::string string(napi_value value) const {
    size_t length = 0;
    if (value == nullptr ||
        napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
      return {};
    }
    std::string text(length, '\0');
    napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
    return text;
  }
};

// --- making results --------------------------------------------------------------------

napi_value undefined(napi_env env) {
  napi_value value;
  napi_get_undefined(env, &value);
  return value;
}

napi_value number(napi_env env, double value) {
  napi_value result;
  napi_create_double(env, value, &result);
  return result;
}

napi_value string(napi_env env, const std::string& text) {
  napi_value result;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

napi_value handleOf(napi_env env, const platform::View& view) {
  const std::uintptr_t address = view.handle();
  napi_value buffer;
  napi_create_buffer_copy(env, sizeof address, &address, nullptr, &buffer);
  return buffer;
}

template <typename T, typename F>
napi_value array(napi_env env, const std::vector<T>& items, F convert) {
  napi_value result;
  napi_create_array_with_length(env, items.size(), &result);
  for (uint32_t i = 0; i < items.size(); ++i) {
    napi_set_element(env, result, i, convert(items[i]));
  }
  return result;
}

napi_value eventObject(napi_env env, const platform::Event& event) {
  napi_value object;
  napi_create_object(env, &object);
  napi_set_named_property(env, object, "type", number(env, static_cast<int>(event.type)));
  napi_set_named_property(env, object, "subtype", number(env, event.subtype));
  napi_set_named_property(env, object, "number", number(env, static_cast<double>(event.number)));
  napi_set_named_property(env, object, "phase", number(env, event.wheel.phase));
  return object;
}

// --- the exports -----------------------------------------------------------------------

// makeWindow(width, height, {panel, nonactivating, key}) -> {number, content}
napi_value MakeWindow(napi_env env, napi_callback_info info) {
  Args args(env, info);
  platform::Application* app = host::bind();
  if (app == nullptr) {
    return undefined(env);
  }
  platform::Window::Options options;
  options.frame = {{100, 100}, {args.number(0, 400), args.number(1, 300)}};
  options.panel = args.flag(2, "panel");
  options.styleMask =
      args.flag(2, "nonactivating") ? platform::Window::kStyleNonactivatingPanel : 0;
  std::shared_ptr<platform::Window> window = app->makeWindow(options);
  if (args.flag(2, "key")) {
    window->makeKey();
  }
  napi_value result;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "number", number(env, window->number()));
  napi_set_named_property(env, result, "content", handleOf(env, window->contentView()));
  return result;
}

std::shared_ptr<platform::View> makeView(const std::string& kind, platform::Rect frame,
                                         const Args& args) {
  if (kind == "button") {
    return std::make_shared<platform::Control>(frame);
  }
  if (kind == "web") {
    return std::make_shared<platform::WebView>(frame);
  }
  if (kind == "scroll") {
    auto scroll = std::make_shared<platform::ScrollView>(frame);
    auto document = std::make_shared<platform::View>(
        platform::Rect{{0, 0},
                       {args.optionNumber(6, "documentWidth", frame.size.width),
                        args.optionNumber(6, "documentHeight", frame.size.height)}});
    document->setFlipped(args.flag(6, "flipped"));
    scroll->setDocumentView(document);
    return scroll;
  }
  return std::make_shared<platform::View>(frame);
}

// addView(parent, kind, x, y, width, height, {identifier, menu, documentWidth,
// documentHeight, flipped}) -> handle. kind: "view", "button", "scroll" or "web".
napi_value AddView(napi_env env, napi_callback_info info) {
  Args args(env, info);
  std::shared_ptr<platform::View> parent = args.view(0);
  if (!parent) {
    return undefined(env);
  }
  const platform::Rect frame{{args.number(2), args.number(3)}, {args.number(4), args.number(5)}};
  std::shared_ptr<platform::View> view = makeView(args.string(1), frame, args);
  view->setIdentifier(args.optionString(6, "identifier"));
  if (args.flag(6, "menu")) {
    view->setMenu(platform::Menu{"Context", {"Copy"}});
  }
  parent->addSubview(view);
  return handleOf(env, *view);
}

// viewEvents(handle) -> [{type, subtype, number, phase}], mouse and wheel events the view got.
napi_value ViewEvents(napi_env env, napi_callback_info info) {
  Args args(env, info);
  std::shared_ptr<platform::View> view = args.view(0);
  if (!view) {
    return undefined(env);
  }
  if (auto* web = dynamic_cast<platform::WebView*>(view.get());
      web && !memory::wheelEvents(*web).empty()) {
    return array(env, memory::wheelEvents(*web),
                 [env](const auto& e) { return eventObject(env, e); });
  }
  return array(env, memory::receivedEvents(*view),
               [env](const auto& e) { return eventObject(env, e); });
}

// openedMenus(windowNumber) -> [title]
napi_value OpenedMenus(napi_env env, napi_callback_info info) {
  Args args(env, info);
  platform::Application* app = host::bind();
  std::shared_ptr<platform::Window> window =
      app != nullptr ? app->windowWithNumber(static_cast<int>(args.number(0))) : nullptr;
  if (!window) {
    return undefined(env);
  }
  return array(env, memory::openedMenus(*window),
               [env](const auto& title) { return string(env, title); });
}

// scrollOrigin(handle) -> [x, y] of the scroll view's clip view.
napi_value ScrollOrigin(napi_env env, napi_callback_info info) {
  Args args(env, info);
  auto* scroll = dynamic_cast<platform::ScrollView*>(args.view(0).get());
  if (scroll == nullptr) {
    return undefined(env);
  }
  const platform::Point origin = scroll->contentView().bounds().origin;
  return array(env, std::vector<double>{origin.x, origin.y},
               [env](double v) { return number(env, v); });
}

// rootClasses(handle) -> classes that scripts put on the page's root element.
napi_value RootClasses(napi_env env, napi_callback_info info) {
  Args args(env, info);
  auto* web = dynamic_cast<platform::WebView*>(args.view(0).get());
  if (web == nullptr) {
    return undefined(env);
  }
  return array(env, memory::rootClasses(*web),
               [env](const auto& name) { return string(env, name); });
}

// removeView(handle): takes the view out of its window, so its handle goes stale.
napi_value RemoveView(napi_env env, napi_callback_info info) {
  Args args(env, info);
  if (std::shared_ptr<platform::View> view = args.view(0)) {
    view->removeFromSuperview();
  }
  return undefined(env);
}

// postMouse(handle, x, y, kind): what selftestPostTouch posts, from a mouse (subtype 0).
napi_value PostMouse(napi_env env, napi_callback_info info) {
  Args args(env, info);
  std::shared_ptr<platform::View> view = args.view(0);
  platform::Application* app = host::bind();
  platform::Window* window = view ? view->window() : nullptr;
  if (window == nullptr || app == nullptr) {
    return undefined(env);
  }
  double y = args.number(2);
  if (!view->isFlipped()) {
    y = view->bounds().size.height - y;
  }
  const int kind = static_cast<int>(args.number(3));
  platform::MouseEventSpec spec;
  spec.type = kind == 0   ? platform::EventType::LeftMouseDown
              : kind == 1 ? platform::EventType::LeftMouseUp
                          : platform::EventType::LeftMouseDragged;
  spec.location = view->convertToWindow({args.number(1), y});
  spec.timestamp = app->runtime().uptime();
  spec.windowNumber = window->number();
  if (std::optional<platform::Event> event = platform::makeMouseEvent(spec)) {
    app->postEvent(*event, false);
  }
  return undefined(env);
}

// Finger values that reached the C callback of `cInstall`. Main thread only.
std::vector<int32_t> cFingerValues;

// cInstall(appName): installs as native code of the host does, with a C finger callback.
napi_value CInstall(napi_env env, napi_callback_info info) {
  Args args(env, info);
  velloro_touch_install(args.string(size_t{0}).c_str(),
                        [](int32_t inUse) { cFingerValues.push_back(inUse); });
  return undefined(env);
}

// cFingerValues() -> [0 or 1, ...]
napi_value CFingerValues(napi_env env, napi_callback_info) {
  return array(env, cFingerValues, [env](int32_t v) { return number(env, v); });
}

// flushLog() -> path of the log file, once every queued line is written; undefined when the
// writer has not taken them within TouchLog::kStopLimit (a stalled disk).
napi_value FlushLog(napi_env env, napi_callback_info) {
  touch::TouchLog* log = host::touchLog();
  if (log == nullptr || !log->flush()) {
    return undefined(env);
  }
  return string(env, log->logPath());
}

void add(napi_env env, napi_value object, const char* name, napi_callback callback) {
  napi_value function;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function);
  napi_set_named_property(env, object, name, function);
}

}  // namespace

void addExports(napi_env env, napi_value exports) {
  napi_value testing;
  napi_create_object(env, &testing);
  add(env, testing, "makeWindow", MakeWindow);
  add(env, testing, "addView", AddView);
  add(env, testing, "removeView", RemoveView);
  add(env, testing, "viewEvents", ViewEvents);
  add(env, testing, "openedMenus", OpenedMenus);
  add(env, testing, "scrollOrigin", ScrollOrigin);
  add(env, testing, "rootClasses", RootClasses);
  add(env, testing, "postMouse", PostMouse);
  add(env, testing, "cInstall", CInstall);
  add(env, testing, "cFingerValues", CFingerValues);
  add(env, testing, "flushLog", FlushLog);
  napi_set_named_property(env, exports, "testing", testing);
}

}  // namespace velloro::testing
