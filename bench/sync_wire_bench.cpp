// A 2 MiB changes page through the sync wire: compress-and-seal (the message's JSON written,
// raw deflate at level 6, sealed) and open-and-inflate, each beside a floor measured in the same
// run: plain zlib level 6 and libsodium's ChaCha20-Poly1305 on the same bytes. Also the whole
// decode of the opened page (inflate, parse, read), reported in MB/s of JSON text. The ratios to
// the floors are printed at the end.
#include "sync/crypto/sealing.hpp"
#include "sync/protocol/sync_message.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>

#include <map>
#include <string>

namespace {

using namespace tessalytack::sync;

// Writes n big-endian into bytes 8 to 15, so uuid_of(1000) ends in 03 e8, then overwrites byte 6
// with version 7 and byte 8 with the variant bits. Byte 8 would have held the top byte of n, so
// ids stay distinct only for n below 2^56.
Uuid uuid_of(std::uint64_t n) {
  Uuid id;
  for (int i = 0; i < 8; ++i)
    id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id.bytes[6] = 0x70;
  id.bytes[8] = 0x80;
  return id;
}

// Bookmark groups as the store sends them, every field with its own clock, to 2 MiB of JSON.
SyncMessage::Changes page() {
  SyncMessage::Changes changes;
  const Uuid replica = uuid_of(1);
  std::size_t size = 0;
  // The size is checked before each group is made, so the page ends with the first group that
  // reaches 2 MiB and may run past it by part of that group.
  for (std::uint64_t n = 0; size < 2 * 1024 * 1024; ++n) {
    // Group ids start at 1000 to stay apart from the replica's id, made from 1, and the
    // collections' ids, made from 0 to 39.
    Group group{EntityKind::Bookmark, uuid_of(1000 + n), {}, std::nullopt};
    // The shift leaves the low 16 bits zero for the field lambda to count up in. The 17 fields of
    // a group stay far below the next group's start, which is 977 << 16 higher.
    std::uint64_t hlc = (1'700'000'000'000ull + n * 977) << 16;
    auto field = [&](std::string_view name, json::Value value) {
      // The size is read before the push, so it is the index of the new field: group 2 numbers its
      // fields 40 to 56. The stride of 20 has to stay at least the number of fields, or numbers of
      // neighbouring groups would collide.
      group.fields.push_back(
          FieldChange{std::string(name), std::move(value), Clock{hlc++, replica, n * 20 + group.fields.size()}});
    };
    field("url",
          json::Value(fmt::format("https://news.example{}.org/articles/{}/a-long-slug-about-item-{}", n % 97, n, n)));
    field("title", json::Value(fmt::format("Item {} of the reading list: notes on gardens, cafés and trains", n)));
    field("description", json::Value(fmt::format("A summary of page {} as its metadata gave it, two sentences or so. "
                                                 "It mentions {} and {}.",
                                                 n, n * 7 % 1000, n * 13 % 1000)));
    field("image_url", json::Value(fmt::format("https://img.example{}.org/{}.jpg", n % 31, n)));
    field("favicon_url", json::Value(fmt::format("https://news.example{}.org/favicon.ico", n % 97)));
    field("notes", n % 3 == 0 ? json::Value(fmt::format("read on the train, day {}", n % 30)) : json::Value(nullptr));
    field("is_favorite", json::Value(n % 5 == 0));
    field("collection", json::Value(uuid_of(n % 40).text()));
    field("triaged_at", json::Value(std::uint64_t{1'700'000'000'000ull + n}));
    field("deleted_at", json::Value(nullptr));
    field("source", json::Value("extension"));
    field("source_name", json::Value("Firefox"));
    field("created_at", json::Value(std::uint64_t{1'690'000'000'000ull + n * 1000}));
    field("reading_at", json::Value(nullptr));
    field("reading_progress", json::Value(static_cast<double>(n % 100) / 100.0));
    field("read_at", json::Value(nullptr));
    field("site_name", json::Value(fmt::format("News {}", n % 97)));
    std::string text;
    write_group_json(group, text);
    // One byte more for the separator between groups; the message's own wrapping is not counted.
    size += text.size() + 1;
    changes.groups.push_back(std::move(group));
  }
  // Lies above every number given out: with 3 groups the last field has 2 * 20 + 16 = 56, and the
  // cover is 60.
  changes.covers = {{replica, changes.groups.size() * 20}};
  changes.last = true;
  return changes;
}

// Members are initialised in the order declared, so message must stay ahead of text and
// compressed, which are both made from it. Sealing waits for the constructor's body, because it
// needs the key and device ids filled in first.
struct Fixture {
  SyncMessage message{page()};
  std::string text = sync_message_json(message);
  Bytes compressed = encode_sync_message(message).value();
  crypto::Key32 key{};
  crypto::DeviceId sender{};
  crypto::DeviceId own{};
  crypto::BodyHeader header{};
  Bytes sealed;

