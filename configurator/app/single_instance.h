#pragma once
// One running copy per user: a lock file that a live copy holds for its whole life and that
// the next copy takes over when its holder has died.

#include <QLockFile>
#include <QString>
#include <memory>

namespace dravelin {

class SingleInstance {
 public:
  // "Lumqueth.lock" in $XDG_RUNTIME_DIR (the temporary folder when unset).
  SingleInstance();
  // False when another live copy holds the lock.
  bool acquire();
  static QString lock_path();

 private:
  std::unique_ptr<QLockFile> lock_;
};

}  // namespace dravelin
