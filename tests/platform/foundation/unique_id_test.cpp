/*
 * Checks that a thousand generated IDs each match upper-case hex in 8-4-4-4-12 groups, with no
 * repeats.
 */
#include "platform/foundation/unique_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using platform::GenerateUniqueID;

TEST(GenerateUniqueID, UpperCaseHexInGroupsOf8_4_4_4_12AndNeverRepeated) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = GenerateUniqueID::generateUniqueID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // insert returns false in second when the set already holds this ID, so any repeat fails here.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}
