#include "recorder/tape/batch_capture_list.h"

#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <strings.h>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/tape/batch_capture_status.h"
#include "recorder/timecode/time_code_formatter.h"

namespace tape {

namespace {

constexpr const char* kBatchCaptureArrayKey = "batchCaptureArray";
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

// A record that can be captured: a name the recording-name rule takes and both points.
bool usable(const BatchCaptureRecord& r, const BatchListContext& context) {
  if (!r.inPoint() || !r.outPoint()) {
    platform::writeProblemToLogf("Batch record \"{}\" refused: it has no in point or no out point", r.recordingName());
    return false;
  }
  if (context.isValidRecordingName && !context.isValidRecordingName(r.recordingName())) {
    platform::writeProblemToLogf("Batch record refused: \"{}\" is not a valid recording name", r.recordingName());
    return false;
  }
  return true;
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

// A point from a label of a tab-delimited list, at its own rate; nothing for text without the
// digits of a label.
std::optional<TimeCodeRecordValue> pointFromLabel(std::string_view text, double framesPerSecond) {
  std::int64_t digits = 0;
  if (!formatterDigits(text, 8, digits)) return std::nullopt;
  return TimeCodeRecordValue::timeCodeRecordValueWithString(text, framesPerSecond);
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

BatchCaptureList::BatchCaptureList(std::shared_ptr<platform::UserDefaults> defaults, ContextProvider context)
    : defaults_(defaults ? std::move(defaults) : platform::UserDefaults::standard()), context_(std::move(context)) {}

BatchCaptureList* BatchCaptureList::shared() { return gShared; }
void BatchCaptureList::setShared(BatchCaptureList* list) { gShared = list; }

BatchListContext BatchCaptureList::context() const { return context_ ? context_() : BatchListContext{}; }

void BatchCaptureList::changed() {
  if (observer_) observer_();
  reloadBatchCaptureRecordTableView();
}

void BatchCaptureList::add(BatchCaptureRecordPtr record) {
  if (!record) return;
  records_.push_back(std::move(record));
  changed();
}

bool BatchCaptureList::remove(std::size_t index) {
  if (index >= records_.size()) return false;
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
  changed();
  return true;
}

bool BatchCaptureList::removeRecord(const BatchCaptureRecord* record) {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.get() == record; });
  if (it == records_.end()) return false;
  records_.erase(it);
  changed();
  return true;
}

bool BatchCaptureList::replace(std::size_t index, BatchCaptureRecordPtr record) {
  if (index >= records_.size() || !record) return false;
  records_[index] = std::move(record);
  changed();
  return true;
}

void BatchCaptureList::clear() {
  records_.clear();
  changed();
}

void BatchCaptureList::sort() {
  std::stable_sort(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    const int byReel = ::strcasecmp(a->reelName().c_str(), b->reelName().c_str());
    if (byReel != 0) return byReel < 0;
    return a->inPointDouble() < b->inPointDouble();
  });
  changed();
}

void BatchCaptureList::load() {
  records_.clear();
  const TimeCodeRate rate = context().rate;
  if (auto stored = defaults_->arrayForKey(kBatchCaptureArrayKey))
    for (const auto& value : *stored)
      if (const auto* d = value.dictionary()) records_.push_back(BatchCaptureRecord::initWithDictionary(*d, rate));
  changed();
}

void BatchCaptureList::save() const {
  platform::PlistArray stored;
  stored.reserve(records_.size());
  for (const auto& r : records_) stored.emplace_back(r->dictionary());
  defaults_->setObject(kBatchCaptureArrayKey, std::move(stored));
  defaults_->synchronize();
}

bool BatchCaptureList::failImport(const std::string& title, const std::string& message, const std::string& logLine,
                                  bool silent) {
  if (!silent) platform::presentAlert({title, message, {"OK"}, 0, platform::AlertStyle::Critical});
  platform::writeProblemToLogf("{}", logLine);
  return false;
}

bool BatchCaptureList::finishImport(std::vector<BatchCaptureRecordPtr> records, bool silent) {
  records_ = std::move(records);
  if (!silent)
    platform::presentAlert({"XML Import Success!", "The XML schedule file was successfully imported.", {"OK"}, 0,
                            platform::AlertStyle::Informational});
  platform::writeToLog("Successfully imported batch list");
  save();
  changed();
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

bool BatchCaptureList::importXMLData(std::string_view bytes, bool silent) {
  std::string error;
  auto doc = platform::parseXml(bytes, &error);
  if (!doc)
    return failImport(kImportErrorTitle,
                      fmt::format("This file is not a correct XML file. Please verify its contents and try again ({})", error),
                      "XML Import Error: the file is not a correct XML file", silent);
  if (doc->root.name != "batchcapturelist")
    return failImport(kImportErrorTitle,
                      "The file does not match the required format (root element != 'batchcapturelist'). Please check "
                      "the XML format and try again.",
                      "XML Import Error: the file does not contain the 'batchcapturelist' tag", silent);
  const BatchListContext ctx = context();
  const TimeCodeFormatter formatter = formatterAt(ctx.timeCodeRate);
  // A label becomes a point at the rate it was read with, so its frames stay as written.
  auto point = [&](const std::string& text) -> std::optional<TimeCodeRecordValue> {
    double seconds = 0.0;
    if (!formatter.getObjectValue(seconds, text)) return std::nullopt;
    return TimeCodeRecordValue(seconds, ctx.timeCodeRate.framesPerSecond, ctx.timeCodeRate.dropFrame);
  };
  std::vector<BatchCaptureRecordPtr> list = records_;
  std::string behavior = "replaceoradd";
  int applied = 0;
  for (const auto& event : doc->root.children) {
    if (event.name != "event") continue;
    auto record = std::make_shared<BatchCaptureRecord>();
    for (const auto& child : event.children) {
      const std::string& n = child.name;
      if (equalNoCase(n, "updatebehavior")) behavior = child.text;
      else if (equalNoCase(n, "uuid")) record->setUuid(child.text);
      else if (equalNoCase(n, "recordingname")) record->setRecordingName(child.text);
      else if (equalNoCase(n, "reelname")) record->setReelName(child.text);
      else if (equalNoCase(n, "tcin")) { if (auto p = point(child.text)) record->setInPoint(p); }
      else if (equalNoCase(n, "tcout")) { if (auto p = point(child.text)) record->setOutPoint(p); }
      else if (equalNoCase(n, "duration")) {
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
    const auto sameUuid = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->uuid() == record->uuid(); });
    if (behavior == "delete") {
      if (sameUuid != list.end()) list.erase(sameUuid);
      ++applied;
      continue;
    }
    if (behavior != "add" && behavior != "replace" && behavior != "replaceoradd") continue;
    if (!usable(*record, ctx)) continue;
    if (behavior == "add") list.push_back(record);
    else if (sameUuid != list.end()) *sameUuid = record;
    else if (behavior == "replaceoradd") list.push_back(record);
    ++applied;
  }
  if (applied == 0)
    return failImport(kImportErrorTitle,
                      "The file contains no usable batch record. Each needs a valid recording name, an in point and an "
                      "out point.",
                      "XML Import Error: the file contains no usable batch record", silent);
  return finishImport(std::move(list), silent);
}

bool BatchCaptureList::importTabDelimitedFile(const std::string& path, bool silent) {
  std::string error;
  auto bytes = platform::readFileBounded(path, kMaxListFileBytes, &error);
  if (!bytes) return failImport("XML Import Error!", error, "Tab-delimited import error: " + error, silent);
  return importTabDelimitedData(*bytes, silent);
}

bool BatchCaptureList::importTabDelimitedData(std::string_view macRomanBytes, bool silent) {
  const std::string text = macRomanToUTF8(macRomanBytes);
  const BatchListContext ctx = context();
  std::vector<BatchCaptureRecordPtr> list;
  const auto lines = splitLines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    const auto fields = splitTabs(line);
    if (fields.size() < 4) continue;
    auto record = std::make_shared<BatchCaptureRecord>();
    record->setRecordingName(std::string(fields[0]));
    record->setInPoint(pointFromLabel(fields[1], ctx.rate.framesPerSecond));
    record->setOutPoint(pointFromLabel(fields[2], ctx.rate.framesPerSecond));
    record->setReelName(std::string(fields[3]));
    if (usable(*record, ctx)) list.push_back(std::move(record));
  }
  if (list.empty())
    return failImport("XML Import Error!",
                      "The file contains no usable batch record. Each line after the first needs a clip name, an in "
                      "point, an out point and a reel name, separated by tabs.",
                      "Tab-delimited import error: the file contains no usable batch record", silent);
  return finishImport(std::move(list), silent);
}

std::string BatchCaptureList::exportXMLData() const {
  const TimeCodeFormatter formatter = formatterAt(context().timeCodeRate);
  platform::XmlDocument doc;
  doc.root.name = "batchcapturelist";
  for (const auto& r : records_) {
    auto& event = doc.root.add("event");
    event.add("uuid", r->uuid());
    event.add("updatebehavior", "replaceoradd");
    event.add("recordingname", r->recordingName());
    event.add("reelname", r->reelName());
    if (r->inPoint()) {
      event.add("tcin", formatter.stringForObjectValue(r->inPointDouble()));
      event.add(r->inPoint()->xmlElementWithName("inpoint"));
    }
    if (r->outPoint()) {
      event.add(r->outPoint()->xmlElementWithName("outpoint"));
      event.add("tcout", formatter.stringForObjectValue(r->outPointDouble()));
    }
    event.add("device", fmt::format("{}", static_cast<long long>(r->deviceGUID())));
  }
  return platform::writeXml(doc, "\t");
}

bool BatchCaptureList::exportXMLFile(const std::string& path, std::string* error) const {
  return platform::writeFileAtomically(path, exportXMLData(), 0644, error);
}

bool BatchCaptureList::capture(BatchCaptureHost& host) {
  if (host.vtrStatusString().rfind('<', 0) == 0) {
    platform::presentAlert({"Warning", "The tape deck status is not connected or not in remote.", {"OK"}, 0,
                            platform::AlertStyle::Critical});
    return false;
  }
  sort();
  std::vector<BatchCaptureRecordPtr> batch;
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if ((*it)->batchRecordStatus() == kBatchRecordCaptured) continue;
    (*it)->setBatchRecordStatus(kBatchRecordWaiting);
    batch.insert(batch.begin(), *it);
  }
  bool started = false;
  if (!batch.empty()) started = host.vtrBatchCapture(batch);
  else platform::writeToLog("Do nothing: all captures have already succeded");
  changed();
  return started;
}

}  // namespace tape
