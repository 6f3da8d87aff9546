#pragma once
// Widths at which a control shows its text whole: the text measured in the control's font plus the
// frame and margins its style draws around it. Windows size their fixed-width controls with these
// instead of guessed pixel counts, so a label is never cut off by the font the system gives.
#include <QString>

#include <initializer_list>

class QLineEdit;
class QPushButton;

namespace platform {

// The narrowest width of the button that shows each of `texts` whole (a button whose title
// changes gets the widest of its titles).
int buttonWidthShowing(const QPushButton* button, std::initializer_list<QString> texts);

// The narrowest width of the field that shows `text` whole.
int fieldWidthShowing(const QLineEdit* field, const QString& text);

}  // namespace platform
