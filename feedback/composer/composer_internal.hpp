// The composer's internals shared between its files and its tests: the layout rules of the sheet.
#pragma once

#include "composer/composer.hpp"

// ---- Layout rules -----------------------------------------------------------------------------

namespace FeedbackSheetLayout {

inline constexpr double twoColumnWidth = 700;
inline constexpr double messageBoxHeight = 120;
inline constexpr double messageBoxFloor = 76;
inline constexpr double rowTilePreferred = 110;
inline constexpr double rowTileMinimum = 100;

struct OneColumnFit {
  double messageHeight = 0;
  double tileHeight = 0;
  friend bool operator==(const OneColumnFit&, const OneColumnFit&) = default;
};

double gutter(double width);
bool twoColumns(double width);
double picturesColumn(double width);
double messageMinHeight(double sheet, bool twoColumns);
double tileWidth(double row);
double gridTileWidth(double column);
double tileHeight(double tileWidth);
OneColumnFit oneColumnFit(double tileWidth, double shared);

// The room the message box and the tile strip share without scrolling; 0 until all three
// heights are known.
double sharedHeight(const Measurements& measured);
// The composer's fit for a row width: the shared height fed into oneColumnFit.
OneColumnFit oneColumnFit(const Measurements& measured, double rowWidth);

}  // namespace FeedbackSheetLayout
