// The threads that read, convert, thumbnail and export pictures, shared by the pictures section
// and the markup editor.
#pragma once

#include <QThreadPool>

namespace FeedbackWidgets {

// They live as long as the process and wait idle between jobs, so none is ever half-way
// through exiting.
QThreadPool* pictureWorkers();

}  // namespace FeedbackWidgets
