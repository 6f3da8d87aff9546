/*
 * Opens a non-blocking IPv4 UDP socket on the given port and, through a Qt socket notifier, drains
 * the waiting datagrams on the event loop, handing each one with its sender's text address to the
 * delegate.
 */
#include "recorder/timecode/udp_socket_controller.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/log_sink.h"

UDPSocketController::UDPSocketController(std::uint16_t port, UDPSocketControllerDelegate* delegate)
    : delegate_(delegate) {
  // Non-blocking, so recvfrom reports an error instead of waiting once the queue is empty, which
  // ends readPending's loop.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  // On failure fd_ stays -1 and no notifier exists, so isBound is false and nothing is ever read.
  if (fd < 0) {
    platform::writeToLogf("Could not bind to UDP socket (err = {})", err);
    return;
  }
  fd_ = fd;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readPending(); });
}

UDPSocketController::~UDPSocketController() {
  // The notifier goes before the descriptor is closed, so it never watches a closed descriptor.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void UDPSocketController::readPending() {
  // Bounded, so that a flood cannot hold the main thread; the notifier fires again for the rest.
  for (int i = 0; i < 64; ++i) {
    std::vector<std::uint8_t> bytes(kMaximumDatagram);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more waiting, or a failed receive: nothing is delivered
    }
    bytes.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // Stored before the delegate call, so currentSenderAddress() inside the callback already names
    // this datagram's sender.
    currentSenderAddress_ = text;
    if (delegate_) delegate_->udpSocketReceivedPacket(bytes, currentSenderAddress_);
  }
}
