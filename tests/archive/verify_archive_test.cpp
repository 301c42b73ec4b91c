// Unpacking hostile archives: each is refused with its exact text and the target folder is left
// as it was before.
#include "archive/archive_support.hpp"

#include "archive/crypto.hpp"
#include "archive/output_file.hpp"
#include "archive/verify_archive.hpp"
#include "archive/zip_writer.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tessalytack::archive {
namespace {

namespace fs = std::filesystem;
using testing::PyMember;
using testing::PyPatch;

// Builds ZIP files with chosen defects, unpacks them through `verify_archive_contents` and
// compares the error text and the state of the target folder. The helpers make a manifest whose
// sizes and hashes fit the given bytes, and a sound set of members that a case then changes before
// the ZIP is written, or patches afterwards in the finished file. Most defects sit in one table
// run by a single loop; targets that are not empty, sizes beyond the disk and too many entries
// have tests of their own.
std::string sha_hex(std::string_view bytes) {
  return lower_hex(sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// Size and hash come from the same bytes, so a row is true unless a case changes it or leaves out
// or alters the entry.
ManifestFile listed(std::string path, std::string_view bytes) {
  return {.path = std::move(path), .size = bytes.size(), .sha256 = sha_hex(bytes)};
}

// The fields besides `files` are fixed and valid, so a refusal can only come from the listed files
// or from the ZIP around them.
std::string manifest_text(std::vector<ManifestFile> files) {
  return manifest_json({.schema = 1,
                        .app_version = "0.1.0",
                        .computer = {.id = "c", .name = "desk"},
                        .created_at = "2026-12-14T02:45:11Z",
                        .files = std::move(files)});
}

// Not a SQLite database, yet the sound archive unpacks with it: verification compares bytes with
// the manifest and does not open the library.
const std::string kLibrary = "library bytes library bytes";
const std::string kPage = "<p>a page, a page, a page</p>";
const std::string kOther = "<p>another</p>";

// The manifest, the library and two pages, as the writer would lay them out.
std::vector<PyMember> sound_members() {
  // Cases address these by position: 0 is the manifest, 1 the library, 2 offline/a.html, 3
  // offline/b.html. A new member in between would shift the positions and the `entry` numbers of
  // the patches. The entry at 2 is stored without compression, and it is the one whose bytes the
  // "alter" patch changes.
  return {{.name = "manifest.json",
           .data = manifest_text({listed("tessalytack.db", kLibrary), listed("offline/a.html", kPage),
                                  listed("offline/b.html", kOther)})},
          {.name = "tessalytack.db", .data = kLibrary},
          {.name = "offline/a.html", .data = kPage, .deflate = false},
          {.name = "offline/b.html", .data = kOther}};
}

// Puts the manifest first, where verification demands it. Without `rest` the listed files have no
// entries, so the unsafe path cases also show that paths are judged before missing files are
// reported.
std::vector<PyMember> with_manifest(std::string manifest, std::vector<PyMember> rest = {}) {
  rest.insert(rest.begin(), PyMember{.name = "manifest.json", .data = std::move(manifest)});
  return rest;
}

// One archive to build and the outcome expected of it. `members` describes the entries, `patches`
// the changes made to the finished ZIP.
struct Case {
  const char* label;
  std::vector<PyMember> members;
  std::vector<PyPatch> patches;
  std::string failure; // empty: unpacks
  std::function<void(const fs::path& target)> before{};
};

class VerifyArchive : public ::testing::Test {
protected:
  // Returns the error text, or an empty string if the archive unpacked. `failure` is not read
  // here; the caller compares.
  std::string run(const Case& c, const fs::path& target) {
    const fs::path archive = dir_ / "case.zip";
    // A test may call this repeatedly, and each call builds its ZIP anew under the same name.
    fs::remove(archive);
    testing::python_zip(archive, c.members, c.patches);
    auto verified = verify_archive_contents(archive, target);
    return verified ? std::string() : pack_error_text(verified.error());
  }

  testing::TempDir dir_;
};

TEST_F(VerifyArchive, SoundArchiveUnpacks) {
  // Neither `unpack` nor its parent exists yet; verification creates both.
  const fs::path target = dir_ / "staging" / "unpack";
  auto archive = dir_ / "sound.zip";
  testing::python_zip(archive, sound_members());
  auto verified = verify_archive_contents(archive, target);
  ASSERT_TRUE(verified) << pack_error_text(verified.error());
  // The manifest has an entry of its own but does not list itself, so four entries give three
  // files, and manifest.json is not unpacked.
  EXPECT_EQ(verified->files.size(), 3u);
  EXPECT_EQ(testing::folder_listing(target),
            (std::vector<std::string>{"offline/", "offline/a.html=" + kPage, "offline/b.html=" + kOther,
                                      "tessalytack.db=" + kLibrary}));
  // An existing empty folder is a target too.
  fs::create_directories(dir_ / "empty");
  EXPECT_TRUE(verify_archive_contents(archive, dir_ / "empty"));
}

TEST_F(VerifyArchive, HostileArchivesAreRefused) {
  const std::string mismatch = "the archive does not match its manifest: ";
  // Gives a changed copy of the sound members. The manifest text is already made by then, so it
  // goes on describing the unchanged files; that is the mismatch most of these cases need.
  auto members = [](auto&& change) {
    std::vector<PyMember> all = sound_members();
    change(all);
    return all;
  };
  // Short text that `pad_to` brings to the wanted size. 64u << 20 is 67108864 bytes, the largest
  // manifest accepted; one byte more is refused.
  const std::string sixty_four_mib_manifest = manifest_text({});
  const std::vector<Case> cases = {
      {"an empty ZIP", {}, {}, "manifest: the archive is empty"},
      {"library first",
       members([](auto& m) { std::swap(m[0], m[1]); }),
       {},
       "manifest: the first entry is not manifest.json"},
      {"manifest of 64 MiB", {{.name = "manifest.json", .data = sixty_four_mib_manifest, .pad_to = 64u << 20}}, {}, ""},
      {"manifest of 64 MiB + 1",
       {{.name = "manifest.json", .data = sixty_four_mib_manifest, .pad_to = (64u << 20) + 1}},
       {},
       "manifest: too large"},
      {"schema 2",
       with_manifest(R"({"schema":2,"app_version":"","computer":{"id":"","name":""},"created_at":"","files":[]})"),
       {},
       "manifest: schema 2 is not supported"},
      {"a member missing",
       with_manifest(R"({"schema":1,"app_version":"","computer":{"id":"","name":""},"created_at":""})"),
       {},
       "manifest: missing field `files`"},
      {"a member twice",
       with_manifest(
           R"({"schema":1,"schema":1,"app_version":"","computer":{"id":"","name":""},"created_at":"","files":[]})"),
       {},
       "manifest: duplicate field `schema`"},
      {"a member of another type",
       with_manifest(R"({"schema":"1","app_version":"","computer":{"id":"","name":""},"created_at":"","files":[]})"),
       {},
       "manifest: invalid type: string \"1\", expected u32"},
      {"offline/../x",
       with_manifest(manifest_text({listed("offline/../x", "")})),
       {},
       R"(unsafe path in the archive: "offline/../x")"},
      {"/etc/x", with_manifest(manifest_text({listed("/etc/x", "")})), {}, R"(unsafe path in the archive: "/etc/x")"},
      {"C:x", with_manifest(manifest_text({listed("C:x", "")})), {}, R"(unsafe path in the archive: "C:x")"},
      {"a//b", with_manifest(manifest_text({listed("a//b", "")})), {}, R"(unsafe path in the archive: "a//b")"},
      {"a\\b", with_manifest(manifest_text({listed("a\\b", "")})), {}, R"(unsafe path in the archive: "a\\b")"},
      {"control characters",
       with_manifest(manifest_text({listed("a\x1b\t/../\"b", "")})),
       {},
       R"(unsafe path in the archive: "a\u{1b}\t/../\"b")"},
      {"manifest.json listed",
       with_manifest(manifest_text({listed("manifest.json", "")})),
       {},
       R"(unsafe path in the archive: "manifest.json")"},
      {"a path twice",
       with_manifest(manifest_text({listed("offline/a.html", kPage), listed("offline/a.html", kPage)})),
       {},
       mismatch + "offline/a.html is listed twice"},
      {"a folder entry",
       members([](auto& m) { m.insert(m.begin() + 2, PyMember{.name = "offline/", .data = ""}); }),
       {},
       R"(unsafe path in the archive: "offline/")"},
      {"a symbolic link",
       members([](auto& m) { m[2].mode = 0120777; }),
       {},
       mismatch + "offline/a.html is not a plain file"},
      {"an extra entry",
       members([](auto& m) { m.push_back({.name = "offline/c.html", .data = "extra"}); }),
       {},
       mismatch + "offline/c.html is not in the manifest"},
      {"manifest.json again",
       members([](auto& m) { m.push_back({.name = "manifest.json", .data = "{}"}); }),
       {},
       mismatch + "manifest.json is not in the manifest"},
      {"an entry twice",
       members([](auto& m) { m.push_back(m[2]); }),
       {},
       mismatch + "offline/a.html is in the archive twice"},
      {"a missing one", members([](auto& m) { m.erase(m.begin() + 2); }), {}, mismatch + "offline/a.html is missing"},
      {"declared size wrong",
       sound_members(),
       {{.op = "size", .entry = 3}},
       mismatch + "offline/b.html has another size"},
      {"bytes altered, CRC made to match",
       sound_members(),
       {{.op = "alter", .entry = 2}},
       mismatch + "offline/a.html has another size or hash"},
      {"a CRC error",
       sound_members(),
       {{.op = "crc", .entry = 3}},
       mismatch + "offline/b.html does not read: invalid checksum"},
      {"a code page 437 name",
       members([](auto& m) { m.push_back({.name = "offline/X.html", .data = "x"}); }),
       {{.op = "raw_name", .entry = 4, .hex = "6f66666c696e652f82"}},
       mismatch + "offline/é.html is not in the manifest"},
      {"a local header naming another file",
       sound_members(),
       {{.op = "local_name", .entry = 3, .hex = "6f66666c696e652f7a"}},
       "zip: the local header of offline/b.html does not match the central directory"},
  };
  // The loop below relies on `zips[i]` belonging to `cases[i]`, so both must keep the same order.
  // The number in the file name is the count before the push: case-0.zip, case-1.zip and so on.
  std::vector<testing::PyZip> zips;
  for (const Case& c : cases)
    zips.push_back({dir_ / ("case-" + std::to_string(zips.size()) + ".zip"), c.members, c.patches});
  testing::python_zips(zips);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path target = dir_ / "staging" / "unpack";
    auto verified = verify_archive_contents(zips[i].path, target);
    EXPECT_EQ(verified ? std::string() : pack_error_text(verified.error()), cases[i].failure) << cases[i].label;
    // Checks the parent, not just `unpack`: a refusal must not leave behind folders created on the
    // way to the target.
    if (!cases[i].failure.empty()) {
      EXPECT_FALSE(fs::exists(dir_ / "staging")) << cases[i].label;
    }
    // Accepted cases do create the folder; without this the next refusal would find it and fail
    // its check.
    fs::remove_all(dir_ / "staging");
  }
}

TEST_F(VerifyArchive, RefusesATargetThatHoldsAnything) {
  const fs::path target = dir_ / "unpack";
  fs::create_directories(target);
  // Even a working file from an earlier run counts as content: the target is refused, and the file
  // is neither overwritten nor removed.
  testing::put_file(target / "tessalytack.db.part", "left by an interrupted run");
  const Case leftover{"a leftover .part", sound_members(), {}, ""};
  // 39 is ENOTEMPTY on Linux, and 20 below is ENOTDIR.
  EXPECT_EQ(run(leftover, target), target.string() + ": Directory not empty (os error 39)");
  EXPECT_EQ(testing::folder_listing(target),
            std::vector<std::string>{"tessalytack.db.part=left by an interrupted run"});

  testing::put_file(dir_ / "file", "a file");
  EXPECT_EQ(run(leftover, dir_ / "file"), (dir_ / "file").string() + ": Not a directory (os error 20)");
}

TEST_F(VerifyArchive, RefusesMoreThanTheDiskHolds) {
  // A manifest that declares more than any disk holds is refused before anything is written.
  ManifestFile huge = listed("tessalytack.db", kLibrary);
  // 2^62 is 4611686018427387904. The entry really holds 27 bytes, so its size is wrong as well;
  // the expected text shows that the space check comes before that comparison.
  huge.size = std::uint64_t{1} << 62;
  const Case c{"huge", with_manifest(manifest_text({huge}), {{.name = "tessalytack.db", .data = kLibrary}}), {}, ""};
  const fs::path target = dir_ / "staging" / "unpack";
  EXPECT_TRUE(run(c, target).starts_with(target.string() + ": the archive holds 4611686018427387904 bytes"));
  EXPECT_FALSE(fs::exists(dir_ / "staging"));
}

TEST_F(VerifyArchive, RefusesTooManyEntries) {
  // One more than the limit, written by our own writer, whose end records take the ZIP64 form for
  // a count this large.
  const fs::path archive = dir_ / "many.zip";
  {
    auto out = OutputFile::create_new(archive);
    ASSERT_TRUE(out);
    // `finish` writes the end records, so it has to come before `flush`, and the block ends before
    // the archive is read.
    ZipWriter zip(*out);
    ASSERT_TRUE(zip.start_entry("manifest.json", {}));
    ASSERT_TRUE(zip.write(manifest_text({})));
    // With the manifest this makes 100001 entries. That is beyond the 65535 a 16-bit ZIP count can
    // hold. The entries get no data, which keeps the file small.
    for (std::size_t i = 0; i < kMaxArchiveEntries; ++i)
      ASSERT_TRUE(zip.start_entry("e" + std::to_string(i), {.method = ZipMethod::stored}));
    ASSERT_TRUE(zip.finish());
    ASSERT_TRUE(out->flush());
  }
  // None of the extra entries is in the manifest, yet the error names the limit, so the count is
  // judged before the entries are matched.
  auto verified = verify_archive_contents(archive, dir_ / "unpack");
  ASSERT_FALSE(verified);
  EXPECT_EQ(pack_error_text(verified.error()), "zip: the archive holds more than 100000 entries");
  EXPECT_FALSE(fs::exists(dir_ / "unpack"));
}

TEST(SafeArchivePath, Table) {
  // Dots are harmless inside a longer name, as in `a..b` or `.hidden`; only a part that is exactly
  // `.` or `..` is refused. Names outside ASCII pass.
  for (const char* safe : {"tessalytack.db", "offline/a/b.html", "a..b", ".hidden", "é/ü"})
    EXPECT_TRUE(safe_archive_path(safe)) << safe;
  for (const char* unsafe : {"", "/a", "a/", "a//b", "./a", "a/..", "a\\b", "C:x", "a/b:c", "..", "."})
    EXPECT_FALSE(safe_archive_path(unsafe)) << unsafe;
  // The length is given because a plain literal would end at the NUL, and `a` alone is a valid
  // path.
  EXPECT_FALSE(safe_archive_path(std::string_view("a\0b", 3)));
  EXPECT_EQ(safe_archive_path("offline/a.html").value_or(""), fs::path("offline") / "a.html");
}

} // namespace
} // namespace tessalytack::archive
