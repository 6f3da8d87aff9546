#include "recorder/tape/batch_capture_list.h"

#include <fmt/format.h>
#include <iconv.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <numeric>
#include <unordered_map>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/free_memory.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/tape/batch_capture_status.h"
#include "recorder/timecode/time_code_formatter.h"

namespace tape {

namespace {

constexpr const char* kBatchCaptureArrayKey = "batchCaptureArray";
constexpr const char* kBatchListFileName = "batchlist";
constexpr const char* kImportErrorTitle = "XML Import Error";

BatchCaptureList* gShared = nullptr;

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

TimeCodeFormatter formatterAt(TimeCodeRate rate) {
  TimeCodeFormatter f;
  f.setFramesPerSecond(rate.framesPerSecond);
  f.setDropFrame(rate.dropFrame);
  return f;
}

// Why a record from a list file is refused, or none: its name must pass the recording-name rule.
std::optional<std::string> recordRefusal(const BatchCaptureRecord& r, const BatchListContext& context) {
  if (context.isValidRecordingName && !context.isValidRecordingName(r.recordingName()))
    return std::string("its name is not a valid recording name");
  return std::nullopt;
}

// The log line and alert text of a refused record.
std::string refusedRecordText(const BatchCaptureRecord& r, const std::string& reason) {
  return fmt::format("batch record \"{}\" refused: {}", platform::escapeControlCharacters(r.recordingName()), reason);
}

// Before a deck has answered its rate is not known, but a deck counts 25 or 30 labels a second
// (29.97 counting as 30, drop frame or not): a label that is none at 30 either way is none on any
// deck, and two labels are in the same order at every rate.
std::optional<TimeCodeRecordValue> pointOnAnyDeck(std::string_view text) {
  for (const bool drop : {false, true})
    if (auto point = capturePointFromText(text, 30.0, drop, nullptr)) return point;
  return std::nullopt;
}

// A record whose points cannot be captured as they are (a label that was no time code, a point
// missing, an out point not after its in point) is kept with the points it has: the list loses
// none of its clips, and the capture fails that clip with the same reason. badLabel: why a label
// of the record is no time code (once a deck has answered the label is not taken; before, it is
// kept as written).
void noteUncapturablePoints(const BatchCaptureRecord& r, const std::optional<std::string>& badLabel,
                            BatchListImport& result) {
  std::string problem;
  // Kept as text, to be read once the deck's rate is known.
  if (r.inLabel() || r.outLabel()) ++result.recordsWithLabels;
  if (badLabel) problem = *badLabel;
  else if (!r.inPoint() && !r.inLabel()) problem = "it has no in point";
  else if (!r.outPoint() && !r.outLabel()) problem = "it has no out point";
  else if (r.inLabel() || r.outLabel()) {
    // A range reversed at any rate is named now.
    const auto in = r.inLabel() ? pointOnAnyDeck(*r.inLabel()) : std::nullopt;
    const auto out = r.outLabel() ? pointOnAnyDeck(*r.outLabel()) : std::nullopt;
    if (in && out && !(rangeSeconds(*in, *out) > 0))
      problem =
          fmt::format("its out point {} is not after its in point {}", platform::escapeControlCharacters(*r.outLabel()),
                      platform::escapeControlCharacters(*r.inLabel()));
    if (problem.empty()) return;
  } else if (!(r.duration() > 0))
    problem =
        fmt::format("its out point {} is not after its in point {}", r.outPoint()->string(), r.inPoint()->string());
  else return;
  if (result.notes.size() < BatchListImport::kMaxNotes)
    result.notes.push_back(fmt::format("Batch record \"{}\" imported, but it cannot be captured as it is: {}",
                                       platform::escapeControlCharacters(r.recordingName()), problem));
  else ++result.notesLeftOut;
}

// The lines of a text, split at CR, LF and CRLF.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// The in (or out) point of a record from a list file's label: read as a typed point is, as a label
// of the deck's time code; no point, with why (the first one) for the message naming the record,
// when it is none at the deck's rate. Before a deck has answered the text is kept, to be read at
// the deck's rate when it is needed.
void takeLabel(BatchCaptureRecord& record, bool in, std::string_view text, const BatchListContext& ctx,
               std::optional<std::string>& refusal) {
  if (!ctx.deckRate) {
    // Kept as written; a label that is no time code on any deck is named now.
    if (!pointOnAnyDeck(text) && !refusal)
      refusal =
          pointTextRefusal(in ? "in point" : "out point", text, "is not a time code at 25 or 30 frames per second");
    if (in) record.setInLabel(std::string(text));
    else record.setOutLabel(std::string(text));
    return;
  }
  std::string why;
  auto point = deckPointFromText(text, ctx.deckRate, &why);
  if (!point && !refusal) refusal = pointTextRefusal(in ? "in point" : "out point", text, why);
  if (in) record.setInPoint(std::move(point));
  else record.setOutPoint(std::move(point));
}

}  // namespace

std::string macRomanToUTF8(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "MACINTOSH");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
  std::string out(bytes.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    if (::iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    // Every byte has a character in Mac OS Roman; skip anything the converter still refuses.
    ++in;
    --inLeft;
  }
  ::iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

namespace {

// The stored list's records, each made as its item is read: a long list is never held whole in
// another form (nor its file's text) beside them.
std::vector<BatchCaptureRecordPtr> readRecords(platform::ListFile& store, TimeCodeRate rate) {
  std::vector<BatchCaptureRecordPtr> records;
  const bool read = store.readItems([&records, rate](platform::PlistValue&& item) {
    if (const auto* d = item.dictionary()) records.push_back(BatchCaptureRecord::initWithDictionary(*d, rate));
  });
  if (!read) records.clear();
  return records;
}

}  // namespace

BatchCaptureList::BatchCaptureList(std::shared_ptr<platform::UserDefaults> defaults, ContextProvider context)
    : defaults_(defaults ? std::move(defaults) : platform::UserDefaults::standard()),
      context_(std::move(context)),
      store_(defaults_, kBatchCaptureArrayKey, kBatchListFileName) {}

BatchCaptureList::~BatchCaptureList() {
  *alive_ = false;
  importer_.waitUntilIdle();
  store_.flush();
}

BatchCaptureList* BatchCaptureList::shared() { return gShared; }
void BatchCaptureList::setShared(BatchCaptureList* list) { gShared = list; }

BatchListContext BatchCaptureList::context() const { return context_ ? context_() : BatchListContext{}; }

void BatchCaptureList::changed() {
  ++generation_;
  if (observer_) observer_();
  reloadBatchCaptureRecordTableView();
}

void BatchCaptureList::add(BatchCaptureRecordPtr record) {
  if (!record) return;
  records().push_back(std::move(record));
  changed();
}

bool BatchCaptureList::remove(std::size_t index) {
  if (index >= records().size()) return false;
  records().erase(records().begin() + static_cast<std::ptrdiff_t>(index));
  changed();
  return true;
}

bool BatchCaptureList::removeRecord(const BatchCaptureRecord* record) {
  auto it = std::find_if(records().begin(), records().end(), [&](const auto& r) { return r.get() == record; });
  if (it == records().end()) return false;
  records().erase(it);
  changed();
  return true;
}

bool BatchCaptureList::replace(std::size_t index, BatchCaptureRecordPtr record) {
  if (index >= records().size() || !record) return false;
  records()[index] = std::move(record);
  changed();
  return true;
}

void BatchCaptureList::clear() {
  records().clear();
  changed();
}

void BatchCaptureList::sort() {
  std::stable_sort(records().begin(), records().end(), [](const auto& a, const auto& b) {
    const int byReel = ::strcasecmp(a->reelName().c_str(), b->reelName().c_str());
    if (byReel != 0) return byReel < 0;
    return a->inPointDouble() < b->inPointDouble();
  });
  changed();
}

void BatchCaptureList::load() {
  loading_.reset();
  records_.clear();
  const TimeCodeRate rate = context().rate;
  if (store_.hasFile() || store_.holdForMove()) {
    // Read and made into records off the main thread (100,000 stored clips held the launch for
    // seconds); the list waits for them where it is used before they are in. A list under the old
    // key is moved to its file meanwhile, on the store's writer: the records are in without
    // waiting for the disk, and the settings' writes wait for the move instead of writing the
    // whole list again.
    auto pending = std::make_shared<PendingLoad>();
    loading_ = pending;
    importer_.async([this, alive = alive_, pending, rate] {
      std::vector<BatchCaptureRecordPtr> records = readRecords(store_, rate);
      // What the reading used is gone: its pages go back to the system.
      platform::releaseFreedMemory();
      pending->deliver(std::move(records));
      platform::performOnMainThread([this, alive, pending] {
        if (*alive && loading_ == pending) takeLoadedRecords();
      });
    });
    return;
  }
  records_ = readRecords(store_, rate);
  changed();
}

void BatchCaptureList::takeLoadedRecords() const {
  const std::shared_ptr<PendingLoad> pending = std::move(loading_);
  loading_.reset();
  records_ = pending->take();
  const_cast<BatchCaptureList*>(this)->changed();
}

std::vector<BatchCaptureRecordPtr>& BatchCaptureList::records() const {
  if (loading_) takeLoadedRecords();
  return records_;
}

const std::vector<BatchCaptureRecordPtr>& BatchCaptureList::items() const { return records(); }
std::size_t BatchCaptureList::size() const { return records().size(); }

void BatchCaptureList::save(std::function<void(bool)> done) const {
  // Copies of the records are taken here (the window and the engine change them on this thread);
  // their dictionaries and the file are made on the writer's thread.
  auto copies = std::make_shared<std::vector<BatchCaptureRecord>>();
  copies->reserve(records().size());
  for (const auto& r : records()) copies->push_back(*r);
  std::function<void(bool)> whenWritten;
  if (done)
    whenWritten = [alive = alive_, done = std::move(done)](bool written) {
      platform::performOnMainThread([alive, done, written] {
        if (*alive) done(written);
      });
    };
  store_.save(
      [copies](const auto& add) {
        for (const auto& r : *copies) add(platform::PlistValue(r.dictionary()));
      },
      std::move(whenWritten));
}

bool BatchCaptureList::flush() const { return store_.flush(); }

bool BatchCaptureList::failImport(const std::string& title, const std::string& message, const std::string& logLine,
                                  bool silent) {
  platform::writeProblemToLogf("{}", logLine);
  if (!silent) platform::presentAlert({title, message, {"OK"}, 0, platform::AlertStyle::Critical});
  return false;
}

bool BatchCaptureList::finishImport(std::vector<BatchCaptureRecordPtr> records, bool silent,
                                    std::function<void(bool)> saved) {
  this->records() = std::move(records);
  // The records replaced are gone: their pages go back to the system before the save's copies
  // are made (a long list would otherwise be held three times over at this point).
  platform::releaseFreedMemory();
  platform::writeToLog("Successfully imported batch list");
  // Handed to the writer before the alert, which may wait for the user.
  save(std::move(saved));
  changed();
  if (!silent)
    platform::presentAlert({"XML Import Success!",
                            "The XML schedule file was successfully imported.",
                            {"OK"},
                            0,
                            platform::AlertStyle::Informational});
  return true;
}

bool BatchCaptureList::importXMLFile(const std::string& path, bool silent) {
  std::string error;
  auto bytes = platform::readFileBounded(path, kMaxListFileBytes, &error);
  if (!bytes)
    return failImport(kImportErrorTitle, "This file is not readable. Please make sure it is readable and try again.",
                      "XML Import Error: the file is not readable", silent);
  return importXMLData(*bytes, silent);
}

ListIdentifiers::ListIdentifiers(const std::vector<std::string>& identifiers) {
  std::size_t bytes = 0;
  for (const auto& id : identifiers) bytes += id.size();
  reserve(identifiers.size(), bytes);
  for (const auto& id : identifiers) push_back(id);
}

void ListIdentifiers::reserve(std::size_t count, std::size_t bytes) {
  ends_.reserve(count);
  text_.reserve(bytes);
}

void ListIdentifiers::push_back(std::string_view identifier) {
  text_.append(identifier);
  ends_.push_back(text_.size());
}

BatchListImport prepareBatchListImport(std::string_view bytes, const ListIdentifiers& uuids,
                                       const BatchListContext& ctx) {
  BatchListImport result;
  auto refuse = [&result](std::string message, std::string logLine) {
    result.alertTitle = kImportErrorTitle;
    result.alertMessage = std::move(message);
    result.logLine = std::move(logLine);
    return std::move(result);
  };
  const TimeCodeFormatter formatter = formatterAt(ctx.timeCodeRate);

  // The working list: removed entries are left as holes until the end, and each identifier keeps
  // the positions that hold it, in order (a chain through nextSame), so that "the first record
  // with that identifier" is found at once. The list's own identifiers are found by a binary
  // search of their positions sorted by identifier (an identifier's chain kept at its first place
  // there); those the file adds are kept in addedIds, with their chains in a map (an added record
  // may be deleted again). No identifier is copied once more, and a long list's index takes a few
  // bytes a record. Positions are 32 bits: a file within kMaxListFileBytes holds far fewer entries.
  constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  constexpr std::size_t kHole = static_cast<std::size_t>(-1);
  struct Chain {
    std::uint32_t first = kNone, last = kNone;
  };
  const std::size_t given = uuids.size();
  std::vector<BatchListImport::Entry> list;
  std::vector<std::uint32_t> nextSame(given, kNone);
  list.reserve(given);
  for (std::size_t i = 0; i < given; ++i) list.push_back(BatchListImport::Entry{i, nullptr});
  std::vector<std::uint32_t> byIdentifier(given);
  std::iota(byIdentifier.begin(), byIdentifier.end(), 0u);
  std::stable_sort(byIdentifier.begin(), byIdentifier.end(),
                   [&uuids](std::uint32_t a, std::uint32_t b) { return uuids[a] < uuids[b]; });
  std::vector<Chain> chains(given);
  for (std::size_t k = 0; k < given;) {
    std::size_t end = k + 1;
    while (end < given && uuids[byIdentifier[end]] == uuids[byIdentifier[k]]) {
      nextSame[byIdentifier[end - 1]] = byIdentifier[end];
      ++end;
    }
    chains[k] = Chain{byIdentifier[k], byIdentifier[end - 1]};
    k = end;
  }
  std::unordered_map<std::string_view, Chain> addedChains;
  std::deque<std::string> addedIds;
  // The chain of an identifier; a new one is made for an identifier not seen before when `make`.
  const auto chainOf = [&](const std::string& uuid, bool make) -> Chain* {
    const auto at = std::lower_bound(byIdentifier.begin(), byIdentifier.end(), uuid,
                                     [&uuids](std::uint32_t p, const std::string& id) { return uuids[p] < id; });
    if (at != byIdentifier.end() && uuids[*at] == uuid) return &chains[std::size_t(at - byIdentifier.begin())];
    if (const auto found = addedChains.find(uuid); found != addedChains.end()) return &found->second;
    return make ? &addedChains.try_emplace(addedIds.emplace_back(uuid)).first->second : nullptr;
  };
  const auto append = [&](Chain& chain, BatchListImport::Entry entry) {
    const auto index = static_cast<std::uint32_t>(list.size());
    list.push_back(std::move(entry));
    nextSame.push_back(kNone);
    if (chain.last != kNone) nextSame[chain.last] = index;
    else chain.first = index;
    chain.last = index;
  };
  std::size_t count = given;
  const auto firstWith = [&chainOf](const std::string& uuid) -> Chain* {
    Chain* chain = chainOf(uuid, false);
    return chain && chain->first != kNone ? chain : nullptr;
  };

  // The file is read one entry at a time (a long list is never held as a whole document); the
  // first record refused, or the bound, ends the reading.
  std::string behavior = "replaceoradd";
  bool rightRoot = true;
  std::optional<std::pair<std::string, std::string>> refusal;  // alert text, log line
  const auto apply = [&](platform::XmlElement&& event) {
    if (event.name != "event") return true;
    const platform::XmlElement* uuid = nullptr;  // the last one stands
    for (const auto& child : event.children)
      if (equalNoCase(child.name, "uuid")) uuid = &child;
    auto record = uuid ? std::make_shared<BatchCaptureRecord>(uuid->text) : std::make_shared<BatchCaptureRecord>();
    std::optional<std::string> badLabel;
    for (const auto& child : event.children) {
      const std::string& n = child.name;
      if (equalNoCase(n, "updatebehavior")) behavior = child.text;
      else if (equalNoCase(n, "uuid")) continue;  // given above
      else if (equalNoCase(n, "recordingname")) record->setRecordingName(child.text);
      else if (equalNoCase(n, "reelname")) record->setReelName(child.text);
      else if (equalNoCase(n, "tcin") || equalNoCase(n, "tcout")) {
        takeLabel(*record, equalNoCase(n, "tcin"), child.text, ctx, badLabel);
      } else if (equalNoCase(n, "duration")) {
        double seconds = 0.0;
        if (formatter.getObjectValue(seconds, child.text)) record->setDuration(seconds);
      } else if (equalNoCase(n, "device")) {
        try {
          std::size_t used = 0;
          const long long guid = std::stoll(child.text, &used, 10);
          record->setDeviceGUID(static_cast<std::uint64_t>(guid));
        } catch (const std::exception&) {
        }
      }
    }
    if (behavior == "delete") {
      if (auto* at = firstWith(record->uuid())) {
        list[at->first] = BatchListImport::Entry{kHole, nullptr};
        at->first = nextSame[at->first];
        if (at->first == kNone) at->last = kNone;
        --count;
      }
      return true;
    }
    if (behavior != "add" && behavior != "replace" && behavior != "replaceoradd") return true;
    if (const auto reason = recordRefusal(*record, ctx)) {
      const std::string text = refusedRecordText(*record, *reason);
      refusal.emplace("The " + text + ".", "XML Import Error: " + text);
      return false;
    }
    noteUncapturablePoints(*record, badLabel, result);
    auto* at = behavior == "add" ? nullptr : firstWith(record->uuid());
    if (at) {
      list[at->first] = BatchListImport::Entry{0, record};
    } else if (behavior != "replace") {
      append(*chainOf(record->uuid(), true), BatchListImport::Entry{0, record});
      ++count;
    }
    if (count > BatchCaptureList::kMaxRecords) {
      refusal.emplace(fmt::format("The batch list cannot hold more than {} records.", BatchCaptureList::kMaxRecords),
                      fmt::format("XML Import Error: more than {} batch records", BatchCaptureList::kMaxRecords));
      return false;
    }
    return true;
  };
  std::string error;
  const bool parsed = platform::parseXmlChildren(
      bytes, [&rightRoot](const platform::XmlElement& root) { return rightRoot = root.name == "batchcapturelist"; },
      apply, &error);
  if (!parsed)
    return refuse(
        fmt::format("This file is not a correct XML file. Please verify its contents and try again ({})", error),
        "XML Import Error: the file is not a correct XML file");
  if (!rightRoot)
    return refuse(
        "The file does not match the required format (root element != 'batchcapturelist'). Please check "
        "the XML format and try again.",
        "XML Import Error: the file does not contain the 'batchcapturelist' tag");
  if (refusal) return refuse(std::move(refusal->first), std::move(refusal->second));
  std::erase_if(list, [](const BatchListImport::Entry& e) { return !e.added && e.kept == kHole; });
  result.entries = std::move(list);
  result.accepted = true;
  return result;
}

ListIdentifiers BatchCaptureList::uuids() const {
  std::size_t bytes = 0;
  for (const auto& r : records()) bytes += r->uuid().size();
  ListIdentifiers out;
  out.reserve(records().size(), bytes);
  for (const auto& r : records()) out.push_back(r->uuid());
  return out;
}

bool BatchCaptureList::applyImport(BatchListImport import, bool silent, std::function<void(bool)> saved) {
  if (!import.accepted) return failImport(import.alertTitle, import.alertMessage, import.logLine, silent);
  for (const auto& note : import.notes) platform::writeProblemToLogf("{}", note);
  if (import.notesLeftOut > 0)
    platform::writeProblemToLogf("{} more batch records imported that cannot be captured as they are",
                                 import.notesLeftOut);
  if (import.recordsWithLabels > 0)
    platform::writeToLogf(
        "{} batch records imported keep their points as written until a deck answers: they are "
        "read at the deck's rate when they are used",
        import.recordsWithLabels);
  std::vector<BatchCaptureRecordPtr> list;
  list.reserve(import.entries.size());
  for (auto& entry : import.entries) list.push_back(entry.added ? std::move(entry.added) : records()[entry.kept]);
  return finishImport(std::move(list), silent, std::move(saved));
}

bool BatchCaptureList::importXMLData(std::string_view bytes, bool silent) {
  return applyImport(prepareBatchListImport(bytes, uuids(), context()), silent);
}

void BatchCaptureList::importXMLDataInBackground(std::string bytes, std::function<void(bool)> done) {
  startBackgroundImport(std::make_shared<platform::BytesOnce>(std::move(bytes)), imports_.begin(std::move(done)),
                        false);
}

void BatchCaptureList::importXMLFileInBackground(std::function<std::optional<std::string>()> read,
                                                 std::function<void(bool)> done, bool alerts) {
  startBackgroundImport(std::make_shared<platform::BytesOnce>(std::move(read)), imports_.begin(std::move(done)),
                        alerts);
}

void BatchCaptureList::importXMLFileAtPathInBackground(const std::string& path, bool silent,
                                                       std::function<void(bool)> done) {
  importXMLFileInBackground([path] { return platform::readFileBounded(path, kMaxListFileBytes); }, std::move(done),
                            !silent);
}

void BatchCaptureList::startBackgroundImport(std::shared_ptr<platform::BytesOnce> source,
                                             std::function<void(bool)> done, bool alerts, ImportPreparer prepare) {
  // What the worker needs is taken now, on the main thread: the identifiers and the rates.
  auto ids = std::make_shared<ListIdentifiers>(uuids());
  const BatchListContext ctx = context();
  const std::uint64_t generation = generation_;
  importer_.async(
      [this, alive = alive_, source, ids, ctx, generation, alerts, prepare, done = std::move(done)]() mutable {
        const std::optional<std::string>& bytes = source->get();
        auto import = std::make_shared<BatchListImport>();
        if (bytes) {
          *import = prepare(*bytes, *ids, ctx);
        } else {
          import->alertTitle = kImportErrorTitle;
          import->alertMessage = "This file is not readable. Please make sure it is readable and try again.";
          import->logLine = "XML Import Error: the file is not readable";
        }
        // The reading's index and copies of a long list go back to the system before the main thread
        // takes the new list and copies it for the save.
        ids.reset();
        platform::releaseFreedMemory();
        // The main thread holds the file's bytes from here on, only as long as it may need them again.
        platform::performOnMainThread([this, alive, source = std::move(source), import, generation, alerts, prepare,
                                       done = std::move(done)]() mutable {
          if (!*alive) return;
          // Changed meanwhile: the file is applied again to the list as it is now.
          if (generation != generation_)
            return startBackgroundImport(std::move(source), std::move(done), alerts, prepare);
          source.reset();
          // Answered once the list is on disk.
          if (!applyImport(std::move(*import), !alerts, [done](bool) { done(true); })) done(false);
        });
      });
}

bool BatchCaptureList::importTabDelimitedFile(const std::string& path, bool silent) {
  std::string error;
  auto bytes = platform::readFileBounded(path, kMaxListFileBytes, &error);
  if (!bytes) return failImport("XML Import Error!", error, "Tab-delimited import error: " + error, silent);
  return importTabDelimitedData(*bytes, silent);
}

BatchListImport prepareTabDelimitedImport(std::string_view macRomanBytes, const BatchListContext& ctx) {
  BatchListImport result;
  const auto refuse = [&result](std::string message, std::string logLine) {
    result.alertTitle = "XML Import Error!";
    result.alertMessage = std::move(message);
    result.logLine = "Tab-delimited import error: " + logLine;
    return result;
  };
  const std::string text = macRomanToUTF8(macRomanBytes);
  const auto lines = splitLines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    const auto fields = splitTabs(line);
    if (fields.size() < 4) continue;
    auto record = std::make_shared<BatchCaptureRecord>();
    record->setRecordingName(std::string(fields[0]));
    record->setReelName(std::string(fields[3]));
    std::optional<std::string> reason;
    takeLabel(*record, true, fields[1], ctx, reason);
    takeLabel(*record, false, fields[2], ctx, reason);
    if (const auto refusal = recordRefusal(*record, ctx)) {
      const std::string refused = refusedRecordText(*record, *refusal);
      return refuse("The " + refused + ".", refused);
    }
    noteUncapturablePoints(*record, reason, result);
    result.entries.push_back(BatchListImport::Entry{0, std::move(record)});
    if (result.entries.size() > BatchCaptureList::kMaxRecords)
      return refuse(fmt::format("The batch list cannot hold more than {} records.", BatchCaptureList::kMaxRecords),
                    fmt::format("more than {} batch records", BatchCaptureList::kMaxRecords));
  }
  if (result.entries.empty())
    return refuse(
        "The file contains no usable batch record. Each line after the first needs a clip name, an in "
        "point, an out point and a reel name, separated by tabs.",
        "the file contains no usable batch record");
  result.accepted = true;
  return result;
}

bool BatchCaptureList::importTabDelimitedData(std::string_view macRomanBytes, bool silent) {
  return applyImport(prepareTabDelimitedImport(macRomanBytes, context()), silent);
}

void BatchCaptureList::importTabDelimitedFileAtPathInBackground(const std::string& path, bool silent,
                                                                std::function<void(bool)> done) {
  startBackgroundImport(
      std::make_shared<platform::BytesOnce>([path] { return platform::readFileBounded(path, kMaxListFileBytes); }),
      imports_.begin(std::move(done)), !silent,
      [](std::string_view bytes, const ListIdentifiers&, const BatchListContext& ctx) {
        return prepareTabDelimitedImport(bytes, ctx);
      });
}

std::function<std::optional<std::string>()> BatchCaptureList::xmlExportMaker() const {
  // Copies of the records are taken here; the bytes are made wherever the maker is called.
  auto copies = std::make_shared<std::vector<BatchCaptureRecord>>();
  copies->reserve(records().size());
  for (const auto& r : records()) copies->push_back(*r);
  return [copies, deck = context().deckRate]() -> std::optional<std::string> {
    platform::XmlDocument doc;
    doc.root.name = "batchcapturelist";
    for (auto& r : *copies) {
      // Points kept as text are written as read at the deck's rate, or as they were written while
      // they cannot be read: either reads back as the same point.
      r.readLabels(deck);
      auto& event = doc.root.add("event");
      event.add("uuid", r.uuid());
      event.add("updatebehavior", "replaceoradd");
      event.add("recordingname", r.recordingName());
      event.add("reelname", r.reelName());
      // A point is written as its own label (';' in drop-frame numbering), which an import reads
      // back as the same label of the deck's time code. Its seconds written at the engine's
      // time-code rate were another label whenever that rate was not the point's: a 525-line deck
      // reports 30, and 00:59:58;15 at 29.97 came out as 01:00:02;02.
      const auto label = [](const TimeCodeRecordValue& point) { return point.string(); };
      if (r.inPoint()) {
        event.add("tcin", label(*r.inPoint()));
        event.add(r.inPoint()->xmlElementWithName("inpoint"));
      } else if (r.inLabel()) {
        event.add("tcin", *r.inLabel());
      }
      if (r.outPoint()) {
        event.add(r.outPoint()->xmlElementWithName("outpoint"));
        event.add("tcout", label(*r.outPoint()));
      } else if (r.outLabel()) {
        event.add("tcout", *r.outLabel());
      }
      event.add("device", fmt::format("{}", static_cast<long long>(r.deviceGUID())));
    }
    std::string bytes = platform::writeXml(doc, "\t");
    // What the recorder exports it imports again.
    if (bytes.size() > kMaxListFileBytes) {
      platform::writeProblemToLogf(
          "The batch list is not exported: its file ({} bytes) would be larger than an "
          "import reads ({} bytes).",
          bytes.size(), kMaxListFileBytes);
      return std::nullopt;
    }
    return bytes;
  };
}

std::optional<std::string> BatchCaptureList::exportXMLData() const { return xmlExportMaker()(); }

namespace {

bool writeExport(const std::string& path, const std::optional<std::string>& bytes, std::string* error) {
  if (!bytes) {
    if (error) *error = "the list is too large for a list file";
    return false;
  }
  return platform::writeFileAtomically(path, *bytes, 0644, error);
}

}  // namespace

bool BatchCaptureList::exportXMLFile(const std::string& path, std::string* error) const {
  return writeExport(path, exportXMLData(), error);
}

void BatchCaptureList::exportXMLFileInBackground(const std::string& path,
                                                 std::function<void(bool, const std::string&)> done) const {
  exportXMLInBackground(
      [path](const std::optional<std::string>& bytes, std::string* error) { return writeExport(path, bytes, error); },
      std::move(done));
}

void BatchCaptureList::exportXMLInBackground(ExportWriter write,
                                             std::function<void(bool, const std::string&)> done) const {
  importer_.async([alive = alive_, write = std::move(write), make = xmlExportMaker(), done = std::move(done)] {
    std::string error;
    const bool written = write(make(), &error);
    platform::performOnMainThread([alive, done, written, error] {
      if (*alive && done) done(written, error);
    });
  });
}

bool BatchCaptureList::capture(BatchCaptureHost& host) {
  if (host.vtrStatusString().rfind('<', 0) == 0) {
    platform::presentAlert({"Warning",
                            "The tape deck status is not connected or not in remote.",
                            {"OK"},
                            0,
                            platform::AlertStyle::Critical});
    return false;
  }
  // Points kept as text are read now, at the rate of the deck that captures them, so that the
  // list sorts on them; a label that is none there stays, and its clip's capture says why.
  const std::optional<TimeCodeRate> labels = deckRate();
  for (const auto& r : records()) r->readLabels(labels);
  sort();
  std::vector<BatchCaptureRecordPtr> batch;
  for (auto it = records().rbegin(); it != records().rend(); ++it) {
    if ((*it)->batchRecordStatus() == kBatchRecordCaptured) continue;
    (*it)->setBatchRecordStatus(kBatchRecordWaiting);
    batch.insert(batch.begin(), *it);
  }
  bool started = false;
  if (!batch.empty()) started = host.vtrBatchCapture(batch);
  else platform::writeToLog("Do nothing: all captures have already succeeded");
  changed();
  return started;
}

}  // namespace tape
