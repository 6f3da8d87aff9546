// User metadata: keysets from folders (the last read gives a key its default, a value the user
// entered is never replaced), the custom keyset's items, import and export (read back by
// plistlib), and the caps that keep the metadata within the room a movie header keeps for it.
#include "recorder/app/metadata/metadata_controller.h"

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <fstream>

#include "platform/foundation/plist_xml.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/values/recording_settings.h"
#include "plistlib_reader.h"
#include "support/test_support.h"

using app::MetadataController;
using platform::PlistDictionary;

namespace {

namespace fs = std::filesystem;

// A keyset file of (key, label, default) items.
void writeKeyset(const std::string& path, std::initializer_list<std::array<const char*, 3>> items) {
  platform::PlistArray array;
  for (const auto& [key, label, value] : items)
    array.push_back(PlistDictionary{{"Key", key}, {"Label", label}, {"Value", value}});
  std::ofstream(path) << platform::writePlist(array);
}

std::string plistOf(const PlistDictionary& d) { return platform::writePlist(d); }

}  // namespace

TEST(MetadataKeysets, DefaultsFillOnlyWhatTheUserHasNotGiven) {
  const std::string shipped = testsupport::makeTempDir("shipped"), user = testsupport::makeTempDir("user");
  writeKeyset(shipped + "/A.keyset", {{{"scene", "Scene", "1"}}, {{"reel", "Reel", "R1"}}, {{"show", "Show", "A"}}});
  writeKeyset(shipped + "/B.keyset", {{{"scene", "Scene", "2"}}, {{"take", "Take", ""}}});
  writeKeyset(user + "/Mine.keyset", {{{"show", "Show", "Mine"}}});
  std::ofstream(shipped + "/Broken.keyset") << "<plist><array><dict>";
  std::ofstream(shipped + "/notes.txt") << "not a keyset";
  MetadataController m({}, PlistDictionary{{"reel", "typed by the user"}});
  m.loadKeysetsFromFolders({shipped, user});
  // The keyset read last gives "scene" its default; the user's "reel" stays.
  EXPECT_EQ(m.userMetadataValueForKey("scene"), "2");
  EXPECT_EQ(m.userMetadataValueForKey("reel"), "typed by the user");
  EXPECT_EQ(m.userMetadataValueForKey("show"), "Mine");
  EXPECT_FALSE(m.userMetadataValueForKey("take"));
  EXPECT_EQ(m.keysetNames(), (std::vector<std::string>{"A", "B", "Custom", "Mine"}));
  ASSERT_NE(m.keysetWithName("B"), nullptr);
  EXPECT_EQ(m.keysetWithName("B")->keys(), (std::vector<std::string>{"scene", "take"}));
  EXPECT_EQ(m.keysetWithName("Broken"), nullptr);
  // Loading again (the next launch) does not undo what the user has since entered.
  ASSERT_TRUE(m.setUserMetadataForKey("5", "scene"));
  m.loadKeysetsFromFolders({shipped, user});
  EXPECT_EQ(m.userMetadataValueForKey("scene"), "5");
  // The application's own keysets are well-formed.
  MetadataController shippedOnly;
  shippedOnly.loadKeysetsFromFolders({MetadataController::applicationKeysetsFolder()});
  EXPECT_GE(shippedOnly.keysetNames().size(), 3u);
  for (const auto& name : shippedOnly.keysetNames())
    if (name != "Custom") EXPECT_FALSE(shippedOnly.keysetWithName(name)->empty()) << name;
}

