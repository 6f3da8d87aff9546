// The XML property-list reader on any bytes: it must answer with a value or a reason, never
// fault, and refuse every document libxml2 refuses (what xmllint says). What it accepts must
// survive writing: the written text reads back, and writing that gives the same text (the first
// write settles what the format cannot carry: control characters, fractions of dates). The
// readings piece by piece (a long list item by item, a large settings file in two steps) agree
// with the whole reading.
#include "fuzz_support.h"
#include "platform/foundation/plist_xml.h"
#include "support/xml_verdict.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

namespace {

platform::XmlReader::Source sourceOf(std::string_view input, std::size_t& offset) {
  return [input, &offset](char* buffer, std::size_t size, std::string*) {
    const std::size_t n = std::min(size, input.size() - offset);
    std::memcpy(buffer, input.data() + offset, n);
    offset += n;
    return static_cast<std::ptrdiff_t>(n);
  };
}

// The readings that never hold a long document whole (an array item by item; a dictionary's small
// values first and the rest after) take what the whole reading takes and give what it gives.
void checkPieceByPieceReadings(std::string_view input, const std::optional<platform::PlistValue>& value) {
  std::size_t offset = 0;
  platform::PlistArray items;
  const bool itemsRead =
      platform::readPlistArrayItems(sourceOf(input, offset), [&items](platform::PlistValue&& item) {
        items.push_back(std::move(item));
      });
  fuzzsupport::check(itemsRead == (value && value->array()), "an array is read item by item when it is read whole");
  if (itemsRead)
    fuzzsupport::check(platform::writePlist(platform::PlistValue(items)) == platform::writePlist(*value),
                       "an array read item by item has the items read whole");
  offset = 0;
  std::vector<std::string> later;
  auto first = platform::readPlistDictionarySelectively(
      sourceOf(input, offset), [](std::string_view) { return true; }, 64, later);
  fuzzsupport::check(first.has_value() == (value && value->dictionary()),
                     "a dictionary is read in two steps when it is read whole");
  if (!first) return;
  offset = 0;
  std::vector<std::string> others;
  const auto second = platform::readPlistDictionarySelectively(
      sourceOf(input, offset),
      [&later](std::string_view key) { return std::find(later.begin(), later.end(), key) != later.end(); },
      SIZE_MAX, others);
  fuzzsupport::check(second.has_value(), "the second step reads what the first did");
  for (const auto& key : later) first->set(key, (*second)[key]);
  fuzzsupport::check(platform::writePlist(platform::PlistValue(*first)) == platform::writePlist(*value),
                     "a dictionary read in two steps is the dictionary read whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::asText(data, size);
  std::string error;
  const auto value = platform::parsePlist(input, &error);
  checkPieceByPieceReadings(input, value);
  if (!value) {
    fuzzsupport::check(!error.empty(), "a refused property list has a reason");
    return 0;
  }
  fuzzsupport::check(testsupport::libxml2Accepts(input), "a document libxml2 refuses is refused");
  const std::string written = platform::writePlist(*value);
  std::string rereadError;
  const auto reread = platform::parsePlist(written, &rereadError);
  fuzzsupport::check(reread.has_value(), "a written property list reads back");
  fuzzsupport::check(platform::writePlist(*reread) == written, "a written property list is written again the same");
  fuzzsupport::check(testsupport::libxml2Accepts(written), "libxml2 reads a written property list");
  return 0;
}
