#pragma once
// One queued deck command: what to do, how far it got, and its argument (the shuttle speed or
// the cue target in TimeCodeSeconds). Shared between the thread that queues it and the deck
// worker, so its status is atomic.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "recorder/timecode/deck_status.h"

class SerialVTRCommand {
 public:
  SerialVTRCommand() = default;
  SerialVTRCommand(std::int32_t commandCode, std::optional<double> argument)
      : _commandCode(commandCode), _argument(argument) {}

  std::int32_t commandCode() const { return _commandCode; }
  void setCommandCode(std::int32_t code) { _commandCode = code; }
  std::int32_t commandStatus() const { return _commandStatus.load(); }
  void setCommandStatus(std::int32_t status) { _commandStatus.store(status); }
  const std::optional<double>& argument() const { return _argument; }
  void setArgument(std::optional<double> argument) { _argument = argument; }
  const std::string& error() const { return _error; }
  void setError(std::string error) { _error = std::move(error); }

 private:
  std::int32_t _commandCode = 0;
  std::atomic<std::int32_t> _commandStatus{kDeckCommandNew};
  std::optional<double> _argument;
  std::string _error;
};
