/*
 * Checks the bundle information loaded for each recorder instance and for the console, how an
 * instance name is chosen from the program arguments, the settable main bundle, and the fallbacks
 * BundleInfo gives for missing keys. Each instance's expected port comes from the trailing digit
 * of its name. Its identifier, name, bonjourSuffix and port go into sets, so any two instances
 * sharing one of these values shrink a set below the expected count of seven.
 */
#include "platform/foundation/instance_info.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <set>

using namespace platform;

TEST(InstanceInfo, EveryInstanceHasItsOwnIdentityPortAndSuffix) {
  std::set<std::string> identifiers, names, suffixes;
  std::set<int> ports;
  for (const auto& instance : recorderInstanceNames()) {
    std::string error;
    auto info = loadInstanceInfo(instance, &error);
    ASSERT_TRUE(info) << instance << ": " << error;
    // The last character is taken as a digit, so this holds only for names ending in a single
    // digit; a name ending in 7 gives port 1025 + 7 = 1032.
    const int n = instance.back() - '0';
    EXPECT_EQ(info->identifier(), "com.quorvanmedia." + instance);
    EXPECT_EQ(info->executable(), instance);
    EXPECT_EQ(info->portNumber(), 1025 + n);
    // The raw dictionary entry is checked as well as the accessor, because portNumber also
    // converts a port stored as text.
    EXPECT_TRUE(info->objectForInfoDictionaryKey("Port Number").isInteger());
    EXPECT_TRUE(info->shortVersion());
    EXPECT_TRUE(info->version());
    EXPECT_FALSE(info->backgroundOnly());
    // As with the port, the stored value itself must be a boolean, not just convert to false.
    EXPECT_TRUE(info->objectForInfoDictionaryKey("LSBackgroundOnly").isBoolean());
    EXPECT_FALSE(info->dateFormats().empty());
    identifiers.insert(info->identifier());
    names.insert(info->name());
    suffixes.insert(info->bonjourSuffix());
    ports.insert(info->portNumber());
  }
  // The set sizes below only prove distinct values when compared with this count of names.
  EXPECT_EQ(recorderInstanceNames().size(), 7u);
  EXPECT_EQ(identifiers.size(), 7u);
  // Each name is read only through the bundle name, so two instances with equal names would
  // collide in their logs.
  EXPECT_EQ(names.size(), 7u);  // the log file names start with the bundle name
  EXPECT_EQ(suffixes.size(), 7u);
  EXPECT_EQ(ports.size(), 7u);
}

TEST(InstanceInfo, TheConsoleHasItsOwnBundleInformation) {
  std::string error;
  auto info = loadConsoleInfo(&error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->name(), "Lumaphore Control");
  EXPECT_FALSE(info->identifier().empty());
  EXPECT_TRUE(info->version());
}

// Each case gives an argument vector and the instance expected, or nullopt where selection must
// fail with an error. A full path gives its last component, and a lower-case program name or no
// arguments gives the first instance. --instance, as a separate argument or with "=", overrides
// the program name. A name refused through --instance, a path, or a missing value is an error. The
// same name that fails as an option falls back to the first instance when it is the program name.
TEST(InstanceInfo, TheInstanceIsChosenByProgramNameOrOption) {
  struct Case { std::vector<std::string> args; std::optional<std::string> expected; };
  const Case cases[] = {
      {{"/usr/bin/Lumaphore4"}, "Lumaphore4"},
      {{"Lumaphore8", "--background"}, "Lumaphore8"},
      {{"/opt/lumaphore/bin/lumaphore"}, "Lumaphore1"},
      {{"lumaphore", "--instance", "Lumaphore6"}, "Lumaphore6"},
      {{"Lumaphore2", "--instance=Lumaphore5"}, "Lumaphore5"},
      {{"lumaphore", "--instance", "Lumaphore3"}, std::nullopt},
      {{"lumaphore", "--instance", "../../etc/passwd"}, std::nullopt},
      {{"lumaphore", "--instance"}, std::nullopt},
      {{"/tmp/Lumaphore3"}, "Lumaphore1"},
      {{}, "Lumaphore1"},
  };
  for (const auto& c : cases) {
    std::string error;
    // The last argument is streamed so a failing case can be told apart.
    EXPECT_EQ(selectInstanceName(c.args, &error), c.expected) << (c.args.empty() ? "" : c.args.back());
    // The error text must be empty exactly when a name is returned, and filled when selection
    // fails.
    EXPECT_EQ(error.empty(), c.expected.has_value()) << error;
  }
  std::string error;
  // Loading by name refuses a relative path too and says why.
  EXPECT_FALSE(loadInstanceInfo("../console/Info", &error));
  EXPECT_FALSE(error.empty());
}

TEST(InstanceInfo, MainBundleIsSettable) {
  // Before anything is set, a test program (not an instance) gets a recorder identity.
  EXPECT_FALSE(mainBundleInfo().identifier().empty());
  auto info = loadInstanceInfo("Lumaphore7");
  ASSERT_TRUE(info);
  setMainBundleInfo(*info);
  EXPECT_EQ(mainBundleInfo().identifier(), "com.quorvanmedia.Lumaphore7");
  // 1025 plus the trailing 7 of the instance name.
  EXPECT_EQ(mainBundleInfo().portNumber(), 1032);
}

TEST(InstanceInfo, MissingKeysHaveTheirFallbacks) {
  // A default-constructed BundleInfo has no keys at all, so each accessor shows its fallback.
  BundleInfo empty;
  EXPECT_EQ(empty.portNumber(), 0);
  EXPECT_EQ(empty.shortVersion(), std::nullopt);
  EXPECT_EQ(empty.version(), std::nullopt);
  EXPECT_EQ(empty.bonjourSuffix(), "");
  EXPECT_TRUE(empty.dateFormats().empty());
  EXPECT_FALSE(empty.backgroundOnly());
  // A port stored as a string still gives its integer value.
  BundleInfo text{PlistDictionary{{"Port Number", "1030"}}};
  EXPECT_EQ(text.portNumber(), 1030);
}
