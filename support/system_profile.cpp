/*
 * Gathers a short description of the computer as a list of data-type dictionaries, each pairing a
 * "_dataType" name with its "_items". Software and hardware entries are read from text files under
 * an optional root prefix, so that a fixture tree can stand in for the running system. PCI and USB
 * entries come from running the lister programs. A source that can't be read leaves its value or
 * list empty instead of failing the whole profile.
 */
#include "support/system_profile.h"

#include "platform/foundation/task.h"
#include "support/system_version.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace support {
namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (!in) return text;
  // Reads into a fixed 256 KiB buffer and keeps what gcount reports, so files of unknown size are
  // read whole up to that cap. A missing file gives empty text.
  text.resize(256 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string firstLine(const std::string& path) {
  std::string text = readSmallFile(path);
  // Without a line feed, find gives npos and the whole text is taken.
  return trimmed(text.substr(0, text.find('\n')));
}

// The value of the first "key : value" line of a /proc file.
std::string procValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    // Both sides are trimmed, so "model name\t: X" matches the key "model name" and gives "X", and
    // "MemTotal:  16318480 kB" gives "16318480 kB".
    if (colon != std::string::npos && trimmed(line.substr(0, colon)) == key) return trimmed(line.substr(colon + 1));
  }
  return {};
}

platform::PlistDictionary dataType(const char* name, platform::PlistArray items) {
  platform::PlistDictionary d;
  d.set("_dataType", name);
  d.set("_items", std::move(items));
  return d;
}

platform::PlistArray listerItems(const char* program) {
  platform::PlistArray items;
  platform::TaskOptions options;
  options.timeout = std::chrono::seconds(20);
  options.maxOutputBytes = 512 * 1024;
  const auto result = platform::runTask(program, {}, options);
  // The program runs with no arguments, for at most 20 s and 512 KiB of output. A missing or
  // failing program gives an empty list, and each non-blank output line becomes one item named by
  // that line.
  if (!result.succeeded()) return items;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line = trimmed(line); line.empty()) continue;
    platform::PlistDictionary item;
    item.set("_name", line);
    items.emplace_back(std::move(item));
  }
  return items;
}

}  // namespace

std::optional<std::string> systemModelName(const std::string& root) {
  const std::string vendor = firstLine(root + "/sys/class/dmi/id/sys_vendor");
  const std::string product = firstLine(root + "/sys/class/dmi/id/product_name");
  if (product.empty()) return std::nullopt;
  // A product that already starts with the vendor is taken alone. With vendor "V", product "V Box"
  // gives "V Box", and product "Box" also gives "V Box".
  if (vendor.empty() || product.rfind(vendor, 0) == 0) return product;
  return vendor + " " + product;
}

platform::PlistArray gatherSystemProfile(const SystemProfileSources& sources) {
  const std::string& root = sources.root;
  platform::PlistArray profile;

  platform::PlistDictionary software;
  software.set("_name", "os_overview");
  const auto os = systemVersionStringFromOsRelease(root + "/etc/os-release");
  software.set("os_version", "Linux " + os.value_or(std::string("(unknown distribution)")));
  utsname names{};
  // Kernel and host name come from uname only for the running system, since with a fixture root
  // they would describe another machine.
  if (root.empty() && uname(&names) == 0) {
    software.set("kernel_version", std::string(names.sysname) + " " + names.release);
    software.set("local_host_name", std::string(names.nodename));
  }
  profile.emplace_back(dataType("SPSoftwareDataType", {software}));

  const std::string cpuinfo = readSmallFile(root + "/proc/cpuinfo");
  const std::string meminfo = readSmallFile(root + "/proc/meminfo");
  long processors = 0;
  // Counts lines that begin with "processor". 9 is that word's length, and the line-start test
  // skips the word inside other lines.
  for (std::size_t at = 0; (at = cpuinfo.find("processor", at)) != std::string::npos; at += 9)
    if (at == 0 || cpuinfo[at - 1] == '\n') ++processors;
  platform::PlistDictionary hardware;
  hardware.set("_name", "hardware_overview");
  hardware.set("machine_model", systemModelName(root).value_or(std::string("unknown")));
  hardware.set("cpu_type", procValue(cpuinfo, "model name"));
  hardware.set("number_processors", processors);
  hardware.set("physical_memory", procValue(meminfo, "MemTotal"));
  hardware.set("bios_version", firstLine(root + "/sys/class/dmi/id/bios_version"));
  profile.emplace_back(dataType("SPHardwareDataType", {hardware}));

  if (sources.runListers) {
    profile.emplace_back(dataType("SPPCIDataType", listerItems("lspci")));
    profile.emplace_back(dataType("SPUSBDataType", listerItems("lsusb")));
  }
  return profile;
}

}  // namespace support
