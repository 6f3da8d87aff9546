#include "platform/foundation/unique_id.h"

#include <QUuid>

namespace platform {

std::string GenerateUniqueID::generateUniqueID() {
  // QUuid::createUuid makes a version-4 UUID from the system's random source.
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

}  // namespace platform
