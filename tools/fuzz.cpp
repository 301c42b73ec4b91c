// fuzz TARGET SECONDS [SEED-FILE...]: feeds mutated inputs to one reader of untrusted text for a
// set time, to be built with the sanitizers (scripts/fuzz does), which turn a memory fault or
// undefined behaviour into an abort with its report. The targets:
//   url        the URL parser, alone and against a base; a parsed URL's href parses again to itself
//   arguments  the JSON reader of command arguments; what it reads is written and reads back equal
// Prints the number of inputs tried; exits 1 with the input (hex) when a property fails.
#include "records/json_document.hpp"
#include "url/url.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tessalytack;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::string hex;
  for (const unsigned char c : input)
    hex += fmt::format("{:02x}", c);
  fmt::print(stderr, "fuzz: {}\ninput (hex): {}\n", what, hex);
  std::exit(1);
}

void try_url(std::string_view input) {
  static const url::Url base = *url::Url::parse("https://user:pw@example.com:8080/a/b/c?q=1#f");
  for (const url::Url* against : {static_cast<const url::Url*>(nullptr), &base}) {
    const auto parsed = url::Url::parse(input, against);
    if (!parsed)
      continue;
    const std::string href = parsed->href();
    const auto again = url::Url::parse(href);
    if (!again)
      fail("a URL's href does not parse: " + href, input);
    if (again->href() != href)
      fail("a URL's href parses to another: " + href + " -> " + again->href(), input);
    (void)parsed->origin();
  }
}

void try_arguments(std::string_view input) {
  const auto value = records::parse_json(input);
  if (!value)
    return;
  const std::string written = value->dump(-1, ' ', false, records::Json::error_handler_t::replace);
  const auto again = records::parse_json(written);
  if (!again)
    fail("written arguments do not read back: " + again.error().message, input);
  // Bytes that are not UTF-8 are written replaced, so only a text without them must come back equal.
  if (written == value->dump(-1, ' ', false, records::Json::error_handler_t::ignore) && *again != *value)
    fail("written arguments read back different", input);
  (void)records::Document::parse(input);
}

const std::vector<std::string> kUrlSeeds = {
    "https://example.com/",
    "http://user:pass@[::1]:8080/p/../q?x=%20#frag",
    "HTTPS://EXAMPLE.COM/%7Efoo/./bar",
    "file:///C:/x/../y",
    "//host/path",
    "?q",
    "#f",
    "mailto:a@b.c",
    "http://xn--nxasmq6b.example/ü?ä#ö",
    "http://0x7f.1/",
    "http://[2001:db8::1:0:0:1]/",
    "web+demo:/.//not-a-host/",
    "javascript:alert(1)",
    "http://a/b\\c\t\n d",
};

const std::vector<std::string> kArgumentSeeds = {
    R"({"query":{"search":"a b","collection_id":3,"only_trash":false,"since":["2024-01-01T00:00:00.000Z"]}})",
    R"({"ids":[1,2,3],"patch":{"title":"x","tags":["a","b"]}})",
    R"({"url":"https://example.com/","title":null})",
    R"([[[[{"a":[1e300,-0,0.5,"\u0000\ud83d\ude00"]}]]]])",
    R"({"a":1,"a":2})",
};

const std::vector<std::string> kTokens = {"[",  "]",  "{",   "}",   "\"",   ":",    ",",    "\\u0000", "\\ud800",
                                          "%",  "%2", "://", "//",  "/../", "@",    "[::",  "0x",      "xn--",
                                          "\\", "?",  "#",   "1e9", "-0",   "null", "\xff", "\xc3\xa4"};

class Mutator {
public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  std::string mutate(std::string input, const std::vector<std::string>& corpus) {
    const int steps = 1 + below(4);
    for (int i = 0; i < steps; ++i) {
      const std::size_t at = input.empty() ? 0 : below(static_cast<int>(input.size()) + 1);
      switch (below(6)) {
      case 0: // flip a bit
        if (!input.empty())
          input[at % input.size()] ^= static_cast<char>(1 << below(8));
        break;
      case 1: // a random byte
        input.insert(at, 1, static_cast<char>(below(256)));
        break;
      case 2: // drop a run
        if (!input.empty())
          input.erase(at % input.size(), 1 + below(8));
        break;
      case 3: // a token
        input.insert(at, kTokens[below(static_cast<int>(kTokens.size()))]);
        break;
      case 4: { // repeat a run, which builds nesting and long texts
        if (input.empty())
          break;
        const std::size_t from = at % input.size();
        const std::string run = input.substr(from, 1 + below(16));
        const int times = 1 + below(64);
        for (int n = 0; n < times && input.size() < 1 << 20; ++n)
          input.insert(from, run);
        break;
      }
      default: // splice another input
        const std::string& other = corpus[below(static_cast<int>(corpus.size()))];
        input = input.substr(0, at) + other.substr(other.empty() ? 0 : below(static_cast<int>(other.size())));
        break;
      }
    }
    return input;
  }

private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::mt19937_64 random_;
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: fuzz url|arguments SECONDS [SEED-FILE...]\n");
    return 2;
  }
  const std::string_view target = argv[1];
  if (target != "url" && target != "arguments") {
    fmt::print(stderr, "fuzz: unknown target {}\n", target);
    return 2;
  }
  const bool urls = target == "url";
  std::vector<std::string> corpus = urls ? kUrlSeeds : kArgumentSeeds;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  Mutator mutator(std::random_device{}());
  std::uint64_t tried = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 256; ++batch, ++tried) {
      std::string input = mutator.mutate(corpus[tried % corpus.size()], corpus);
      if (urls)
        try_url(input);
      else
        try_arguments(input);
      // Some inputs that read are kept, so mutations build on structure.
      if (tried % 97 == 0 && corpus.size() < 4096 && input.size() < 4096)
        corpus.push_back(std::move(input));
    }
  }
  fmt::print("fuzz {}: {} inputs, no fault\n", target, tried);
  return 0;
}
