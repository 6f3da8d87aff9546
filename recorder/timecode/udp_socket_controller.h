#pragma once
// A UDP socket listening on one port of every local IPv4 address, read on the main thread's event
// loop. Several listeners may share a port (address reuse): each then receives every broadcast
// datagram, while a datagram sent to one address reaches only one of them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

class UDPSocketControllerDelegate {
 public:
  virtual ~UDPSocketControllerDelegate() = default;
  // One datagram and its sender's address as dotted text (main thread).
  virtual void udpSocketReceivedPacket(const std::vector<std::uint8_t>& /*bytes*/, const std::string& /*sender*/) {}
};

class UDPSocketController {
 public:
  // Binds at once; a failure writes "Could not bind to UDP socket (err = N)" (N the system's
  // error number) to the log and leaves the controller without a socket. The delegate is not
  // owned and must outlive the controller.
  UDPSocketController(std::uint16_t port, UDPSocketControllerDelegate* delegate);
  ~UDPSocketController();
  UDPSocketController(const UDPSocketController&) = delete;
  UDPSocketController& operator=(const UDPSocketController&) = delete;

  bool isBound() const { return fd_ >= 0; }
  // The address of the last datagram's sender ("" before any).
  const std::string& currentSenderAddress() const { return currentSenderAddress_; }

  // Datagrams are read into a buffer of this size; a longer one arrives cut to it.
  static constexpr std::size_t kMaximumDatagram = 1024;

 private:
  void readPending();

  int fd_ = -1;
  UDPSocketControllerDelegate* delegate_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::string currentSenderAddress_;
};
