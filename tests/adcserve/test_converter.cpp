// The converter under many requesters at once, on a made-up card that logs
// every conversion: each requester gets its own readings, the card is
// driven by one thread, a request's channels are converted back to back, and
// stop() ends what waits without another conversion; each reading is stamped
// when the card took it. And what it has seen of the card, which the panel's
// state tells without waiting: after each kind of request, while one is
// under way, and the probe that nobody waits for, queued once however many ask.
#include "converter.h"
#include "scripted_card.h"
#include "table_names.h"

#include "morvanteportio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace morvante::adcserve;

// The card: a conversion of `channel` with `count` reads channel * 100000 +
// count volts (exact in a float for the counts used here), so that every
// reading says which request it answers. Conversions wait while the gate
// is closed: `allowed` conversions may start, then each waits for more.
struct Card {
    std::mutex m;
    std::condition_variable changed;
    struct Conversion {
        int channel, count;
    };
    std::vector<Conversion> log;
    std::thread::id thread;
    int threads_seen = 0;  // distinct threads that converted
    int overlaps = 0;      // conversions begun while another was under way
    int under_way = 0;
    long long allowed = 1LL << 40;
    // What it answers: a channel whose conversions all time out reads the
    // library's "no reading"; Init() finds the card or not.
    bool silent[2] = {false, false};
    bool found = true;
    int probes = 0;

    void reset(long long allow) {
        std::lock_guard<std::mutex> hold(m);
        log.clear();
        threads_seen = overlaps = under_way = 0;
        allowed = allow;
        silent[0] = silent[1] = false;
        found = true;
        probes = 0;
    }
    int probed() {
        std::lock_guard<std::mutex> hold(m);
        return probes;
    }
    void allow(long long more) {
        std::lock_guard<std::mutex> hold(m);
        allowed += more;
        changed.notify_all();
    }
    // Waits (10 s at most) until `n` conversions have begun.
    bool begun(std::size_t n) {
        std::unique_lock<std::mutex> hold(m);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return log.size() >= n; });
    }
};
Card card;

float MORVANTEPORTIO_CALL convert(int channel, int count) {
    std::unique_lock<std::mutex> hold(card.m);
    if (card.threads_seen == 0 || card.thread != std::this_thread::get_id()) {
        card.thread = std::this_thread::get_id();
        ++card.threads_seen;
    }
    if (card.under_way++ > 0)
        ++card.overlaps;
    card.log.push_back({channel, count});
    card.changed.notify_all();
    card.changed.wait(hold, [] { return card.allowed > 0; });
    --card.allowed;
    --card.under_way;
    if (card.silent[channel & 1])
        return MORVANTEPORTIO_NO_READING;
    return static_cast<float>(channel * 100000 + count);
}
int MORVANTEPORTIO_CALL init() {
    std::lock_guard<std::mutex> hold(card.m);
    ++card.probes;
    return card.found ? 1 : 0;
}
int MORVANTEPORTIO_CALL ok() { return 1; }
float MORVANTEPORTIO_CALL readad(int) { return 0; }
unsigned char MORVANTEPORTIO_CALL in_port(int) { return 0; }
void MORVANTEPORTIO_CALL out_port(int, int) {}

const morvante::card_library::CardApi api{init, ok, readad, convert, in_port, out_port};

struct Load {
    const char* name;
    int requesters;
    int reads_each;
    bool both_channels;  // each request converts channels 1 then 0; else one channel
};

const Load loads[] = {
    {"one_requester_reading_in_turn", 1, 300, true},
    {"many_requesters_one_channel", 16, 150, false},
    {"many_requesters_both_channels", 16, 150, true},
};

class UnderLoad : public testing::TestWithParam<Load> {};

