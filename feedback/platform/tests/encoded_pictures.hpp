#pragma once
// Pictures in the formats of phones and the web, made by the real encoders: WebP by libwebp
// (through Qt's writer), HEIC by x265 and AVIF by aom (through libheif).

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>
#include <cstring>

#include <libheif/heif.h>

namespace EncodedPictures {

struct HeifOptions {
  int orientation = 1;         // as the EXIF tag counts: irot/imir boxes are written for it
  QByteArray iccProfile;       // written as the picture's colour profile when not empty
  QByteArray exif;             // an EXIF block beside the picture when not empty
  bool displayP3Nclx = false;  // colour named by an nclx box: Display P3 primaries, sRGB curve
};

inline heif_error appendBytes(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// `image` encoded as HEIC (`av1` false) or AVIF at quality 90; empty when the encoder fails.
inline QByteArray heif(const QImage& image, bool av1, const HeifOptions& options = {}) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* picture = nullptr;
  heif_image_handle* handle = nullptr;
  heif_encoding_options* encoding = heif_encoding_options_alloc();
  QByteArray out;
  bool ok =
      heif_context_get_encoder_for_format(
          context, av1 ? heif_compression_AV1 : heif_compression_HEVC, &encoder)
              .code == heif_error_Ok &&
      heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        &picture)
              .code == heif_error_Ok &&
      heif_image_add_plane(picture, heif_channel_interleaved, rgb.width(), rgb.height(), 8).code ==
          heif_error_Ok;
  if (ok) {
    heif_encoder_set_lossy_quality(encoder, 90);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    for (int y = 0; y < rgb.height(); ++y) {
      std::memcpy(plane + qsizetype(y) * stride, rgb.constScanLine(y), size_t(rgb.width()) * 3);
    }
    if (!options.iccProfile.isEmpty()) {
      heif_image_set_raw_color_profile(picture, "prof", options.iccProfile.constData(),
                                       size_t(options.iccProfile.size()));
    }
    heif_color_profile_nclx* nclx = nullptr;
    if (options.displayP3Nclx) {
      nclx = heif_nclx_color_profile_alloc();
      nclx->color_primaries = heif_color_primaries_SMPTE_EG_432_1;
      nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
      nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
      nclx->full_range_flag = 1;
    }
    if (nclx != nullptr) {
      heif_image_set_nclx_color_profile(picture, nclx);
    }
    encoding->image_orientation = heif_orientation(options.orientation);
    ok = heif_context_encode_image(context, picture, encoder, encoding, &handle).code ==
         heif_error_Ok;
    heif_nclx_color_profile_free(nclx);
  }
  if (ok && !options.exif.isEmpty()) {
    ok = heif_context_add_exif_metadata(context, handle, options.exif.constData(),
                                        int(options.exif.size()))
             .code == heif_error_Ok;
  }
  if (ok) {
    heif_writer writer{1, appendBytes};
    ok = heif_context_write(context, &writer, &out).code == heif_error_Ok;
  }
  heif_image_handle_release(handle);
  heif_image_release(picture);
  heif_encoder_release(encoder);
  heif_encoding_options_free(encoding);
  heif_context_free(context);
  return ok ? out : QByteArray();
}

// `image` as a WebP file; lossless at quality 100.
inline QByteArray webp(const QImage& image, int quality = 90) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "webp");
  writer.setQuality(quality);
  return writer.write(image) ? bytes : QByteArray();
}

}  // namespace EncodedPictures
