#include "configurator/app/single_instance.h"

#include <QDir>
#include <QStandardPaths>

namespace dravelin {

SingleInstance::SingleInstance() : lock_(std::make_unique<QLockFile>(lock_path())) {
  // Age never makes a live copy's lock stale; a dead copy's lock is freed by its process id.
  lock_->setStaleLockTime(0);
}

bool SingleInstance::acquire() {
  return lock_->tryLock(0);
}

QString SingleInstance::lock_path() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::tempPath();
  return dir + "/Lumqueth.lock";
}

}  // namespace dravelin
