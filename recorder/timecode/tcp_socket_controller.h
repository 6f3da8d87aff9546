#pragma once
// A small TCP client on the main thread's event loop. Nothing here waits: the connection and a
// reply are reported through callbacks, each bounded by its own time-out, so the main thread
// (capture, remote control) never stops for a device that does not answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTcpSocket;
class QTimer;

class TCPSocketControllerDelegate {
 public:
  virtual ~TCPSocketControllerDelegate() = default;
  // Bytes that arrived while no reply was awaited.
  virtual void tcpSocketReceivedData(const std::vector<std::uint8_t>& /*bytes*/) {}
  virtual void tcpConnectionOpened() {}
  virtual void tcpConnectionClosed() {}
};

class TCPSocketController {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // At most this much of a reply is read at a time.
  static constexpr std::size_t kReadSize = 2048;

  TCPSocketController();
  ~TCPSocketController();
  TCPSocketController(const TCPSocketController&) = delete;
  TCPSocketController& operator=(const TCPSocketController&) = delete;

  void setDelegate(TCPSocketControllerDelegate* delegate) { delegate_ = delegate; }
  void setIpAddress(const std::string& address) { ipAddress_ = address; }
  const std::string& ipAddress() const { return ipAddress_; }
  void setPortNumber(std::uint16_t port) { portNumber_ = port; }
  std::uint16_t portNumber() const { return portNumber_; }

  // Connects; `done` is called once, on the main thread: true when the connection opened within
  // the time-out (seconds), false on an error or the time-out.
  void openConnectionWithTimeout(double seconds, std::function<void(bool opened)> done);
  // Writes the bytes. With a reply callback, it gets the first bytes that arrive within the
  // time-out, or nothing (time-out, error, closed connection). False when not connected.
  bool sendData(const Bytes& data, double replyTimeout = 0, std::function<void(std::optional<Bytes>)> reply = {});
  bool sendString(const std::string& text, double replyTimeout = 0,
                  std::function<void(std::optional<Bytes>)> reply = {});
  void closeConnection();
  bool isOpen() const;

 private:
  void finishOpen(bool opened);
  void finishReply(std::optional<Bytes> bytes);
  void shutdownStreams();

  TCPSocketControllerDelegate* delegate_ = nullptr;
  std::string ipAddress_;
  std::uint16_t portNumber_ = 0;
  std::unique_ptr<QTcpSocket> socket_;
  std::unique_ptr<QTimer> openTimer_;
  std::unique_ptr<QTimer> replyTimer_;
  std::function<void(bool)> openDone_;
  std::function<void(std::optional<Bytes>)> replyDone_;
};
