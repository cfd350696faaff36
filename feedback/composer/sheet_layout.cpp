#include "composer_internal.hpp"

#include <algorithm>
#include <cmath>

namespace FeedbackSheetLayout {

double gutter(double width) {
  if (width < 520)
    return 16;
  if (width < twoColumnWidth)
    return 20;
  return 28;
}

bool twoColumns(double width) {
  return width >= twoColumnWidth;
}

double picturesColumn(double width) {
  const double x = width * 0.42;
  if (x <= 300)
    return 300;
  return std::floor(std::min(x, 520.0));
}

double messageMinHeight(double sheet, bool twoColumns) {
  if (!twoColumns)
    return messageBoxHeight;
  const double x = (sheet - 520) * 0.6;
  if (x <= messageBoxHeight)
    return messageBoxHeight;
  return std::floor(std::min(x, 520.0));
}

double tileWidth(double row) {
  if (row <= 0)
    return 120;
  const double x = (row - 24) / 2.35;
  if (x <= 104)
    return 104;
  return std::floor(std::min(x, 200.0));
}

double gridTileWidth(double column) {
  if (column <= 0)
    return 140;
  return std::floor(std::max((column - 10) * 0.5, 120.0));
}

double tileHeight(double tileWidth) {
  return std::floor(tileWidth * 1.3);
}

OneColumnFit oneColumnFit(double tileWidth, double shared) {
  const double natural = std::floor(tileWidth * 1.3);
  if (shared <= 0)
    return {messageBoxHeight, natural};
  const double e = std::floor(shared - messageBoxHeight);
  if (e >= rowTilePreferred)
    return {messageBoxHeight, std::min(e, natural)};
  double m = std::floor(shared - rowTilePreferred);
  if (m <= messageBoxFloor)
    m = messageBoxFloor;
  double t2 = std::floor(shared - m);
  if (t2 <= rowTileMinimum)
    t2 = rowTileMinimum;
  return {m, std::min(t2, natural)};
}

double sharedHeight(const Measurements& measured) {
  if (measured.formHeight <= 0 || measured.rowTop <= 0 || measured.messageBoxHeight <= 0)
    return 0;
  return (measured.formHeight - 12) + (measured.messageBoxHeight - measured.rowTop);
}

OneColumnFit oneColumnFit(const Measurements& measured, double rowWidth) {
  return oneColumnFit(tileWidth(rowWidth), sharedHeight(measured));
}

}  // namespace FeedbackSheetLayout
