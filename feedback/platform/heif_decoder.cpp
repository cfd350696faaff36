/*
 * Turns the bytes of a HEIF or AVIF file into a header or a finished QImage, using libheif through
 * function pointers resolved at run time. The two readers share one path: the file type is
 * checked, a context is opened over the caller's bytes and the primary picture's handle is taken.
 * The header reader stops there, while the decoder goes on to pixels, format conversion and a
 * colour space tag. The function table is shared by the whole process, and a null table has to be
 * ruled out before its pointers are used.
 */
#include "heif_decoder.hpp"

#include <QColorSpace>
#include <QPointF>
#include <cstring>
#include <memory>

#include <dlfcn.h>
#include <libheif/heif.h>

namespace FeedbackPlatform {
namespace {

// libheif and its codecs (libde265, dav1d, and encoders never used here) are loaded on the first
// HEIF picture, not at every start of the process: linked, they add about 8 ms to each.
#define LOOMSTEAD_HEIF_FUNCTIONS(F)               \
  F(heif_init)                                    \
  F(heif_get_file_mime_type)                      \
  F(heif_check_filetype)                          \
  F(heif_have_decoder_for_format)                 \
  F(heif_context_alloc)                           \
  F(heif_context_free)                            \
  F(heif_context_set_maximum_image_size_limit)    \
  F(heif_context_read_from_memory_without_copy)   \
  F(heif_context_get_primary_image_handle)        \
  F(heif_image_handle_release)                    \
  F(heif_image_handle_get_width)                  \
  F(heif_image_handle_get_height)                 \
  F(heif_image_handle_get_ispe_width)             \
  F(heif_image_handle_get_ispe_height)            \
  F(heif_image_handle_has_alpha_channel)          \
  F(heif_image_handle_get_raw_color_profile_size) \
  F(heif_image_handle_get_raw_color_profile)      \
  F(heif_image_handle_get_nclx_color_profile)     \
  F(heif_nclx_color_profile_free)                 \
  F(heif_decoding_options_alloc)                  \
  F(heif_decoding_options_free)                   \
  F(heif_decode_image)                            \
  F(heif_image_release)                           \
  F(heif_image_get_plane_readonly)                \
  F(heif_image_get_width)                         \
  F(heif_image_get_height)

// One pointer per listed function, typed from libheif's own declarations. decltype does not
// evaluate its operand, so the names create no link-time need for the library.
struct Heif {
// A declarator, which parentheses would break.
#define LOOMSTEAD_HEIF_POINTER(name) \
  decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  LOOMSTEAD_HEIF_FUNCTIONS(LOOMSTEAD_HEIF_POINTER)
#undef LOOMSTEAD_HEIF_POINTER
};

std::optional<Heif> loadHeif() {
  // Kept for the life of the process: decoders may run on any thread at any time.
  void* library = dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return std::nullopt;
  }
  Heif heif;
  // Turns false at the first symbol that is missing and stays false, whatever resolves after it.
  bool complete = true;
#define LOOMSTEAD_HEIF_RESOLVE(name)                                      \
  heif.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && heif.name != nullptr;
  LOOMSTEAD_HEIF_FUNCTIONS(LOOMSTEAD_HEIF_RESOLVE)
#undef LOOMSTEAD_HEIF_RESOLVE
  if (!complete) {
    // All or nothing: a library lacking even one listed function counts as absent, so callers test
    // heif() once and need not test single pointers.
    return std::nullopt;
  }
  // Registers the decoder plugins; once per process.
  heif.heif_init(nullptr);
  return heif;
}

// The library, or nullptr where it is not installed.
const Heif* heif() {
  // The language runs this initialisation once, even when threads race to it. A failed load is
  // remembered too: a library installed later is noticed only after a restart.
  static const std::optional<Heif> loaded = loadHeif();
  return loaded ? &*loaded : nullptr;
}

// The deleters use heif() unchecked: unique_ptr does not call them for null, and an object to free
// can only have come from a loaded library.
struct ContextDeleter {
  void operator()(heif_context* context) const { heif()->heif_context_free(context); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* handle) const { heif()->heif_image_handle_release(handle); }
};
struct ImageDeleter {
  void operator()(heif_image* image) const { heif()->heif_image_release(image); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* options) const {
    heif()->heif_decoding_options_free(options);
  }
};
using Context = std::unique_ptr<heif_context, ContextDeleter>;
using Handle = std::unique_ptr<heif_image_handle, HandleDeleter>;

// Largest edge libheif is asked to accept; the allocation limit is checked separately.
constexpr int maxHeifEdge = 100000;

QByteArray formatOf(const QByteArray& bytes) {
  // Only the start of the file is passed, which also keeps the cast to int in range: 900 bytes
  // pass as 900, 3 GB as 4096.
  const char* mime =
      heif()->heif_get_file_mime_type(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                      int(std::min<qsizetype>(bytes.size(), 4096)));
  if (mime == nullptr) {
    return {};
  }
  if (std::strcmp(mime, "image/avif") == 0) {
    return "avif";
  }
  if (std::strcmp(mime, "image/heic") == 0) {
    return "heic";
  }
  if (std::strcmp(mime, "image/heif") == 0) {
    return "heif";
  }
  // Matches are exact, so any other type, such as image/heic-sequence, gives an empty name, and
  // readHeifHeader then reports no header.
  return {};
}

// The file's primary picture, the bytes borrowed for as long as the context lives.
std::optional<std::pair<Context, Handle>> openPrimary(const QByteArray& bytes) {
  // The order matters: the null test must come first because the last test calls through the
  // table. Anything but a definite "supported" is refused.
  if (heif() == nullptr || bytes.size() < 12 ||
      heif()->heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                  int(std::min<qsizetype>(bytes.size(), 4096))) !=
          heif_filetype_yes_supported) {
    return std::nullopt;
  }
  Context context(heif()->heif_context_alloc());
  if (!context) {
    return std::nullopt;
  }
  // Set before the read, so that the limit is in force while the file is parsed.
  heif()->heif_context_set_maximum_image_size_limit(context.get(), maxHeifEdge);
  // Nothing is copied, so `bytes` must outlive the context. Both callers keep to this by holding
  // the result in a local that ends before their parameter does.
  if (heif()
          ->heif_context_read_from_memory_without_copy(context.get(), bytes.constData(),
                                                       size_t(bytes.size()), nullptr)
          .code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* handle = nullptr;
  if (heif()->heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok) {
    return std::nullopt;
  }
  // A pair destroys its second member first, so the handle is released before its context.
  return std::pair<Context, Handle>(std::move(context), Handle(handle));
}

QColorSpace nclxColorSpace(const heif_color_profile_nclx& nclx) {
  QColorSpace::TransferFunction transfer;
  switch (nclx.transfer_characteristics) {
    case heif_transfer_characteristic_IEC_61966_2_1:
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    // Files that name no curve, and those naming the BT.709 or BT.601 one, are all given sRGB's
    // curve.
    case heif_transfer_characteristic_unspecified:
      transfer = QColorSpace::TransferFunction::SRgb;
      break;
    case heif_transfer_characteristic_linear:
      transfer = QColorSpace::TransferFunction::Linear;
      break;
    default:
      return {};  // HDR curves: shown as sRGB rather than guessed
  }
  // Tested before the coordinates are used, so unspecified primaries become sRGB's. Others, such
  // as Display P3, are built from the chromaticities in the profile.
  if (nclx.color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
      nclx.color_primaries == heif_color_primaries_unspecified) {
    return QColorSpace(QColorSpace::Primaries::SRgb, transfer);
  }
  return QColorSpace(QPointF(nclx.color_primary_white_x, nclx.color_primary_white_y),
                     QPointF(nclx.color_primary_red_x, nclx.color_primary_red_y),
                     QPointF(nclx.color_primary_green_x, nclx.color_primary_green_y),
                     QPointF(nclx.color_primary_blue_x, nclx.color_primary_blue_y), transfer);
}

// The picture's ICC profile, else the colour space its nclx box names; invalid when neither.
QColorSpace colorSpaceOf(const heif_image_handle* handle) {
  const size_t iccSize = heif()->heif_image_handle_get_raw_color_profile_size(handle);
  if (iccSize > 0) {
    QByteArray icc(qsizetype(iccSize), Qt::Uninitialized);
    if (heif()->heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok) {
      // Once the profile's bytes are read its result is final, even if Qt finds it invalid; nclx
      // is tried only when there is no profile or reading it fails.
      return QColorSpace::fromIccProfile(icc);
    }
  }
  heif_color_profile_nclx* nclx = nullptr;
  if (heif()->heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok ||
      nclx == nullptr) {
    return {};
  }
  // The space is built by value before the profile, which the caller owns, is freed.
  const QColorSpace space = nclxColorSpace(*nclx);
  heif()->heif_nclx_color_profile_free(nclx);
  return space;
}

}  // namespace

