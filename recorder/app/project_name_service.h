#pragma once
// The editing project's name arrives from other programs on the session bus: the method
// SetProjectName(string) of the interface "com.quorvanmedia.Lumaphore.ProjectName" at the path
// "/ProjectName", under the bus name of the instance's bundle identifier. Without a session bus the
// service logs one line and stays off.
#include <QObject>
#include <QString>
#include <functional>
#include <string>

namespace app {

inline constexpr const char* kProjectNameInterface = "com.quorvanmedia.Lumaphore.ProjectName";
inline constexpr const char* kProjectNamePath = "/ProjectName";

class ProjectNameService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.quorvanmedia.Lumaphore.ProjectName")
 public:
  using Handler = std::function<void(const std::string& name)>;
  explicit ProjectNameService(Handler handler, QObject* parent = nullptr);
  ~ProjectNameService() override;

  // Registers the object and the bus name; false (and one log line) when there is no session bus
  // or the name is taken.
  bool install(const std::string& busName);
  void remove();
  bool isInstalled() const { return installed_; }

 public slots:
  Q_SCRIPTABLE void SetProjectName(const QString& name);

 private:
  Handler handler_;
  std::string busName_;
  bool installed_ = false;
};

}  // namespace app
