#pragma once
// Scripting on the session bus. Each recorder instance owns the bus name of its bundle identifier
// (com.quorvanmedia.Lumaphore1 for the first) and publishes two objects:
//
//   /Device          com.quorvanmedia.Lumaphore.Device: the recorder's one capture device, with
//                    its naming, timing, time-code and destination properties and the commands
//                    StartRecording, StopRecording and PauseRecording; recordingName,
//                    autoNameRecordings and quickTimeTitle are written as properties, the checked
//                    ones also with SetRecordingName, SetQuickTimeTitle, SetMovieDuration,
//                    SetCaptureInPoint and SetCaptureOutPoint (a property write cannot answer a
//                    refusal: a refused recordingName or quickTimeTitle is logged and ignored);
//                    destinations are changed with InsertDestination, RemoveDestination and
//                    ReplaceDestination.
//   /ScheduleEvents  com.quorvanmedia.Lumaphore.ScheduleEvents: the schedule list, read with
//                    Events and Event, changed with Insert, InsertAt, RemoveAt and ReplaceAt.
//
// Indexes are 0-based. Values that come in pass the checks of the remote-control words: a movie
// duration from 1 s to the longest a movie header holds, in and out points that are time codes,
// and the shared take checks (recorder/capture/values/take_checks.h): recording names the record
// road takes, destination folders that are existing writable folders outside the system trees (at
// most 32), and scheduled events the schedule's event check takes, which must not overlap another
// event; a movie title without control characters of at most capture::kMaxMovieTitleBytes.
// Every accepted schedule change is saved at once and shown in an open scheduling window. A
// refused value, an index out of range and a command that cannot do what it was asked (start
// while recording or when the take is refused, stop or pause while not recording) answer a D-Bus
// error named com.quorvanmedia.Lumaphore.Error.<reason> with a message, and change nothing. Without
// a session bus the service logs one line and stays off.
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <string>

namespace automation {
class RemoteCommandTarget;
class ScheduledEvents;
}  // namespace automation

namespace scripting {

inline constexpr const char* kDeviceInterface = "com.quorvanmedia.Lumaphore.Device";
inline constexpr const char* kDevicePath = "/Device";
inline constexpr const char* kScheduleInterface = "com.quorvanmedia.Lumaphore.ScheduleEvents";
inline constexpr const char* kSchedulePath = "/ScheduleEvents";

using MapList = QList<QVariantMap>;

class ScriptingDevice : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.quorvanmedia.Lumaphore.Device")
  Q_PROPERTY(QString recordingName READ recordingName WRITE setRecordingName)
  Q_PROPERTY(bool autoNameRecordings READ autoNameRecordings WRITE setAutoNameRecordings)
  Q_PROPERTY(double movieDuration READ movieDuration)
  Q_PROPERTY(QString quickTimeTitle READ quickTimeTitle WRITE setQuickTimeTitle)
  Q_PROPERTY(scripting::MapList destinations READ destinations)
  Q_PROPERTY(QStringList destinationFiles READ destinationFiles)
  Q_PROPERTY(QStringList filesOrFoldersDestination READ filesOrFoldersDestination)
  Q_PROPERTY(double recordedTime READ recordedTime)
  Q_PROPERTY(qlonglong recordedFrames READ recordedFrames)
  Q_PROPERTY(QString recordedTimecode READ recordedTimecode)
  Q_PROPERTY(double deviceTimecode READ deviceTimecode)
  Q_PROPERTY(QString deviceTimecodeString READ deviceTimecodeString)
  Q_PROPERTY(double recordStartTimecode READ recordStartTimecode)
  Q_PROPERTY(QString recordStartTimecodeString READ recordStartTimecodeString)
  Q_PROPERTY(QString captureInPoint READ captureInPoint)
  Q_PROPERTY(QString captureOutPoint READ captureOutPoint)
  Q_PROPERTY(bool isRecording READ isRecording)
  Q_PROPERTY(double framesPerSecond READ framesPerSecond)
  Q_PROPERTY(bool dropFrame READ dropFrame)
  Q_PROPERTY(bool isCapturing READ isCapturing)
  Q_PROPERTY(bool captureSucceeded READ captureSucceeded)