TEST_P(UnderLoad, EachRequesterGetsItsOwnReadingsFromOneThread) {
    const Load& load = GetParam();
    card.reset(1LL << 40);
    Converter converter(api);
    ASSERT_TRUE(converter.start());
    std::vector<int> wrong(static_cast<std::size_t>(load.requesters), 0);
    std::vector<std::thread> requesters;
    for (int r = 0; r < load.requesters; ++r)
        requesters.emplace_back([&, r] {
            for (int i = 0; i < load.reads_each; ++i) {
                const int count = r * load.reads_each + i + 1;  // this request's own
                const int channels[2] = {load.both_channels ? 1 : r % 2, 0};
                const std::size_t n = load.both_channels ? 2 : 1;
                float volts[2] = {-1, -1};
                converter.read(channels, n, count, volts);
                for (std::size_t k = 0; k < n; ++k)
                    if (volts[k] != static_cast<float>(channels[k] * 100000 + count))
                        ++wrong[static_cast<std::size_t>(r)];
            }
        });
    for (std::thread& t : requesters)
        t.join();
    converter.stop();
    ASSERT_TRUE(converter.join(10));

    for (int r = 0; r < load.requesters; ++r)
        EXPECT_EQ(wrong[static_cast<std::size_t>(r)], 0) << "requester " << r << " got readings not its own";
    EXPECT_EQ(card.threads_seen, 1) << "the card is driven by the converter's thread alone";
    EXPECT_EQ(card.overlaps, 0);
    const std::size_t per_request = load.both_channels ? 2 : 1;
    ASSERT_EQ(card.log.size(), static_cast<std::size_t>(load.requesters * load.reads_each) * per_request);
    // A request's channels back to back, in its order: no other request's
    // conversion between them.
    for (std::size_t k = 0; k < card.log.size(); k += per_request)
        if (per_request == 2) {
            ASSERT_EQ(card.log[k].count, card.log[k + 1].count) << "at conversion " << k;
            ASSERT_EQ(card.log[k].channel, 1);
            ASSERT_EQ(card.log[k + 1].channel, 0);
        }
}

INSTANTIATE_TEST_SUITE_P(Converter, UnderLoad, testing::ValuesIn(loads),
                         morvante::test::row_name<testing::TestParamInfo<Load>>);

// stop() while a conversion is under way and others wait, some of them
// perhaps already taken by the thread with it: the one under way ends with
// its reading; every other gets NaN, with no conversion of its own; and
// after stop() a read is NaN at once.
// A card that does not answer holds the request under way for minutes (each
// conversion times out after 0.1 s): after stop(), those the thread took
// with it at its last look at the queue are answered at once, without a
// reading, as those still queued are, not once the card lets go.
TEST(ConverterStop, EndsTheConversionUnderWayAndAnswersTheRestWithoutReadings) {
    card.reset(0);  // every conversion waits at the gate
    Converter converter(api);
    ASSERT_TRUE(converter.start());
    float first = -1;
    std::thread holding([&] {
        const int channel = 0;
        converter.read(&channel, 1, 1, &first);
    });
    ASSERT_TRUE(card.begun(1));
    constexpr int waiting = 4;
    float volts[waiting] = {-1, -1, -1, -1};
    std::atomic<int> answered{0};
    std::vector<std::thread> others;
    for (int i = 0; i < waiting; ++i)
        others.emplace_back([&, i] {
            const int channel = 1;
            converter.read(&channel, 1, 2 + i, &volts[i]);
            ++answered;
        });
    // Queued together while the first holds the card; let the first end, so
    // that the thread takes them all and begins the next, which the card holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    card.allow(1);
    ASSERT_TRUE(card.begun(2));
    converter.stop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered < waiting - 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(answered.load(), waiting - 1) << "requests not begun waited for the one under way";
    card.allow(1LL << 40);
    holding.join();
    for (std::thread& t : others)
        t.join();
    ASSERT_TRUE(converter.join(10));

    EXPECT_EQ(first, 1.0f);
    ASSERT_EQ(card.log.size(), 2u) << "no conversion after the one under way at stop()";
    const int second = card.log[1].count - 2;  // the one under way at stop()
    for (int i = 0; i < waiting; ++i)
        if (i == second)
            EXPECT_EQ(volts[i], static_cast<float>(100000 + 2 + i));
        else
            EXPECT_TRUE(std::isnan(volts[i])) << "request " << i << " read " << volts[i];
    float after = -1;
    const int channel = 0;
    converter.read(&channel, 1, 1, &after);
    EXPECT_TRUE(std::isnan(after));
    EXPECT_FALSE(converter.probe());
    EXPECT_EQ(card.log.size(), 2u);
}

