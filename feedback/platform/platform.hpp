#pragma once
// Linux stand-ins for the system services the feedback library relies on: key-value stores
// (user defaults and the cloud store), XDG folders, the application's own identity, system
// facts for report bundles, the HTTPS client, image decoding and encoding, and window capture.
//
// Every service sits behind a small interface with one Linux implementation; tests replace the
// process-wide instances (stores, the shared HTTP session, the application identity) with
// in-memory ones. Nothing here throws; failures come back as absent values.
//
// Threads: stores and image functions may be used from any thread. The HTTP session is called
// from any thread and completes on the thread that owns it (the main thread for the shared one).

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPair>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace FeedbackPlatform {

// ---- Key-value stores ---------------------------------------------------------------------

// A persistent string-keyed store of plain values (strings, numbers, Booleans, byte arrays,
// lists of numbers). A missing key reads as an invalid QVariant.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual QVariant value(const QString& key) const = 0;
  virtual void setValue(const QString& key, const QVariant& value) = 0;
  virtual void remove(const QString& key) = 0;
  // Pushes pending writes to disk (the cloud store's "synchronise").
  virtual void synchronize() = 0;
};

// An INI file read and written through QSettings.
std::shared_ptr<KeyValueStore> makeSettingsStore(const QString& filePath);
// A store that lives only in memory (tests).
std::shared_ptr<KeyValueStore> makeMemoryStore();

// The standard user defaults: $XDG_CONFIG_HOME/<organisation>/<application>.conf, created on
// first use from the application's names.
std::shared_ptr<KeyValueStore> standardDefaults();
// The cloud key-value store's stand-in: $XDG_CONFIG_HOME/<organisation>/<application>.cloud.conf.
std::shared_ptr<KeyValueStore> cloudStore();
// Replace the process-wide stores; nullptr goes back to the files above on next use.
void setStandardDefaults(std::shared_ptr<KeyValueStore> store);
void setCloudStore(std::shared_ptr<KeyValueStore> store);

// ---- Folders --------------------------------------------------------------------------------

// The XDG data home ($XDG_DATA_HOME, else ~/.local/share); stands where Application Support
// stands. Read afresh on every call.
QString dataHome();

// ---- Application identity ---------------------------------------------------------------------

// What the application says about itself. An empty field means the application gives none.
struct AppInfo {
  QString displayName;   // QGuiApplication::applicationDisplayName when it differs from the name
  QString name;          // QCoreApplication::applicationName
  QString shortVersion;  // QCoreApplication::applicationVersion
  QString build;         // the application's "applicationBuild" property
};
AppInfo appInfo();
// Replace where appInfo() comes from (tests); an empty function restores the default.
void setAppInfoSource(std::function<AppInfo()> source);

// ---- System facts for report bundles ----------------------------------------------------------

// A human-readable operating-system description, e.g. "Debian GNU/Linux 12 (bookworm); kernel
// 6.1.0-18-amd64".
QString operatingSystemVersion();
// 0 nominal, 1 fair, 2 serious, 3 critical, judged from the hottest thermal zone against its
// trip points; 0 when the system does not say.
int thermalState();
// Path of a store receipt, which Linux installations never have.
std::optional<QString> storeReceiptPath();

// ---- Service addresses ------------------------------------------------------------------------

// Base addresses of the feedback and account services: build settings (FEEDBACK_SERVICE_URL,
// ACCOUNT_SERVICE_URL). Development builds honour LOOMSTEAD_FEEDBACK_URL and
// LOOMSTEAD_ACCOUNT_URL from the environment; release builds ignore them. No trailing slash.
QUrl feedbackServiceUrl();
QUrl accountServiceUrl();

// ---- HTTP ---------------------------------------------------------------------------------------

// Service answers are small JSON documents; a larger answer fails the request.
inline constexpr qint64 defaultMaxAnswerBytes = 4LL * 1024 * 1024;

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  // Longest wait without a byte moving either way, judged on the wire (bytes the peer
  // acknowledged or sent), not by what the kernel took; it also bounds connecting.
  int timeoutMs = 60000;
  // The whole request, from connecting to the answer's last byte, less the time its body spends
  // flowing to the service above a low floor: a slow uplink that keeps moving is never cut.
  int deadlineMs = 120000;
  qint64 maxAnswerBytes = defaultMaxAnswerBytes;  // largest answer body accepted
};

struct HttpResponse {
  // Set when no HTTP answer arrived at all (connection, TLS, time-out); a readable message.
  std::optional<QString> transportError;
  int status = 0;  // 0 when the answer is not HTTP
  QByteArray body;
};

// One request in, one response out. `done` is called exactly once, never from inside send(),
// on the thread that owns the session. A request is sent at most once.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  virtual void send(const HttpRequest& request, std::function<void(HttpResponse)> done) = 0;
};