 public:
  explicit ScriptingDevice(automation::RemoteCommandTarget& device, QObject* parent = nullptr);

  QString recordingName() const;
  void setRecordingName(const QString& name);
  bool autoNameRecordings() const;
  void setAutoNameRecordings(bool on);
  double movieDuration() const;
  void setMovieDuration(double seconds);
  QString quickTimeTitle() const;
  void setQuickTimeTitle(const QString& title);
  MapList destinations() const;
  QStringList destinationFiles() const;
  QStringList filesOrFoldersDestination() const;
  double recordedTime() const;
  qlonglong recordedFrames() const;
  QString recordedTimecode() const;
  double deviceTimecode() const;
  QString deviceTimecodeString() const;
  double recordStartTimecode() const;
  QString recordStartTimecodeString() const;
  QString captureInPoint() const;
  void setCaptureInPoint(const QString& text);
  QString captureOutPoint() const;
  void setCaptureOutPoint(const QString& text);
  bool isRecording() const;
  double framesPerSecond() const;
  bool dropFrame() const;
  bool isCapturing() const;
  bool captureSucceeded() const;

 public slots:
  Q_SCRIPTABLE void StartRecording();
  Q_SCRIPTABLE void StopRecording();
  Q_SCRIPTABLE void PauseRecording();
  // The settings that are checked are set by methods, which can answer a refusal.
  Q_SCRIPTABLE void SetRecordingName(const QString& name) { setRecordingName(name); }
  Q_SCRIPTABLE void SetMovieDuration(double seconds) { setMovieDuration(seconds); }
  Q_SCRIPTABLE void SetCaptureInPoint(const QString& timeCode) { setCaptureInPoint(timeCode); }
  Q_SCRIPTABLE void SetCaptureOutPoint(const QString& timeCode) { setCaptureOutPoint(timeCode); }
  Q_SCRIPTABLE void SetQuickTimeTitle(const QString& title) { setQuickTimeTitle(title); }
  // index: before which destination (the count appends).
  Q_SCRIPTABLE void InsertDestination(int index, const QVariantMap& destination);
  Q_SCRIPTABLE void RemoveDestination(int index);
  Q_SCRIPTABLE void ReplaceDestination(int index, const QVariantMap& destination);

 private:
  void setCapturePoint(bool in, const QString& text);
  // Sends the error (when called over the bus) and logs it.
  void refuse(const char* reason, const QString& message);
  automation::RemoteCommandTarget& device_;
};

class ScriptingSchedule : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.quorvanmedia.Lumaphore.ScheduleEvents")
  Q_PROPERTY(int count READ count)

 public:
  explicit ScriptingSchedule(automation::RemoteCommandTarget& device, QObject* parent = nullptr);
  int count() const;

 public slots:
  Q_SCRIPTABLE scripting::MapList Events();
  Q_SCRIPTABLE QVariantMap Event(int index);
  // Each returns the identifier of the event it stored.
  Q_SCRIPTABLE QString Insert(const QVariantMap& event);
  Q_SCRIPTABLE QString InsertAt(int index, const QVariantMap& event);
  Q_SCRIPTABLE void RemoveAt(int index);
  Q_SCRIPTABLE QString ReplaceAt(int index, const QVariantMap& event);

 private:
  automation::ScheduledEvents* events();
  // Inserts before index, or replaces the event at index; the stored event's identifier.
  QString store(int index, const QVariantMap& map, bool replace);
  void refuse(const char* reason, const QString& message);
  automation::RemoteCommandTarget& device_;
};

class ScriptingService {
 public:
  explicit ScriptingService(automation::RemoteCommandTarget& device);
  ~ScriptingService();
  // Publishes both objects and takes the bus name; false (one log line) without a session bus or
  // when the name belongs to another program.
  bool install(const std::string& busName);
  void remove();
  bool isInstalled() const { return installed_; }

 private:
  ScriptingDevice device_;
  ScriptingSchedule schedule_;
  bool installed_ = false;
};

}  // namespace scripting
