#pragma once
// The computer's system profile as the support desk reads it: an array of data-type dictionaries
// ("_dataType" and its "_items"), gathered from os-release, /proc/cpuinfo, /proc/meminfo,
// /sys/class/dmi/id, and lspci and lsusb when they are installed.
#include "platform/foundation/plist.h"

#include <string>

namespace support {

struct SystemProfileSources {
  std::string root;            // prefix of the system files ("" for the running system; tests use a fixture)
  bool runListers = true;      // run lspci and lsusb when present
};

platform::PlistArray gatherSystemProfile(const SystemProfileSources& sources = {});

// The computer's model name from /sys/class/dmi/id (vendor and product), nullopt when unknown.
std::optional<std::string> systemModelName(const std::string& root = {});

}  // namespace support
