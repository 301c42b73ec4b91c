// A bucket destination's whole way through the loopback S3 stand-in (its signature-checking front
// over moto_server, which takes multipart uploads), for a generated library of about 200 MB with
// 2,000 offline files: archiving, sealing, uploading and restoring the sealed archive into an
// open library, each with its time, the requests it made, the peak resident memory it added and
// the bytes it staged; the upload beside `curl -T` of the same sealed file in the same run (the
// floor), each the median of three turns; and an archive run of an unchanged library after a
// first run, which should list once and upload nothing.
//
// Usage: bench_bucket_archive [bookmarks]   (100000 when not given, about 200 MB with the pages)
#include "library_generator.hpp"
#include "peak_memory.hpp"

#include "archive/archive_key.hpp"
#include "archive/library_archive.hpp"
#include "archive/sealed_archive.hpp"
#include "backup/bucket_jobs.hpp"
#include "backup/bucket_settings.hpp"
#include "commands/app.hpp"
#include "commands/background_runs.hpp"
#include "commands/backup/bucket_commands.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "library_db/db_state.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library.hpp"
#include "lifecycle/lifecycle.hpp"
#include "net/s3/object_transfers.hpp"
#include "net/s3/s3_helpers.hpp"
#include "offline/library_effects.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/library_schema.hpp"
#include "tests/support/s3_stand_in.hpp"
#include "tests/support/test_runtime.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace tessalytack;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace s3 = net::s3;
namespace tt = tessalytack::testing;

constexpr const char* kKeyId = "BENCHKEY";
constexpr const char* kSecret = "bench-secret-not-printed";
constexpr const char* kPassphrase = "bench passphrase";
constexpr std::size_t kPages = 2'000;
// Odd, so that after sorting the element at kRounds / 2 (index 1 of 0 to 2) is the median.
constexpr int kRounds = 3;

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }
double mb(std::uint64_t bytes) { return double(bytes) / 1e6; }

// Gives freed heap pages back to the system before the baseline is read. Otherwise memory left
// over from an earlier stage would count as resident, the next stage could reuse it, and its rise
// would look too small.
std::uint64_t idle_memory() {
  ::malloc_trim(0);
  bench::restart_peak_memory();
  return bench::resident_memory_bytes();
}

struct Stage {
  std::string name;
  double seconds = 0;
  std::size_t requests = 0;
  // The rise above what was resident when the stage began, not the whole size of the process.
  double peak_mib = 0;
  std::uint64_t staged = 0;
};

// Runs `work` and measures it against the stand-in's log and this process's memory.
template <class Work> Stage measure(std::string name, const tt::S3StandIn& stand_in, Work work) {
  // Emptying the log here makes the count at the end cover this stage alone. It also means that a
  // stage's log entries have to be read before the next stage is measured.
  stand_in.clear();
  const std::uint64_t idle = idle_memory();
  // The clock starts after the heap has been trimmed, so that work is not charged to the stage.
  const auto start = Steady::now();
  Stage stage{.name = std::move(name)};
  // The work itself reports the bytes it staged; stages that do not account for any return 0.
  stage.staged = work();
  stage.seconds = seconds_since(start);
  stage.peak_mib = double(bench::peak_memory_bytes() - idle) / (1 << 20);
  stage.requests = stand_in.log().size();
  return stage;
}

