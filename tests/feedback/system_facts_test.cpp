/*
 * Checks how facts about the machine are read: the system's name, the desktop session, the owning
 * package, the proxy settings and text that may not be valid UTF-8. The parsers get literal text
 * in tables, while the rest read environment variables and files that the tests set up in a
 * temporary folder. Several tests build their state up step by step, so each expectation depends
 * on the lines before it.
 */
#include "shell/system_facts.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tessalytack::shell {
namespace {

namespace fs = std::filesystem;

// Starts with no proxy variable set, in either spelling, so the answers depend on what the test
// sets and not on the machine's own proxy.
class ProxyVariables : public testing::TempEnvTest {
protected:
  ProxyVariables() {
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      xdg_.env().unset(variable);
  }
};

// Quotes are removed only as a matching pair, so a lone quote or a mixed pair stays in the value.
// A key must match up to the equals sign: "NAME" finds neither "PRETTY_NAME" nor "NAME ". An empty
// value counts as missing and the search goes on, which is how "Second" is found.
TEST(OsRelease, ValuesAreUnquotedUnescapedAndFoundByTheirWholeKey) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"NAME='Foo Linux'\nVERSION_ID=\"1.0\"\n", "NAME", "Foo Linux"},
      {"NAME='Foo Linux'\nVERSION_ID=\"1.0\"\n", "VERSION_ID", "1.0"},
      {"PRETTY_NAME=\"X\"\n", "NAME", std::nullopt},
      {"NAME =Foo\n", "NAME", std::nullopt},
      {"NAME=\"\n", "NAME", "\""},
      {"NAME='Foo\"\n", "NAME", "'Foo\""},
      {"   PRETTY_NAME=\"Say \\\"hi\\\" \\\\o/\"\r\n", "PRETTY_NAME", "Say \"hi\" \\o/"},
      {"NAME=\"\"\nNAME=Second\n", "NAME", "Second"},
      {"NAME=\n", "NAME", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os_release_value(c.text, c.key), c.value) << c.text;
}

// An empty pretty name falls back to the name, followed by the version if there is one: "Foo
// Linux" and "1.0" give "Foo Linux 1.0". A version without a name gives nothing.
TEST(OsRelease, DescriptionPrefersThePrettyName) {
  EXPECT_EQ(os_description(std::string("PRETTY_NAME=\"\"\nNAME=Foo\n")), "Foo");
  EXPECT_EQ(os_description(std::string("NAME='Foo Linux'\nVERSION_ID=\"1.0\"\n")), "Foo Linux 1.0");
  EXPECT_EQ(os_description(std::string("PRETTY_NAME=\"Foo 2\"\nNAME=Foo\n")), "Foo 2");
  EXPECT_EQ(os_description(std::string("VERSION_ID=1\n")), std::nullopt);
  EXPECT_EQ(os_description(std::nullopt), std::nullopt);
}

