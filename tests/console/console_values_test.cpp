// The console's small value classes: time-code formatter, name cleaning, endpoint tables and the
// stored form of a cell's settings.
#include "console/cell_settings.h"
#include "console/console_formatters.h"
#include "console/server_info.h"
#include "platform/foundation/user_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using platform::PlistDictionary;
using platform::PlistValue;

TEST(CTimeCodeFormatter, ReadsBothSeparatorsAndRejectsOtherText) {
  CTimeCodeFormatter f;
  // At the default rate of 25 frames: "12:30:00:00" is 12*3600 + 30*60 = 45000 s, ";12" adds 12/25
  // = 0.48 s, and ":05" adds 0.2 s. Empty text reads as 0 rather than failing, and the semicolon
  // separator is accepted as well as the colon.
  struct Case { const char* text; std::optional<double> seconds; } cases[] = {
      {"", 0.0},
      {"12:30:00:00", 45000.0},
      {"01:00:00;12", 3600.48},
      {"00:01:00:05", 60.2},
      {"1:2", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto v = f.getObjectValue(c.text, &error);
    // Success and failure must agree before the value is compared; every rejected text reports the
    // same error string.
    ASSERT_EQ(v.has_value(), c.seconds.has_value()) << c.text;
    if (v) EXPECT_NEAR(*v, *c.seconds, 1e-9) << c.text;
    else EXPECT_EQ(error, "Couldn't convert to time");
  }
}

TEST(CTimeCodeFormatter, WritesTextAndCapsAtTwelveHours) {
  CTimeCodeFormatter f;
  EXPECT_EQ(f.stringForObjectValue(0), "00:00:00:00");
  // 45000 s is 12:30, yet it prints as 12:00:00:00 because the value is capped at twelve hours.
  EXPECT_EQ(f.stringForObjectValue(45000), "12:00:00:00");
  EXPECT_EQ(f.stringForObjectValue(3600.48), "01:00:00:12");
  // 3725.5 s is 1 h 2 min 5 s plus 0.5 * 25 = 12.5 frames, shown as 12. At 30 frames, 1.5 s gives
  // 15 frames.
  EXPECT_EQ(f.stringForObjectValue(3725.5), "01:02:05:12");
  f.setFramesPerSecond(30);
  EXPECT_EQ(f.stringForObjectValue(1.5), "00:00:01:15");
}

TEST(NameCleaning, RemovesFileCharactersAndBeepsWithoutLimitingLength) {
  int beeps = 0;
  // Each beep is counted. Removing the characters beeps once, and a 130-character name beeps but
  // is returned whole, so length is flagged but not cut. A clean name does not beep.
  setConsoleBeepHandler([&] { ++beeps; });
  EXPECT_EQ(stringByRemovingUnusableFileCharacters("a.b:c/d\\e"), "abcde");
  EXPECT_EQ(beeps, 1);
  const std::string longName(130, 'x');
  EXPECT_EQ(stringByRemovingUnusableFileCharacters(longName), longName);
  EXPECT_EQ(beeps, 2);
  EXPECT_EQ(stringByRemovingUnusableFileCharacters("Take 1"), "Take 1");
  EXPECT_EQ(beeps, 2);
  setConsoleBeepHandler(nullptr);
  // Carriage return, line feed, tab and DEL are all dropped.
  EXPECT_EQ(stripControlCharacters("a\r\nb\tc\x7f"), "abc");
  // The prefix counts characters, not bytes: two characters of the two-byte "é" plus "t" take
  // three bytes.
  EXPECT_EQ(utf8Prefix("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
}

TEST(ServerInfo, ChannelsAndPorts) {
  ServerInfo s;
  EXPECT_EQ(s.channelNumber(), 0);
  EXPECT_EQ(s.port(), 1026);
  // Channels 1 and 2 are kept, and channels 0 and 1 both map to port 1026. Out-of-range, negative
  // or absent channels fall back to channel 0 and port 1026.
  struct Case { std::optional<int> channel; int kept; int port; } cases[] = {
      {0, 0, 1026}, {1, 1, 1026}, {2, 2, 1027}, {5, 0, 1026}, {-1, 0, 1026}, {std::nullopt, 0, 1026}};
  for (const auto& c : cases) {
    s.setChannelNumber(c.channel);
    EXPECT_EQ(s.channelNumber(), c.kept);
    EXPECT_EQ(s.port(), c.port);
  }
  s.setChannelNumber(ServerInfo::channelNumberFromPort(1027));
  EXPECT_EQ(s.channelNumber(), 2);
  // Port 1030 maps to no accepted channel, so channel 0 is set. portForChannel still computes 1031
  // for 6, a channel setChannelNumber refuses.
  s.setChannelNumber(ServerInfo::channelNumberFromPort(1030));
  EXPECT_EQ(s.channelNumber(), 0);
  EXPECT_EQ(ServerInfo::portForChannel(6), 1031);
}

TEST(ServerInfo, DeckStatusTableAndStatusDictionary) {
  // Known texts map to their codes, the literal "Unknown Status" maps to 9999, and any other text
  // maps to 0. Code 42 has no name and prints as "Unknown Status".
  EXPECT_EQ(ServerInfo::vtrStatusFromString("IDLE"), 7);
  EXPECT_EQ(ServerInfo::vtrStatusFromString("<NO TAPE>"), 5);
  EXPECT_EQ(ServerInfo::vtrStatusFromString("Unknown Status"), 9999);
  EXPECT_EQ(ServerInfo::vtrStatusFromString("whatever"), 0);
  EXPECT_EQ(ServerInfo::vtrStatusStringForCode(9), "JOG");
  EXPECT_EQ(ServerInfo::vtrStatusStringForCode(42), "Unknown Status");

  ServerInfo s;
  // A new ServerInfo starts at 9999, so the first status dictionary below counts as a change.
  EXPECT_EQ(s.serialVTRStatus(), 9999);
  int changes = 0;
  s.addVTRStatusObserver([&] { ++changes; });
  s.setStatusDict(PlistDictionary{{"vtrStatus", "IDLE"}, {"vtrIsCapturing", true}});
  EXPECT_EQ(s.serialVTRStatus(), 7);
  EXPECT_TRUE(s.vtrCaptureStarted());
  // The same code 7 again fires no observer, and the capture flag falls to false once its key is
  // absent.
  s.setStatusDict(PlistDictionary{{"vtrStatus", "IDLE"}});
  EXPECT_EQ(changes, 1);  // unchanged code: observers not told again
  EXPECT_FALSE(s.vtrCaptureStarted());
  // Without "vtrStatus", or with a value of another type, the deck is not connected.
  s.setStatusDict(PlistDictionary{{"vtrStatus", 7}, {"vtrIsCapturing", "YES"}});
  EXPECT_EQ(s.serialVTRStatus(), 0);
  EXPECT_FALSE(s.vtrCaptureStarted());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(s.vtrStatusString(), "<NOT CONNECTED>");
}

TEST(ServerInfo, RecordingSettingsCarryAngleNameAndOrder) {
  ServerInfo s;
  s.setServerAddress("10.0.0.5");
  // angleName is filled in even when the given dictionary lacks it: from the address while no
  // server name is set, then from the name once one is.
  s.setRecordingSettings(PlistDictionary{{"framesPerSecond", 25.0}});
  EXPECT_EQ(*(*s.recordingSettings())["angleName"].string(), "10.0.0.5");
  s.setServerName("Studio A");
  s.setRecordingSettings(PlistDictionary{});
  EXPECT_EQ(*(*s.recordingSettings())["angleName"].string(), "Studio A");

  ServerInfo manual, bonjour;
  manual.setFromPreferences(true);
  // Servers taken from preferences sort before Bonjour ones, and a server compares equal to
  // itself.
  EXPECT_LT(manual.compareServer(bonjour), 0);
  EXPECT_GT(bonjour.compareServer(manual), 0);
  EXPECT_EQ(manual.compareServer(manual), 0);

  // A resolved service is reached at its own address and port.
  bonjour.setServerAddress("10.0.0.7");
  bonjour.setNetService(NetService{"Rec", "_lumaphore._tcp.", "local.", "rec.local", "10.0.0.7", 1030});
  // The resolved service's own port, 1030, is used instead of a port derived from the channel. A
  // manual server uses its address and the port of channel 2, which is 1027.
  EXPECT_EQ(bonjour.connectionPort(), 1030);
  manual.setServerAddress("10.0.0.8");
  manual.setChannelNumber(2);
  EXPECT_EQ(manual.connectionHost(), "10.0.0.8");
  EXPECT_EQ(manual.connectionPort(), 1027);
}

TEST(MovieControllerCellSettings, StoredFormRoundTripsThroughPrivateDefaults) {
  // A private defaults object is installed as the standard one, so the settings read and write
  // there.
  auto defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl");
  platform::UserDefaults::setStandard(defaults);
  {
    MovieControllerCellSettings s(1, 2);
    EXPECT_EQ(s.preferencesKey(), "Settings 1 2");
    EXPECT_EQ(s.preferredSourceName(), "");
    EXPECT_EQ(s.recordingName(), "Untitled Recording");
    EXPECT_EQ(s.referenceMovieDuration(), 3600.0f);
    // An empty preferred source name is stored as "none" in the dictionary form, while the
    // accessor returns the empty string.
    EXPECT_EQ(*s.settingsDictionary()["Preferred Source Name"].string(), "none");
    s.setInputIndex(2);
    s.setPreferredSourceName("Studio A");
    s.setReferenceMovieDuration(1800);
    bool told = false;
    // The associated cell's callback receives the gang state. setGangMember also writes the
    // dictionary, which is why a fresh object outside the block can read the values back.
    s.setAssociatedCell([&](bool on) { told = on; });
    s.setGangMember(true);  // saves
    EXPECT_TRUE(told);
  }
  MovieControllerCellSettings back(1, 2);
  back.readFromPreferences();
  EXPECT_EQ(back.inputIndex(), 2);
  EXPECT_EQ(back.preferredSourceName(), "Studio A");
  EXPECT_EQ(back.referenceMovieDuration(), 1800.0f);
  EXPECT_TRUE(back.gangMember());

  // Values of the wrong type are ignored.
  MovieControllerCellSettings other(0, 0);
  // The string "3", the string "YES" and the integer name all have the wrong type, so all three
  // keep their defaults.
  other.setSettingsDictionary(PlistDictionary{{"Input Index", "3"}, {"Gang Member", "YES"}, {"Preferred Source Name", 4}});
  EXPECT_EQ(other.inputIndex(), 0);
  EXPECT_FALSE(other.gangMember());
  EXPECT_EQ(other.preferredSourceName(), "");

  struct stat st{};
  ASSERT_EQ(::stat(defaults->filePath().c_str(), &st), 0);
  // The defaults file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  platform::UserDefaults::setStandard(nullptr);
}