// HTTP/1.1 over TLS through libcurl, a fresh connection per request that is never reused (so no
// request is ever sent again behind the caller's back), redirects returned as answers, never
// followed. Certificate checks are always on and the host must be named by a subject
// alternative name; plain http only where a caller names it, as tests do. Proxies come from
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY and no_proxy; headers go to the service only.
// An answer that arrives while the body is still going out (an early 413) is the answer.
// Development builds add the CA in LOOMSTEAD_CA_FILE to the trusted roots. Must be created on a
// thread with an event loop.
std::shared_ptr<HttpSession> makeNetworkSession();
// The process-wide session (the shared URL session's stand-in), created on first use.
std::shared_ptr<HttpSession> sharedSession();
// Replace the shared session (tests); nullptr creates a network session again on next use.
void setSharedSession(std::shared_ptr<HttpSession> session);

// ---- Images -------------------------------------------------------------------------------------

// Largest decoded image the library accepts, in megabytes of pixel memory. Larger images are
// decoded at a reduced scale where the format allows, otherwise refused. Up to six pictures are
// prepared at once, so this bounds the memory of a whole report.
inline constexpr int decodeAllocationLimitMB = 128;

// Encoded image bytes opened for inspection and decoding (the image source's stand-in).
class ImageSource {
 public:
  // Absent when the bytes hold no image that a decoder recognises.
  static std::optional<ImageSource> open(const QByteArray& bytes);

  // Lower-case format name: "jpeg", "png", "gif", ...
  QByteArray format() const { return format_; }
  // Stored pixel size, before orientation; empty when the header does not say.
  QSize pixelSize() const { return size_; }

  // The first image with its orientation applied, scaled so that its longest edge is at most
  // maxPixelSize (never enlarged), decoded at reduced scale where the format allows. Absent
  // when decoding fails or the image is too large to decode within the allocation limit.
  std::optional<QImage> thumbnail(int maxPixelSize) const;
  // Size after orientation is applied; empty when unknown.
  QSize orientedSize() const;
  // A JPEG's own bytes without its metadata (EXIF, XMP, IPTC, comments, profiles), the pixels
  // untouched, when they need nothing applied: a file that decodes whole, upright and in sRGB
  // or without a profile. Absent otherwise, and for other formats.
  std::optional<QByteArray> jpegWithoutMetadata() const;

 private:
  ImageSource(QByteArray bytes, QByteArray format, QSize size);
  QByteArray bytes_;
  QByteArray format_;
  QSize size_;
};

// The image as a JPEG of it shows it: transparent parts become white rather than black.
QImage onWhite(const QImage& image);
// One JPEG image at the given quality (0 to 1), transparency on white, converted to sRGB from
// the image's colour space; pixels only, no comment, EXIF or profile. Absent when encoding fails.
std::optional<QByteArray> encodeJpeg(const QImage& image, double quality);

// A symbol's SVG drawing ("currentColor" taken as `color`) rendered `size` points square at the
// device pixel ratio; a transparent square when the drawing is empty or unreadable.
QPixmap renderSymbol(QByteArray svg, const QColor& color, double size, double devicePixelRatio);

// The picture types ImageSource decodes in this build, as MIME types ("image/png", ...): what
// choosers offer.
QStringList decodedImageTypes();

// ---- Windows ------------------------------------------------------------------------------------

// The application's active top-level widget (the key window), or nullptr.
QWidget* keyWindow();
// The widget rendered into an image at its device pixel ratio; null image when it cannot be.
QImage renderWindow(QWidget* window);

}  // namespace FeedbackPlatform

// ---- Desktop appearance -------------------------------------------------------------------------

#include <QObject>

namespace FeedbackPlatform {

// The person's choice of look as the desktop portal publishes it (org.freedesktop.portal.Settings,
// namespace org.freedesktop.appearance).
enum class ColorScheme { noPreference, dark, light };
struct DesktopAppearance {
  ColorScheme colorScheme = ColorScheme::noPreference;
  std::optional<QColor> accent;  // the system accent colour, where the desktop has one
  bool operator==(const DesktopAppearance&) const = default;
};

// The appearance in the namespace's values: "color-scheme" 1 prefer dark, 2 prefer light;
// "accent-color" three sRGB components in 0..1, given as a list of numbers. Anything else reads
// as no preference and no accent.
DesktopAppearance appearanceFrom(const QVariantMap& values);

// Longest wait for the portal's first answer.
inline constexpr int portalAnswerLimitMs = 500;

// Asks the portal on the session bus once, without blocking, and follows its SettingChanged
// signal until the returned handle is destroyed. `changed` runs on the calling thread with the
// first answer and after each change. Without a session bus, a portal or an answer within the
// limit it is not called, until the portal announces a change.
std::unique_ptr<QObject> followDesktopAppearance(
    std::function<void(const DesktopAppearance&)> changed, int answerLimitMs = portalAnswerLimitMs);

}  // namespace FeedbackPlatform