  Fixture() {
    key.fill(9);
    sender.fill(1);
    own.fill(2);
    sealed = crypto::seal_body(key, header, sender, crypto::FrameTarget::device(own), compressed);
  }
};

// Built on the first call and shared by all the benchmarks, which only read it. main makes that
// first call, which keeps the building of the page out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Window bits of -15 ask zlib for a raw stream with no header or checksum. The buffer has the size
// of deflateBound, so a single Z_FINISH call can end the stream; what is left in avail_out is then
// cut off.
Bytes zlib_deflate(std::string_view text) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&s, static_cast<uLong>(text.size())));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

// The caller passes the inflated length, known here from the fixture's text, so one call fills the
// buffer without growing it.
std::string zlib_inflate(ByteView body, std::size_t size) {
  z_stream s{};
  inflateInit2(&s, -15);
  std::string out(size, '\0');
  s.next_in = const_cast<Bytef*>(body.data());
  s.avail_in = static_cast<uInt>(body.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
  inflateEnd(&s);
  return out;
}

void BM_CompressAndSeal(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Bytes body = encode_sync_message(f.message).value();
    Bytes sealed = crypto::seal_body(f.key, f.header, f.sender, crypto::FrameTarget::device(f.own), body);
    benchmark::DoNotOptimize(sealed.data());
  }
  // Throughput counts the JSON text, not the compressed bytes, in every benchmark here, so their
  // rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

// The JSON text alone, to tell the writer's share of compress-and-seal.
void BM_WriteJson(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string text = sync_message_json(f.message);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

// Starts from the finished text, so the ratio to this floor also carries the cost of writing the
// JSON, which BM_WriteJson shows alone. The tag goes to its own buffer, which lets the body be
// encrypted in place.
void BM_CompressAndSealFloor(benchmark::State& state) {
  Fixture& f = fixture();
  unsigned char nonce[12] = {};
  unsigned char tag[16];
  for (auto _ : state) {
    Bytes body = zlib_deflate(f.text);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(body.data(), tag, nullptr, body.data(), body.size(), nullptr, 0,
                                                       nullptr, nonce, f.key.data());
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

// Stops at the JSON text; BM_DecodePage does the same opening and goes on to the message.
void BM_OpenAndInflate(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto opened = crypto::open_body(f.key, f.sender, f.own, f.sealed);
    auto text = inflate_body(opened->plaintext);
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void BM_OpenAndInflateFloor(benchmark::State& state) {
  Fixture& f = fixture();
  unsigned char nonce[12] = {};
  unsigned char tag[16];
  Bytes sealed = f.compressed;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), tag, nullptr, sealed.data(), sealed.size(), nullptr,
                                                     0, nullptr, nonce, f.key.data());
  for (auto _ : state) {
    // Decryption works in place, so each iteration needs a fresh copy of the ciphertext; a second
    // pass over the opened bytes would fail the tag. The copy is part of the floor's time.
    Bytes body = sealed;
    int opened = crypto_aead_chacha20poly1305_ietf_decrypt_detached(body.data(), nullptr, body.data(), body.size(), tag,
                                                                    nullptr, 0, nonce, f.key.data());
    benchmark::DoNotOptimize(opened);
    std::string text = zlib_inflate(body, f.text.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void BM_DecodePage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto opened = crypto::open_body(f.key, f.sender, f.own, f.sealed);
    // Takes the plaintext still compressed, since the inflating happens inside this call.
    auto message = decode_sync_message(opened->plaintext);
    benchmark::DoNotOptimize(message->body.index());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

// The registered names are the keys print_ratios looks up. An option that adds to a name, such as
// Iterations, would make its ratio drop out of the output.
BENCHMARK(BM_CompressAndSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressAndSealFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndInflateFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePage)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration, to print the ratios to the floors.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Repeated runs of one name overwrite each other, so the last one counts. The call to the base
  // class keeps the usual console table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    // Prints nothing when a filter left out either side. Both times are in milliseconds, so they
    // divide directly: 30 over 20 prints 1.50x.
    auto ratio = [&](const char* ours, const char* floor) {
      if (times_.contains(ours) && times_.contains(floor))
        fmt::print("{}: {:.2f}x the floor\n", ours, times_.at(ours) / times_.at(floor));
    };
    ratio("BM_CompressAndSeal", "BM_CompressAndSealFloor");
    ratio("BM_OpenAndInflate", "BM_OpenAndInflateFloor");
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture& f = fixture();
  // The index is tested first because std::get throws if the body holds another alternative.
  fmt::print("page: {} groups, {} bytes of JSON, {} compressed\n",
             f.message.body.index() == 2 ? std::get<SyncMessage::Changes>(f.message.body).groups.size() : 0,
             f.text.size(), f.compressed.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which fills the reporter's times.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
