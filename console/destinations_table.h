#pragma once
// The destinations of a recorder as the settings sheet and the event editor edit them: one
// dictionary per destination ("folderPath", "proxy", "highRes", "highResReference",
// "proxyReference"), where switching a kind on switches the row's other kinds off (and "proxy" off
// in every other row: one proxy destination at most), and the checks made before the list is sent.
#include "platform/foundation/plist.h"

#include <optional>
#include <string>
#include <string_view>

namespace console {

// A check that failed: the alert's title and text.
struct DestinationProblem {
  std::string title;
  std::string text;
};

class DestinationsTable {
 public:
  // The table's columns, in order.
  static constexpr const char* kColumns[] = {"folderPath", "proxy", "highRes", "highResReference", "proxyReference"};
  static constexpr int kColumnCount = 5;

  DestinationsTable() = default;
  explicit DestinationsTable(platform::PlistArray destinations);

  const platform::PlistArray& destinations() const { return rows_; }
  int numberOfRows() const { return static_cast<int>(rows_.size()); }
  // The row's value for a column key (a folder text or a boolean); null outside the table.
  platform::PlistValue objectValue(std::string_view column, int row) const;
  // Stores the value; a kind switched on switches the row's other kinds off, and "proxy" also
  // every other row's "proxy".
  void setObjectValue(const platform::PlistValue& value, std::string_view column, int row);
  // Appends {"folderPath": "/", "proxy": NO, "highRes": YES}.
  void addRow();
  // Removes a row (nothing when out of range).
  void removeRow(int row);

  // In order: a high-resolution reference without a high-resolution destination, a proxy
  // reference without a proxy destination, two destinations with the same folder.
  std::optional<DestinationProblem> problem() const;
  bool highresRefWithoutHighRes() const;
  bool proxyRefWithoutproxy() const;
  bool checkForDuplicateDestinations() const;

  // The list as an XML property list (UTF-8), the argument of SETDESTINATIONS.
  std::string recordingDestinationsArrayAsPlistString() const;

 private:
  bool anyRow(std::string_view key) const;

  platform::PlistArray rows_;
};

}  // namespace console
