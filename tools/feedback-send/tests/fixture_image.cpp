// Writes test pictures: feedback-fixture-image OUT WIDTH HEIGHT KIND [QUALITY]
// KIND is "screen" (flat panels and thin lines, like a desktop screenshot), "photo" (smooth
// light with sensor-like noise) or "noise" (random pixels that hardly compress). The format
// follows OUT's extension (.png or .jpg); QUALITY is the JPEG quality (default 90).
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QString>
#include <cstdio>
#include <cstdlib>

namespace {

QImage photoPicture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  QRandomGenerator random(11);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      int grain = int(random.bounded(24)) - 12;
      int red = 90 + 120 * x / width + grain;
      int green = 140 - 60 * y / height + grain;
      int blue = 60 + 100 * (x + y) / (width + height) + grain;
      line[x] = qRgb(qBound(0, red, 255), qBound(0, green, 255), qBound(0, blue, 255));
    }
  }
  return image;
}

// Flat panels, rows of glyph-sized marks like text, and a photo in a window, so the PNG
// compresses about as well as a real desktop screenshot.
QImage screenPicture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(236, 236, 240));
  QPainter painter(&image);
  painter.fillRect(0, 0, width, height / 24 + 1, QColor(40, 44, 52));
  painter.fillRect(0, height / 24, width / 5, height, QColor(248, 248, 250));
  QRandomGenerator random(7);
  const int glyph = qMax(2, height / 180);
  for (int row = height / 12; row < height; row += glyph * 3) {
    int x = width / 4;
    int end = x + width / 3 + int(random.bounded(width / 3 + 1));
    while (x < end) {
      int w = glyph / 2 + int(random.bounded(glyph + 1));
      painter.fillRect(x, row, w, glyph * 2 - int(random.bounded(glyph)), QColor(60, 60, 70));
      x += w + 1 + int(random.bounded(2)) * glyph;
    }
  }
  for (int i = 0; i < 12; ++i) {
    QColor colour = QColor::fromHsv(int(random.bounded(360)), 120, 220);
    painter.fillRect(int(random.bounded(width)), int(random.bounded(height)), width / 8,
                     height / 10, colour);
  }
  painter.drawImage(width / 2, height / 3, photoPicture(width / 3, height / 3));
  return image;
}

QImage noisePicture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  QRandomGenerator random(3);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x)
      line[x] = random.generate() | 0xff000000u;
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUT WIDTH HEIGHT screen|photo|noise [QUALITY]\n", argv[0]);
    return 64;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const QString kind = QString::fromLatin1(argv[4]);
  const int quality = argc > 5 ? std::atoi(argv[5]) : 90;
  if (width <= 0 || height <= 0) {
    std::fprintf(stderr, "width and height must be positive\n");
    return 64;
  }
  QImage image;
  if (kind == "screen") {
    image = screenPicture(width, height);
  } else if (kind == "photo") {
    image = photoPicture(width, height);
  } else if (kind == "noise") {
    image = noisePicture(width, height);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", argv[4]);
    return 64;
  }
  if (!image.save(out, nullptr, out.endsWith(".png") ? -1 : quality)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
