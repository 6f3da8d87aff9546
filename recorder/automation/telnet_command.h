#pragma once
// One command received over the remote-control connection: the upper-cased command word, the
// device index, the argument and, once answered, the reply bytes exactly as they go out.
#include "platform/foundation/plist.h"

#include <memory>
#include <string>
#include <string_view>

namespace automation {

class TCPConnection;

class TelnetCommand : public std::enable_shared_from_this<TelnetCommand> {
 public:
  // The command keeps its connection alive until it is answered.
  explicit TelnetCommand(std::shared_ptr<TCPConnection> connection);

  // Stores the word upper-cased (ASCII letters).
  void setCommandString(std::string_view word);
  const std::string& commandString() const { return commandString_; }

  // Everything after the word and the device index. May hold bytes that are not valid UTF-8 when
  // a client splits a character across reads; the property-list words get whole text.
  void setArgument(std::string argument) { argument_ = std::move(argument); }
  const std::string& argument() const { return argument_; }

  void setDeviceIndex(int index) { deviceIndex_ = index; }
  int deviceIndex() const { return deviceIndex_; }

  const std::shared_ptr<TCPConnection>& connection() const { return connection_; }

  // A text reply: the text followed by LF CR.
  void setResponseString(std::string_view text);
  // A raw reply (XML property lists, JPEG images), sent as it is.
  void setResponseData(std::string bytes) { responseData_ = std::move(bytes); }
  // A property-list reply in the XML format; a value that cannot be written as a property list
  // (none, or a real that is not finite) answers "ERROR" instead. Returns false in that case.
  bool setResponsePlist(const platform::PlistValue& value);
  const std::string& responseData() const { return responseData_; }
  bool hasResponse() const { return !responseData_.empty(); }

  // Hands the reply to the connection; a command without reply bytes sends nothing. A deferred
  // command's connection then takes its next command.
  void sendResponse();

  // The reply comes later (sendResponse then): until it is sent, the command's connection frames
  // no further command, so its later commands are answered after this one, in order.
  void deferResponse();
  bool isDeferred() const { return deferred_; }

 private:
  std::shared_ptr<TCPConnection> connection_;
  std::string commandString_;
  std::string argument_;
  int deviceIndex_ = 0;
  std::string responseData_;
  bool deferred_ = false;
};

// True when value can be written as an XML property list: not null anywhere, reals finite.
bool isSerialisablePlist(const platform::PlistValue& value);

}  // namespace automation
