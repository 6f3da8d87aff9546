#pragma once
// A plain POSIX TCP client for driving the remote-control server from a test: it shares no code
// with the server. Waiting spins the Qt event loop so that the server in this process runs.
#include "peers/avahi_netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

class RemoteClient {
 public:
  // source: the local address to connect from (any when null), such as 127.0.0.7 to be another
  // host on the loopback.
  RemoteClient(const char* address, int port, const char* source = nullptr) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (std::strchr(address, ':')) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return;
      length = sizeof *a;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RemoteClient() { close(); }
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends bytes in one write (the server sees one read when they fit its read size).
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        spinUntil([] { return false; }, 5);  // let the server read
      } else {
        return false;
      }
    }
    return true;
  }
  // Sends and settles: gives the server time to take it as a read of its own.
  bool sendLine(const std::string& line) {
    const bool ok = send(line);
    spinUntil([] { return false; }, 30);
    return ok;
  }

  // Collects what the server sends until pred(received) holds, the peer closes or the time is up.
  std::string& receiveUntil(const std::function<bool(const std::string&)>& pred, int timeoutMs = 5000) {
    spinUntil([&] {
      pump();
      return pred(received_) || peerClosed_;
    }, timeoutMs);
    return received_;
  }
  // The next n text replies (each ending LF CR), taken off the received bytes.
  std::vector<std::string> replies(std::size_t n, int timeoutMs = 5000) {
    receiveUntil([n](const std::string& r) { return countReplies(r) >= n; }, timeoutMs);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (out.size() < n) {
      const auto end = received_.find("\n\r", pos);
      if (end == std::string::npos) break;
      out.push_back(received_.substr(pos, end - pos));
      pos = end + 2;
    }
    received_.erase(0, pos);
    return out;
  }
  std::string reply(int timeoutMs = 5000) {
    auto r = replies(1, timeoutMs);
    return r.empty() ? std::string("<no reply>") : r.front();
  }
  // Waits for the server to close the connection.
  bool waitForClose(int timeoutMs = 5000) {
    receiveUntil([](const std::string&) { return false; }, timeoutMs);
    return peerClosed_;
  }
  std::string& received() { return received_; }

  static std::size_t countReplies(const std::string& bytes) {
    std::size_t count = 0;
    for (std::size_t pos = bytes.find("\n\r"); pos != std::string::npos; pos = bytes.find("\n\r", pos + 2)) ++count;
    return count;
  }

 private:
  void pump() {
    char buffer[65536];
    while (fd_ >= 0) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        peerClosed_ = true;
        return;
      } else {
        return;
      }
    }
  }

  int fd_ = -1;
  std::string received_;
  bool peerClosed_ = false;
};

}  // namespace testsupport