// ---- What the converter has seen of the card ---------------------------------------

// One request to the converter, and how the card answers it.
struct Step {
    enum Kind { read_both, read_channel_1, probe } kind;
    bool silent0 = false, silent1 = false;  // the channel's conversions all time out
    bool found = true;                      // the probe finds the card
};
const Step good_reading{Step::read_both};
const Step timed_out_reading{Step::read_both, true, true};

struct SeenCase {
    const char* name;
    std::vector<Step> steps;  // served in turn, each waited for
    bool answered;            // what the converter then says of the card
};

const SeenCase seen_cases[] = {
    {"nothing_served_yet", {}, false},
    {"a_good_reading", {good_reading}, true},
    {"a_timed_out_reading", {timed_out_reading}, false},
    {"one_channel_of_two_with_a_value", {{Step::read_both, true, false}}, true},
    {"the_one_channel_asked_timed_out", {{Step::read_channel_1, false, true}}, false},
    {"a_good_reading_after_a_timed_out_one", {timed_out_reading, good_reading}, true},
    {"a_timed_out_reading_after_a_good_one", {good_reading, timed_out_reading}, false},
    {"a_probe_that_finds_the_card", {{Step::probe}}, true},
    {"a_probe_that_finds_none_after_a_good_reading", {good_reading, {Step::probe, false, false, false}}, false},
    {"a_good_reading_after_a_probe_that_found_none", {{Step::probe, false, false, false}, good_reading}, true},
};

class Seen : public testing::TestWithParam<SeenCase> {};

// The last request served says whether the card answers, and when it was.
TEST_P(Seen, TheLastRequestServedSaysWhetherTheCardAnswers) {
    const SeenCase& c = GetParam();
    card.reset(1LL << 40);
    Converter converter(api);
    ASSERT_TRUE(converter.start());
    const double before = morvante::host::now_s();
    for (const Step& step : c.steps) {
        {
            std::lock_guard<std::mutex> hold(card.m);
            card.silent[0] = step.silent0;
            card.silent[1] = step.silent1;
            card.found = step.found;
        }
        if (step.kind == Step::probe) {
            EXPECT_EQ(converter.probe(), step.found);
        } else {
            const int both[2] = {0, 1}, one = 1;
            float volts[2];
            converter.read(step.kind == Step::read_both ? both : &one, step.kind == Step::read_both ? 2 : 1, 3, volts);
        }
    }
    const double after = morvante::host::now_s();
    const Converter::Seen seen = converter.seen();
    converter.stop();
    ASSERT_TRUE(converter.join(10));

    EXPECT_EQ(seen.ever, !c.steps.empty());
    EXPECT_EQ(seen.answered, c.answered);
    EXPECT_EQ(Converter::answering(seen), c.answered);
    EXPECT_EQ(seen.since_s, -1) << "nothing is under way once every request has its answer";
    if (!c.steps.empty()) {
        EXPECT_EQ(seen.probed, c.steps.back().kind == Step::probe);
        EXPECT_GE(seen.at_s, before);
        EXPECT_LE(seen.at_s, after);
    }
    EXPECT_GE(seen.now_s, after);
}

INSTANTIATE_TEST_SUITE_P(Converter, Seen, testing::ValuesIn(seen_cases),
                         morvante::test::row_name<testing::TestParamInfo<SeenCase>>);

// A request under way: whether the card answers turns on how long it has
// been, on a clock the rows set (the converter's own times are the
// system's): a working card ends any request within 50 ms.
struct UnderWayCase {
    const char* name;
    bool last_answered;
    double under_way_s;  // -1: none is
    bool answering;
};

const UnderWayCase under_way_cases[] = {
    {"none_under_way", true, -1, true},
    {"just_begun", true, 0, true},
    {"as_long_as_a_working_card_takes", true, Converter::longest_request_s, true},
    {"at_the_bound", true, Converter::answers_within_s, true},
    {"past_the_bound", true, Converter::answers_within_s + 0.001, false},
    {"a_dead_cards_thousand_conversions", true, 100, false},
    {"just_begun_after_a_timed_out_reading", false, 0, false},
};

