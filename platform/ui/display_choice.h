#pragma once
// Which of Qt's platforms a program with windows starts on. The displays the environment names
// come first, in the order Qt itself would try them, then "offscreen": a display that is named
// but cannot be reached (a stale DISPLAY after an ended "ssh -X", a unit started before X) then
// ends on the offscreen platform instead of Qt's abort, and the program decides what to do.
#include <QString>

#include <string>

namespace platform {

// Sets QT_QPA_PLATFORM before the application object is made, unless it is set already; with
// windows false only "offscreen". True when the program chose (false: the environment had
// chosen).
bool chooseDisplayPlatform(bool windows);

// The displays the environment names, for messages ("DISPLAY=:97"); empty when none.
std::string namedDisplays();

// Qt's platforms that draw into memory only: their screens are nobody's display.
bool isScreenlessPlatform(const QString& name);

// The screens a person can see now: none on a platform that draws into memory. Needs the
// application object.
int realScreenCount();

}  // namespace platform
