#pragma once
// The configured user name and password, held only as SHA-256 digests. A check compares
// digests of equal length in constant time, so neither the content nor the length of the
// configured credentials shows in the answer time.

#include <string>
#include <string_view>

namespace orv::ua::server {

class Credentials {
 public:
  Credentials() = default;
  // Takes the digests and wipes `user` and `password`.
  Credentials(std::string& user, std::string& password);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  Credentials(Credentials&&) noexcept;
  Credentials& operator=(Credentials&&) noexcept;

  // False when no user is configured.
  bool check(std::string_view user, std::string_view password) const;

 private:
  std::string user_digest_;
  std::string password_digest_;
  bool configured_ = false;
};

}  // namespace orv::ua::server
