#pragma once
// The XML property-list format in Apple's layout: the XML declaration, the Apple DOCTYPE,
// <plist version="1.0">, one value, tab indentation. Dates are ISO 8601 in UTC with "Z", data is
// Base64, integers run from INT64_MIN to UINT64_MAX, reals are written so that they read back
// exactly (C locale), booleans are <true/> and <false/>, dictionaries keep their key order and
// empty containers are written <array/> and <dict/>.
#include "platform/foundation/plist.h"
#include "platform/foundation/xml_reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Containers nested deeper than this are refused when reading.
inline constexpr int kPlistMaxDepth = 512;

// Parses an XML property list. Malformed input, unknown elements, numbers out of range and
// nesting deeper than kPlistMaxDepth give nullopt and, when error is given, a one-line reason.
// Loads no DTD and fetches nothing.
std::optional<PlistValue> parsePlist(std::string_view bytes, std::string* error = nullptr);

// The XML property-list text of value (a null value is written as an empty string). Text that
// XML cannot carry (most control characters) is left out of strings and keys.
std::string writePlist(const PlistValue& value);

std::optional<PlistValue> readPlistFile(const std::string& path, std::string* error = nullptr);

// Reads a property list of one array whose items are handed to item one at a time, as each is
// read, so that a long list is never held whole (nor the text it is read from). False, with the
// reason when error is given, when the document is not such a property list: the items handed
// over before the fault was found are then the caller's to drop. The checks are parsePlist's.
using PlistItemSink = std::function<void(PlistValue&& item)>;
bool readPlistArrayItems(const XmlReader::Source& source, const PlistItemSink& item, std::string* error = nullptr);
// The same from a file of at most 256 MiB, read a piece at a time.
bool readPlistArrayFileItems(const std::string& path, const PlistItemSink& item, std::string* error = nullptr);

// A property list of one dictionary read with the checks of parsePlist, whose entries' values are
// built only where build(key) says so and while they take less than about inlineBytes of memory:
// an entry left unbuilt (its key in notBuilt, in order) is in the dictionary, in its place, as a
// null value. For a file too large to read whole before its first use: the small settings first,
// the long lists in a second reading. None, with why, when it is not such a property list.
std::optional<PlistDictionary> readPlistDictionarySelectively(const XmlReader::Source& source,
                                                              const std::function<bool(std::string_view key)>& build,
                                                              std::size_t inlineBytes,
                                                              std::vector<std::string>& notBuilt,
                                                              std::string* error = nullptr);

// Writes atomically with the given mode (0600 for private files such as user defaults).
bool writePlistFile(const std::string& path, const PlistValue& value, std::string* error = nullptr,
                    unsigned mode = 0644);

// The items of an array, handed one at a time to add, in order.
using PlistItems = std::function<void(const std::function<void(const PlistValue&)>& add)>;
// Writes a property list of one array as writePlistFile does (the same bytes), with the array's
// items made and written one at a time, so that a long list is never held whole in memory.
bool writePlistArrayFile(const std::string& path, const PlistItems& items, std::string* error = nullptr,
                         unsigned mode = 0644);

// ISO 8601 forms used by the format: "2026-12-13T14:05:09Z" (whole seconds, rounded down).
std::string formatPlistDate(PlistDate date);
// Accepts "YYYY[-MM[-DD[THH[:MM[:SS[.fraction]]]]]]" with an optional "Z".
std::optional<PlistDate> parsePlistDate(std::string_view text);

std::string base64Encode(const std::uint8_t* bytes, std::size_t size);
// White space is skipped; anything else outside the alphabet, or bad padding, fails.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace platform
