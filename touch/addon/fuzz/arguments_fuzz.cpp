// Calls of "install", "log" and "selftestPostTouch" with arbitrary JavaScript values: the
// argument conversion over a model of the values that behaves as Node-API reads them, then
// what the add-on does with the result (the text filter, the handle lookup and self-test
// touches through the gesture handling of a window with a scroll view).
//
// Input: calls, each a function byte (0 install, 1 log, 2 selftestPostTouch), an argument
// count byte and that many values. A value is a tag byte and its payload:
//   0 undefined, 1 null, 2 boolean, 3 number (8 bytes), 4 small integer (1 byte),
//   5 string (length byte, then UTF-16 code units, 2 bytes each), 6 string (length byte, then
//   one code unit per byte), 7 buffer (length byte, bytes), 8 buffer holding the address of a
//   live view (view byte, extra length byte), 9 function, 10 object.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "touch/core/touch_ready.hpp"

namespace {

using namespace velloro::arguments;
namespace platform = touch::platform;

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// --- JavaScript values as Node-API sees them -------------------------------------------

struct Value {
  enum class Kind { Undefined, Null, Boolean, Number, String, Buffer, Function, Object };
  Kind kind = Kind::Undefined;
  double number = 0;
  std::u16string text;
  std::vector<unsigned char> bytes;
};

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The string's characters as UTF-8, one piece per character; a lone surrogate becomes U+FFFD.
std::vector<std::string> utf8Characters(const std::u16string& text) {
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    std::string piece;
    appendUtf8(piece, cp);
    characters.push_back(std::move(piece));
  }
  return characters;
}

std::string utf8(const std::u16string& text) {
  std::string all;
  for (const std::string& c : utf8Characters(text)) {
    all += c;
  }
  return all;
}

class ModelArguments final : public Arguments {
 public:
  explicit ModelArguments(std::vector<Value> values) : values_(std::move(values)) {}
  std::size_t count() const override { return values_.size(); }

  bool utf8(std::size_t i, char* buffer, std::size_t size, std::size_t* length) const override {
    const Value* v = get(i, Value::Kind::String);
    if (!v) {
      return false;
    }
    std::string copied;
    for (const std::string& c : utf8Characters(v->text)) {
      if (buffer != nullptr && copied.size() + c.size() + 1 > size) {
        break;
      }
      copied += c;
    }
    if (buffer != nullptr && size > 0) {
      std::memcpy(buffer, copied.data(), copied.size());
      buffer[copied.size()] = '\0';
    }
    *length = buffer != nullptr && size == 0 ? 0 : copied.size();
    return true;
  }
  bool isFunction(std::size_t i) const override { return get(i, Value::Kind::Function); }
  bool buffer(std::size_t i, const void** data, std::size_t* size) const override {
    const Value* v = get(i, Value::Kind::Buffer);
    if (!v) {
      return false;
    }
    *data = v->bytes.empty() ? nullptr : v->bytes.data();
    *size = v->bytes.size();
    return true;
  }
  bool number(std::size_t i, double* value) const override {
    const Value* v = get(i, Value::Kind::Number);
    if (v) {
      *value = v->number;
    }
    return v;
  }
  // ToInt32: not finite gives 0, anything else wraps modulo 2^32.
  bool int32(std::size_t i, std::int32_t* value) const override {
    const Value* v = get(i, Value::Kind::Number);
    if (!v) {
      return false;
    }
    if (!std::isfinite(v->number)) {
      *value = 0;
      return true;
    }
    double wrapped = std::fmod(std::trunc(v->number), 4294967296.0);
    if (wrapped < 0) {
      wrapped += 4294967296.0;
    }
    *value = static_cast<std::int32_t>(static_cast<std::uint32_t>(wrapped));
    return true;
  }
  const Value& operator[](std::size_t i) const { return values_[i]; }

 private:
  const Value* get(std::size_t i, Value::Kind kind) const {
    return i < values_.size() && values_[i].kind == kind ? &values_[i] : nullptr;
  }
  std::vector<Value> values_;
};

// --- the input --------------------------------------------------------------------------

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  std::uint8_t byte() {
    if (left_ == 0) {
      return 0;
    }
    --left_;
    return *data_++;
  }
  void read(void* out, std::size_t n) {
    if (n == 0) {
      return;
    }
    std::memset(out, 0, n);
    const std::size_t take = std::min(n, left_);
    if (take == 0) {
      return;
    }
    std::memcpy(out, data_, take);
    data_ += take;
    left_ -= take;
  }

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

// --- the add-on's side ------------------------------------------------------------------

