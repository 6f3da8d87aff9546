#pragma once
// A key press as the batch-capture window's keyboard control reads it: the key's character with
// the modifiers ignored, and which modifiers were held. On this system the Mac's Command key is
// Ctrl and its Option key is Alt; the Mac's Control key is the Meta key.
#include <cstdint>

class QKeyEvent;

namespace tape {

struct KeyDownInfo {
  // Letters in lower case; ' ' for Space; 0x7F for Backspace and Delete; 0 for keys without a
  // character.
  char16_t character = 0;
  bool altKeyDown = false;
  bool cmdKeyDown = false;
  bool shiftKeyDown = false;
  bool ctrlKeyDown = false;
  bool leftArrow = false;
  bool rightArrow = false;
  // The event's text begins with a blank.
  bool blank = false;

  static KeyDownInfo fromEvent(const QKeyEvent& event);
  // No Command, Option or Control held (Shift may be).
  bool plain() const { return !altKeyDown && !cmdKeyDown && !ctrlKeyDown; }
};

}  // namespace tape
