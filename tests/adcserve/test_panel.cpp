// The panel's live readings: the feed's ring and its thread, a page's stream
// of them (every reading once, in order, however the events cut them; a page
// that falls out of the ring dropped with why), and the events' JSON.
#include "feed.h"
#include "panel.h"
#include "scripted_card.h"
#include "table_names.h"

#include "bench_file/bench.h"
#include "morvanteportio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace morvante::adcserve;

FeedReading reading_number(long long i) {
    // t = i ms, exact in "%.6f"; volts that say which reading they are.
    return {static_cast<double>(i) * 0.001, {static_cast<float>(i), -static_cast<float>(i)}};
}

// ---- The ring ---------------------------------------------------------------------

struct RingCase {
    const char* name;
    long long added;      // readings added, 0, 1, 2, ...
    long long from;       // the stream's next wanted
    std::size_t most;
    bool fell_behind;
    long long first, taken;  // what it then gets
};

// A ring of 100 readings (100 a second, kept 1 s).
const RingCase ring_cases[] = {
    {"nothing_yet", 0, 0, 1000, false, 0, 0},
    {"all_held", 60, 0, 1000, false, 0, 60},
    {"most_limits_a_take", 60, 10, 20, false, 10, 20},
    {"up_to_date_takes_none", 60, 60, 1000, false, 60, 0},
    {"oldest_still_held", 250, 150, 1000, false, 150, 100},
    {"one_past_the_oldest_overwritten", 250, 149, 1000, true, 0, 0},
    {"far_behind", 250, 0, 1000, true, 0, 0},
};

class Ring : public testing::TestWithParam<RingCase> {};

TEST_P(Ring, HoldsTheLastReadingsAndSaysWhenAStreamFellOut) {
    const RingCase& c = GetParam();
    const std::atomic<int> stop{0};
    Feed feed(nullptr, &stop, 100, 1);
    ASSERT_EQ(feed.capacity(), 100u);
    for (long long i = 0; i < c.added; ++i)
        feed.add(reading_number(i));
    long long next = c.from;
    std::vector<FeedReading> out;
    const Feed::Take took = feed.take(next, c.most, out);
    EXPECT_EQ(took == Feed::Take::fell_behind, c.fell_behind);
    if (c.fell_behind) {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(next, c.from) << "a stream that fell out keeps its place, to be told so";
        return;
    }
    ASSERT_EQ(static_cast<long long>(out.size()), c.taken);
    EXPECT_EQ(next, c.first + c.taken);
    for (long long k = 0; k < c.taken; ++k)
        EXPECT_EQ(out[static_cast<std::size_t>(k)].volts[0], static_cast<float>(c.first + k)) << "at " << k;
}

INSTANTIATE_TEST_SUITE_P(Feed, Ring, testing::ValuesIn(ring_cases),
                         morvante::test::row_name<testing::TestParamInfo<RingCase>>);

// ---- A page's stream, on a fake reply ----------------------------------------------

// Keeps what the stream sends; `on_send` runs on each piece (before it is
// kept), and the reply ends once `end` is set.
struct FakeReply : morvante::adcserve::http::Reply {
    std::mutex m;
    std::vector<std::string> pieces;
    std::atomic<bool> end{false};
    std::function<void(const std::string&)> on_send;
    int status = 0;
    std::string type;

    void answer(int s, std::string_view t, std::string_view body, const http::Headers&) override {
        status = s;
        type = t;
        pieces.emplace_back(body);
    }
    bool begin(int s, std::string_view t, const http::Headers&, long long) override {
        status = s;
        type = t;
        return true;
    }
    bool send(std::string_view piece) override {
        if (on_send)
            on_send(std::string(piece));
        std::lock_guard<std::mutex> hold(m);
        pieces.emplace_back(piece);
        return true;
    }
    bool ended() override { return end; }
    bool authorized() const override { return true; }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> hold(m);
        return pieces;
    }
};

// A "readings" event's first index and its times, read back from its text.
struct Event {
    long long first = -1;
    std::vector<double> t;
};

std::optional<Event> readings_of(const std::string& piece) {
    const std::string head = "event: readings\ndata: {\"first\": ";
    if (piece.rfind(head, 0) != 0)
        return std::nullopt;
    Event e;
    e.first = std::strtoll(piece.c_str() + head.size(), nullptr, 10);
    const std::size_t open = piece.find("\"t\": [") + 6, close = piece.find(']', open);
    for (const char* p = piece.c_str() + open; p < piece.c_str() + close;) {
        char* end = nullptr;
        e.t.push_back(std::strtod(p, &end));
        p = end + 1;  // past the ','
    }
    return e;
}