TEST(SystemSummary, LeavesOutWhatTheEnvironmentDoesNotSay) {
  testing::ScopedEnv env;
  // Taken from the machine running the test, with the same fallback word, so the expectations hold
  // on different distributions.
  const std::string os = os_description().value_or("Linux");
  env.set("XDG_CURRENT_DESKTOP", "");
  env.unset("XDG_SESSION_TYPE");
  EXPECT_EQ(system_summary(), os + ", x86_64");
  // The variable separates its entries with colons, and the summary shows them with slashes.
  env.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  env.set("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(system_summary(), os + ", ubuntu/GNOME, Wayland, x86_64");
  // Values other than the known lower-case spellings pass through unchanged, so "tty" stays as it
  // is and "Wayland" is not altered again.
  for (const char* kept : {"tty", "Wayland"}) {
    env.set("XDG_SESSION_TYPE", kept);
    EXPECT_EQ(session_type(), kept);
  }
  env.set("XDG_SESSION_TYPE", "x11");
  EXPECT_EQ(session_type(), "X11");
}

class OwningPackage : public testing::TempEnvTest {
protected:
  // Creates the two database folders but not the rpm program, whose path points at nothing until
  // fake_rpm writes it. That gap is the first case of the test.
  PackageDatabases databases() {
    fs::create_directories(xdg_.root() / "dpkg");
    fs::create_directories(xdg_.root() / "pacman");
    return {.dpkg_info = xdg_.root() / "dpkg",
            .pacman_local = xdg_.root() / "pacman",
            .rpm = (xdg_.root() / "rpm").string()};
  }
  // Replaces any earlier script, and sets the execute permission because a newly written file does
  // not have it.
  void fake_rpm(const std::string& body) {
    testing::write_file(xdg_.root() / "rpm", "#!/bin/sh\n" + body + "\n");
    fs::permissions(xdg_.root() / "rpm", fs::perms::owner_all);
  }
};

// Sources are added from lowest to highest precedence and none is taken away, so each new answer
// also proves that its source wins over those already there.
TEST_F(OwningPackage, DebianThenPacmanThenRpmOwnTheProgram) {
  const PackageDatabases dbs = databases();
  EXPECT_EQ(installed_package("/usr/bin/x", dbs), "not from a package") << "no rpm program at all";

  fake_rpm("exit 1");
  EXPECT_EQ(installed_package("/usr/bin/x", dbs), "not from a package");
  // The script prints a name only if the arguments are exactly the expected ones, so the command
  // line is checked too. The space and newline around the name must be trimmed.
  fake_rpm("[ \"$1 $2 $3 $4\" = '-qf --queryformat %{NAME} /usr/bin/x' ] && printf ' tessalytack\\n'");
  EXPECT_EQ(installed_package("/usr/bin/x", dbs), "rpm (tessalytack)");

  fs::create_directories(dbs.pacman_local / "tessalytack-0.1.0-1");
  // This list holds paths without a leading slash, so "/usr/bin/x" has to match "usr/bin/x". The
  // package name comes from the folder.
  testing::write_file(dbs.pacman_local / "tessalytack-0.1.0-1" / "files", "%FILES%\nusr/\nusr/bin/x\n");
  EXPECT_EQ(installed_package("/usr/bin/x", dbs), "AUR (tessalytack-0.1.0-1)");

  // A list without the brand word in its name is never read.
  testing::write_file(dbs.dpkg_info / "other.list", "/usr/bin/x\n");
  EXPECT_EQ(installed_package("/usr/bin/x", dbs), "AUR (tessalytack-0.1.0-1)");
  // Carriage returns at the line ends must not spoil the match, and both ".list" endings are
  // removed from the name.
  testing::write_file(dbs.dpkg_info / "tessalytack.list.list", "/usr\r\n/usr/bin/x\r\n");
  EXPECT_EQ(installed_package("/usr/bin/x", dbs), "deb (tessalytack)");
}

TEST(KdeProxy, TheFirstProxyTypeOfItsSectionDecides) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> type;
  };
  // The line with spaces around its key is passed over, so 3 wins over 2. Spaces and a plus sign
  // before the number are accepted. 4294967296 is one more than 32 bits can hold and gives no
  // value, and a section that appears a second time is still read.
  const std::vector<Case> cases = {
      {"[Proxy Settings]\nProxyType=1\n", 1},
      {"[Other]\nProxyType=1\n", std::nullopt},
      {"[Proxy Settings]\nNoProxyFor=x\n  ProxyType = 2\nProxyType=3\n", 3},
      {"[Proxy Settings]\n\nProxyType= +4 \n", 4},
      {"[Proxy Settings]\nProxyType=many\n", std::nullopt},
      {"[Proxy Settings]\nProxyType=4294967296\n", std::nullopt},
      {"[Proxy Settings]\n[Other]\nProxyType=1\n[Proxy Settings]\nProxyType=2\n", 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kde_proxy_type(c.text), c.type) << c.text;
}

// The desktop's own answer (GNOME's proxy mode in the program) and KDE's file count only while no
// proxy variable carries a proxy.
TEST_F(ProxyVariables, DesktopAnswerOrKdeSettingsCountOnlyWithoutAProxyVariable) {
  bool desktop_set = true;
  // Captures the flag by reference, so changing it later changes the desktop's answer without
  // building a new function.
  const DesktopProxy desktop = [&desktop_set] { return desktop_set; };
  EXPECT_TRUE(system_proxy(desktop));
  xdg_.env().set("http_proxy", "");
  EXPECT_TRUE(system_proxy(desktop)) << "an empty variable is no proxy";
  xdg_.env().set("HTTPS_PROXY", "http://127.0.0.1:9");
  EXPECT_FALSE(system_proxy(desktop));
  xdg_.env().unset("HTTPS_PROXY");

  desktop_set = false;
  EXPECT_FALSE(system_proxy(desktop));
  // A null function means there is no desktop to ask; what remains are the variables and KDE's
  // file.
  EXPECT_FALSE(system_proxy(nullptr));
  fs::create_directories(xdg_.config_home());
  testing::write_file(xdg_.config_home() / "kioslaverc", "[Proxy Settings]\nProxyType=1\n");
  EXPECT_TRUE(system_proxy(nullptr));
  testing::write_file(xdg_.config_home() / "kioslaverc", "[Proxy Settings]\nProxyType=4\n");
  EXPECT_FALSE(system_proxy(desktop));
}

TEST(SystemText, EachByteThatStartsNoSequenceBecomesOneReplacement) {
  struct Case {
    std::string_view bytes;
    std::string_view made;
  };
  // The zero byte is replaced as well, and its case gives the length explicitly because a plain
  // literal would end at that byte. The expected text there is split in two, since a "b" directly
  // after the escape would be read as another hex digit.
  const Case cases[] = {
      {"plain /home/ann", "plain /home/ann"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      // A cut three-byte sequence: each of its bytes is replaced.
      {"a\xE2\x82z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("a\0b", 3), "a\xEF\xBF\xBD"
                                    "b"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8_made_valid(c.bytes), c.made) << c.bytes;
}

} // namespace
} // namespace tessalytack::shell
