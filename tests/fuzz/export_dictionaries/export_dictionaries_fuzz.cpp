// The export's dictionaries on any property list: the recording-settings reply a recorder sends
// (read into a record, its audio tracks and channels), and the video format, switcher input,
// input item and switch event dictionaries. Never a fault; what a dictionary is read into writes a
// dictionary that reads back into the same (the first reading may drop what it does not take,
// the second drops nothing more); a frame-rate label may be any text.
//
// The input is a property list: a dictionary is read by every reader; an array, each of its
// dictionaries.
#include "console/export/record_info.h"
#include "console/export/switch_event.h"
#include "console/export/video_format.h"
#include "fuzz_support.h"
#include "platform/foundation/plist_xml.h"

#include <memory>

namespace {

using platform::PlistDictionary;

template <typename Read>
void checkSettles(const PlistDictionary& dict, Read read) {
  const PlistDictionary once = read(dict);
  fuzzsupport::check(read(once) == once, "a dictionary written reads back as the same");
}

void readAll(const PlistDictionary& dict) {
  if (const auto record = console::LMRecordInfo::fromDictionary(dict)) (void)record->firstAudioTrackInfo();
  (void)console::MyAudioTrackInfo::fromDictionary(dict, 0);
  (void)console::MyAudioChannel::fromDictionary(dict);
  checkSettles(dict, [](const PlistDictionary& d) { return console::VideoFormat::fromDictionary(d).dictionaryRepresentation(); });
  checkSettles(dict, [](const PlistDictionary& d) { return console::SwitcherInput::fromDictionary(d).dictionaryRepresentation(); });
  checkSettles(dict, [](const PlistDictionary& d) {
    console::InputItem item;
    item.applyPropertiesFromDict(d);
    return item.dictionaryRepresentation();
  });
  checkSettles(dict, [](const PlistDictionary& d) {
    return console::SwitchEvent::fromDictionary(d, std::make_shared<console::InputItem>()).dictionaryRepresentation();
  });
  for (const auto& [key, value] : dict)
    if (const std::string* text = value.string()) (void)console::VideoFormat::frameRateFromString(*text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = platform::parsePlist(fuzzsupport::asText(data, size));
  if (!parsed) return 0;
  if (const PlistDictionary* dict = parsed->dictionary()) readAll(*dict);
  if (const platform::PlistArray* items = parsed->array())
    for (const auto& item : *items)
      if (const PlistDictionary* dict = item.dictionary()) readAll(*dict);
  return 0;
}