Shared no_bench() {
    Shared s;
    s.version = "test";
    return s;
}

// Waits, 10 s at most, until `done()`.
bool within_10_s(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A backlog larger than one event holds (added while the page takes its
// first event), then readings as they come in small runs: the page gets
// each reading once, in order, events that follow one another with no gap.
TEST(Stream, EveryReadingOnceInOrderAcrossEvents) {
    const std::atomic<int> stop{0};
    Feed feed(nullptr, &stop, 10000, 2);  // 20,000 held: nothing falls out
    const long long backlog = static_cast<long long>(most_in_an_event) * 2 + 123, more = 3000;
    const Shared shared = no_bench();
    FakeReply reply;
    std::atomic<bool> backlog_in{false};
    reply.on_send = [&](const std::string&) {
        if (!backlog_in)  // the hello: the page is busy while the readings come
            for (long long i = 0; i < backlog; ++i)
                feed.add(reading_number(i));
        backlog_in = true;
    };
    std::thread page([&] { stream_readings(shared, feed, reply, 0.001); });
    ASSERT_TRUE(within_10_s([&] { return backlog_in.load(); }));
    for (long long i = backlog; i < backlog + more; ++i) {
        feed.add(reading_number(i));
        if (i % 250 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    long long received = 0;
    ASSERT_TRUE(within_10_s([&] {
        received = 0;
        for (const std::string& p : reply.taken())
            if (const auto e = readings_of(p))
                received += static_cast<long long>(e->t.size());
        return received >= backlog + more;
    })) << received << " readings arrived";
    reply.end = true;
    page.join();
    EXPECT_EQ(feed.streams(), 0) << "the stream left the feed";

    const std::vector<std::string> pieces = reply.taken();
    ASSERT_FALSE(pieces.empty());
    EXPECT_NE(pieces[0].find("event: hello\ndata: {\"first\": 0,"), std::string::npos) << pieces[0];
    long long expected = 0, events = 0;
    for (const std::string& p : pieces) {
        const auto e = readings_of(p);
        if (!e)
            continue;
        ++events;
        EXPECT_LE(e->t.size(), most_in_an_event);
        ASSERT_EQ(e->first, expected) << "an event begins where the last ended";
        for (std::size_t k = 0; k < e->t.size(); ++k)
            ASSERT_NEAR(e->t[k], static_cast<double>(expected + static_cast<long long>(k)) * 0.001, 1e-7)
                << "reading " << expected + static_cast<long long>(k);
        expected += static_cast<long long>(e->t.size());
    }
    EXPECT_EQ(expected, backlog + more) << "none lost, none twice";
    EXPECT_GE(events, 3) << "the backlog came in several events";
}

// A page that takes its readings slower than they come: while it is busy
// with one event, the ring's turn passes it. It is told why and its stream
// ends, and the feed no longer counts it.
TEST(Stream, APageThatFallsOutOfTheRingIsDroppedWithWhy) {
    const std::atomic<int> stop{0};
    Feed feed(nullptr, &stop, 100, 1);  // 100 held
    const Shared shared = no_bench();
    FakeReply reply;
    long long added = 0;
    reply.on_send = [&](const std::string&) {
        for (int i = 0; i < 250; ++i)
            feed.add(reading_number(added++));
    };
    std::thread page([&] { stream_readings(shared, feed, reply, 0.001); });
    const bool ended_by_itself = within_10_s([&] { return feed.streams() == 0 && !reply.taken().empty(); });
    reply.end = true;
    page.join();
    ASSERT_TRUE(ended_by_itself);
    const std::vector<std::string> pieces = reply.taken();
    ASSERT_EQ(pieces.size(), 2u) << "the hello, then the drop";
    EXPECT_EQ(pieces[1].rfind("event: dropped\ndata: {\"why\": \"this page fell more than 1 s behind the readings", 0), 0u)
        << pieces[1];
    EXPECT_EQ(reply.type, "text/event-stream; charset=utf-8");
}

// ---- The events' numbers ------------------------------------------------------------

bench::Bench bench_of(const char* text) {
    std::string why;
    const std::optional<bench::Bench> b = bench::parse_bench(text, "bench.toml", why);
    EXPECT_TRUE(b) << why;
    return b ? *b : bench::Bench{};
}

struct JsonCase {
    const char* name;
    float volts0, volts1;
    const char* expected;  // the event's data
};

// Channel 0 has a table from 0 V to 1 V (0 to 10 bar, nothing past its
// ends); channel 1 a linear scale that can overflow a double.
const char* const table_bench = R"(
[channel.0]
name = "pressure"
unit = "bar"
scale = { table = [[0.0, 0.0], [1.0, 10.0]] }
[channel.1]
name = "flow"
unit = "lpm"
scale = { linear = { gain = 1e308, offset = 0 } }
)";

const JsonCase json_cases[] = {
    {"value_on_the_table", 0.5f, 0.0f,
     R"({"first": 7, "t": [1.500000], "volts": [[0.5], [0]], "values": [[5], [0]]})"},
    {"no_value", NAN, NAN, R"({"first": 7, "t": [1.500000], "volts": [[null], [null]], "values": [[null], [null]]})"},
    {"outside_the_table_keeps_its_volts", 2.0f, 0.0f,
     R"({"first": 7, "t": [1.500000], "volts": [[2], [0]], "values": [["outside"], [0]]})"},
    {"beyond_a_double_is_outside_not_infinite", 0.25f, 10.0f,
     R"({"first": 7, "t": [1.500000], "volts": [[0.25], [10]], "values": [[2.5], ["outside"]]})"},
    {"infinite_volts_are_no_value", INFINITY, -INFINITY,
     R"({"first": 7, "t": [1.500000], "volts": [[null], [null]], "values": [[null], [null]]})"},
};

class EventJson : public testing::TestWithParam<JsonCase> {};

TEST_P(EventJson, SaysValueNoValueAndOutsideApart) {
    const JsonCase& c = GetParam();
    const std::string event = readings_event(7, {FeedReading{1.5, {c.volts0, c.volts1}}}, bench_of(table_bench));
    EXPECT_EQ(event, std::string("event: readings\ndata: ") + c.expected + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Panel, EventJson, testing::ValuesIn(json_cases),
                         morvante::test::row_name<testing::TestParamInfo<JsonCase>>);

TEST(EventJsonNoScale, ChannelsWithoutAScaleHaveNoValues) {
    const std::string event = readings_event(0, {FeedReading{0, {0.1f, NAN}}, FeedReading{0.01, {1, 2}}}, bench::Bench{});
    EXPECT_EQ(event, "event: readings\ndata: {\"first\": 0, \"t\": [0.000000,0.010000], \"volts\": "
                     "[[0.100000001,1], [null,2]], \"values\": [null, null]}\n\n");
}

// What the page is told of the card, where it does not answer: "card_why"
// says why, and no other state has it.
struct StateCase {
    const char* name;
    CardState card;
    const char* expected;  // what follows "card": in the JSON, up to "rate"
};

const StateCase state_cases[] = {
    {"answering", {"answering", "", ""}, R"x("answering", )x"},
    {"held_by_another_known", {"held by another program", "adcread (process 12)", ""},
     R"x("held by another program", "holder": "adcread (process 12)", )x"},
    {"not_answering_with_why", {"not answering", "", "its last reading, 3 s ago, had no value"},
     R"x("not answering", "card_why": "its last reading, 3 s ago, had no value", )x"},
};

class StateJson : public testing::TestWithParam<StateCase> {};

TEST_P(StateJson, SaysWhyTheCardDoesNotAnswer) {
    const StateCase& c = GetParam();
    const std::atomic<int> stop{0};
    const Feed feed(nullptr, &stop, 100, 60);
    const std::string json = state_json(no_bench(), feed, c.card, false);
    const std::size_t from = json.find("\"card\": ") + 8, to = json.find("\"rate\"");
    EXPECT_EQ(json.substr(from, to - from), c.expected) << json;
}

INSTANTIATE_TEST_SUITE_P(Panel, StateJson, testing::ValuesIn(state_cases),
                         morvante::test::row_name<testing::TestParamInfo<StateCase>>);

// What the converter saw, in the page's words, with the seconds as a
// teacher reads them.
struct SeenWordsCase {
    const char* name;
    bool ever, answered, probed;
    double ended_ago_s;     // the last request served
    double under_way_s;     // -1: none is
    const char* word;
    const char* why;
};

const SeenWordsCase seen_words_cases[] = {
    {"a_good_reading", true, true, false, 0.5, -1, "answering", ""},
    {"a_good_reading_and_one_just_begun", true, true, false, 0.5, 0.2, "answering", ""},
    {"a_reading_under_way_for_14_s", true, true, false, 14.2, 14, "not answering",
     "a reading begun 14 s ago has not ended (a working card takes at most 0.05 s)"},
    {"a_reading_without_value", true, false, false, 3.1, -1, "not answering",
     "its last reading, 3 s ago, had no value: its conversions timed out"},
    {"a_probe_that_found_none", true, false, true, 1.2, -1, "not answering",
     "its probe 1 s ago found no card at 0x280"},
    {"nothing_seen", false, false, false, 0, -1, "not answering", "adcserve has not yet reached the card"},
};

class SeenWords : public testing::TestWithParam<SeenWordsCase> {};

TEST_P(SeenWords, SayWhatTheConverterLastSaw) {
    const SeenWordsCase& c = GetParam();
    Converter::Seen seen;
    seen.ever = c.ever;
    seen.answered = c.answered;
    seen.probed = c.probed;
    seen.now_s = 500;
    seen.at_s = 500 - c.ended_ago_s;
    seen.since_s = c.under_way_s < 0 ? -1 : 500 - c.under_way_s;
    const CardState state = card_state_of(seen);
    EXPECT_EQ(state.word, c.word);
    EXPECT_EQ(state.why, c.why);
    EXPECT_EQ(state.holder, "");
}

INSTANTIATE_TEST_SUITE_P(Panel, SeenWords, testing::ValuesIn(seen_words_cases),
                         morvante::test::row_name<testing::TestParamInfo<SeenWordsCase>>);

TEST(State, NamesUnitsScalesAndTheCard) {
    Shared shared;
    shared.version = "9.8.7";
    shared.simulated = true;
    shared.bench = bench_of(table_bench);
    shared.bench.channels[1] = bench::Channel{"odd\"name", "", {}};
    const std::atomic<int> stop{0};
    const Feed feed(nullptr, &stop, 250, 60);
    EXPECT_EQ(state_json(shared, feed, {"held by another program", "adcread (process 12)", ""}, true),
              "{\"version\": \"9.8.7\", \"simulated\": true, \"card\": \"held by another program\", "
              "\"holder\": \"adcread (process 12)\", \"rate\": 250, \"count\": 10, \"keep_s\": 60, \"recordings\": true, "
              "\"channels\": [{\"channel\": 0, \"name\": \"pressure\", \"unit\": \"bar\", \"scale\": \"table\"}, "
              "{\"channel\": 1, \"name\": \"odd\\\"name\", \"unit\": \"V\", \"scale\": null}]}");
}

// ---- The page as built into the program -------------------------------------------

std::string embedded(const std::string& name) {
    for (std::size_t i = 0; i < embedded_file_count; ++i)
        if (name == embedded_files[i].name)
            return std::string(reinterpret_cast<const char*>(embedded_files[i].data), embedded_files[i].size);
    ADD_FAILURE() << name << " is not built into the program";
    return "";
}

// Every address a file of the page names in `attribute` ("src=\"").
std::vector<std::string> addresses_in(const std::string& text, const std::string& attribute) {
    std::vector<std::string> found;
    for (std::size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at + 1)) {
        const std::size_t from = at + attribute.size();
        found.push_back(text.substr(from, text.find('"', from) - from));
    }
    return found;
}

// The page's own scripts, by name: every .js built in but the chart library.
std::vector<std::string> page_scripts() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        const std::string name = embedded_files[i].name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0 && name.rfind("dygraph", 0) != 0)
            names.push_back(name);
    }
    return names;
}