TEST(MetadataKeysets, CustomItems) {
  MetadataController m;
  EXPECT_EQ(m.addCustomItem(), "newKey");
  EXPECT_EQ(m.addCustomItem(), "newKey 1");
  EXPECT_EQ(m.addCustomItem(), "newKey 2");
  const PlistDictionary& custom = *m.keysetWithName("Custom");
  EXPECT_EQ(custom.keys(), (std::vector<std::string>{"newKey", "newKey 1", "newKey 2"}));
  EXPECT_EQ(*custom["newKey"]["Label"].string(), "newLabel");
  // A rename keeps the label and default and moves the user's value; a name in use is refused.
  m.setCustomLabel("newKey 1", "Location");
  ASSERT_TRUE(m.setUserMetadataForKey("Studio 4", "newKey 1"));
  std::string reason;
  EXPECT_FALSE(m.renameCustomKey("newKey 1", "newKey 2", &reason));
  EXPECT_NE(reason.find("already used"), std::string::npos);
  for (const char* bad : {"", "tab\tkey"}) EXPECT_FALSE(m.renameCustomKey("newKey 1", bad)) << bad;
  EXPECT_FALSE(m.renameCustomKey("newKey 1", std::string(app::kMaxMetadataKeyBytes + 1, 'k')));
  ASSERT_TRUE(m.renameCustomKey("newKey 1", "location"));
  EXPECT_FALSE(custom.contains("newKey 1"));
  EXPECT_EQ(*custom["location"]["Label"].string(), "Location");
  EXPECT_EQ(*custom["location"]["Key"].string(), "location");
  EXPECT_EQ(m.userMetadataValueForKey("location"), "Studio 4");
  EXPECT_FALSE(m.userMetadataValueForKey("newKey 1"));
  // Removing takes the value with it.
  m.removeCustomKey("location");
  EXPECT_FALSE(custom.contains("location"));
  EXPECT_FALSE(m.userMetadataValueForKey("location"));
  // The count is capped.
  while (m.addCustomItem()) {
  }
  EXPECT_EQ(custom.size(), app::kMaxMetadataKeys);
}

TEST(MetadataValues, Caps) {
  MetadataController m;
  std::string reason;
  EXPECT_TRUE(m.setUserMetadataForKey(std::string(app::kMaxMetadataValueBytes, 'v'), "long"));
  EXPECT_FALSE(m.setUserMetadataForKey(std::string(app::kMaxMetadataValueBytes + 1, 'v'), "long", &reason));
  EXPECT_EQ(m.userMetadataValueForKey("long")->size(), app::kMaxMetadataValueBytes);
  for (std::size_t i = m.userMetadata().size(); i < app::kMaxMetadataKeys; ++i)
    ASSERT_TRUE(m.setUserMetadataForKey("x", "key" + std::to_string(i)));
  EXPECT_FALSE(m.setUserMetadataForKey("x", "one too many", &reason));
  EXPECT_NE(reason.find(std::to_string(app::kMaxMetadataKeys)), std::string::npos);
  EXPECT_TRUE(m.setUserMetadataForKey("y", "key3"));  // a key already there may change
  // Values from stored settings that break the rules are left out.
  MetadataController loaded({}, PlistDictionary{{"ok", "fine"}, {"number", 5}, {"", "no key"},
                                                {"big", std::string(app::kMaxMetadataValueBytes + 1, 'b')}});
  EXPECT_EQ(loaded.userMetadata().keys(), std::vector<std::string>{"ok"});
}

TEST(MetadataKeysets, ALongDefaultIsCutBetweenCharacters) {
  // One byte, then two-byte characters: the bound falls inside the 512th of them.
  const std::string longDefault = "x" + [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "\xC3\xA9";
    return s;
  }();
  const std::string cases[] = {longDefault, std::string(app::kMaxMetadataValueBytes - 1, 'a') + "\xE2\x82\xAC"};
  for (const std::string& value : cases) {
    MetadataController m;
    platform::PlistArray items{PlistDictionary{{"Key", "long"}, {"Label", "Long"}, {"Value", value}}};
    ASSERT_TRUE(m.keysetFromDocument(platform::writePlist(items), {}));
    const std::string taken = *m.userMetadataValueForKey("long");
    EXPECT_LE(taken.size(), app::kMaxMetadataValueBytes);
    EXPECT_EQ(taken, value.substr(0, taken.size()));
    EXPECT_GT(taken.size(), app::kMaxMetadataValueBytes - 3);
    EXPECT_EQ(QString::fromUtf8(taken.c_str()).toUtf8().toStdString(), taken) << "cut inside a character";
    // What was taken exports and imports again.
    MetadataController again;
    EXPECT_TRUE(again.importXMLMetadata(m.exportXMLMetadata()));
    EXPECT_EQ(again.userMetadata(), m.userMetadata());
  }
}

