// The memory the running program takes with a library of 100,000 bookmarks once its window has
// settled: the proportional set size (PSS) of the program and of the WebKit processes it started,
// beside the floor of the same run, a bare GTK window whose WebKit view shows a static page.
// Needs an X display: without one it runs itself again under xvfb-run and a private session bus.
// Given another build's program file, it measures that one too in the same run, on the same
// library, so that a change is seen beside what it changed; a build of an older schema is given
// its own build's library of the same bookmarks as a second file. PSS falls when other programs
// on the machine map the same libraries, and so does the private (USS) memory of the libraries'
// pages another process maps too; the anonymous column does not.
// Then it times a few starts: from the program's exec to the frame that draws its first card,
// driven through WebKitWebDriver as the window tests drive it, each beside the floor's start to
// the frame that draws its static page; and after the first of those starts, what the page
// holds: its elements, the collection rows drawn of those in the library, and the cards drawn.
#include "window_home.hpp"

#include "library_generator.hpp"

#include "library_state/paths.hpp"

#include "tests/desktop/webdriver.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;

constexpr const char* kStaticPage = "--static-page";
// `--static-page-timed <file>`: the same page, which writes into the file when its first frame is drawn.
constexpr const char* kStaticPageTimed = "--static-page-timed";
// `--launch <file> <program> <args>…`: writes the time into the file and becomes the program.
constexpr const char* kLaunch = "--launch";
constexpr int kStarts = 3;

constexpr const char* kStaticHtml = "<!doctype html><html><body><h1>A static page</h1></body></html>";
// The page says in its title when the frame that draws it begins, on the wall clock the bench reads.
constexpr const char* kTimedStaticHtml =
    "<!doctype html><html><body><h1>A static page</h1><script>requestAnimationFrame(() => "
    "{ document.title = 'drawn ' + Date.now(); });</script></body></html>";

// Milliseconds on the wall clock, which the page's Date.now() reads too.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer file) {
  const std::string_view title = webkit_web_view_get_title(view) ? webkit_web_view_get_title(view) : "";
  if (title.starts_with("drawn "))
    write_file(static_cast<const char*>(file), std::string(title.substr(6)));
}

int show_static_page(int argc, char** argv, const char* drawn_file) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (drawn_file)
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), const_cast<char*>(drawn_file));
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), drawn_file ? kTimedStaticHtml : kStaticHtml, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int launch(int argc, char** argv) {
  if (argc < 4)
    return 127;
  write_file(argv[2], fmt::format("{} {}", getpid(), wall_ms()));
  execv(argv[3], argv + 3);
  _exit(127);
}

struct Memory {
  std::uint64_t pss_kib = 0;
  std::uint64_t rss_kib = 0;
  // What no other process maps: the process's own memory and the pages of its files no other
  // process has in, so it drops too, less than PSS, while other WebKit programs run on the machine.
  std::uint64_t private_kib = 0;
  // Its own whatever else runs: two builds compare on it in a loaded machine.
  std::uint64_t anonymous_kib = 0;
};

Memory memory_of(pid_t pid) {
  Memory memory;
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  // After a first line naming the range: "Rss:   1234 kB" and the like.
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    if (!(fields >> key >> kib))
      continue;
    if (key == "Pss:")
      memory.pss_kib = kib;
    else if (key == "Rss:")
      memory.rss_kib = kib;
    else if (key == "Private_Clean:" || key == "Private_Dirty:")
      memory.private_kib += kib;
    else if (key == "Pss_Anon:")
      memory.anonymous_kib = kib;
  }
  return memory;
}

// Every process below `root`, by the parent ids in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> open{root};
  while (!open.empty()) {
    const pid_t at = open.back();
    open.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      found.push_back(it->second);
      open.push_back(it->second);
    }
  }
  return found;
}

// The process's own name, as the kernel keeps it (at most 15 characters).
std::string name_of(pid_t pid) {
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return name;
}

struct Reading {
  Memory own;
  Memory web;     // every process the window started (WebKit's web and network processes)
  Memory page;    // of those, the web processes that run the page
  Memory network; // and the network processes
  [[nodiscard]] std::uint64_t total_pss() const { return own.pss_kib + web.pss_kib; }
};

void add(Memory& to, const Memory& memory) {
  to.pss_kib += memory.pss_kib;
  to.rss_kib += memory.rss_kib;
  to.private_kib += memory.private_kib;
  to.anonymous_kib += memory.anonymous_kib;
}

Reading read_tree(pid_t root) {
  Reading reading{memory_of(root), {}, {}, {}};
  for (const pid_t child : descendants(root)) {
    const Memory memory = memory_of(child);
    add(reading.web, memory);
    const std::string name = name_of(child);
    if (name.starts_with("WebKitWebProces"))
      add(reading.page, memory);
    else if (name.starts_with("WebKitNetworkPr"))
      add(reading.network, memory);
  }
  return reading;
}

