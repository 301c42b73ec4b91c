/*
 * Runs the minisign program to make a key pair and sign test data, passing everything through
 * files in the signer's own temporary folder. The constructor writes the secret key that each
 * later sign call uses.
 */
#include "support/minisign_signer.hpp"

#include "support/child_process.hpp"

#include <gtest/gtest.h>

namespace tessalytack::testing {

MinisignSigner::MinisignSigner() {
  // -W leaves the secret key without a password, so neither this run nor a later signing stops to
  // ask for one.
  const ChildResult made = run_child(
      {.argv = {"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()}});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  const std::string file = read_file(dir_ / "key.pub");
  // The first line is a comment; the key is the text between the first and second line break.
  const std::size_t line = file.find('\n');
  public_key_ = file.substr(line + 1, file.find('\n', line + 1) - line - 1);
}

std::string MinisignSigner::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  // The data and signature files are overwritten by each call, so calls on one signer must not
  // overlap.
  write_file(dir_ / "data", data);
  std::vector<std::string> argv = {"minisign", "-S",
                                   "-s",       (dir_ / "key.sec").string(),
                                   "-m",       (dir_ / "data").string(),
                                   "-x",       (dir_ / "data.minisig").string(),
                                   "-t",       std::string(trusted_comment)};
  if (!prehashed)
    argv.push_back("-l");
  const ChildResult signed_run = run_child({.argv = argv});
  EXPECT_EQ(signed_run.exit_code, 0) << signed_run.err;
  return read_file(dir_ / "data.minisig");
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Comparing i + 2 avoids subtracting from an unsigned size, which would wrap for inputs under
  // two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==", "Ma"
  // becomes "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

} // namespace tessalytack::testing