// The host's application with gesture handling, installed by the calls, for the whole run:
// touch handling patches view classes for good, so a handler per input would stack patches.
struct Host {
  Host(platform::ManualRuntime& runtime, touch::TouchLog& log)
      : app(runtime), log(log), handler(app, log) {}
  platform::Application app;
  touch::TouchLog& log;
  touch::TouchHandler handler;
};

// A key window with a button, a scroll view around a tall flipped document and a web view;
// one per input, since windows and views keep what they received.
struct Scene {
  explicit Scene(platform::Application& application) : app(application) {
    window->makeKey();
    document->setFlipped(true);
    scroll->setDocumentView(document);
    window->contentView().addSubview(button);
    window->contentView().addSubview(scroll);
    window->contentView().addSubview(web);
  }
  ~Scene() { app.closeWindow(window->number()); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  platform::Application& app;
  std::shared_ptr<platform::Window> window = app.makeWindow({{{100, 100}, {800, 600}}});
  std::shared_ptr<platform::Control> button =
      std::make_shared<platform::Control>(platform::Rect{{20, 20}, {100, 40}});
  std::shared_ptr<platform::ScrollView> scroll =
      std::make_shared<platform::ScrollView>(platform::Rect{{200, 50}, {300, 300}});
  std::shared_ptr<platform::View> document =
      std::make_shared<platform::View>(platform::Rect{{0, 0}, {900, 5000}});
  std::shared_ptr<platform::WebView> web =
      std::make_shared<platform::WebView>(platform::Rect{{520, 50}, {250, 400}});
  static constexpr std::size_t kViews = 5;

  const platform::View* views(std::size_t i) const {
    const platform::View* all[kViews] = {button.get(), scroll.get(), document.get(), web.get(),
                                         &window->contentView()};
    return all[i % kViews];
  }
};

Value readValue(Input& in, const Scene& scene) {
  Value v;
  switch (in.byte() % 11) {
    case 0:
      break;
    case 1:
      v.kind = Value::Kind::Null;
      break;
    case 2:
      v.kind = Value::Kind::Boolean;
      v.number = in.byte() & 1;
      break;
    case 3:
      v.kind = Value::Kind::Number;
      in.read(&v.number, sizeof v.number);
      break;
    case 4:
      v.kind = Value::Kind::Number;
      v.number = static_cast<std::int8_t>(in.byte());
      break;
    case 5: {
      v.kind = Value::Kind::String;
      const std::size_t units = in.byte();
      for (std::size_t k = 0; k < units && !in.empty(); ++k) {
        char16_t unit = 0;
        in.read(&unit, sizeof unit);
        v.text += unit;
      }
      break;
    }
    case 6: {
      v.kind = Value::Kind::String;
      const std::size_t units = in.byte() * 2u;  // long enough to reach every cut
      for (std::size_t k = 0; k < units && !in.empty(); ++k) {
        v.text += static_cast<char16_t>(in.byte());
      }
      break;
    }
    case 7: {
      v.kind = Value::Kind::Buffer;
      v.bytes.resize(in.byte() % 17);
      in.read(v.bytes.data(), v.bytes.size());
      break;
    }
    case 8: {
      v.kind = Value::Kind::Buffer;
      const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(scene.views(in.byte()));
      v.bytes.resize(sizeof address + in.byte() % 4);
      std::memcpy(v.bytes.data(), &address, sizeof address);
      break;
    }
    case 9:
      v.kind = Value::Kind::Function;
      break;
    default:
      v.kind = Value::Kind::Object;
      break;
  }
  return v;
}

// The read text is the longest prefix of whole characters that fits, zero-terminated.
void checkRead(const char* buffer, std::size_t size, const Value& value) {
  const std::size_t length = strnlen(buffer, size);
  require(length < size, "the text is zero-terminated inside its buffer");
  const std::string full = utf8(value.text);
  const std::string_view read(buffer, length);
  // A zero inside the string ends the C text early; otherwise the cut is at a character.
  require(full.compare(0, length, read) == 0, "the text is a prefix of the string");
  if (full.find('\0') == std::string::npos && length < full.size()) {
    std::size_t fits = 0;
    for (const std::string& c : utf8Characters(value.text)) {
      if (fits + c.size() > size - 1) {
        break;
      }
      fits += c.size();
    }
    require(length == fits, "the text keeps every whole character that fits");
  }
}

// What the filters keep: allowed characters only, at most `limit` of them, whole UTF-8.
void checkFiltered(const std::string& kept, std::string_view allowed, std::size_t limit) {
  require(touch::keepCharacters(kept, allowed, limit) == kept, "filtering twice changes nothing");
  std::size_t characters = 0;
  for (unsigned char c : kept) {
    characters += (c & 0xC0) != 0x80;
    require(c >= 0x80 || std::isalnum(c) || allowed.find(static_cast<char>(c)) != allowed.npos,
            "only allowed ASCII characters stay");
  }
  require(characters <= limit, "the filter cuts to its limit");
}

void install(Host& host, const ModelArguments& args) {
  const std::optional<InstallCall> call = readInstall(args);
  require(call.has_value() == (args.count() > 0 && args[0].kind == Value::Kind::String),
          "install reads a name exactly when the first argument is a string");
  if (!call) {
    return;
  }
  checkRead(call->appName.data(), call->appName.size(), args[0]);
  require(call->withFunction == (args.count() > 1 && args[1].kind == Value::Kind::Function),
          "install takes a function only as the second argument");
  host.handler.install(call->appName.data());
  checkFiltered(touch::keepCharacters(host.handler.appName(), "_-", 48), "_-", 48);
  const std::string path = host.log.logPath();
  require(path.find("/../") == std::string::npos && path.ends_with("/touch.log"),
          "the log stays in its folder");
}

void log(Host& host, const ModelArguments& args) {
  const std::optional<LogText> text = readLog(args);
  require(text.has_value() == (args.count() > 0 && args[0].kind == Value::Kind::String),
          "log reads a text exactly when the first argument is a string");
  if (!text) {
    return;
  }
  checkRead(text->data(), text->size(), args[0]);
  const std::string kept = touch::keepCharacters(text->data(), " _-.=:", 160);
  checkFiltered(kept, " _-.=:", 160);
  host.log.log(kept);
}

void selftest(Host& host, const Scene& scene, platform::ManualRuntime& runtime,
              const ModelArguments& args) {
  const std::optional<SelftestCall> call = readSelftest(args);
  if (!call) {
    return;
  }
  std::shared_ptr<platform::View> view =
      platform::View::fromHandle(reinterpret_cast<std::uintptr_t>(call->view));
  bool known = false;
  for (std::size_t i = 0; i < Scene::kViews; ++i) {
    known = known || scene.views(i) == call->view;
  }
  require(known == (view != nullptr), "only a live view's address finds a view");
  if (!view) {
    return;
  }
  const bool posted = host.handler.postSelftestTouch(view.get(), call->x, call->y, call->kind);
  require(!posted || (std::isfinite(call->x) && std::isfinite(call->y)),
          "a self-test touch needs a finite point");
  runtime.runPending();
  const platform::Point origin = scene.scroll->contentView().bounds().origin;
  require(std::isfinite(origin.x) && std::isfinite(origin.y), "the scroll position is a number");
  require(origin.x >= 0 && origin.x <= 600 && origin.y >= 0 && origin.y <= 4700,
          "the scroll position stays inside the document");
}

// One of everything for the whole run, as in a host process: touch handling patches view
// classes for good, so a handler per input would stack its patches.
struct Process {
  Process() {
    std::string pattern = (std::filesystem::temp_directory_path() / "touch-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      stateHome = pattern;
    }
    log = std::make_unique<touch::TouchLog>(runtime, stateHome,
                                            [](int, const char*, std::size_t size) {
                                              // Lines go nowhere: the disk is not looked at.
                                              return static_cast<ssize_t>(size);
                                            });
    host = std::make_unique<Host>(runtime, *log);
  }
  ~Process() {
    host.reset();
    log.reset();
    std::error_code ignored;
    std::filesystem::remove_all(stateHome, ignored);
  }
  // Ends whatever gesture the input left: a lift, then past the long press and the loop
  // guard's pause.
  void settle(const Scene& scene) {
    host->handler.postSelftestTouch(scene.scroll.get(), 0, 0, 1);
    runtime.runPending();
    runtime.advance(4.0);
  }
  std::string stateHome;
  platform::ManualRuntime runtime;
  std::unique_ptr<touch::TouchLog> log;
  std::unique_ptr<Host> host;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Process process;
  Host& host = *process.host;
  const Scene scene(host.app);
  Input in(data, size);
  for (int calls = 0; calls < 64 && !in.empty(); ++calls) {
    const int function = in.byte() % 3;
    std::vector<Value> values(in.byte() % 6);
    for (Value& v : values) {
      v = readValue(in, scene);
    }
    const ModelArguments args(std::move(values));
    switch (function) {
      case 0:
        install(host, args);
        break;
      case 1:
        log(host, args);
        break;
      default:
        selftest(host, scene, process.runtime, args);
        break;
    }
  }
  process.settle(scene);
  return 0;
}
