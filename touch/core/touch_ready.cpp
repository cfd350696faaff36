#include "touch/core/touch_ready.hpp"

namespace touch {

struct TouchLog::Impl {};
TouchLog::TouchLog(const platform::Runtime&, std::string) : impl_(std::make_unique<Impl>()) {}
TouchLog::~TouchLog() = default;
void TouchLog::setAppName(std::string_view) {}
std::string TouchLog::logPath() const {
  return {};
}
void TouchLog::log(std::string_view) {}
void TouchLog::flush() {}
std::string iso8601Utc(double) {
  return {};
}
std::string keepCharacters(std::string_view, std::string_view, std::size_t) {
  return {};
}

bool isTouch(const platform::Event*) {
  return false;
}
bool loopGuard(std::size_t recent) {
  return recent < 20;
}
std::string viewName(const platform::View*) {
  return "none";
}
std::string windowStateWord(const platform::Window*, const platform::Application&) {
  return "none";
}
bool plainControl(const platform::View&, const platform::Event&) {
  return false;
}
bool dragSourceWithoutMenu(const platform::View*, const platform::Event&) {
  return false;
}

struct TouchHandler::State {
  std::string appName = "App";
};
TouchHandler::TouchHandler(platform::Application&, TouchLog&) : state_(std::make_unique<State>()) {}
TouchHandler::~TouchHandler() = default;
void TouchHandler::install(std::string_view, TouchOptions) {}
bool TouchHandler::installed() const {
  return false;
}
bool TouchHandler::fingerInUse() const {
  return false;
}
const std::string& TouchHandler::appName() const {
  return state_->appName;
}
double TouchHandler::longPressSeconds() const {
  return 0.5;
}
void TouchHandler::setLongPressSeconds(double) {}
double TouchHandler::slop() const {
  return 8.0;
}
void TouchHandler::setSlop(double) {}
void TouchHandler::setClaimsDrag(ClaimsDrag) {}
std::optional<platform::Event> TouchHandler::handle(const platform::Event& event) {
  return event;
}
bool TouchHandler::postSelftestTouch(platform::View*, double, double, int) {
  return false;
}

namespace TouchReady {
void setUp(platform::Application&, TouchLog&) {}
bool isSetUp() {
  return false;
}
void install(std::string_view, TouchOptions) {}
bool installed() {
  return false;
}
bool fingerInUse() {
  return false;
}
void log(std::string_view) {}
std::string logPath() {
  return {};
}
bool postSelftestTouch(platform::View*, double, double, int) {
  return false;
}
}  // namespace TouchReady

}  // namespace touch
