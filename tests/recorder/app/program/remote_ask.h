#pragma once
// Driving a running recorder program from a test: a bounded wait for a condition, and one remote
// command answered on a socket.
#include <QByteArray>
#include <QTcpSocket>
#include <QThread>

#include <chrono>
#include <functional>

namespace programtest {

// Waits (bounded) until condition holds; the recorder works at its own pace.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    QThread::msleep(50);
  }
  return condition();
}

// Sends one command and returns its text reply without the line end.
inline QByteArray ask(QTcpSocket& socket, const QByteArray& command) {
  socket.write(command + "\r\n");
  QByteArray reply;
  while (!reply.endsWith("\n\r") && socket.waitForReadyRead(10000)) reply += socket.readAll();
  return reply.chopped(reply.endsWith("\n\r") ? 2 : 0);
}

}  // namespace programtest
