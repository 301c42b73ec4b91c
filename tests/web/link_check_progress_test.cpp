/*
 * Drives the parts of a link check by hand, without a network, a database or any waiting. The
 * recorder tests feed results one by one into a recorder whose clock, outputs and count of stored
 * batches all sit in the fixture, then look at which batches and progress events came out. The
 * offline tests feed made-up probe results into a watch and compare the step it returns after
 * each. Recorder and watch both carry state from call to call, so the order of calls within a test
 * matters.
 */
#include "web/link_check_run.hpp"

#include "net/link_probes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessalytack;
using namespace std::chrono_literals;
using net::LinkProbe;
using tessalytack::testing::answered;
using web::LinkCheckProgress;
using web::LinkCheckRecord;
using web::OfflineWatch;

namespace {

// The pace comes only from links done since start_done, and more than ten of them are needed: 500
// to 510 gives no estimate, while 500 to 511 in 5 s gives 5 / 11 * 489 = 222.3, rounded up to 223.
// With nothing left there is no estimate either, and a result too large for 32 bits is capped at
// 4294967295.
TEST(LinkCheckProgress, TheEstimateFollowsThisRunsOwnPace) {
  const struct {
    std::uint64_t start_done, done, total;
    double elapsed;
    std::optional<std::uint32_t> eta;
  } cases[] = {
      {0, 10, 100, 20.0, std::nullopt},  {0, 11, 100, 11.0, 89},      {0, 20, 100, 40.0, 160},
      {0, 100, 100, 90.0, std::nullopt}, {0, 21, 100, 10.0, 38},      {500, 510, 1000, 5.0, std::nullopt},
      {500, 511, 1000, 5.0, 223},        {500, 512, 1000, 12.0, 488}, {0, 11, 1ULL << 40, 1e6, 4294967295U},
  };
  for (const auto& each : cases)
    EXPECT_EQ(web::link_check_eta(each.start_done, each.done, each.total, each.elapsed), each.eta)
        << each.start_done << " " << each.done << " " << each.total;
}

class Recorder : public ::testing::Test {
protected:
  using Clock = web::LinkCheckRecorder::Clock;

  // The callbacks capture this fixture, so the recorder must not outlive the test. Elapsed time
  // counts from start_, whatever now_ is at the time of this call.
  web::LinkCheckRecorder make(std::uint64_t start_done, std::uint64_t total) {
    return web::LinkCheckRecorder(
        start_done, total, start_,
        {.send = [this](std::vector<LinkCheckRecord> batch) { batches_.push_back(batch.size()); },
         .publish = [this](const LinkCheckProgress& progress) { events_.push_back(progress); },
         .written = [this] { return written_; },
         .now = [this] { return now_; }});
  }
  static LinkCheckRecord record(std::int64_t id) { return {.url = "http://a.test/", .bookmark_id = id}; }