TEST(MetadataValues, TheHeaderAlwaysHoldsThem) {
  // The most metadata there can be, in the format with the largest tables (sixteen tracks,
  // thirty chunks a second) at the longest planned duration: the header still fits.
  capture::NewQuickTimeMovie::Metadata items;
  for (std::size_t i = 0; i < app::kMaxMetadataKeys; ++i) {
    std::string key = std::to_string(i);
    key.resize(app::kMaxMetadataKeyBytes, 'k');
    items.emplace_back(key, std::string(app::kMaxMetadataValueBytes, 'v'));
  }
  capture::NewQuickTimeMovie writer;
  writer.setVideoTimeScale(6000);
  writer.setVideoFrameDuration(100);
  writer.setFrameRate(60.0);
  writer.setVideoFrameSizeInBytes(2000000);
  writer.setVideoDescriptionHandle(platform::media::ImageDescription{}.bytes());
  writer.setAudioTracksCount(16);
  for (int t = 0; t < 16; ++t)
    writer.setAudioDescriptionHandle(platform::media::SoundDescription::linearPCM(48000, 8, 24, 0).bytes(), t);
  writer.setClipUniqueID("0A1B2C3D-0000-4000-8000-00000000ABCD");
  writer.setVideoCodecName("Apple ProRes 4444");
  writer.setIngestDate(std::chrono::system_clock::now());
  writer.setMovieDuration(capture::RecordingSettings::kMaxMovieDuration);
  writer.setMetadataDictionary(items);
  const auto error = writer.checkHeaderFits();
  EXPECT_FALSE(error) << *error;
}

TEST(MetadataExchange, ImportAndExport) {
  MetadataController m({}, PlistDictionary{{"kept", "old"}, {"changed", "old"}});
  // Refused documents change nothing.
  const std::pair<std::string, const char*> refused[] = {
      {"not xml at all", ""},
      {platform::writePlist(platform::PlistArray{"a"}), "the root is not a dictionary"},
      {plistOf({{"changed", "new"}, {"count", 3}}), "a value is not a string"},
      {plistOf({{"changed", std::string(app::kMaxMetadataValueBytes + 1, 'x')}}), "longer than"},
      {plistOf({{"", "empty key"}}), "a key is empty"},
  };
  for (const auto& [document, why] : refused) {
    std::string reason;
    EXPECT_FALSE(m.importXMLMetadata(document, &reason)) << document;
    EXPECT_NE(reason.find(why), std::string::npos) << reason;
    EXPECT_EQ(m.userMetadataValueForKey("changed"), "old");
  }
  PlistDictionary tooMany;
  for (std::size_t i = 0; i < app::kMaxMetadataKeys; ++i) tooMany.set("k" + std::to_string(i), "v");
  EXPECT_FALSE(m.importXMLMetadata(plistOf(tooMany)));
  // A good one sets its keys and keeps the others.
  ASSERT_TRUE(m.importXMLMetadata(plistOf({{"changed", "new"}, {"added", "Ünïcode & <xml>"}})));
  EXPECT_EQ(m.userMetadata().keys(), (std::vector<std::string>{"kept", "changed", "added"}));
  EXPECT_EQ(m.userMetadataValueForKey("changed"), "new");
  // The export is a property list plistlib reads back as the same strings.
  const std::string path = testsupport::makeTempDir("export") + "/metadata.xml";
  std::ofstream(path) << m.exportXMLMetadata();
  const apptest::PlistlibFile file(path);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file["added"].type, "str");
  EXPECT_EQ(file["added"].value.toString(), QString::fromUtf8("Ünïcode & <xml>"));
  EXPECT_EQ(file["kept"].value.toString(), "old");
  MetadataController again;
  ASSERT_TRUE(again.importXMLMetadata(m.exportXMLMetadata()));
  EXPECT_EQ(again.userMetadata(), m.userMetadata());
}
