// Opening the written edit list in the editing application: a desktop entry's command or
// xdg-open, started detached and without a shell.
#include "console/export/export_log.h"
#include "console/export/final_cut_pro_x_utility.h"

#include <QFile>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QUrl>

#include <fmt/format.h>

#include <cstdlib>

namespace console {
namespace {

// Undoes the escapes of a desktop entry's string value (\s \n \t \r \\).
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char c = v[++i];
      switch (c) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += c; break;
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

struct DesktopEntry {
  std::string exec;
  bool hidden = false;
};

// Reads the [Desktop Entry] group of a desktop file.
std::optional<DesktopEntry> readDesktopEntry(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly) || f.size() > 1024 * 1024) return std::nullopt;
  const std::string text = f.readAll().toStdString();
  DesktopEntry entry;
  bool inGroup = false, haveExec = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::size_t vstart = eq + 1;
    while (vstart < line.size() && line[vstart] == ' ') ++vstart;
    const std::string value = line.substr(vstart);
    if (key == "Exec" && !haveExec) {
      entry.exec = unescapeValue(value);
      haveExec = true;
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    }
  }
  if (!haveExec) return std::nullopt;
  return entry;
}

// The desktop file of an identifier in the XDG application folders, or empty.
QString findDesktopFile(const std::string& id) {
  const QString name = QString::fromStdString(id.size() > 8 && id.compare(id.size() - 8, 8, ".desktop") == 0
                                                  ? id
                                                  : id + ".desktop");
  return QStandardPaths::locate(QStandardPaths::ApplicationsLocation, name);
}

bool startDetached(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  QStringList list;
  for (std::size_t i = 1; i < args.size(); ++i) list << QString::fromStdString(args[i]);
  return QProcess::startDetached(QString::fromStdString(args[0]), list);
}

}  // namespace

std::optional<std::vector<std::string>> FinalCutProXUtility::desktopExecArguments(std::string_view exec,
                                                                                   const std::string& path) {
  // Split into arguments: blanks separate, double quotes group, and inside quotes a backslash
  // escapes ", `, $ and itself.
  std::vector<std::pair<std::string, bool>> words;  // text, was quoted
  std::string current;
  bool inWord = false, quoted = false, wasQuoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = true;
      inWord = true;
      wasQuoted = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.emplace_back(current, wasQuoted);
      current.clear();
      inWord = wasQuoted = false;
    } else {
      current += c;
      inWord = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) words.emplace_back(current, wasQuoted);
  if (words.empty()) return std::nullopt;

  // Field codes: %f %F %u %U take the file; %% is a percent sign; %i %c %k and the deprecated
  // codes are dropped; any other code makes the value invalid.
  const std::string url = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
  std::vector<std::string> args;
  for (const auto& [word, wasQuotedWord] : words) {
    if (!wasQuotedWord && (word == "%f" || word == "%F")) {
      args.push_back(path);
      continue;
    }
    if (!wasQuotedWord && (word == "%u" || word == "%U")) {
      args.push_back(url);
      continue;
    }
    std::string out;
    bool dropped = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%') {
        out += word[i];
        continue;
      }
      if (i + 1 >= word.size()) return std::nullopt;
      const char code = word[++i];
      switch (code) {
        case '%': out += '%'; break;
        case 'f': case 'F': out += path; break;
        case 'u': case 'U': out += url; break;
        case 'i': case 'c': case 'k': case 'd': case 'D': case 'n': case 'N': case 'v': case 'm': dropped = true; break;
        default: return std::nullopt;
      }
    }
    if (dropped && out.empty()) continue;
    args.push_back(out);
  }
  if (args.empty() || args[0].empty()) return std::nullopt;
  return args;
}

bool FinalCutProXUtility::openXMLDocumentWithFinalCutProX(const std::string& path,
                                                          const std::optional<std::string>& applicationID) {
  if (applicationID && !applicationID->empty()) {
    // The setting names a desktop entry: one file name in the application folders.
    const std::string& id = *applicationID;
    if (id.find('/') != std::string::npos || id == "." || id == "..") {
      exportLog(fmt::format("Cannot open {}: \"{}\" is not a desktop file name", path, id), true);
      return false;
    }
    const QString file = findDesktopFile(id);
    const auto entry = file.isEmpty() ? std::nullopt : readDesktopEntry(file);
    if (!entry || entry->hidden) {
      exportLog(fmt::format("Cannot open {}: no application \"{}\"", path, id), true);
      return false;
    }
    const auto args = desktopExecArguments(entry->exec, path);
    if (!args) {
      exportLog(fmt::format("Cannot open {}: the command of \"{}\" is not valid", path, id), true);
      return false;
    }
    if (!startDetached(*args)) {
      exportLog(fmt::format("Cannot open {}: \"{}\" could not be started", path, (*args)[0]), true);
      return false;
    }
    return true;
  }

  // No application named: the desktop's default application for the file, through xdg-open.
  // It is watched (not owned by anything that could end it) so that a failure is logged.
  auto* process = new QProcess();
  process->setProgram(QStringLiteral("xdg-open"));
  process->setArguments({QString::fromStdString(path)});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process, [process, path](int code, QProcess::ExitStatus status) {
    if (status != QProcess::NormalExit || code != 0)
      exportLog(fmt::format("Cannot open {}: xdg-open ended with status {}", path, code), true);
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, path](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    exportLog(fmt::format("Cannot open {}: xdg-open could not be started", path), true);
    process->deleteLater();
  });
  process->start();
  return true;
}

}  // namespace console