pid_t spawn(const std::vector<std::string>& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& arg : command)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The reading once the whole tree has held its PSS within 2 % for five seconds (after ten at
// least, at most ninety).
Reading settled(pid_t root) {
  std::vector<std::uint64_t> totals;
  Reading reading;
  for (int second = 0; second < 90; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    reading = read_tree(root);
    totals.push_back(reading.total_pss());
    if (second < 10)
      continue;
    const auto [low, high] = std::minmax_element(totals.end() - 5, totals.end());
    if (*high - *low <= *high / 50)
      break;
  }
  return reading;
}

std::string mib(std::uint64_t kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

// Waits for the first card in the page and answers the wall-clock time of the frame that draws it;
// `late` when the card was there before the script could look.
constexpr const char* kFirstCardDrawn = R"js(
  const done = arguments[arguments.length - 1];
  const shown = () => document.querySelector('[data-card]') !== null;
  if (shown()) return done({ at: Date.now(), late: true });
  new MutationObserver((changes, observer) => {
    if (!shown()) return;
    observer.disconnect();
    requestAnimationFrame(() => done({ at: Date.now(), late: false }));
  }).observe(document, { childList: true, subtree: true });
)js";

struct Start {
  double ms = 0;
  bool late = false; // an upper bound: the card was drawn before the page was asked
};

// What the page holds once its first cards are drawn and the sidebar has its collections: its
// elements, the collection rows drawn of those in the library, and the cards drawn.
constexpr const char* kPageCounts = R"js(
  const done = arguments[arguments.length - 1];
  const count = (selector) => document.querySelectorAll(selector).length;
  const settle = () => {
    if (count('[data-collection-row]') === 0) return setTimeout(settle, 100);
    setTimeout(() => done({
      elements: count('*'),
      rows: count('[data-collection-row]'),
      cards: count('[data-card]'),
    }), 1000);
  };
  settle();
)js";

struct PageCounts {
  int elements = 0;
  int rows = 0;
  int cards = 0;
};

bool alive(pid_t pid) { return kill(pid, 0) == 0 && fs::exists(fmt::format("/proc/{}", pid)); }

// One start of the program through the driver, from its exec to its first card drawn. The program
// is gone again before this returns, so the next start does not hand itself over to it.
Start time_program_start(const std::string& self, const fs::path& stamp, std::optional<PageCounts>& counts) {
  std::error_code ignored;
  fs::remove(stamp, ignored);
  Start start;
  pid_t pid = 0;
  {
    testing::WebDriverSession page({kLaunch, stamp.string(), TT_PROGRAM, "--automation"}, self);
    page.wait_for_page();
    const testing::json drawn = page.execute_async(kFirstCardDrawn);
    std::istringstream launched(read_whole(stamp));
    double exec_ms = 0;
    launched >> pid >> exec_ms;
    start = {drawn.at("at").get<double>() - exec_ms, drawn.at("late").get<bool>()};
    if (!counts) {
      const testing::json held = page.execute_async(kPageCounts);
      counts = PageCounts{held.at("elements").get<int>(), held.at("rows").get<int>(), held.at("cards").get<int>()};
    }
  }
  for (int i = 0; i < 100 && pid > 0 && alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (pid > 0 && alive(pid)) {
    kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return start;
}

// One start of the bare WebKit window, from its exec to the frame that draws its static page.
Start time_floor_start(const std::string& self, const fs::path& drawn_file) {
  std::error_code ignored;
  fs::remove(drawn_file, ignored);
  const double exec_ms = wall_ms();
  const pid_t floor = spawn({self, kStaticPageTimed, drawn_file.string()});
  Start start;
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string drawn = read_whole(drawn_file);
    if (!drawn.empty()) {
      start.ms = std::stod(drawn) - exec_ms;
      break;
    }
  }
  stop(floor);
  return start;
}

std::string start_cell(const Start& start) { return fmt::format("{}{:.0f} ms", start.late ? "≤ " : "", start.ms); }

void print_row(std::string_view what, const Reading& reading) {
  fmt::print("| {} | {} | {} | {} | {} | {} | {} | {} | {} / {} / {} | {} / {} |\n", what, mib(reading.own.pss_kib),
             mib(reading.page.pss_kib), mib(reading.network.pss_kib), mib(reading.web.pss_kib),
             mib(reading.total_pss()), mib(reading.own.rss_kib + reading.web.rss_kib),
             mib(reading.own.private_kib + reading.web.private_kib), mib(reading.own.private_kib),
             mib(reading.page.private_kib), mib(reading.network.private_kib), mib(reading.own.anonymous_kib),
             mib(reading.page.anonymous_kib));
}

// While it lives, the library file (with its journal files) is the given one; the program's own
// is put back after.
class LibrarySwap {
public:
  explicit LibrarySwap(const fs::path& other) : file_(library_state::library_paths().library_file) {
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fs::exists(with(file_, suffix)))
        fs::rename(with(file_, suffix), with(file_, std::string(suffix) + ".mine"));
    fs::copy_file(other, file_);
  }
  LibrarySwap(const LibrarySwap&) = delete;
  LibrarySwap& operator=(const LibrarySwap&) = delete;
  ~LibrarySwap() {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      fs::remove(with(file_, suffix), ignored);
      if (fs::exists(with(file_, std::string(suffix) + ".mine")))
        fs::rename(with(file_, std::string(suffix) + ".mine"), with(file_, suffix));
    }
  }

