/*
 * Builds one command's reply and hands it to its connection. The reply is stored as the exact
 * bytes to send, and sendResponse pushes them into the connection's output buffer. deferResponse
 * and sendResponse form a pair: the first makes the connection hold back further input, and the
 * second releases it.
 */
#include "recorder/automation/telnet_command.h"

#include "platform/foundation/plist_xml.h"
#include "recorder/automation/tcp_connection.h"

#include <cmath>

namespace automation {

TelnetCommand::TelnetCommand(std::shared_ptr<TCPConnection> connection) : connection_(std::move(connection)) {}

// Only the ASCII letters a to z are changed, so "get" becomes "GET" and bytes outside that range
// are kept as they are.
void TelnetCommand::setCommandString(std::string_view word) {
  commandString_.assign(word);
  for (char& c : commandString_)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void TelnetCommand::setResponseString(std::string_view text) {
  // The reply ends with LF then CR, in that order: "OK" goes out as "OK\n\r".
  responseData_.assign(text);
  responseData_ += "\n\r";
}

// Dictionary keys are not inspected; only values are, recursively, so a null nested at any depth
// refuses the whole value.
bool isSerialisablePlist(const platform::PlistValue& value) {
  using Type = platform::PlistValue::Type;
  switch (value.type()) {
    case Type::Null: return false;
    case Type::Real: return std::isfinite(value.real().value_or(0.0));
    case Type::Array:
      for (const auto& element : *value.array())
        if (!isSerialisablePlist(element)) return false;
      return true;
    case Type::Dictionary:
      for (const auto& entry : *value.dictionary())
        if (!isSerialisablePlist(entry.second)) return false;
      return true;
    default: return true;
  }
}

bool TelnetCommand::setResponsePlist(const platform::PlistValue& value) {
  if (!isSerialisablePlist(value)) {
    setResponseString("ERROR");
    return false;
  }
  // Reached only for a value that passed the check, so writePlist never sees a null or a
  // non-finite real.
  responseData_ = platform::writePlist(value);
  return true;
}

void TelnetCommand::sendResponse() {
  // Without a connection nothing happens, and a deferred flag stays set.
  if (!connection_) return;
  if (!responseData_.empty()) connection_->addResponseToBuffer(responseData_);
  // The held input is released even when there are no reply bytes, so a deferred command without a
  // reply still lets the connection go on.
  if (deferred_) {
    deferred_ = false;
    connection_->releaseInput();
  }
}

void TelnetCommand::deferResponse() {
  // A second call neither holds the input again nor changes anything else, so each hold is matched
  // by exactly one release in sendResponse.
  if (deferred_) return;
  deferred_ = true;
  if (connection_) connection_->holdInput();
}

}  // namespace automation
