// The batch list's two imports on any bytes. Never a fault; what an accepted import hands back is
// a list the window can take (each entry a new record or a place of the old list, no place twice,
// at most kMaxRecords).
//
// The first byte picks what the rest is:
//  0: an XML list file, applied to a list of five records.
//  1: a script of events, written as an XML list of good records with identifiers from a small
//     set and each update behaviour, applied to the same list. The result must be the one a plain
//     list worked through one event at a time (first record with the identifier, by a linear
//     search) makes: the reference for the import's identifier chains.
//  2: a tab-delimited list in Mac OS Roman. Its text must be the one a table of iconv's
//     "MACINTOSH" conversion of each byte alone gives.
#include "fuzz_support.h"
#include "recorder/tape/batch_capture_list.h"

#include <fmt/format.h>
#include <iconv.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using tape::BatchListImport;

const std::vector<std::string> kListIdentifiers = {"A", "B", "A", "", "C"};

tape::BatchListContext context() {
  tape::BatchListContext ctx;
  ctx.rate = {25.0, false};
  ctx.timeCodeRate = {25.0, false};
  ctx.deckRate = tape::TimeCodeRate{25.0, false};
  return ctx;  // every recording name taken
}

// The UTF-8 of each Mac OS Roman byte, converted alone by iconv.
std::array<std::string, 256> gMacRoman;

void buildMacRomanTable() {
  iconv_t cd = ::iconv_open("UTF-8", "MACINTOSH");
  fuzzsupport::check(cd != reinterpret_cast<iconv_t>(-1), "iconv knows MACINTOSH");
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char out[8];
    char* inPtr = &in;
    char* outPtr = out;
    std::size_t inLeft = 1, outLeft = sizeof out;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
      gMacRoman[static_cast<std::size_t>(b)].assign(out, sizeof out - outLeft);
  }
  ::iconv_close(cd);
}

// What holds of every accepted import.
void checkShape(const BatchListImport& import, std::size_t given) {
  if (!import.accepted) {
    fuzzsupport::check(!import.logLine.empty() && !import.alertMessage.empty(), "a refusal says why");
    return;
  }
  fuzzsupport::check(import.entries.size() <= tape::BatchCaptureList::kMaxRecords, "the bound holds");
  std::vector<bool> seen(given, false);
  for (const auto& entry : import.entries) {
    if (entry.added) continue;
    fuzzsupport::check(entry.kept < given, "a kept entry is a place of the old list");
    fuzzsupport::check(!seen[entry.kept], "no place of the old list is kept twice");
    seen[entry.kept] = true;
  }
}

// One event of a script: an update behaviour (none: the one before stands), an identifier (none:
// the record gets a fresh one) and the record's name.
struct Event {
  std::optional<std::string> behavior;
  std::optional<std::string> uuid;
  std::string name;
};

std::vector<Event> scriptOf(const std::uint8_t* data, std::size_t size) {
  static const char* const kBehaviors[] = {"add", "replace", "replaceoradd", "delete", "Delete", "skip"};
  static const char* const kIds[] = {"A", "B", "C", "", "a", "D"};
  std::vector<Event> events;
  for (std::size_t at = 0; at + 1 < size; at += 2) {
    Event e;
    const int b = data[at] % 8, u = data[at + 1] % 8;
    if (b < 6) e.behavior = kBehaviors[b];
    if (u < 6) e.uuid = kIds[u];
    e.name = fmt::format("n{}", events.size());
    events.push_back(std::move(e));
  }
  return events;
}

std::string xmlOf(const std::vector<Event>& events) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<batchcapturelist>\n";
  for (const auto& e : events) {
    xml += "<event>";
    if (e.behavior) xml += "<updatebehavior>" + *e.behavior + "</updatebehavior>";
    if (e.uuid) xml += "<uuid>" + *e.uuid + "</uuid>";
    xml += "<recordingname>" + e.name +
           "</recordingname><reelname>R</reelname><tcin>01:00:00:00</tcin><tcout>01:00:10:00</tcout></event>\n";
  }
  return xml + "</batchcapturelist>\n";
}

// An entry of the reference list: the place of the old list it keeps, or the name of the event
// that added it.
using Kept = std::variant<std::size_t, std::string>;

std::vector<Kept> referenceOf(const std::vector<Event>& events) {
  struct Item {
    std::optional<std::string> uuid;  // none: a fresh identifier nothing else has
    Kept what;
  };
  std::vector<Item> list;
  for (std::size_t i = 0; i < kListIdentifiers.size(); ++i) list.push_back({kListIdentifiers[i], i});
  const auto first = [&list](const std::optional<std::string>& uuid) -> Item* {
    if (!uuid) return nullptr;
    for (auto& item : list)
      if (item.uuid == uuid) return &item;
    return nullptr;
  };
  std::string behavior = "replaceoradd";  // the behaviour of an event stands for the events after it
  for (const auto& e : events) {
    if (e.behavior) behavior = *e.behavior;
    if (behavior == "delete") {
      if (Item* item = first(e.uuid)) list.erase(list.begin() + (item - list.data()));
    } else if (behavior == "add") {
      list.push_back({e.uuid, e.name});
    } else if (behavior == "replace" || behavior == "replaceoradd") {
      if (Item* item = first(e.uuid)) item->what = e.name;
      else if (behavior == "replaceoradd") list.push_back({e.uuid, e.name});
    }
  }
  std::vector<Kept> out;
  for (const auto& item : list) out.push_back(item.what);
  return out;
}

void runScript(const std::uint8_t* data, std::size_t size) {
  const auto events = scriptOf(data, size);
  const BatchListImport import = tape::prepareBatchListImport(xmlOf(events), kListIdentifiers, context());
  fuzzsupport::check(import.accepted, "a list of good records is taken");
  checkShape(import, kListIdentifiers.size());
  const auto reference = referenceOf(events);
  fuzzsupport::check(import.entries.size() == reference.size(), "as many records as the reference list");
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const auto& entry = import.entries[i];
    const Kept ours = entry.added ? Kept(entry.added->recordingName()) : Kept(entry.kept);
    fuzzsupport::check(ours == reference[i], "each record is the reference list's");
  }
}

void runTabDelimited(std::string_view bytes) {
  std::string expected;
  for (unsigned char b : bytes) expected += gMacRoman[b];
  fuzzsupport::check(tape::macRomanToUTF8(bytes) == expected, "Mac OS Roman reads as iconv reads each byte");
  const BatchListImport import = tape::prepareTabDelimitedImport(bytes, context());
  checkShape(import, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  buildMacRomanTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzzsupport::pick(data, size, 3);
  if (!input) return 0;
  switch (input->mode) {
    case 0:
      checkShape(tape::prepareBatchListImport(input->text(), kListIdentifiers, context()), kListIdentifiers.size());
      break;
    case 1: runScript(input->data, input->size); break;
    default: runTabDelimited(input->text()); break;
  }
  return 0;
}