private:
  static fs::path with(const fs::path& file, const std::string& suffix) { return file.string() + suffix; }
  fs::path file_;
};

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == kStaticPage)
    return show_static_page(argc, argv, nullptr);
  if (argc > 2 && std::string_view(argv[1]) == kStaticPageTimed)
    return show_static_page(argc, argv, argv[2]);
  if (argc > 1 && std::string_view(argv[1]) == kLaunch)
    return launch(argc, argv);
  const std::string self = fs::canonical("/proc/self/exe");
  if (std::getenv("DISPLAY") == nullptr) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::vector<const char*> command = {"xvfb-run",         "-a", "-s",        "-screen 0 1600x1000x24",
                                        "dbus-run-session", "--", self.c_str()};
    for (int i = 1; i < argc; ++i)
      command.push_back(argv[i]);
    command.push_back(nullptr);
    execvp("xvfb-run", const_cast<char* const*>(command.data()));
    fmt::print(stderr, "bench_window_memory: xvfb-run could not be started\n");
    return 1;
  }

  const fs::path folder = bench::make_window_home("bench-window-memory");

  // A first start does work once (the day's automatic backup among it) and reads some 10 MiB
  // higher than a later one: beside another build, an unmeasured start takes that work, so that
  // neither measured start is a first one.
  std::optional<Reading> other;
  if (argc > 1) {
    const pid_t first = spawn({TT_PROGRAM});
    settled(first);
    stop(first);
    // A build of an older schema refuses this library as newer than it knows: it is given its
    // own, the same bookmarks as its own build generated them, and takes an unmeasured first
    // start on it too.
    const std::optional<LibrarySwap> swap =
        argc > 2 ? std::optional<LibrarySwap>(std::in_place, argv[2]) : std::nullopt;
    if (swap) {
      const pid_t its_first = spawn({argv[1]});
      settled(its_first);
      stop(its_first);
    }
    const pid_t before = spawn({argv[1]});
    other = settled(before);
    stop(before);
  }
  const pid_t program = spawn({TT_PROGRAM});
  const Reading mine = settled(program);
  stop(program);
  const pid_t floor = spawn({self, kStaticPage});
  const Reading bare = settled(floor);
  stop(floor);

  fmt::print("\n| idle, window shown | program process (PSS) | web process (PSS) | network process (PSS) | all its "
             "WebKit processes (PSS) | together (PSS) | together (RSS) | together, private (USS) | private (USS): "
             "program / web / network process | anonymous (PSS): program / web process "
             "|\n|---|---|---|---|---|---|---|---|---|---|\n");
  print_row("program, library of 100,000", mine);
  if (other)
    print_row(fmt::format("{}, the same library", argv[1]), *other);
  print_row("floor: WebKit showing a static page", bare);
  fmt::print("target: program and WebKit together ≤ 250 MiB PSS\n");

  // Starts on the library the first run opened, each beside a floor start right after it.
  std::vector<Start> program_starts;
  std::vector<Start> floor_starts;
  std::optional<PageCounts> counts;
  try {
    for (int i = 0; i < kStarts; ++i) {
      program_starts.push_back(time_program_start(self, folder / "launched", counts));
      floor_starts.push_back(time_floor_start(self, folder / "drawn"));
    }
  } catch (const std::exception& failure) {
    fmt::print(stderr, "bench_window_memory: the starts could not be timed: {}\n", failure.what());
    return 1;
  }
  fmt::print("\n| start | program: exec to its first card drawn (library of 100,000) | floor: exec to WebKit's static "
             "page drawn | ratio |\n|---|---|---|---|\n");
  for (int i = 0; i < kStarts; ++i)
    fmt::print("| {} | {} | {} | {:.2f}× |\n", i + 1, start_cell(program_starts[i]), start_cell(floor_starts[i]),
               floor_starts[i].ms > 0 ? program_starts[i].ms / floor_starts[i].ms : 0.0);
  fmt::print("(\"≤\": the card was drawn before the page could be asked, so the figure is an upper bound)\n");
  if (counts)
    fmt::print("\nthe page after its first start: {} elements, {} collection rows drawn of {}, {} cards drawn\n",
               counts->elements, counts->rows, bench::LibraryShape{}.collections, counts->cards);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
