/*
 * Checks the reading of minisign keys and the verifying of signatures against signatures made on
 * the spot. The refusal cases start from one good signature, take it apart with lines_of(), change
 * a single line and put it back together with joined(), so each failure has one cause. The two
 * signers are shared by the whole suite, and key() is always the first one's.
 */
#include "shell/updates/minisign.hpp"

#include "support/minisign_signer.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tessalytack::shell::updates {
namespace {

using testing::MinisignSigner;

// The lines of a signature file, so a case can change one of them.
std::vector<std::string> lines_of(const std::string& text) {
  // The newline that ends the text adds no empty line: `a\nb\n` and `a\nb` both give two lines.
  // Carriage returns stay on their lines, and an empty text gives no lines at all.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// The signature line's bytes with one byte changed at `at`.
std::string flip_byte(const std::string& line, std::size_t at) {
  // Works on the decoded bytes, so the result is still valid base64 of the same length and is not
  // refused as malformed.
  std::string bytes = decode_base64(line).value();
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return testing::base64(bytes);
}

class MinisignCheck : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    signer = new MinisignSigner();
    other = new MinisignSigner();
  }
  static void TearDownTestSuite() {
    delete signer;
    delete other;
  }
  static MinisignKey key() { return read_minisign_key(signer->public_key()).value(); }

  static inline MinisignSigner* signer = nullptr;
  static inline MinisignSigner* other = nullptr;
};

TEST_F(MinisignCheck, BothSignatureFormsVerifyAndAnswerTheTrustedComment) {
  for (const bool prehashed : {true, false}) {
    const std::string signature = signer->sign("package bytes", "version:0.2.0 file:tack.deb", prehashed);
    auto verified = verify_minisign("package bytes", signature, key());
    ASSERT_TRUE(verified) << verified.error().text;
    // The answer is the comment's text alone, without the `trusted comment: ` that starts its line
    // in the file.
    EXPECT_EQ(*verified, "version:0.2.0 file:tack.deb");
    // With carriage returns at the line ends too.
    std::string crlf;
    for (const std::string& line : lines_of(signature))
      crlf += line + "\r\n";
    EXPECT_TRUE(verify_minisign("package bytes", crlf, key()));
  }
}

TEST_F(MinisignCheck, EveryChangeOfDataCommentKeyOrSignatureIsRefused) {
  const std::string good = signer->sign("package bytes", "version:0.2.0");
  const std::vector<std::string> lines = lines_of(good);
  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    SignatureProblem problem;
  };
  // The decoded signature line holds 2 bytes of algorithm, 8 of key id and 64 of signature. So
  // byte 3 lies in the key id and gives other_key, while byte 20 lies in the signature and gives
  // does_not_verify. The global signature covers the signature together with the trusted comment,
  // which is why a new comment fails although the data is untouched.
  const std::vector<Case> cases = {
      {"other data", "package bytez", good, SignatureProblem::does_not_verify},
      {"trusted comment changed", "package bytes",
       joined({lines[0], lines[1], "trusted comment: version:0.3.0", lines[3]}), SignatureProblem::does_not_verify},
      {"global signature of another comment", "package bytes",
       joined({lines[0], lines[1], lines[2], lines_of(signer->sign("package bytes", "version:0.3.0"))[3]}),
       SignatureProblem::does_not_verify},
      {"signature byte changed", "package bytes", joined({lines[0], flip_byte(lines[1], 20), lines[2], lines[3]}),
       SignatureProblem::does_not_verify},
      {"key id changed", "package bytes", joined({lines[0], flip_byte(lines[1], 3), lines[2], lines[3]}),
       SignatureProblem::other_key},
      {"another key's signature", "package bytes", other->sign("package bytes", "version:0.2.0"),
       SignatureProblem::other_key},
      {"no trusted comment nor global signature", "package bytes", joined({lines[0], lines[1]}),
       SignatureProblem::malformed},
      {"global signature missing", "package bytes", joined({lines[0], lines[1], lines[2]}),
       SignatureProblem::malformed},
      {"global signature not base64", "package bytes", joined({lines[0], lines[1], lines[2], "not*base64"}),
       SignatureProblem::malformed},
      {"signature line not base64", "package bytes", joined({lines[0], "%%%", lines[2], lines[3]}),
       SignatureProblem::malformed},
      {"unknown algorithm", "package bytes",
       joined({lines[0], testing::base64("Xx" + decode_base64(lines[1]).value().substr(2)), lines[2], lines[3]}),
       SignatureProblem::malformed},
      {"empty", "package bytes", "", SignatureProblem::malformed},
  };
  for (const Case& c : cases) {
    auto verified = verify_minisign(c.data, c.signature, key());
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().problem, c.problem) << c.what << ": " << verified.error().text;
  }
}

TEST_F(MinisignCheck, PublicKeyIsReadFromItsLineOrItsFile) {
  EXPECT_TRUE(read_minisign_key(signer->public_key()));
  EXPECT_TRUE(read_minisign_key("untrusted comment: minisign public key\n" + signer->public_key() + "\n"));
  // In turn: nothing, too few characters, a key short of its first 3 bytes (4 base64 characters),
  // and a key of full length whose two algorithm bytes are unknown.
  for (const std::string& bad : {std::string(), std::string("RWQ"), signer->public_key().substr(4),
                                 testing::base64("Xy" + decode_base64(signer->public_key()).value().substr(2))})
    EXPECT_FALSE(read_minisign_key(bad)) << bad;
}

} // namespace
} // namespace tessalytack::shell::updates