class UnderWay : public testing::TestWithParam<UnderWayCase> {};

TEST_P(UnderWay, ARequestLongerThanAWorkingCardTakesSaysTheCardDoesNotAnswer) {
    const UnderWayCase& c = GetParam();
    Converter::Seen seen;
    seen.ever = true;
    seen.answered = c.last_answered;
    seen.at_s = 1000;
    seen.now_s = 1000.5 + (c.under_way_s < 0 ? 0 : c.under_way_s);
    seen.since_s = c.under_way_s < 0 ? -1 : 1000.5;
    EXPECT_EQ(Converter::answering(seen), c.answering);
}

INSTANTIATE_TEST_SUITE_P(Converter, UnderWay, testing::ValuesIn(under_way_cases),
                         morvante::test::row_name<testing::TestParamInfo<UnderWayCase>>);

// The converter says when the request under way began, from its first
// conversion on, and nothing under way once it has ended.
TEST(ConverterSeen, TellsWhenTheRequestUnderWayBegan) {
    card.reset(0);  // every conversion waits at the gate
    Converter converter(api);
    ASSERT_TRUE(converter.start());
    const double before = morvante::host::now_s();
    float volts = -1;
    std::thread reading([&] {
        const int channel = 0;
        converter.read(&channel, 1, 1000, &volts);
    });
    ASSERT_TRUE(card.begun(1));
    const Converter::Seen held = converter.seen();
    card.allow(1LL << 40);
    reading.join();
    const Converter::Seen done = converter.seen();
    converter.stop();
    ASSERT_TRUE(converter.join(10));

    EXPECT_GE(held.since_s, before);
    EXPECT_LE(held.since_s, held.now_s);
    EXPECT_FALSE(held.ever) << "nothing ended yet";
    Converter::Seen later = held;
    later.now_s = held.since_s + Converter::answers_within_s + 1;
    EXPECT_FALSE(Converter::answering(later)) << "held past the bound";
    EXPECT_EQ(done.since_s, -1);
    EXPECT_TRUE(done.answered);
    EXPECT_GE(done.at_s, held.since_s);
}

// However many ask for a probe that nobody waits for while the card is held
// by a long request, one is queued; no asker waits; it is served after the
// request; then one may be queued again. After stop(), none is.
TEST(ConverterSeen, AnUnwaitedProbeIsQueuedOnceHoweverManyAsk) {
    card.reset(0);
    Converter converter(api);
    ASSERT_TRUE(converter.start());
    std::thread reading([&] {
        const int channel = 0;
        float volts;
        converter.read(&channel, 1, 1, &volts);
    });
    ASSERT_TRUE(card.begun(1));
    constexpr int askers = 16, asks_each = 100;
    std::atomic<int> queued{0};
    auto asked = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int a = 0; a < askers; ++a)
            threads.emplace_back([&] {
                for (int i = 0; i < asks_each; ++i)
                    queued += converter.probe_unwaited();
            });
        for (std::thread& t : threads)
            t.join();
    });
    const bool without_waiting = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_EQ(card.probed(), 0) << "the card is still held by the reading";
    card.allow(1LL << 40);  // (and so a waiting asker is let go)
    asked.wait();
    reading.join();
    EXPECT_TRUE(without_waiting) << "an asker waited for the card";
    EXPECT_EQ(queued.load(), 1);

    const auto served = [&](int probes) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
            if (card.probed() == probes && converter.seen().probed && converter.probe_unwaited())
                return true;
        return false;
    };
    // Served after the reading, and seen; once served, another may be queued.
    EXPECT_TRUE(served(1));
    EXPECT_TRUE(served(2));
    EXPECT_TRUE(converter.seen().answered);

    card.reset(0);
    std::thread held([&] {
        const int channel = 0;
        float volts;
        converter.read(&channel, 1, 1, &volts);
    });
    ASSERT_TRUE(card.begun(1));
    converter.probe_unwaited();  // queued behind the reading, or already served
    converter.stop();
    EXPECT_FALSE(converter.probe_unwaited()) << "none after stop()";
    card.allow(1LL << 40);
    held.join();
    ASSERT_TRUE(converter.join(10));
}

