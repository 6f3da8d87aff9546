#pragma once
// The desktop's event sounds.

namespace platform {

// The still camera's shutter: the freedesktop sound "camera-shutter" through canberra-gtk-play
// (started detached, no shell) where it is installed, else the system beep.
void playGrabSound();

}  // namespace platform