std::optional<HeifHeader> readHeifHeader(const QByteArray& bytes) {
  auto opened = openPrimary(bytes);
  if (!opened) {
    return std::nullopt;
  }
  const heif_image_handle* handle = opened->second.get();
  const QByteArray format = formatOf(bytes);
  const QSize oriented(heif()->heif_image_handle_get_width(handle),
                       heif()->heif_image_handle_get_height(handle));
  // The size before transformations: a 4032x3024 picture stored with a quarter turn has an
  // oriented size of 3024x4032.
  const QSize stored(heif()->heif_image_handle_get_ispe_width(handle),
                     heif()->heif_image_handle_get_ispe_height(handle));
  // QSize::isEmpty() is true when either edge is zero or less.
  if (format.isEmpty() || oriented.isEmpty()) {
    return std::nullopt;
  }
  return HeifHeader{format, stored.isEmpty() ? oriented : stored, oriented};
}

std::optional<QImage> decodeHeif(const QByteArray& bytes, qint64 maxBytes) {
  auto opened = openPrimary(bytes);
  if (!opened) {
    return std::nullopt;
  }
  const heif_image_handle* handle = opened->second.get();
  const int width = heif()->heif_image_handle_get_width(handle);
  const int height = heif()->heif_image_handle_get_height(handle);
  // Checked before any pixels are decoded, at the result's 4 bytes per pixel with or without
  // alpha: 4000x3000 needs 48,000,000 bytes. The product is widened first, since 100000x100000
  // would overflow an int.
  if (width < 1 || height < 1 || qint64(width) * height * 4 > maxBytes) {
    return std::nullopt;
  }
  std::unique_ptr<heif_decoding_options, OptionsDeleter> options(
      heif()->heif_decoding_options_alloc());
  // The interleaved layouts asked for below hold 8 bits per channel, as do the QImage formats that
  // read them.
  options->convert_hdr_to_8bit = 1;
  // A file cut short or corrupt is an error, not a picture with grey where its data ends.
  options->strict_decoding = 1;
  // Selects the decoded layout, the view's format and the output format; the three must agree, or
  // rows would be read with the wrong pixel width.
  const bool alpha = heif()->heif_image_handle_has_alpha_channel(handle) != 0;
  heif_image* decoded = nullptr;
  if (heif()
          ->heif_decode_image(handle, &decoded, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                              options.get())
          .code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image, ImageDeleter> image(decoded);
  int stride = 0;
  const uint8_t* pixels =
      heif()->heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // The view below trusts width and height taken from the handle, so a decoded plane of another
  // size is refused rather than read past its end.
  if (pixels == nullptr ||
      heif()->heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif()->heif_image_get_height(image.get(), heif_channel_interleaved) != height) {
    return std::nullopt;
  }
  // libheif's alpha is straight, as Qt's RGBA8888 is.
  const QImage view(pixels, width, height, stride,
                    alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
  // The view only borrows libheif's pixels. Converting to a different format allocates new ones,
  // so the result stays valid after `image` is released.
  QImage out =
      view.convertToFormat(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  if (out.isNull()) {
    return std::nullopt;
  }
  const QColorSpace space = colorSpaceOf(handle);
  // This tags the picture and leaves its pixel values alone; without a valid space it stays
  // untagged.
  if (space.isValid()) {
    out.setColorSpace(space);
  }
  return out;
}

QStringList heifMimeTypes() {
  QStringList types;
  if (heif() == nullptr) {
    return types;
  }
  // Asked of the installed library, as codecs differ between installations: with AV1 but no HEVC
  // decoder, only image/avif is listed.
  if (heif()->heif_have_decoder_for_format(heif_compression_HEVC) != 0) {
    types << QStringLiteral("image/heic") << QStringLiteral("image/heif");
  }
  if (heif()->heif_have_decoder_for_format(heif_compression_AV1) != 0) {
    types << QStringLiteral("image/avif");
  }
  return types;
}

}  // namespace FeedbackPlatform
