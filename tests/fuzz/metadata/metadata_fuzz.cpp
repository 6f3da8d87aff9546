// The metadata the recorder reads from outside: an imported metadata file, a keyset file and the
// custom keyset and values kept in the settings, on any bytes. Never a fault; whatever was taken
// keeps the rules every movie header relies on (at most kMaxMetadataKeys keys of valid bytes,
// values within kMaxMetadataValueBytes and valid UTF-8), and the values export as a property list
// that imports again into the same values.
//
// The first byte picks the door: 0 the metadata import, 1 a keyset file, 2 the settings (the rest
// a property list of two dictionaries: the custom keyset and the values).
#include "fuzz_support.h"
#include "platform/foundation/plist_xml.h"
#include "recorder/app/metadata/metadata_controller.h"

#include <QString>

#include <string>

namespace {

using platform::PlistDictionary;

bool validUTF8(const std::string& s) {
  const QByteArray bytes(s.data(), static_cast<qsizetype>(s.size()));
  return QString::fromUtf8(bytes).toUtf8() == bytes;
}

void checkRules(const PlistDictionary& values) {
  fuzzsupport::check(values.size() <= app::kMaxMetadataKeys, "at most the movie's keys");
  for (const auto& [key, value] : values) {
    fuzzsupport::check(app::isValidMetadataKey(key), "every key valid");
    fuzzsupport::check(validUTF8(key), "every key UTF-8");
    const std::string* text = value.string();
    fuzzsupport::check(text != nullptr, "every value a string");
    fuzzsupport::check(text->size() <= app::kMaxMetadataValueBytes, "every value within its bound");
    fuzzsupport::check(validUTF8(*text), "every value UTF-8");
  }
}

void checkKeyset(const PlistDictionary& keyset) {
  fuzzsupport::check(keyset.size() <= app::kMaxMetadataKeys, "at most the movie's keys in a keyset");
  for (const auto& [key, item] : keyset) {
    fuzzsupport::check(app::isValidMetadataKey(key), "every keyset key valid");
    fuzzsupport::check(item.dictionary() != nullptr, "every keyset item a dictionary");
  }
}

void checkRoundTrip(const app::MetadataController& controller) {
  checkRules(controller.userMetadata());
  app::MetadataController again;
  std::string reason;
  fuzzsupport::check(again.importXMLMetadata(controller.exportXMLMetadata(), &reason), "the export imports");
  fuzzsupport::check(again.userMetadata() == controller.userMetadata(), "the export imports as the same values");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzzsupport::pick(data, size, 3);
  if (!input) return 0;
  const std::string_view rest = input->text();
  app::MetadataController controller;
  controller.setUserMetadataForKey("Kept", "com.example.scene");
  switch (input->mode) {
    case 0: {
      const PlistDictionary before = controller.userMetadata();
      if (!controller.importXMLMetadata(rest))
        fuzzsupport::check(controller.userMetadata() == before, "a refused import changes nothing");
      fuzzsupport::check(controller.userMetadataValueForKey("com.example.scene").has_value(), "a value not named stays");
      break;
    }
    case 1: {
      const auto keyset = controller.keysetFromDocument(rest, {"com.example.scene"});
      if (keyset) checkKeyset(*keyset);
      fuzzsupport::check(controller.userMetadataValueForKey("com.example.scene") == "Kept",
                         "a default never replaces the user's value");
      break;
    }
    default: {
      const auto parsed = platform::parsePlist(rest);
      const platform::PlistArray* both = parsed ? parsed->array() : nullptr;
      if (!both || both->size() != 2 || !(*both)[0].dictionary() || !(*both)[1].dictionary()) return 0;
      controller = app::MetadataController(*(*both)[0].dictionary(), *(*both)[1].dictionary());
      checkKeyset(controller.customKeyset());
      break;
    }
  }
  checkRoundTrip(controller);
  return 0;
}
