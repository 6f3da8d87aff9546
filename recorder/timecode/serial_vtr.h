#pragma once
// The Sony 9-pin (RS-422 VTR) link to one tape deck: command blocks and their replies over one
// open serial port. Every operation writes one or two blocks, waits a short time for each reply
// and returns whether the deck acknowledged. The class has no thread or lock of its own: the
// deck controller calls it from its worker thread only.
//
// A block is CMD-1 (group in the high nibble, data count in the low), CMD-2, up to 15 data bytes
// and a checksum, the low 8 bits of the sum of the bytes before it. Replies have the same form
// and their checksum is checked. Time-code numbers are binary-coded decimal.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial/serial_port.h"
#include "recorder/timecode/timing_utilities.h"

class CSerialVTR {
 public:
  static constexpr std::size_t kBufferSize = 260;
  using Buffer = std::array<std::uint8_t, kBufferSize>;
  // How long one read of a reply may take (about ten ticks of a 60 Hz clock). A reply is read
  // in two parts, so a request that gets no answer costs about twice this, asleep in poll().
  static constexpr std::chrono::milliseconds kReplyTimeout{167};
  static constexpr std::size_t kMaximumPorts = 10;

  CSerialVTR() = default;
  ~CSerialVTR() { closeSerialPort(); }
  CSerialVTR(const CSerialVTR&) = delete;
  CSerialVTR& operator=(const CSerialVTR&) = delete;

  // The names of the serial ports a deck can be opened on, at most ten, in discovery order.
  static std::vector<std::string> serialPortsArray();

  // Opens the named port at 38400 baud, 8 data bits, odd parity, 1 stop bit, no flow control.
  // False (and "Could not open specified port." in the log) when the name is not a listed port,
  // the device is not a terminal, it is in use or the line cannot be set up; false without
  // touching anything when a port is already open.
  bool openSerialPort(const std::string& name);
  void closeSerialPort();
  bool isOpen() const { return mIsOpen; }
  // True when the last read found the line hung up (the deck's end of it is gone).
  bool lineHungUp() const { return mPort.hungUp(); }
  // The line settings this link applied (pseudo-terminals do not keep parity).
  const platform::serial::LineSettings& lineSettings() const { return mPort.appliedSettings(); }

  // Throws away pending input, stores the checksum in the block and writes all of it.
  bool sendVTRCommand(Buffer& frame);
  // Reads a reply: the two command bytes, then the data bytes and the checksum, each part
  // against its own time-out. False on a time-out or a wrong checksum.
  bool getVTRData(Buffer& reply);
  // Stores the checksum after the data bytes.
  static void computeCheckSum(Buffer& frame);

  // Transport. Failures of these write "Control Command Failed!" to the log.
  bool VTRStop();
  bool VTRPlay();
  bool VTRStandByOff();
  bool VTRStandByOn();
  bool VTREject();
  bool VTRForward();
  bool VTRRewind();
  bool VTRRecord();
  bool VTRStepForward();
  bool VTRStepReverse();
  bool VTRShuttleForward(double speed);
  bool VTRShuttleReverse(double speed);
  // Cue up to a label; false without sending for a label out of range (hours over 23, minutes or
  // seconds over 59, frames over 29).
  bool VTRCue(TimeCodeTime time);
  bool VTRPrepareRecord(TimeCodeTime time);
  bool VTRResetCounter();

  // Device type (DATA-2 of 12 11 read as BCD) and standard (low nibble of DATA-1; 1 is 625/50).
  bool VTRInfo(std::int16_t& deviceType, std::int32_t& standard);
  // The deck's current time code: its timer when the deck is in timer mode, otherwise LTC or,
  // when asked, VITC. On failure the record is zeroed and the drop flag left alone.
  bool VTRCurrentTimeCode(TimeCodeRecord& timeCode, bool& dropFrame, bool vitc);

  // Status bits. A query without a valid reply counts as a clear bit (so that remote mode and
  // tape then read as present); pass `answered` to tell the two apart.
  bool VTRIsInRemoteMode(bool* answered = nullptr);
  bool VTRHasTape(bool* answered = nullptr);
  bool VTRIsPlaying(bool* answered = nullptr);
  bool VTRIsRecording(bool* answered = nullptr);
  bool VTRIsForwarding(bool* answered = nullptr);
  bool VTRIsRewinding(bool* answered = nullptr);
  bool VTRIsJogging(bool* answered = nullptr);
  bool VTRIsShuttling(bool* answered = nullptr);
  bool VTRIsCueing(bool* answered = nullptr);
  bool VTRAtEndOfTape(bool* answered = nullptr);
  // One status byte from start byte `startByte`; the whole reply is left in `reply`.
  bool _vGetStatusBuffer(int startByte, Buffer& reply);

  // The speed byte N of the shuttle commands for a speed in play speeds: the deck runs at
  // 10^(N/32 - 2) times play speed, so N = 32 (log10 v + 2), clamped to 0..255 and rounded;
  // 0 (still) for a speed of 0 or less.
  static std::uint8_t shuttleSpeedByte(double speed);
  // The four data bytes of a cue (frames, seconds, minutes, hours in BCD); false when the label
  // is out of range.
  static bool cueData(TimeCodeTime time, std::uint8_t data[4]);
  // Decodes the four time data bytes of a 74 xx reply (drop flag in bit 6 of the frames byte).
  static void decodeTimeData(const std::uint8_t data[4], TimeCodeTime& time, bool& dropFrame);

 private:
  // Sends cmd1/cmd2 with the data and reads the reply into `reply`.
  bool request(std::uint8_t cmd1, std::uint8_t cmd2, const std::uint8_t* data, std::size_t count, Buffer& reply);
  // True when the request was acknowledged with 10 01.
  bool acknowledged(std::uint8_t cmd1, std::uint8_t cmd2, const std::uint8_t* data = nullptr, std::size_t count = 0);
  bool transport(std::uint8_t cmd1, std::uint8_t cmd2, const std::uint8_t* data = nullptr, std::size_t count = 0);
  bool statusBit(int startByte, int bit, bool* answered);

  platform::serial::SerialPort mPort;
  bool mIsOpen = false;
};