// The server's Content-Security-Policy refuses inline script and style, and
// the page must work with no network beyond the server: what it loads comes
// from the server itself, by path.
TEST(Page, LoadsOnlyFromTheServerWithNoInlineScriptOrStyle) {
    const std::string html = embedded("index.html"), css = embedded("panel.css");
    std::string js;
    for (const std::string& name : page_scripts())
        js += embedded(name);
    ASSERT_FALSE(html.empty());
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find(" style="), std::string::npos);
    for (std::size_t at = html.find(" on"); at != std::string::npos; at = html.find(" on", at + 1)) {
        std::size_t end = at + 3;
        while (end < html.size() && std::isalpha(static_cast<unsigned char>(html[end])))
            ++end;
        EXPECT_FALSE(end < html.size() && html[end] == '=') << "an inline event handler: " << html.substr(at, end - at);
    }
    std::size_t scripts = 0;
    for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1), ++scripts)
        EXPECT_TRUE(html.compare(at, 13, "<script src=\"") == 0 || html.compare(at, 27, "<script type=\"module\" src=\"") == 0)
            << "an inline script at " << at;
    EXPECT_EQ(scripts, 2u) << "dygraphs and the page's own";
    for (const char* attribute : {"src=\"", "href=\""})
        for (const std::string& address : addresses_in(html, attribute))
            EXPECT_TRUE((address.size() > 1 && address[0] == '/' && address[1] != '/') || address == "data:,")
                << attribute << address << " is not on the server";
    for (const char* outside : {"http:", "https:", "//cdn", "@import", "url("}) {
        EXPECT_EQ(js.find(outside), std::string::npos) << outside;
        EXPECT_EQ(css.find(outside), std::string::npos) << outside;
    }
}

