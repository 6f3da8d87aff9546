/*
 * Holds a recorder's destination list as property-list dictionaries and applies the editing rules
 * between kinds. Rows come in through the constructor or addRow, are read and changed cell by cell
 * through objectValue and setObjectValue, and are checked by problem before the list is written
 * out as XML for the recorder. The row vector is the only state, and every entry in it is a
 * dictionary.
 */
#include "console/destinations_table.h"

#include "console/console_formatters.h"
#include "platform/foundation/plist_xml.h"

#include <algorithm>
#include <set>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace console {

namespace {

// The four kind columns; "folderPath" is the only other column that setObjectValue accepts.
constexpr std::string_view kKinds[] = {"proxy", "highRes", "highResReference", "proxyReference"};

// A row that is not a dictionary, or that lacks the key, reads as false.
bool flag(const PlistValue& row, std::string_view key) {
  const PlistDictionary* d = row.dictionary();
  const PlistValue* v = d ? d->find(key) : nullptr;
  return v && v->toBool();
}

}  // namespace

DestinationsTable::DestinationsTable(PlistArray destinations) {
  // Only dictionaries are destinations.
  for (PlistValue& v : destinations)
    if (v.dictionary()) rows_.push_back(std::move(v));
}

PlistValue DestinationsTable::objectValue(std::string_view column, int row) const {
  if (row < 0 || row >= numberOfRows()) return {};
  const PlistDictionary* d = rows_[static_cast<std::size_t>(row)].dictionary();
  // Every row is a dictionary (the constructor filters, addRow appends one), so d is non-null.
  const PlistValue* v = d->find(column);
  // A non-string folder reads as ""; every other column name, unknown ones included, reads as a
  // boolean.
  if (column == "folderPath") return v && v->string() ? *v : PlistValue("");
  return PlistValue(v ? v->toBool() : false);
}

void DestinationsTable::setObjectValue(const PlistValue& value, std::string_view column, int row) {
  if (row < 0 || row >= numberOfRows()) return;
  PlistDictionary* d = rows_[static_cast<std::size_t>(row)].dictionary();
  if (column == "folderPath") {
    // A folder path is one line of text.
    d->set("folderPath", PlistValue(stripControlCharacters(value.string() ? *value.string() : value.toString())));
    return;
  }
  // Unknown column names are ignored, so a row never gains other keys from here.
  if (std::find(std::begin(kKinds), std::end(kKinds), column) == std::end(kKinds)) return;
  const bool on = value.toBool();
  d->set(std::string(column), PlistValue(on));
  // Switching a kind off touches only that key, so a row can end up with no kind at all.
  if (!on) return;
  // A destination has exactly one kind.
  for (std::string_view other : kKinds)
    if (other != column) d->set(std::string(other), PlistValue(false));
  // Example with three rows: switching proxy on in row 1 clears proxy in rows 0 and 2 and leaves
  // their other kinds alone.
  if (column == "proxy")
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (static_cast<int>(i) != row) rows_[i].dictionary()->set("proxy", PlistValue(false));
}

void DestinationsTable::addRow() {
  // A new row is a high-resolution destination at the root folder.
  rows_.emplace_back(PlistDictionary{{"folderPath", "/"}, {"proxy", false}, {"highRes", true}});
}

void DestinationsTable::removeRow(int row) {
  if (row >= 0 && row < numberOfRows()) rows_.erase(rows_.begin() + row);
}

bool DestinationsTable::anyRow(std::string_view key) const {
  return std::any_of(rows_.begin(), rows_.end(), [key](const PlistValue& r) { return flag(r, key); });
}

bool DestinationsTable::highresRefWithoutHighRes() const { return anyRow("highResReference") && !anyRow("highRes"); }

bool DestinationsTable::proxyRefWithoutproxy() const { return anyRow("proxyReference") && !anyRow("proxy"); }

// Folders are compared as exact text: "/a" and "/a/" differ, while two rows without a string
// folder both count as "" and are duplicates.
bool DestinationsTable::checkForDuplicateDestinations() const {
  std::set<std::string> seen;
  for (const PlistValue& r : rows_) {
    const PlistValue* folder = r.dictionary()->find("folderPath");
    const std::string text = folder && folder->string() ? *folder->string() : std::string();
    if (!seen.insert(text).second) return true;
  }
  return false;
}

std::optional<DestinationProblem> DestinationsTable::problem() const {
  // The checks run in a fixed order, and only the first one that fails is reported.
  if (highresRefWithoutHighRes())
    return DestinationProblem{"No Destination set for the High Resolution file",
                              "As you have enabled one destination for a High Resolution reference file, you must also "
                              "enable at least one path for the High Resolution self-contained file."};
  if (proxyRefWithoutproxy())
    return DestinationProblem{"No destination set for the Proxy file",
                              "As you have enabled one destination for a Proxy reference file, you must also enable at "
                              "least one path for the Proxy self-contained file."};
  if (checkForDuplicateDestinations())
    return DestinationProblem{"Duplicate Destination Error",
                              "The same path is referenced for two or more destinations. Please correct this and try "
                              "again."};
  return std::nullopt;
}

std::string DestinationsTable::recordingDestinationsArrayAsPlistString() const {
  // The rows are written as they stand, including any other keys the original dictionaries
  // carried.
  return platform::writePlist(PlistValue(rows_));
}

}  // namespace console
