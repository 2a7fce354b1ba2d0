/*
 * Holds a configured user name and password only as SHA-256 digests and checks offered credentials
 * against them. The constructor hashes the plain texts and wipes the caller's strings. The
 * destructor and move assignment wipe the digests before the memory is given up. A moved-from
 * object is left unconfigured, so its check() always fails.
 */
#include "opcua/ua/server/credentials.h"

#include <string.h>

#include "opcua/ua/crypto/crypto.h"
#include "opcua/ua/server/library_link.h"

namespace orv::ua::server {

Credentials::Credentials(std::string& user, std::string& password)
    : user_digest_(crypto::sha256(user)),
      password_digest_(crypto::sha256(password)),
      configured_(!user.empty()) {
  wipe(user);
  wipe(password);
}

Credentials::~Credentials() {
  wipe(user_digest_);
  wipe(password_digest_);
}

Credentials::Credentials(Credentials&& o) noexcept
    : user_digest_(std::move(o.user_digest_)),
      password_digest_(std::move(o.password_digest_)),
      configured_(o.configured_) {
  // Leaves the source unconfigured, so it cannot accept a login with whatever its moved-from
  // digests still hold.
  o.configured_ = false;
}

Credentials& Credentials::operator=(Credentials&& o) noexcept {
  if (this != &o) {
    // The old digests are wiped before they are overwritten, so their bytes do not linger in the
    // released buffers.
    wipe(user_digest_);
    wipe(password_digest_);
    user_digest_ = std::move(o.user_digest_);
    password_digest_ = std::move(o.password_digest_);
    configured_ = o.configured_;
    o.configured_ = false;
  }
  return *this;
}

bool Credentials::check(std::string_view user, std::string_view password) const {
  std::string u = crypto::sha256(user);
  std::string p = crypto::sha256(password);
  // Both comparisons run before the result is combined, so the time taken does not show whether
  // the user name or the password was wrong.
  const bool user_ok = crypto::equal_constant_time(u, user_digest_);
  const bool password_ok = crypto::equal_constant_time(p, password_digest_);
  wipe(u);
  wipe(p);
  return configured_ && user_ok && password_ok;
}

}  // namespace orv::ua::server
