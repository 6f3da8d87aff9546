#pragma once
// The checks a take's values pass wherever they come in: the remote-control words, schedule
// files, D-Bus scripting, the recorder's windows and the stored defaults. One place, so that a
// value one door refuses no other door takes:
//   - a destination folder: absolute without "..", an existing folder the recorder may write in,
//     outside the system trees once symbolic links are resolved (and not "/" itself);
//   - a destination: one kind at most (a destination is one file: a full-quality movie, a proxy
//     or a reference to one of them);
//   - a destination list: at most kMaxDestinations destinations, each folder and kind as above;
//   - a recording name: what the record road would take (a typed name loses its extension, then
//     the recorder's name rule, which the application gives);
//   - a movie title: no control characters, a bounded length.
// Events (a name, destinations, times) are checked in recorder/automation/scheduling with these.
#include "recorder/capture/values/recording_destination.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

// The most destinations one take may have.
inline constexpr std::size_t kMaxDestinations = 32;

enum class FolderCheck {
  Usable,
  Nonexistent,
  NotADirectory,
  NotWritable,
  // Relative, with "..", or in a system tree (after links): never a destination.
  Refused,
};

// Exists, is a directory and the recorder may create files in it (nothing else).
FolderCheck checkFolder(const std::string& path);
// True when the folder, once links are resolved, is "/" or lies in a system tree: /etc, /proc,
// /sys, /dev, /boot, /usr, /bin, /sbin, /lib…, /var, or /run apart from /run/media (where
// removable volumes are mounted), or is written or linked through one (passesThroughSystemTree).
bool isInSystemTree(const std::string& path);
// The same test on a path whose links are resolved already, taken as it is written.
bool isSystemTreePath(std::string_view resolvedPath);
// The destination-folder test (see above), first failing test first.
FolderCheck checkDestinationFolder(const std::string& path);

// Whether a folder must be there now. Values from outside must; values stored earlier (the
// user defaults) may name a folder that is missing or not writable for now (a volume not
// mounted): the take leaves it out when it is still so then. Never a system folder.
enum class FolderPresence { Required, MayBeMissing };

// Why the folder may not be a destination's, or none.
std::optional<std::string> destinationFolderRefusal(const std::string& folder,
                                                    FolderPresence presence = FolderPresence::Required);
// Why the destination may not be a take's, or none: it has more than one kind.
std::optional<std::string> destinationKindRefusal(const RecordingDestination& destination);
// Why the list may not be a take's destinations, or none: too many, a folder or a kind refused.
std::optional<std::string> destinationListRefusal(const std::vector<RecordingDestination>& destinations,
                                                  FolderPresence presence = FolderPresence::Required);
std::optional<std::string> destinationListRefusal(const std::vector<std::shared_ptr<RecordingDestination>>& destinations,
                                                  FolderPresence presence = FolderPresence::Required);

// The longest title given to a movie, in bytes of UTF-8.
inline constexpr std::size_t kMaxMovieTitleBytes = 1024;
// Why the text may not be a movie's title, or none: control characters (C0, DEL, C1), or longer
// than kMaxMovieTitleBytes. An empty title is none at all.
std::optional<std::string> movieTitleRefusal(const std::string& title);

// The recorder's recording-name rule (the main controller's isValidRecordingName).
using RecordingNameRule = std::function<bool(const std::string&)>;
// Why the record road would refuse the typed name, or none. Without a rule only an empty name is
// refused.
std::optional<std::string> recordingNameRefusal(const std::string& typedName, const RecordingNameRule& rule);

}  // namespace capture