// ---- When each reading was taken ------------------------------------------------

// A reading that waits in the queue behind another client's is stamped when
// the card began it, not when it was asked for: its start is the scripted
// time at which its first conversion began, its end that at which its last
// ended, on the clock the converter was given.
struct StampRow {
    const char* name;
    std::vector<int> channels;
    int count;
    bool behind_another;  // another client's long reading holds the card when it is asked for
};

const StampRow stamp_rows[] = {
    {"both_channels_behind_another_clients_reading", {0, 1}, 10, true},
    {"one_channel_behind_another_clients_reading", {1}, 1000, true},
    {"both_channels_on_an_idle_card", {1, 0}, 10, false},
};

class Stamps : public testing::TestWithParam<StampRow> {};

TEST_P(Stamps, AreWhenTheCardBeganAndEndedTheReading) {
    using morvante::test::ScriptedCard;
    using morvante::test::scripted_card;
    const StampRow& row = GetParam();
    scripted_card.reset();
    Converter converter(morvante::test::scripted_api, &scripted_card.time);
    ASSERT_TRUE(converter.start());
    std::thread other;
    if (row.behind_another)
        other = morvante::test::hold_the_card(converter);
    const double asked_s = scripted_card.time.now_s();
    Taken taken;
    std::vector<float> volts(row.channels.size(), 0.0f);
    std::thread reader([&] { taken = converter.read(row.channels.data(), row.channels.size(), row.count, volts.data()); });
    if (row.behind_another) {
        // Queued behind the long reading (a tenth of a second is plenty for
        // the handover; were it not, the reading would still begin after it).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        scripted_card.open();
        other.join();
    }
    reader.join();
    converter.stop();
    ASSERT_TRUE(converter.join(10));

    const std::vector<ScriptedCard::Began> began = scripted_card.began();
    const std::size_t first = row.behind_another ? 1 : 0;
    ASSERT_EQ(began.size(), first + row.channels.size());
    EXPECT_EQ(taken.start_s, began[first].at_s) << "the time the card began its first conversion";
    EXPECT_EQ(taken.end_s, scripted_card.time.now_s()) << "the time its last conversion ended";
    EXPECT_NEAR(taken.end_s - taken.start_s, ScriptedCard::conversion_s * row.count * row.channels.size(), 1e-12);
    if (row.behind_another)
        EXPECT_NEAR(taken.start_s - asked_s, ScriptedCard::held_s, 1e-9) << "it waited for the other client's reading";
    else
        EXPECT_EQ(taken.start_s, asked_s);
    for (std::size_t i = 0; i < row.channels.size(); ++i)
        EXPECT_EQ(volts[i], row.channels[i] == 0 ? 1.25f : -2.5f);
}

INSTANTIATE_TEST_SUITE_P(Converter, Stamps, testing::ValuesIn(stamp_rows),
                         morvante::test::row_name<testing::TestParamInfo<StampRow>>);

// Requests answered without a conversion, as the converter stops, are
// stamped when they were answered, start and end alike.
TEST(ConverterStop, StampsTheRequestsItGaveNoConversionWhenItAnsweredThem) {
    using morvante::test::scripted_card;
    scripted_card.reset();
    Converter converter(morvante::test::scripted_api, &scripted_card.time);
    ASSERT_TRUE(converter.start());
    std::thread other = morvante::test::hold_the_card(converter);
    Taken taken{-1, -1};
    float volts[2] = {0, 0};
    std::thread reader([&] {
        const int both[2] = {0, 1};
        taken = converter.read(both, 2, 10, volts);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scripted_card.time.advance(1.0);
    const double stopped_s = scripted_card.time.now_s();
    converter.stop();
    reader.join();
    scripted_card.open();
    other.join();
    ASSERT_TRUE(converter.join(10));
    EXPECT_TRUE(std::isnan(volts[0]) && std::isnan(volts[1]));
    EXPECT_EQ(taken.start_s, stopped_s);
    EXPECT_EQ(taken.end_s, stopped_s);
}

}  // namespace
