// The check of web links before the opener gets them, and the names of backup copies that may
// be shown in the file manager.
#include "shell/web_link.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

namespace tessalytack::testing {
namespace {

using library::WebLinkRefusal;

// Each row gives the text of a link and either the exact address the opener gets or the reason it
// gets none. A link that parses but has another scheme or is too long is unsupported_url; text
// that does not parse as an address is invalid_url.
TEST(WebLink, OpensOnlyTheParsedHttpAddress) {
  // The fixed start is 20 characters long, so this text has exactly 8192 and passes unchanged; the
  // row with one more 'a' has 8193 and is refused.
  const std::string longest = "https://example.com/" + std::string(8192 - 20, 'a');
  const struct {
    std::string text;
    std::expected<std::string, WebLinkRefusal> result;
  } cases[] = {
      {"  https://example.com/a b  ", "https://example.com/a%20b"},
      {"HTTP://Example.COM", "http://example.com/"},
      // The parser drops tabs and line feeds inside; the opener gets what was checked.
      {"https://exa\tmple.com/\npath", "https://example.com/path"},
      {longest, longest},
      {longest + "a", std::unexpected(WebLinkRefusal::unsupported_url)},
      {"ftp://example.com/x", std::unexpected(WebLinkRefusal::unsupported_url)},
      {"mailto:someone@example.com", std::unexpected(WebLinkRefusal::unsupported_url)},
      {"file:///etc/passwd", std::unexpected(WebLinkRefusal::unsupported_url)},
      {"https:", std::unexpected(WebLinkRefusal::invalid_url)},
      {"not a link", std::unexpected(WebLinkRefusal::invalid_url)},
      {"", std::unexpected(WebLinkRefusal::invalid_url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(shell::opener_address(c.text), c.result);
  }
}

TEST(BackupCopy, AcceptsOnlyPlainNamesOfCopiesThatExist) {
  TempDir dir;
  const auto backups = dir / "backups";
  // A folder with a fitting name shows that the name alone is not enough. The call also makes the
  // backups folder that the next files need.
  std::filesystem::create_directories(backups / "tessalytack.folder.db");
  write_file(backups / "tessalytack.2024-01-01.db", "copy");
  write_file(dir / "tessalytack.outside.db", "copy");
  // The link has a fitting name and its target exists, yet its row expects a refusal: the copy
  // must itself be a file in the backups folder.
  std::filesystem::create_symlink(dir / "tessalytack.outside.db", backups / "tessalytack.link.db");
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {
      {"tessalytack.2024-01-01.db", true}, {"../tessalytack.outside.db", false},     {"../x.db", false},
      {"tessalytack.db", false},           {"tessalytack.folder.db", false},         {"tessalytack.link.db", false},
      {"tessalytack.gone.db", false},      {"tessalytack.2024-01-01.db.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::is_backup_copy(backups, c.name), c.accepted);
  }
}

} // namespace
} // namespace tessalytack::testing
