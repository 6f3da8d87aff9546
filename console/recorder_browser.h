#pragma once
// Finds recorders by Bonjour: browses for "_lumaphore._tcp.", resolves each service found to its
// IPv4 address (an IPv6 one when its host has no IPv4 address) and hands the result to the
// directory; a removed service leaves the directory.
#include <memory>
#include <string>

class ApplicationDelegate;
namespace platform { class BonjourBrowser; }

class RecorderBrowser {
 public:
  explicit RecorderBrowser(ApplicationDelegate* directory);
  ~RecorderBrowser();
  RecorderBrowser(const RecorderBrowser&) = delete;
  RecorderBrowser& operator=(const RecorderBrowser&) = delete;

  // Starts browsing in the default domains; false (with the reason logged) without a daemon.
  bool start();
  bool isBrowsing() const;

 private:
  ApplicationDelegate* directory_;  // not owned
  std::unique_ptr<platform::BonjourBrowser> browser_;
};
