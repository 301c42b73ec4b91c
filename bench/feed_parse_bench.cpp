// Feed parsing beside Debian's python3-feedparser on the same bytes in the same run: a 4 MiB feed
// of 500 posts (the largest body the parser takes) and the whole feed corpus of the tests. The
// floor is the XML reading alone (pugixml on the same text). Reports each time, our peak memory
// over the body's size, and how many times faster we are.
//
// Usage: bench_feed_parse [CORPUS_DIR]   (default: tests/fixtures/feed-corpus of the source tree)
#include "peak_memory.hpp"

#include "feeds/parse.hpp"
#include "url/url.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace tessalytack;
using Clock = std::chrono::steady_clock;

// Used twice: big_feed divides its byte budget by it, and main compares the number of parsed posts
// with it before timing anything.
constexpr std::size_t kItems = 500;

// An RSS 2.0 feed of 500 posts, each with a title, links, a date, a summary, an HTML body with
// pictures and relative links, and a media thumbnail, filled to just under 4 MiB.
std::string big_feed() {
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
                     "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
                     "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:media=\"http://search.yahoo.com/mrss/\">"
                     "<channel><title>Bench &amp; Co</title><link>https://bench.example/</link>"
                     "<description>Five hundred posts</description><language>en-GB</language>\n";
  const std::string tail = "</channel></rss>\n";
  // Division rounds down, so 500 items of at most per_item bytes plus head and tail stay within
  // kMaxFeedBytes. At 4 MiB each item gets a little over 8 KiB, and the remainder, under 500
  // bytes, goes unused.
  const std::size_t per_item = (feeds::kMaxFeedBytes - head.size() - tail.size()) / kItems;
  std::string out = head;
  for (std::size_t i = 0; i < kItems; ++i) {
    // i % 60 keeps the minute valid: post 75 is dated 09:15. The guid and link carry i itself, so
    // no two posts share an identity.
    std::string item =
        fmt::format("<item><title>Post number {0} about caf\xC3\xA9s &amp; gardens</title>"
                    "<link>https://bench.example/{0}/post.html</link><guid isPermaLink=\"false\">bench-{0}</guid>"
                    "<pubDate>Tue, 12 Mar 2024 09:{1:02}:02 +0000</pubDate><dc:creator>Writer {2}</dc:creator>"
                    "<description>A short summary of post {0}, with &lt;em&gt;some&lt;/em&gt; markup.</description>"
                    "<media:thumbnail url=\"https://img.bench.example/{0}.jpg\"/><content:encoded><![CDATA[",
                    i, i % 60, i % 7);
    const std::string close = "]]></content:encoded></item>\n";
    std::string body;
    // Stops once the item reaches per_item, so the last paragraph usually runs past the budget and
    // is trimmed below.
    for (std::size_t p = 0; item.size() + body.size() + close.size() < per_item; ++p)
      body += fmt::format("<p>Paragraph {} of the story, with a <a href=\"/link/{}?a=1&amp;b=2\">relative link</a>, "
                          "an <img src=\"pics/{}.png\" width=\"300\"> picture and words words words.</p>\n",
                          p, p, p);
    // The title part and the closing tags must fit in per_item, as the subtraction is unsigned.
    // The cut falls inside CDATA, so a paragraph left open does not make the XML malformed. With
    // no '>' left, npos + 1 wraps to 0 and the next resize empties the body.
    body.resize(std::min(body.size(), per_item - item.size() - close.size()));
    // Never leave a half tag where the filler was cut.
    body.resize(std::min(body.size(), body.rfind('>') + 1));
    out += item + body + close;
  }
  return out + tail;
}

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened gives an empty
// string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Keeps the fastest run, since other load on the machine can only add time.
template <class Work> double best_ms(int runs, Work&& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Seconds per pass over the files (the best of a few passes) and the peak memory rise of the
// first pass, from python3-feedparser in its own process.
struct TheirRun {
  // Milliseconds, as the script prints best * 1000.
  double ms = 0;
  // On Linux ru_maxrss counts KiB, so the script's division by 1024 gives MiB.
  double rise_mib = 0;
  // Stays false unless both numbers were read; main then prints no ratio.
  bool ok = false;
};

// Hands the paths over in a list file, runs a generated script on them and reads its two numbers
// from the pipe. Blocks until Python has ended.
TheirRun feedparser_run(const std::vector<std::filesystem::path>& files, int passes) {
  const auto list = std::filesystem::temp_directory_path() / fmt::format("feed-bench-{}.txt", ::getpid());
  {
    // The inner scope closes the stream, so the list is completely written before Python opens it.
    std::ofstream out(list);
    for (const auto& path : files)
      out << path.string() << "\n";
  }
  // The bodies are loaded and one tiny feed is parsed before base is taken, so neither input nor
  // first-use setup counts as rise. ru_maxrss is a high-water mark, hence the rise is taken after
  // the first pass. The [:-1] drops the empty piece after the last newline.
  const std::string script = "import feedparser, resource, sys, time\n"
                             "paths = open(sys.argv[1]).read().split('\\n')[:-1]\n"
                             "data = [open(p, 'rb').read() for p in paths]\n"
                             "headers = {'content-location': 'https://bench.example/feed.xml'}\n"
                             "feedparser.parse(b'<rss><channel><title>warm</title></channel></rss>')\n"
                             "base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
                             "best = None\n"
                             "for i in range(int(sys.argv[2])):\n"
                             "    start = time.perf_counter()\n"
                             "    for d in data: feedparser.parse(d, response_headers=headers)\n"
                             "    took = time.perf_counter() - start\n"
                             "    best = took if best is None else min(best, took)\n"
                             "    if i == 0: rise = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base\n"
                             "print(best * 1000, rise / 1024)\n";
  const auto script_path = std::filesystem::temp_directory_path() / fmt::format("feed-bench-{}.py", ::getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes the script
  // before the command runs.
  std::ofstream(script_path) << script;
  const std::string command = fmt::format("/usr/bin/python3 '{}' '{}' {}", script_path.string(), list.string(), passes);
  TheirRun run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // If Python or the import fails, nothing arrives on standard output and fscanf does not return
    // 2.
    run.ok = std::fscanf(pipe, "%lf %lf", &run.ms, &run.rise_mib) == 2;
    ::pclose(pipe);
  }
  std::filesystem::remove(list);
  std::filesystem::remove(script_path);
  return run;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

} // namespace

int main(int argc, char** argv) {
  const std::filesystem::path corpus =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(TT_SOURCE_DIR) / "tests/fixtures/feed-corpus";
  // The same address as the script's content-location header, so both parsers get the same base
  // for relative links.
  const url::Url base = *url::Url::parse("https://bench.example/feed.xml");

  // The 4 MiB feed.
  const std::string feed = big_feed();
  // Only Python reads this file; our parser and the floor work on the string in memory.
  const auto big_path = std::filesystem::temp_directory_path() / fmt::format("feed-bench-{}.xml", ::getpid());
  std::ofstream(big_path, std::ios::binary) << feed;
  // Read once the feed string exists, so its bytes are not part of the rise. This parse must come
  // before the timed ones, whose freed memory could otherwise be reused and hide growth.
  const std::uint64_t resident = bench::resident_memory_bytes();
  bench::restart_peak_memory();
  const auto parsed = feeds::parse_feed(feed, base);
  const std::uint64_t peak = bench::peak_memory_bytes();
  if (!parsed || parsed->items.size() != kItems) {
    fmt::print(stderr, "the generated feed did not parse into {} posts\n", kItems);
    return 1;
  }
  const double ours = best_ms(5, [&] { (void)feeds::parse_feed(feed, base); });
  // Parsing in place overwrites the buffer, so each run needs a fresh copy, whose cost is part of
  // the floor. The document points into that copy and is declared after it, so it is destroyed
  // first.
  const double floor = best_ms(5, [&] {
    std::string copy = feed;
    pugi::xml_document document;
    (void)document.load_buffer_inplace(copy.data(), copy.size(), pugi::parse_default, pugi::encoding_utf8);
  });
  const TheirRun theirs = feedparser_run({big_path}, 3);
  std::filesystem::remove(big_path);
  // The min keeps the unsigned subtraction from wrapping: a peak of 30 against 40 resident gives
  // 0.
  const double rise = mib(peak - std::min(peak, resident));
  fmt::print("feed of {} posts, {:.2f} MiB\n", kItems, mib(feed.size()));
  fmt::print("  ours          {:9.1f} ms   peak rise {:6.1f} MiB ({:.1f}x the body; target < 5x)\n", ours, rise,
             rise / mib(feed.size()));
  fmt::print("  floor (XML)   {:9.1f} ms\n", floor);
  if (theirs.ok)
    fmt::print("  feedparser    {:9.1f} ms   peak rise {:6.1f} MiB   ours is {:.1f}x faster (target >= 20x)\n",
               theirs.ms, theirs.rise_mib, theirs.ms / ours);
  else
    fmt::print("  feedparser    not run (is python3-feedparser installed?)\n");

  // The corpus.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus))
    if (entry.is_regular_file() && entry.path().extension() == ".xml")
      files.push_back(entry.path());
  // Directory order is unspecified; sorting gives both parsers the same sequence on every run.
  std::sort(files.begin(), files.end());
  std::vector<std::string> bodies;
  std::size_t bytes = 0;
  // Loaded ahead of the timing, as the script does, so disk reads count for neither side.
  for (const auto& path : files) {
    bodies.push_back(read_file(path));
    bytes += bodies.back().size();
  }
  const double corpus_ours = best_ms(5, [&] {
    for (const std::string& body : bodies)
      (void)feeds::parse_feed(body, base);
  });
  const TheirRun corpus_theirs = feedparser_run(files, 3);
  fmt::print("corpus of {} documents, {:.2f} MiB\n", files.size(), mib(bytes));
  fmt::print("  ours          {:9.1f} ms\n", corpus_ours);
  if (corpus_theirs.ok)
    fmt::print("  feedparser    {:9.1f} ms   ours is {:.1f}x faster\n", corpus_theirs.ms,
               corpus_theirs.ms / corpus_ours);
  return 0;
}