// Ends the process with status 1. std::exit does not destroy the locals of main, and the removal
// at its end is not reached, so the bench folder stays on disk.
void fail(std::string_view what) {
  fmt::print("{}\n", what);
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t bookmarks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const fs::path folder = bench::make_bench_folder("bucket-archive");
  const fs::path library = folder / "source" / "tessalytack.db";
  bench::generate_library_with_pages(library, bookmarks, kPages);

  auto started =
      tt::S3StandIn::start(tt::StandInOptions{.backend = "moto", .keys = {{kKeyId, kSecret}}, .buckets = {"bench"}});
  if (!started)
    fail("the S3 stand-in cannot run: " + started.error());
  const tt::S3StandIn& stand_in = **started;
  const records::BucketSettings settings{.endpoint = stand_in.endpoint(),
                                         .region = "",
                                         .bucket = "bench",
                                         .prefix = "",
                                         .path_style = true,
                                         .key_id = kKeyId,
                                         .plain_http_ok = true};
  io::Runtime& runtime = tt::test_runtime();
  const auto http = s3::bucket_http_client(runtime, "0.1.0");
  const s3::BucketClient client = s3::bucket_handle(settings, kSecret, http).value();

  // Sealing needs the public key alone. The restore below is given just the passphrase, so the
  // private key, wrapped with it, has to be in the bucket before that stage.
  const archive::ArchiveKeyPair pair = archive::new_archive_key_pair();
  const archive::WrappedKey key_file =
      archive::wrap_private_key(pair.secret_key, pair.public_key, archive::passphrase_bytes(kPassphrase));
  if (!s3::wait_bucket_result(
          runtime, s3::put_bucket_object(client, "keys/" + key_file.id + ".json", archive::key_file_text(key_file))))
    fail("the key file could not be stored");

  const fs::path staging = folder / "source" / "archive-staging";
  fs::create_directories(staging);
  const fs::path pack = staging / "pack.zip";
  const std::string name = "tessalytack-bench-20250102T030405Z.tva";
  const fs::path sealed = staging / name;
  std::vector<Stage> stages;
  stages.push_back(measure("archive", stand_in, [&] {
    if (!archive::archive_with_fingerprint({.id = "bench", .name = "bench"}, library, pack, runtime.clock()))
      fail("archiving failed");
    // The size of the finished pack; files that came and went while it was made are not counted.
    return fs::file_size(pack);
  }));
  stages.push_back(measure("seal", stand_in, [&] {
    if (!archive::seal_archive(pack, pair.public_key, sealed))
      fail("sealing failed");
    return fs::file_size(sealed);
  }));
  // Our upload and the floor, one PUT of the same file by curl presigned the same way, in turns
  // and three times each; the medians are compared, since a single run of either swings by a
  // third on a busy machine.
  const std::string key = "bench/" + name;
  // Reads the whole sealed file into memory, but outside any measured stage, and the text is freed
  // before the next baseline is taken.
  const std::string md5 = s3::content_md5(read_all(sealed));
  std::vector<Stage> turns;
  std::vector<double> floors;
  for (int round = 0; round < kRounds; ++round) {
    // Each round writes an object of its own, so none replaces another. Round 0 uses the plain
    // key, which is the one the restore reads.
    const std::string round_key = round == 0 ? key : fmt::format("bench-{}/{}", round, name);
    turns.push_back(measure("upload", stand_in, [&] {
      if (auto up =
              s3::wait_bucket_result(runtime, s3::upload_object(client, round_key, sealed, staging / "state.json"));
          !up)
        fail("the upload failed: " + up.error().describe());
      return std::uint64_t{0};
    }));
    // The digest is given to the presigning, so curl has to send the same Content-MD5 value below.
    // Hashing and signing are both done before the floor's clock starts.
    const std::string put =
        client.presign("PUT", client.object_path(fmt::format("floor/{}/{}", round, name)), {}, {{"content-md5", md5}});
    const auto floor_start = Steady::now();
    // The empty Expect header stops curl from waiting for a go-ahead before it sends the body,
    // --noproxy keeps a configured proxy out of the way, and -f turns an HTTP error into a
    // non-zero exit code. The time includes starting the curl process.
    const auto sent = tt::run_child({.argv = {"curl", "-sS", "-f", "--noproxy", "*", "-H", "Expect:", "-H",
                                              "Content-MD5: " + md5, "-T", sealed.string(), put, "-o", "/dev/null"},
                                     .timeout = std::chrono::minutes(10)});
    floors.push_back(seconds_since(floor_start));
    if (sent.exit_code != 0)
      fail("curl -T failed: " + sent.err);
  }
  // Whole stages are sorted by their time, so the requests and memory printed for the upload come
  // from the same round as its median time.
  std::ranges::sort(turns, {}, &Stage::seconds);
  std::ranges::sort(floors);
  stages.push_back(turns[kRounds / 2]);
  const double floor_seconds = floors[kRounds / 2];

  // Restoring into an open library of another data folder.
  const library_state::LibraryPaths paths =
      library_state::LibraryPaths::for_library_file(folder / "target" / "tessalytack.db");
  fs::create_directories(paths.library_file.parent_path());
  commands::RecordingSink sink;
  commands::States states;
  // The states a command looks up are put together by hand here, for a new empty library in the
  // target folder. The restore therefore works on a library that is already open, apart from the
  // source.
  states.manage(library_db::db_state_new(tt::open_fresh_library(paths.library_file),
                                         std::make_shared<offline::LibraryEffects>(), runtime.make_serial()));
  const auto handle = library_state::Library::make(paths);
  states.manage(handle);
  states.manage(backup::BackupFolderState::load(paths.library_file));
  states.manage<commands::Refresher>(std::make_shared<commands::Refresher>(runtime, commands::Refresher::Options{}));
  states.manage(std::make_shared<commands::Checker>(runtime));
  lifecycle::Lifecycle lifecycle;
  const SystemClock clock;
  library_open::LibraryOpen opening{handle, lifecycle, runtime.make_serial(), clock};
  // A shared pointer with an empty owner: it points at the local `opening` without owning it, so
  // nothing tries to delete a stack object. `opening` must live for as long as a command can use
  // it.
  states.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &opening));
  commands::App app{sink, states, runtime};
  const commands::Dispatcher dispatcher{commands::command_table(), app};
  // Goes through the command table by name with JSON arguments, so the time includes dispatching
  // and reading them. The bucket's settings and secret travel in the call itself, as no
  // destination has been saved for the target library.
  stages.push_back(measure("restore", stand_in, [&] {
    const auto answer =
        commands::call_command(dispatcher, "restore_archive",
                               commands::Json{{"bucket", {{"given", records::to_json(settings)}, {"secret", kSecret}}},
                                              {"key", key},
                                              {"passphrase", kPassphrase}});
    // Both are checked because a command can answer without an error and still report an outcome
    // other than a restore.
    if (!answer.resolved || answer.value["outcome"] != "restored")
      fail("the restore failed: " + answer.value.dump());
    return std::uint64_t{0};
  }));

  for (const Stage& stage : stages)
    fmt::print("{:8} {:7.2f} s  {:4} requests  peak +{:6.1f} MiB  staged {:6.0f} MB\n", stage.name, stage.seconds,
               stage.requests, stage.peak_mib, mb(stage.staged));
  const double bytes = double(fs::file_size(sealed));
  // stages[2] is the upload because the stages were pushed in the order archive, seal, upload,
  // restore; a stage added before it would shift the index. The ratio is our time over curl's, so
  // 2.8 s beside 2.0 s gives 1.40, the most the target allows.
  fmt::print("upload of {:.0f} MB (medians of {}): ours {:.0f} MB/s, curl -T {:.0f} MB/s, ratio {:.2f} (target 1.4 at "
             "most)\n",
             bytes / 1e6, kRounds, bytes / 1e6 / stages[2].seconds, bytes / 1e6 / floor_seconds,
             stages[2].seconds / floor_seconds);

  // The archive run itself, twice over an unchanged library: the second lists once and sends
  // nothing.
  fs::remove_all(staging);
  // Loaded for the source library again, not for the restored one.
  const auto destinations = backup::BackupFolderState::load(library);
  commands::RecordingSink run_sink;
  // Saved with the public key only, which is what sealing takes. The id returned names the
  // destination in both runs below, and value() throws if saving failed.
  const std::string id =
      backup::save_bucket_destination(*destinations, run_sink, settings, kSecret, pair.public_key).value();
  // Holds plain pointers to the sink and the runtime, so both have to outlive the two runs.
  const backup::BucketRun run{.state = destinations,
                              .events = &run_sink,
                              .runtime = &runtime,
                              .http = http,
                              .library_file = library,
                              .now = [] { return values::UtcTime(std::chrono::system_clock::now()); }};
  const Stage first = measure("first run", stand_in, [&] {
    backup::archive_new_bucket(run, id);
    return std::uint64_t{0};
  });
  // Nothing changes the library between the two runs, so this one measures the cost of finding
  // that out.
  const Stage again = measure("next run", stand_in, [&] {
    backup::archive_new_bucket(run, id);
    return std::uint64_t{0};
  });
  // The log still holds the second run's requests alone, since measure cleared it before that run.
  // Both methods count: a multipart upload is started and completed with POST and sends its parts
  // with PUT. The number is printed, not checked, so uploads here do not change the exit status.
  std::size_t uploads = 0;
  for (const auto& entry : stand_in.log())
    uploads += entry["method"] == "PUT" || entry["method"] == "POST" ? 1 : 0;
  fmt::print("first run {:.2f} s, {} requests, peak +{:.1f} MiB; unchanged next run {:.2f} s, {} requests, {} "
             "uploads\n",
             first.seconds, first.requests, first.peak_mib, again.seconds, again.requests, uploads);
  fs::remove_all(folder);
  return 0;
}