  Clock::time_point start_ = Clock::time_point() + 1h;
  // Initialised from start_, which therefore has to be declared before it.
  Clock::time_point now_ = start_;
  // A running count that the recorder reads through its written callback; a test raises it to act
  // as if a batch had been stored.
  std::uint64_t written_ = 0;
  std::vector<std::size_t> batches_;
  std::vector<LinkCheckProgress> events_;
};

TEST_F(Recorder, SendsFullBatchesAtOnceAndTheRestAfterASecondOrAtTheEnd) {
  auto recorder = make(0, 200);
  for (int i = 1; i <= 120; ++i) {
    // At 5 ms apart the 120 records span 600 ms, so only the size of fifty can send a batch here,
    // not the age of one second.
    now_ = start_ + i * 5ms;
    recorder.record(i, record(i));
  }
  EXPECT_EQ(batches_, (std::vector<std::size_t>{50, 50}));
  recorder.flush();
  EXPECT_EQ(batches_, (std::vector<std::size_t>{50, 50, 20}));

  // A small batch goes once it waited more than a second; a job for the retry adds no record.
  batches_.clear();
  now_ = start_ + 10s;
  // This recorder's start lies ten seconds back, yet its first record is not sent at once: the
  // wait is that of the batch, not of the run. Record 3 arrives 1.1 s after record 1 and takes
  // both out together.
  auto slower = make(0, 200);
  slower.record(1, record(1));
  now_ += 500ms;
  slower.record(2, std::nullopt);
  EXPECT_TRUE(batches_.empty());
  now_ += 600ms;
  slower.record(3, record(3));
  EXPECT_EQ(batches_, (std::vector<std::size_t>{2}));
  // The first argument of record is the total done so far, and it also advances for the result
  // that brought no record.
  EXPECT_EQ(slower.done(), 3U);
}

TEST_F(Recorder, PublishesAtMostEvery250MsAndTellsWhetherABatchWasStored) {
  auto recorder = make(0, 100);
  now_ = start_ + 100ms;
  recorder.record(1, record(1));
  // Only 100 ms have passed since start_: the interval holds for the first event too.
  EXPECT_TRUE(events_.empty());
  now_ = start_ + 300ms;
  written_ = 1;
  recorder.record(2, record(2));
  now_ = start_ + 400ms;
  recorder.record(3, record(3));
  now_ = start_ + 600ms;
  recorder.record(4, std::nullopt);
  // The events come at 300 and 600 ms. The result at 400 ms is too close to the first event, so it
  // shows only in the count of 4 that the second one carries.
  ASSERT_EQ(events_.size(), 2U);
  EXPECT_EQ(events_[0], (LinkCheckProgress{.state = web::LinkCheckState::running,
                                           .done = 2,
                                           .total = 100,
                                           .eta_seconds = std::nullopt,
                                           .written = true}));
  EXPECT_EQ(events_[1].done, 4U);
  // written_ is still 1, as it was at the event before: the flag tells of a batch stored since the
  // last event, not of one stored at some time in the run.
  EXPECT_FALSE(events_[1].written);

  // Twenty done after forty seconds: 160 left.
  now_ = start_ + 40s;
  recorder.record(20, std::nullopt);
  EXPECT_EQ(events_.back().eta_seconds, 160U);
}

// Dereferences the parse result unchecked, so pass only addresses that parse.
url::Url parsed(const std::string& text) { return *url::Url::parse(text); }

// The suspicion takes eight failures in a row and three different hosts. An answer ends the streak
// even if it is a 503, and unknown names do not build one up. Whether the step is then probe or
// offline depends on there being an address to probe.
TEST(LinkCheckOffline, AStreakOverThreeHostsRaisesTheSuspicion) {
  using Step = OfflineWatch::Step;
  const LinkProbe timeout{.kind = LinkProbe::Timeout};
  const LinkProbe no_site{.kind = LinkProbe::NoSite};
  const std::vector<std::string> three = {"http://a.test/", "http://b.test/", "http://c.test/"};
  const struct {
    std::string name;
    std::vector<std::string> addresses;
    std::vector<LinkProbe> probes;
    std::vector<std::string> known_good;
    std::vector<Step> steps;
  } cases[] = {
      {"eight time-outs over three hosts, nothing to probe",
       three,
       std::vector<LinkProbe>(8, timeout),
       {},
       {Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::offline}},
      {"unknown names only: the streak starts over",
       three,
       std::vector<LinkProbe>(9, no_site),
       {},
       {Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on,
        Step::go_on}},
      {"two hosts only",
       {"http://a.test/", "http://b.test:8080/"},
       std::vector<LinkProbe>(20, timeout),
       {},
       std::vector<Step>(20, Step::go_on)},
      {"port 80 given or not is one host",
       {"http://a.test/", "http://a.test:80/x", "http://B.test/"},
       std::vector<LinkProbe>(10, timeout),
       {},
       std::vector<Step>(10, Step::go_on)},
      {"seven time-outs and a 503 start the streak over",
       three,
       {timeout, timeout, timeout, timeout, timeout, timeout, timeout, answered("", 503), timeout, timeout},
       {},
       std::vector<Step>(10, Step::go_on)},
      {"known-good addresses are probed",
       three,
       std::vector<LinkProbe>(8, timeout),
       {"http://good.test/"},
       {Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::go_on, Step::probe}},
  };
  for (const auto& each : cases) {
    std::vector<url::Url> known;
    for (const auto& text : each.known_good)
      known.push_back(parsed(text));
    // A new watch for each case, since the streak would otherwise run on from the case before.
    OfflineWatch watch(8, known);
    std::vector<Step> steps;
    // The addresses are used in turn, so eight probes over three hosts go a, b, c, a, b, c, a, b.
    // Each case needs as many steps as probes.
    for (std::size_t i = 0; i < each.probes.size(); ++i)
      steps.push_back(watch.after(parsed(each.addresses[i % each.addresses.size()]), each.probes[i]));
    EXPECT_EQ(steps, each.steps) << each.name;
  }
}

TEST(LinkCheckOffline, ProbesTheNewestAnswersFirstThenTheKnownGood) {
  OfflineWatch watch(8, {parsed("http://k1.test/"), parsed("http://k2.test/"), parsed("http://k3.test/")});
  (void)watch.after(parsed("http://seen.test/a"), answered("", 404));
  (void)watch.after(parsed("http://seen.test/a"), answered("", 200));
  std::vector<std::string> list;
  for (const auto& each : watch.probe_list())
    list.push_back(each.href());
  // The address that answered twice is listed once, and the list ends at three entries, which
  // leaves k3 out.
  EXPECT_EQ(list, (std::vector<std::string>{"http://seen.test/a", "http://k1.test/", "http://k2.test/"}));

  // A probe that answered clears the streak: eight more failures are needed.
  const LinkProbe timeout{.kind = LinkProbe::Timeout};
  const std::vector<std::string> three = {"http://a.test/", "http://b.test/", "http://c.test/"};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(watch.after(parsed(three[i % 3]), timeout), OfflineWatch::Step::go_on);
  EXPECT_EQ(watch.after(parsed(three[1]), timeout), OfflineWatch::Step::probe);
  watch.answered();
  // The ninth time-out in all, but the first since answered(), so it raises nothing.
  EXPECT_EQ(watch.after(parsed(three[2]), timeout), OfflineWatch::Step::go_on);
}

} // namespace