// The page's script is modules that import each other by relative path:
// each module imported must be built into the program (one left out of
// tools/CMakeLists.txt's list is a 404, and the page stops with no chart
// and no reading), and none is imported from anywhere but the server.
TEST(Page, EveryModuleImportedIsBuiltIn) {
    const std::vector<std::string> scripts = page_scripts();
    ASSERT_GE(scripts.size(), 2u);
    std::size_t imports = 0;
    for (const std::string& name : scripts) {
        const std::string text = embedded(name);
        for (const std::string& from : addresses_in(text, " from '")) {
            ++imports;
            ASSERT_EQ(from.rfind("./", 0), 0u) << name << " imports " << from << ", not a file beside it";
            const std::string wanted = from.substr(0, from.find('\''));
            EXPECT_NE(std::find(scripts.begin(), scripts.end(), wanted.substr(2)), scripts.end())
                << name << " imports " << wanted << ", which is not built in";
        }
        EXPECT_EQ(text.find("import("), std::string::npos) << name << ": an import at run time";
    }
    EXPECT_GE(imports, scripts.size() - 1) << "each module but the first is imported";
}

// ---- The feed's thread, on a made-up card -----------------------------------------------

std::atomic<long long> conversions{0};
float MORVANTEPORTIO_CALL convert(int channel, int count) {
    conversions += count;
    return static_cast<float>(channel) + 0.5f;
}
int MORVANTEPORTIO_CALL init() { return 1; }
int MORVANTEPORTIO_CALL ok() { return 1; }
float MORVANTEPORTIO_CALL readad(int) { return 0; }
unsigned char MORVANTEPORTIO_CALL in_port(int) { return 0; }
void MORVANTEPORTIO_CALL out_port(int, int) {}
const morvante::card_library::CardApi api{init, ok, readad, convert, in_port, out_port};

