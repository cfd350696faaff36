// The pictures section's choosers: non-modal file dialogs that offer only the formats this
// build decodes. Photos opens the pictures folder as a grid of thumbnails decoded on the
// picture workers.
#pragma once

class QFileDialog;
class QWidget;

namespace FeedbackWidgets {

QFileDialog* fileChooser(QWidget* over);
// Titled for the `limit` pictures there is room for.
QFileDialog* photosChooser(QWidget* over, int limit);
// Shows the chooser with the keys; without a window manager only once it is mapped.
void showChooser(QFileDialog* dialog);

}  // namespace FeedbackWidgets
