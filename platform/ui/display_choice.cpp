#include "platform/ui/display_choice.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform {

namespace {

std::string environmentText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Qt's platforms for the displays the environment names, in the order Qt itself would try them
// (Wayland first in a Wayland session, as Qt does outside GNOME, or when only Wayland is named);
// empty when none is named. Qt tries each in turn and takes the first that connects.
std::string displayPlatforms() {
  const bool x11 = !environmentText("DISPLAY").empty();
  const bool wayland = !environmentText("WAYLAND_DISPLAY").empty();
  std::string desktop = environmentText("XDG_CURRENT_DESKTOP") + environmentText("XDG_SESSION_DESKTOP");
  std::transform(desktop.begin(), desktop.end(), desktop.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool waylandSession = environmentText("XDG_SESSION_TYPE") == "wayland" && desktop.find("gnome") == std::string::npos;
  std::string platforms;
  if (wayland && (waylandSession || !x11)) platforms = "wayland";
  if (x11) platforms += platforms.empty() ? "xcb" : ";xcb";
  return platforms;
}

}  // namespace

bool chooseDisplayPlatform(bool windows) {
  if (std::getenv("QT_QPA_PLATFORM") != nullptr) return false;
  const std::string platforms = windows ? displayPlatforms() : std::string();
  ::setenv("QT_QPA_PLATFORM", platforms.empty() ? "offscreen" : (platforms + ";offscreen").c_str(), 1);
  return true;
}

std::string namedDisplays() {
  std::string names;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
    if (const std::string value = environmentText(name); !value.empty())
      names += (names.empty() ? "" : ", ") + std::string(name) + "=" + value;
  return names;
}

bool isScreenlessPlatform(const QString& name) {
  return name == "offscreen" || name == "minimal" || name == "minimalegl";
}

int realScreenCount() {
  if (isScreenlessPlatform(QGuiApplication::platformName())) return 0;
  return static_cast<int>(QGuiApplication::screens().size());
}

}  // namespace platform
