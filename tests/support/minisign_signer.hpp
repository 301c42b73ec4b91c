// Signs test data with the minisign program: a fresh key pair in a temporary folder per signer,
// never a key kept in the repository. Test thread only.
#pragma once

#include "support/temp_env.hpp"

#include <string>
#include <string_view>

namespace tessalytack::testing {

class MinisignSigner {
public:
  // Makes the key pair; fails the test when minisign cannot.
  MinisignSigner();

  // The public key's base64 line, as a build sets it.
  const std::string& public_key() const { return public_key_; }

  // The signature file's text for `data` with that trusted comment; `prehashed` false makes a
  // signature over the data itself (minisign's legacy form).
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;

private:
  TempDir dir_;
  std::string public_key_;
};

// Standard base64 with padding.
std::string base64(std::string_view bytes);

} // namespace tessalytack::testing
