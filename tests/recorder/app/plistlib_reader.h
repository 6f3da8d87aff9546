#pragma once
// A property-list file as Python's plistlib reads it: every top-level key with plistlib's type
// name and value (nested values as JSON: data in Base64, dates in ISO form).
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

#include "support/test_support.h"

namespace apptest {

struct PlistlibValue {
  QString type;  // "bool", "int", "float", "str", "list", "dict", "bytes", "datetime"
  QJsonValue value;
};

class PlistlibFile {
 public:
  // Reads the file with plistlib; ok() is false when plistlib cannot.
  explicit PlistlibFile(const std::string& path) {
    static constexpr char kScript[] = R"PY(
import base64, datetime, json, plistlib, sys
def plain(v):
    if isinstance(v, bytes): return base64.b64encode(v).decode()
    if isinstance(v, datetime.datetime): return v.isoformat()
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list): return [plain(x) for x in v]
    return v
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
print(json.dumps({k: [type(v).__name__, plain(v)] for k, v in d.items()}))
)PY";
    const auto r = testsupport::runProgram("python3", {"-c", kScript, path}, 60000);
    error_ = r.err;
    if (r.exitCode != 0) return;
    root_ = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
    ok_ = true;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  bool has(const QString& key) const { return root_.contains(key); }
  PlistlibValue operator[](const QString& key) const {
    const QJsonArray pair = root_.value(key).toArray();
    return {pair.at(0).toString(), pair.at(1)};
  }

 private:
  bool ok_ = false;
  std::string error_;
  QJsonObject root_;
};

}  // namespace apptest