// The card is read only while a page streams: not before the first joins,
// and not once the last has left.
TEST(FeedThread, ReadsTheCardOnlyWhileAPageStreams) {
    static std::atomic<int> stop{0};
    static Converter converter(api);
    ASSERT_TRUE(converter.start());
    Feed* feed = new Feed(&converter, &stop, 1000, 1);
    ASSERT_TRUE(feed->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(conversions.load(), 0) << "no page, no reading";

    long long next = feed->join();
    std::vector<FeedReading> got;
    EXPECT_TRUE(within_10_s([&] {
        feed->take(next, 1000, got);
        return got.size() >= 20;
    }));
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].volts[0], 0.5f);
        EXPECT_EQ(got[k].volts[1], 1.5f);
        if (k) {
            EXPECT_GT(got[k].t_s, got[k - 1].t_s);
        }
    }
    feed->leave();
    EXPECT_TRUE(within_10_s([&] { return !feed->reading(); }));
    const long long after = conversions.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(conversions.load(), after) << "the last page left: no more readings";

    stop = 1;
    converter.stop();
    EXPECT_TRUE(within_10_s([&] { return feed->ended(); }));
    EXPECT_TRUE(converter.join(10));
    delete feed;
}

// ---- The state while the card's converter is stuck ------------------------------------

// A card whose conversions wait, 30 s at most, until the test lets them go:
// a reading of 2 x 1000 conversions that a card not answering holds for
// 200 s.
std::atomic<bool> stuck{false};
std::atomic<int> stuck_conversions{0};
std::atomic<int> stuck_probes{0};
float MORVANTEPORTIO_CALL stuck_convert(int, int) {
    ++stuck_conversions;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         stuck && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1.0f;
}
int MORVANTEPORTIO_CALL stuck_init() {
    ++stuck_probes;
    return 1;
}
const morvante::card_library::CardApi stuck_api{stuck_init, ok, readad, stuck_convert, in_port, out_port};

// 64 pages ask for the state while a reading holds the card's converter:
// each is answered at once, with no request of its own queued behind the
// reading; once the reading has been under way longer than any of a
// working card, the card is said not to answer, and why.
TEST(State, AnsweredAtOnceWhileTheConverterIsStuck) {
    Converter converter(stuck_api);
    ASSERT_TRUE(converter.start());
    Shared shared = no_bench();
    shared.simulated = true;  // (no hold of the real card to look at)
    shared.card = &converter;
    const int both[2] = {0, 1};
    float volts[2];
    converter.read(both, 2, 1, volts);  // a good reading first
    stuck = true;
    std::thread reading([&] { converter.read(both, 2, 1000, volts); });
    ASSERT_TRUE(within_10_s([] { return stuck_conversions.load() > 2; }));
    const int probes_before = stuck_probes.load();

    constexpr int pages = 64;
    std::vector<std::future<CardState>> asked;
    for (int p = 0; p < pages; ++p)
        asked.push_back(std::async(std::launch::async, [&] { return card_state(shared); }));
    int at_once = 0;
    std::vector<CardState> states;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& a : asked)
        if (a.wait_until(until) == std::future_status::ready) {
            ++at_once;
            states.push_back(a.get());
        }
    // Held past the bound: the card does not answer now.
    std::this_thread::sleep_for(std::chrono::duration<double>(Converter::answers_within_s + 0.2));
    const CardState later = card_state(shared);
    stuck = false;  // (and so a page that waited is let go)
    reading.join();
    for (auto& a : asked)
        if (a.valid())
            a.wait();
    converter.stop();
    EXPECT_TRUE(converter.join(10));

    EXPECT_EQ(at_once, pages) << "pages waited for the card";
    for (const CardState& s : states)
        EXPECT_TRUE(s.word == "answering" || s.word == "not answering") << s.word;
    EXPECT_EQ(later.word, "not answering");
    EXPECT_EQ(later.why.rfind("a reading begun ", 0), 0u) << later.why;
    EXPECT_EQ(stuck_probes.load(), probes_before) << "no probe queued behind a reading under way";
}

// A panel reading that waits for the card behind another client's reading
// carries the time the card began it, on the converter's clock: 0.05 s
// after the feed asked for it, not when it asked.
TEST(FeedThread, StampsEachReadingWhenTheCardBeganIt) {
    using morvante::test::ScriptedCard;
    using morvante::test::scripted_card;
    scripted_card.reset();
    static std::atomic<int> stop{0};
    static Converter converter(morvante::test::scripted_api, &scripted_card.time);
    ASSERT_TRUE(converter.start());
    const double zero_s = scripted_card.time.now_s();  // the feed's time zero: nothing moves the clock till then
    Feed* feed = new Feed(&converter, &stop, 10, 1);
    ASSERT_TRUE(feed->start());
    std::thread other = morvante::test::hold_the_card(converter);
    long long next = feed->join();
    // Its first reading is asked for at once, and waits behind the other's
    // (a fifth of a second is plenty for the feed's thread to ask).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    scripted_card.open();
    other.join();
    std::vector<FeedReading> got;
    EXPECT_TRUE(within_10_s([&] {
        feed->take(next, 1, got);
        return !got.empty();
    }));
    feed->leave();
    stop = 1;
    converter.stop();
    const bool ended = within_10_s([&] { return feed->ended(); });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(converter.join(10));
    ASSERT_FALSE(got.empty());
    double began_s = -1;
    for (const ScriptedCard::Began& b : scripted_card.began())
        if (b.count == feed->count() && b.channel == 0) {
            began_s = b.at_s;
            break;
        }
    EXPECT_EQ(got[0].t_s, began_s - zero_s);
    EXPECT_NEAR(got[0].t_s, ScriptedCard::held_s, 1e-9);
    EXPECT_EQ(got[0].volts[0], 1.25f);
    EXPECT_EQ(got[0].volts[1], -2.5f);
    if (ended)
        delete feed;
}

}  // namespace
