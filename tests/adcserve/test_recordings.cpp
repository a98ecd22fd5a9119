// adcserve's recordings, their handlers called with made-up requests and a
// reply that keeps what it is given: which names may reach the folder, the
// start's body and arguments (adcread's own refusals, kept from stderr),
// a run on a made-up card through the converter, started, listed,
// stopped, downloaded and deleted, and what the listing says of each file's
// readings without reading it whole.
#include "recordings.h"

#include "recording/formats.h"

#include "scratch_dir.h"
#include "scripted_card.h"
#include "table_names.h"

#include "morvanteportio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace morvante::adcserve;
using morvante::test::row_name;

// ---- Names ---------------------------------------------------------------------

struct NameRow {
    std::string name;
    std::string given;
    bool good;
};

const NameRow name_rows[] = {
    {"a_recording", "run-20261213-204512.csv", true},
    {"json_lines", "run-20261213-204512.jsonl", true},
    {"a_part", "run-20261213-204512-20261213T204512Z-000001.csv", true},
    {"the_longest", std::string(124, 'a') + ".csv", true},
    {"one_byte_too_long", std::string(125, 'a') + ".csv", false},
    {"empty", "", false},
    {"hidden", ".run.csv", false},
    {"up_a_folder", "../run.csv", false},
    {"dots_alone", "..", false},
    {"two_dots_inside", "run..csv", false},
    {"a_folder", "a/run.csv", false},
    {"absolute", "/etc/passwd", false},
    {"backslash", "a\\run.csv", false},
    {"percent_encoded", "%2e%2e%2frun.csv", false},
    {"nul_inside", std::string("run\0.csv", 8), false},
    {"a_space", "run 1.csv", false},
    {"a_colon", "run.csv:stream", false},
    {"a_final_dot", "run.csv.", false},
    {"not_a_recording", "run.txt", false},
    {"no_extension", "run", false},
    {"device_con", "CON.csv", false},
    {"device_nul_lower_case", "nul.jsonl", false},
    {"device_com1", "Com1.csv", false},
    {"device_lpt9", "LPT9.csv", false},
    {"a_device_inside_a_longer_name", "CONSOLE.csv", true},
    {"not_ascii", "r\xc3\xa9sum\xc3\xa9.csv", false},
};

class Names : public testing::TestWithParam<NameRow> {};

TEST_P(Names, OnlyPlainFileNamesInTheFolderPass) {
    EXPECT_EQ(good_name(GetParam().given), GetParam().good);
}

INSTANTIATE_TEST_SUITE_P(Table, Names, testing::ValuesIn(name_rows), row_name<testing::TestParamInfo<NameRow>>);

// ---- The start's body ----------------------------------------------------------

struct BodyRow {
    std::string name;
    std::string body;
    std::vector<std::string> arguments;  // what it reads as
    std::string refusal;                 // part of why it is refused; "" read
};

const BodyRow body_rows[] = {
    {"a_list", R"({"arguments": ["--rate", "100", "--continuous"]})", {"--rate", "100", "--continuous"}, ""},
    {"an_empty_list", R"( { "arguments" : [ ] } )", {}, ""},
    {"escapes", R"({"arguments": ["a\"b\\c\/d", "\u00e9\ud83d\ude00"]})", {"a\"b\\c/d", "\xc3\xa9\xf0\x9f\x98\x80"}, ""},
    {"utf8_as_sent", "{\"arguments\": [\"p>1.5 \xc2\xb0\x43\"]}", {"p>1.5 \xc2\xb0\x43"}, ""},
    {"not_an_object", R"(["--rate"])", {}, "not a JSON object"},
    {"another_member", R"({"args": ["--rate"]})", {}, "one member"},
    {"a_second_member", R"({"arguments": [], "arguments": ["--simulate"]})", {}, "one member"},
    {"a_number", R"({"arguments": [100]})", {}, "list of strings"},
    {"a_trailing_comma", R"({"arguments": ["a",]})", {}, "list of strings"},
    {"not_closed", R"({"arguments": ["a)", {}, "not closed"},
    {"something_after", R"({"arguments": []} x)", {}, "follows"},
    {"a_newline_in_a_string", "{\"arguments\": [\"a\nb\"]}", {}, "control character"},
    {"an_escaped_newline", R"({"arguments": ["a\nb"]})", {}, "control character"},
    {"an_escaped_nul", R"({"arguments": ["a\u0000b"]})", {}, "control character"},
    {"a_lone_surrogate", R"({"arguments": ["\ud83d"]})", {}, "surrogate"},
    {"an_unknown_escape", R"({"arguments": ["\x41"]})", {}, "escape"},
    {"a_stray_byte", "{\"arguments\": [\"\xff\"]}", {}, "not UTF-8"},
    {"a_long_form", "{\"arguments\": [\"\xc0\xaf\"]}", {}, "not UTF-8"},
    {"an_encoded_surrogate", "{\"arguments\": [\"\xed\xa0\x80\"]}", {}, "not UTF-8"},
    // C1 as C0: U+009B is the 8-bit CSI, "\x9b" "2J" a terminal showing the
    // log clears itself on; U+0080 and U+009F are C1's ends, U+00A0 text.
    {"a_c1_control_as_sent", "{\"arguments\": [\"--note\", \"a\xc2\x9b" "2J\"]}", {}, "control character"},
    {"an_escaped_c1_control", R"({"arguments": ["--note", "a\u009b2J"]})", {}, "control character"},
    {"the_first_c1_control", "{\"arguments\": [\"a\xc2\x80\"]}", {}, "control character"},
    {"the_last_c1_control", R"({"arguments": ["a\u009F"]})", {}, "control character"},
    {"an_escaped_delete", R"({"arguments": ["a\u007f"]})", {}, "control character"},
    {"no_break_space_past_c1", R"({"arguments": ["a\u00a0b"]})", {"a\xc2\xa0" "b"}, ""},
    {"a_stray_csi_byte", "{\"arguments\": [\"a\x9b\"]}", {}, "not UTF-8"},
    {"empty", "", {}, "not a JSON object"},
};

class Bodies : public testing::TestWithParam<BodyRow> {};

TEST_P(Bodies, AreReadStrictly) {
    const BodyRow& row = GetParam();
    std::vector<std::string> arguments;
    std::string why;
    const bool read = read_arguments(row.body, arguments, why);
    if (row.refusal.empty()) {
        ASSERT_TRUE(read) << why;
        EXPECT_EQ(arguments, row.arguments);
    } else {
        EXPECT_FALSE(read);
        EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Bodies, testing::ValuesIn(body_rows), row_name<testing::TestParamInfo<BodyRow>>);

TEST(BodyBounds, TooManyOrTooLongArgumentsAreRefused) {
    std::string many = R"({"arguments": [)";
    for (std::size_t i = 0; i <= most_arguments; ++i)
        many += std::string(i ? ", " : "") + "\"a\"";
    std::vector<std::string> arguments;
    std::string why;
    EXPECT_FALSE(read_arguments(many + "]}", arguments, why));
    EXPECT_NE(why.find("more than"), std::string::npos) << why;
    const std::string just = R"({"arguments": [")" + std::string(longest_argument, 'a') + "\"]}";
    EXPECT_TRUE(read_arguments(just, arguments, why)) << why;
    const std::string longer = R"({"arguments": [")" + std::string(longest_argument + 1, 'a') + "\"]}";
    EXPECT_FALSE(read_arguments(longer, arguments, why));
    EXPECT_NE(why.find("longer than"), std::string::npos) << why;
}

// ---- A made-up card, through the converter ------------------------------------------

float MORVANTEPORTIO_CALL volts(int channel, int) { return channel == 0 ? 1.25f : -2.5f; }
float MORVANTEPORTIO_CALL one_volts(int channel) { return volts(channel, 1); }
int MORVANTEPORTIO_CALL answers() { return 1; }

morvante::card_library::CardApi made_up_api() {
    morvante::card_library::CardApi api;
    api.Init = answers;
    api.OKCarte = answers;
    api.LitTension = volts;
    api.readad = one_volts;
    return api;
}

// A reply that keeps what the handler gives it.
struct KeptReply : http::Reply {
    int status = 0;
    std::string type, body;
    http::Headers headers;
    int pieces = 0;
    long long length = -2;  // begin()'s
    void answer(int s, std::string_view t, std::string_view b, const http::Headers& extra) override {
        status = s;
        type = t;
        body = b;
        headers = extra;
    }
    bool begin(int s, std::string_view t, const http::Headers& extra, long long given) override {
        status = s;
        type = t;
        headers = extra;
        length = given;
        return true;
    }
    bool send(std::string_view piece) override {
        body += piece;
        ++pieces;
        return true;
    }
    bool ended() override { return false; }
    bool authorized() const override { return true; }
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name)
                return v;
        return {};
    }
};

http::Request request(std::string method, std::string path, std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.peer = "127.0.0.1:40000";
    return r;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder of the test's own, and recordings in it, on the made-up card.
class RecordingsOnAMadeUpCard : public testing::Test {
protected:
    void SetUp() override {
        static int made = 0;
        folder = morvante::test::scratch_dir() + "recordings-" + std::to_string(++made);
        loaded.path = "made-up card";
        loaded.simulated = true;
        card = std::make_unique<Converter>(api, clock);
        ASSERT_TRUE(card->start());
        recordings = std::make_unique<Recordings>(Recordings::Setup{folder, "", &loaded, card.get()});
        ASSERT_TRUE(recordings->enabled()) << recordings->off_why();
    }
    void TearDown() override {
        recordings.reset();
        card->stop();
        card->join(10);
    }
    KeptReply call(void (Recordings::*handler)(const http::Request&, http::Reply&), const http::Request& r) {
        KeptReply reply;
        (recordings.get()->*handler)(r, reply);
        return reply;
    }
    KeptReply start(const std::string& arguments) {
        return call(&Recordings::start, request("POST", "/api/recordings", R"({"arguments": )" + arguments + "}"));
    }
    KeptReply list() { return call(&Recordings::list, request("GET", "/api/recordings")); }
    // The name in {"name": "..."}.
    static std::string name_in(const std::string& body) {
        const std::size_t from = body.find("\"name\": \"") + 9;
        return body.substr(from, body.find('"', from) - from);
    }

    morvante::card_library::CardApi api = made_up_api();
    morvante::schedule::Clock* clock = nullptr;  // the converter's: null, the steady clock
    std::unique_ptr<Converter> card;
    morvante::card_library::CardLibrary loaded;
    std::string folder;
    std::unique_ptr<Recordings> recordings;
};

TEST_F(RecordingsOnAMadeUpCard, AreStartedListedStoppedDownloadedAndDeleted) {
    const KeptReply started = start(R"(["--rate", "1000", "--continuous"])");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string name = name_in(started.body);
    EXPECT_EQ(name.rfind("run-", 0), 0u) << name;
    EXPECT_TRUE(good_name(name)) << name;

    // Running: listed so, its readings counted as they come, and the card is
    // the run's: a second start, and deleting the running file, are refused.
    KeptReply listed;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do
        listed = list();
    while (listed.body.find("\"readings\": 0,") != std::string::npos && std::chrono::steady_clock::now() < end);
    EXPECT_NE(listed.body.find("\"name\": \"" + name + "\""), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find("\"running\": true"), std::string::npos) << listed.body;
    EXPECT_EQ(start(R"(["--rate", "10"])").status, 409);
    EXPECT_EQ(call(&Recordings::remove, request("DELETE", "/api/recordings/" + name)).status, 409);
    // A running recording downloads as its whole lines so far, their
    // length given first.
    const KeptReply so_far = call(&Recordings::download, request("GET", "/recordings/" + name));
    ASSERT_EQ(so_far.status, 200);
    ASSERT_FALSE(so_far.body.empty());
    EXPECT_EQ(so_far.body.back(), '\n');
    EXPECT_EQ(so_far.length, static_cast<long long>(so_far.body.size()));

    // Stopped within a loose bound; its file ends with the summary.
    const auto asked = std::chrono::steady_clock::now();
    const KeptReply stopped = call(&Recordings::stop, request("POST", "/api/recordings/stop"));
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(name_in(stopped.body), name);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    listed = list();
    EXPECT_NE(listed.body.find("\"running\": false"), std::string::npos) << listed.body;
    EXPECT_EQ(call(&Recordings::stop, request("POST", "/api/recordings/stop")).status, 409);
    const std::string text = file_text(folder + "/" + name);
    EXPECT_NE(text.find("# summary: "), std::string::npos);
    EXPECT_NE(text.find("stopped by a stop request to adcserve"), std::string::npos) << text;
    EXPECT_NE(text.find(",1.25,-2.5\n"), std::string::npos) << text.substr(0, 800);

    // The listing counts its readings, as its rows.
    long long rows = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        rows += !line.empty() && line[0] >= '0' && line[0] <= '9';
    EXPECT_GT(rows, 0);
    EXPECT_NE(listed.body.find("\"readings\": " + std::to_string(rows) + ","), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find("\"bytes\": " + std::to_string(text.size()) + ","), std::string::npos) << listed.body;

    // Downloaded whole, as an attachment by its name.
    const KeptReply whole = call(&Recordings::download, request("GET", "/recordings/" + name));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, text);
    EXPECT_EQ(whole.length, static_cast<long long>(text.size()));
    EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
    EXPECT_EQ(whole.type.rfind("text/csv", 0), 0u);

    // Deleted: gone from the folder and the listing.
    const KeptReply deleted = call(&Recordings::remove, request("DELETE", "/api/recordings/" + name));
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_NE(access((folder + "/" + name).c_str(), F_OK), 0);
    EXPECT_EQ(list().body.find(name), std::string::npos);
    EXPECT_EQ(call(&Recordings::remove, request("DELETE", "/api/recordings/" + name)).status, 404);
}

// A card whose conversions wait while the gate is shut (10 s at most), as
// those of a card that has stopped answering take long.
std::atomic<bool> gate_shut{false};
std::atomic<bool> held_at_the_gate{false};  // a conversion waits there now
float MORVANTEPORTIO_CALL gated_volts(int channel, int count) {
    for (int waits = 0; gate_shut && waits < 1000; ++waits) {
        held_at_the_gate = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    held_at_the_gate = false;
    return volts(channel, count);
}

TEST_F(RecordingsOnAMadeUpCard, AStopThatOutlastsItsWaitSaysTheRunIsEndingNotEnded) {
    api.LitTension = gated_volts;
    const KeptReply started = start(R"(["--rate", "1000", "--continuous"])");
    ASSERT_EQ(started.status, 201) << started.body;
    gate_shut = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a reading is under way, held at the gate
    recordings->stop_waits(0.2);
    const KeptReply stopping = call(&Recordings::stop, request("POST", "/api/recordings/stop"));
    EXPECT_EQ(stopping.status, 202) << stopping.body;
    EXPECT_EQ(name_in(stopping.body), name_in(started.body));
    EXPECT_NE(stopping.body.find("\"ending\": true"), std::string::npos) << stopping.body;
    EXPECT_NE(list().body.find("\"running\": true"), std::string::npos);
    gate_shut = false;
    // It ends by itself once its reading is done, as the stop asked.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (list().body.find("\"running\": true") != std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(call(&Recordings::stop, request("POST", "/api/recordings/stop")).status, 409);
    const std::string text = file_text(folder + "/" + name_in(started.body));
    EXPECT_NE(text.find("stopped by a stop request to adcserve"), std::string::npos) << text.substr(0, 800);
}

// ---- Downloads: their length, given before their body -----------------------------

struct DownloadRow {
    const char* name;
    bool running;          // the file is the running recording's (held in a reading)
    std::string appended;  // bytes put at the file's end before the download
    int status;
    bool whole_lines;      // the body is the file up to its last line's end (else all of it)
};

const DownloadRow download_rows[] = {
    {"a finished file", false, "", 200, false},
    {"a finished file whose last line has no end", false, "2026-01-01T00:00:01Z,0.5", 200, false},
    {"the running recording's file", true, "", 200, true},
    // A line under way, as a reader may find one in the middle of its writing.
    {"the running recording's file, a line under way", true, "2026-01-01T00:00:01.000000Z,0.0010", 200, true},
    {"the running recording's file, no line end in its last 64 KiB", true, std::string(70000, 'x'), 500, true},
};

class Downloads : public RecordingsOnAMadeUpCard, public testing::WithParamInterface<DownloadRow> {};

TEST_P(Downloads, GiveTheirLengthFirstAndThenExactlyThoseBytes) {
    const DownloadRow& row = GetParam();
    std::string name = "run-20260101-000000.csv";
    if (row.running) {
        api.LitTension = gated_volts;
        const KeptReply started = start(R"(["--rate", "1000", "--continuous"])");
        ASSERT_EQ(started.status, 201) << started.body;
        name = name_in(started.body);
        gate_shut = true;
        for (int waits = 0; !held_at_the_gate && waits < 1000; ++waits)  // its reading under way, held there
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(held_at_the_gate);
    } else {
        std::ofstream(folder + "/" + name) << "# start: 2026-01-01T00:00:00Z\ntime_utc,ch0_V\n2026-01-01T00:00:00Z,0.25\n";
    }
    std::ofstream(folder + "/" + name, std::ios::app | std::ios::binary) << row.appended;
    const std::string text = file_text(folder + "/" + name);
    const KeptReply got = call(&Recordings::download, request("GET", "/recordings/" + name));
    gate_shut = false;
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.status == 200) {
        const std::string expected = row.whole_lines ? text.substr(0, text.rfind('\n') + 1) : text;
        EXPECT_EQ(got.length, static_cast<long long>(expected.size()));
        EXPECT_EQ(got.body, expected);
    } else {
        EXPECT_NE(got.body.find("no line of " + name + " ends in its last 65536 bytes"), std::string::npos) << got.body;
        EXPECT_EQ(got.length, -2) << "a head was begun";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Downloads, testing::ValuesIn(download_rows), row_name<testing::TestParamInfo<DownloadRow>>);

// The lines of `text`, each with its '\n'; a last one without is kept as it is.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The server's stop, with the recording's own reading held up on the card:
// it cannot end after that reading, so it ends at once, its summary of the
// readings before it written beside it, and the log says so. The reading,
// when it returns, goes into the file no more.
TEST_F(RecordingsOnAMadeUpCard, AServersStopEndsARunHeldInItsOwnReadingAtOnceAndSaysSo) {
    api.LitTension = gated_volts;
    const KeptReply started = start(R"(["--rate", "1000", "--continuous"])");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string path = folder + "/" + name_in(started.body);
    gate_shut = true;
    for (int waits = 0; !held_at_the_gate && waits < 1000; ++waits)  // its reading under way, held there
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held_at_the_gate);
    testing::internal::CaptureStderr();
    const auto asked = std::chrono::steady_clock::now();
    const bool whole = recordings->end_with_the_server("the test's stop", 1.5);
    const auto took = std::chrono::steady_clock::now() - asked;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(whole);
    EXPECT_LT(took, std::chrono::seconds(5));  // 1.5 s and a moment, loosely
    EXPECT_NE(log.find("recording " + name_in(started.body) + " could not end whole: its reading under way did not "
                       "return"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped by the test's stop, its reading under way left undone after"), std::string::npos) << log;
    const std::string cut = file_text(path);
    const std::vector<std::string> lines = lines_of(cut);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().rfind("# summary: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("; stopped by the test's stop, its reading under way left undone after "),
              std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(" s: the card did not answer"), std::string::npos) << lines.back();
    for (const std::string& line : lines)
        EXPECT_EQ(line.back(), '\n') << "a line cut: " << line;

    // The reading returns: nothing follows the summary, and the run lets go.
    gate_shut = false;
    EXPECT_TRUE(recordings->finish("the test's end", 10));
    EXPECT_EQ(file_text(path), cut);
}

// A conversion that waits while `long_gate` is shut (10 s at most), for a
// reading of 1000 conversions alone: another client's long reading on a
// card that does not answer, with the recording's own behind it.
std::atomic<bool> long_gate{false};
float MORVANTEPORTIO_CALL long_readings_held(int channel, int count) {
    for (int waits = 0; long_gate && count == 1000 && waits < 1000; ++waits)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return volts(channel, count);
}

TEST_F(RecordingsOnAMadeUpCard, AServersStopEndsARunQueuedBehindAnotherClientsReadingWithItsSummary) {
    api.LitTension = long_readings_held;
    const KeptReply started = start(R"(["--rate", "100", "--continuous"])");
    ASSERT_EQ(started.status, 201) << started.body;
    long_gate = true;
    std::thread other([this] {
        const int channels[] = {0, 1};
        float got[2];
        card->read(channels, 2, 1000, got);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the recording's reading waits behind it
    testing::internal::CaptureStderr();
    const bool whole = recordings->end_with_the_server("the test's stop", 1.5);
    const std::string log = testing::internal::GetCapturedStderr();
    long_gate = false;
    other.join();
    EXPECT_TRUE(whole) << log;
    EXPECT_EQ(log.find("could not end whole"), std::string::npos) << log;
    const std::vector<std::string> lines = lines_of(file_text(folder + "/" + name_in(started.body)));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("# summary: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("; stopped by the test's stop; SIMULATED card\n"), std::string::npos) << lines.back();
}

TEST_F(RecordingsOnAMadeUpCard, AFixedRunEndsByItselfInJsonLines) {
    const KeptReply started = start(R"(["--readings", "5", "--interval", "0", "--format", "jsonl", "--channel", "1"])");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string name = name_in(started.body);
    EXPECT_EQ(name.substr(name.size() - 6), ".jsonl");
    // It ends by itself: the listing says so within a loose bound.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string body;
    while ((body = list().body).find("\"running\": false") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(body.find("\"readings\": 5,"), std::string::npos) << body;
    const std::string text = file_text(folder + "/" + name);
    EXPECT_NE(text.find("\"ch1_V\": -2.5"), std::string::npos) << text;
    EXPECT_EQ(text.find("ch0_V"), std::string::npos) << text;
}

// ---- When each reading was taken ------------------------------------------------

// The recordings on the scripted card (scripted_card.h): the converter stamps
// on its scripted clock, which the runs keep time by.
class RecordingsOnAScriptedCard : public RecordingsOnAMadeUpCard {
protected:
    RecordingsOnAScriptedCard() {
        api = morvante::test::scripted_api;
        clock = &morvante::test::scripted_card.time;
        morvante::test::scripted_card.reset();
    }
    // Waits (10 s at most) for the running recording's end.
    void wait_for_the_end() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (list().body.find("\"running\": true") != std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

// A reading that waits for the card behind another client's is written
// with the time the card began it, and counted late by as long as it
// waited: reading 1 is asked for on time, 0.1 s in, and taken 0.05 s later.
TEST_F(RecordingsOnAScriptedCard, WriteEachRowWithTheTimeTheCardBeganItsReading) {
    using morvante::test::ScriptedCard;
    using morvante::test::scripted_card;
    std::thread other;
    scripted_card.time.at_next_wait([&] { other = morvante::test::hold_the_card(*card); },
                                    [] { scripted_card.open(); });
    const KeptReply started =
        start(R"(["--count", "1", "--interval", "0.1", "--readings", "3", "--format", "jsonl"])");
    ASSERT_EQ(started.status, 201) << started.body;
    wait_for_the_end();
    if (other.joinable())
        other.join();
    const std::string text = file_text(folder + "/" + name_in(started.body));

    std::vector<double> began_s;
    for (const ScriptedCard::Began& b : scripted_card.began())
        if (b.count == 1 && b.channel == 0)
            began_s.push_back(b.at_s);
    std::vector<double> elapsed_s;
    for (std::size_t at = text.find("\"elapsed_s\": "); at != std::string::npos;
         at = text.find("\"elapsed_s\": ", at + 1))
        elapsed_s.push_back(std::stod(text.substr(at + 13)));
    ASSERT_EQ(began_s.size(), 3u) << text;
    ASSERT_EQ(elapsed_s.size(), 3u) << text;
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(elapsed_s[k], began_s[k] - began_s[0], 0.5e-6) << "row " << k << "\n" << text;
    EXPECT_NEAR(elapsed_s[1], 0.1 + ScriptedCard::held_s, 0.5e-6) << text;
    EXPECT_NE(text.find("\"taken\": 3, \"skipped\": 0, \"late\": 1, \"worst_late_s\": 0.050000,"),
              std::string::npos)
        << text;
}

// A recording started while another client's reading holds the card: its
// file says when it started before its first reading could begin, so that
// reading's row is written at that start plus its wait, when the card began
// it, not at the start; the rows after it on time from there.
TEST_F(RecordingsOnAScriptedCard, WriteAFirstReadingThatWaitedForTheCardAtTheTimeTheCardBeganIt) {
    using morvante::test::ScriptedCard;
    using morvante::test::scripted_card;
    std::thread other = morvante::test::hold_the_card(*card);
    const KeptReply started =
        start(R"(["--count", "1", "--interval", "0.1", "--readings", "3", "--format", "jsonl"])");
    scripted_card.open();  // after the start's first lines: its first reading has waited held_s
    other.join();
    ASSERT_EQ(started.status, 201) << started.body;
    wait_for_the_end();
    const std::string text = file_text(folder + "/" + name_in(started.body));

    const auto utc_after = [&](const std::string& key, std::size_t from) {
        const std::size_t at = text.find("\"" + key + "\": \"", from);
        std::chrono::system_clock::time_point t;
        EXPECT_NE(at, std::string::npos) << key << "\n" << text;
        if (at != std::string::npos) {
            EXPECT_TRUE(morvante::recording::utc_time(text.substr(at + key.size() + 5, 27), t)) << text;
        }
        return std::pair{t, at};
    };
    const auto [start, header] = utc_after("start", 0);
    std::vector<double> elapsed_s, after_start_s;
    for (std::size_t at = text.find("\"elapsed_s\": "); at != std::string::npos;
         at = text.find("\"elapsed_s\": ", at + 1)) {
        elapsed_s.push_back(std::stod(text.substr(at + 13)));
        const auto row = utc_after("time_utc", text.rfind('\n', at) + 1).first;
        after_start_s.push_back(std::chrono::duration<double>(row - start).count());
    }
    ASSERT_EQ(elapsed_s.size(), 3u) << text;
    const double expected[] = {ScriptedCard::held_s, 0.1, 0.2};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(elapsed_s[k], expected[k], 0.5e-6) << "row " << k << "\n" << text;
        EXPECT_NEAR(after_start_s[k], expected[k], 1.5e-6) << "row " << k << "'s time_utc\n" << text;
    }
    EXPECT_NE(text.find("\"taken\": 3, \"skipped\": 0, \"late\": 0,"), std::string::npos) << text;
}

// Both channels of a reading are converted back to back, in one request to
// the converter, however busy another client keeps it: no other client's
// conversion comes between them.
TEST_F(RecordingsOnAScriptedCard, TakeBothChannelsOfAReadingBackToBackWhileAnotherClientReads) {
    using morvante::test::ScriptedCard;
    using morvante::test::scripted_card;
    constexpr int others_count = 7;
    std::atomic<bool> halt{false};
    std::thread other([&] {
        const int channel = 1;
        float volts = 0;
        for (int i = 0; i < 1000000 && !halt; ++i)
            card->read(&channel, 1, others_count, &volts);
    });
    const auto others_began = [] {
        for (const ScriptedCard::Began& b : scripted_card.began())
            if (b.count == others_count)
                return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!others_began() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const KeptReply started = start(R"(["--count", "1", "--interval", "0", "--readings", "300"])");
    ASSERT_EQ(started.status, 201) << started.body;
    wait_for_the_end();
    halt = true;
    other.join();

    const std::vector<ScriptedCard::Began> began = scripted_card.began();
    int readings = 0, split = 0, between = 0;
    bool recording = false;
    for (std::size_t i = 0; i < began.size(); ++i) {
        if (began[i].count == 1 && began[i].channel == 0) {
            ++readings;
            recording = true;
            split += !(i + 1 < began.size() && began[i + 1].count == 1 && began[i + 1].channel == 1);
        } else if (recording && readings < 300 && began[i].count == others_count) {
            ++between;
        }
    }
    EXPECT_EQ(readings, 300);
    EXPECT_EQ(split, 0) << "readings with another client's conversion between their channels";
    EXPECT_GT(between, 0) << "the other client read while the recording ran";
}

// ---- The listing's readings ------------------------------------------------------------

// What the listing in `body` says of `name`: the value of its `key` as
// written ("12", "null", "\"2026-...Z\""); "" where it is not listed.
std::string listed(const std::string& body, const std::string& name, const std::string& key) {
    const std::size_t at = body.find("{\"name\": \"" + name + "\"");
    if (at == std::string::npos)
        return {};
    const std::size_t from = body.find("\"" + key + "\": ", at) + key.size() + 4;
    return body.substr(from, body.find_first_of(",}", from) - from);
}

// The rows of a recording's text: its lines that hold a reading.
long long rows_in(const std::string& text) {
    long long rows = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        rows += (!line.empty() && line[0] >= '0' && line[0] <= '9') || line.rfind("{\"time_utc\"", 0) == 0;
    return rows;
}

// The recordings in `folder`, by name (the index, whose name begins with
// '.', is none).
std::vector<std::string> recordings_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (good_name(e->d_name))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

timespec modified_at(const std::string& path) {
    struct stat s{};
    EXPECT_EQ(stat(path.c_str(), &s), 0) << path;
    return s.st_mtim;
}

void set_modified(const std::string& path, timespec when) {
    const timespec times[2] = {when, when};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A clock on which a recording's time passes as fast as the test wants: a
// schedule's wait moves it to the reading's time at once, after `per_wait`
// of real time. Parts of a minute (the least a recording on the server is
// split into) then come within milliseconds.
class FastTime : public morvante::schedule::Clock {
public:
    explicit FastTime(std::chrono::milliseconds per_wait) : per_wait_(per_wait) {}
    double now_s() override { return t_s_.load(); }
    void wait_until(double t_s, const std::atomic<int>& stop) override {
        std::this_thread::sleep_for(per_wait_);
        if (!stop && t_s > t_s_.load())
            t_s_.store(t_s);
    }

private:
    const std::chrono::milliseconds per_wait_;
    std::atomic<double> t_s_{1000.0};  // any origin
};

class Listing : public RecordingsOnAMadeUpCard {
protected:
    // Runs keep time by a clock that waits for nothing, but where the test
    // watches a run as it goes.
    explicit Listing(std::chrono::milliseconds per_wait = std::chrono::milliseconds(0)) : fast_(per_wait) {
        clock = &fast_;
    }
    // Waits (10 s at most) for the run to have ended; its listing then.
    std::string ended() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string body;
        while ((body = list().body).find("\"running\": true") != std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(body.find("\"running\": true"), std::string::npos) << "the run did not end";
        return body;
    }
    // adcserve stopped and started again on the same folder.
    void restart() {
        recordings.reset();
        recordings = std::make_unique<Recordings>(Recordings::Setup{folder, "", &loaded, card.get()});
        ASSERT_TRUE(recordings->enabled()) << recordings->off_why();
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }

    FastTime fast_;
};

// Runs the server made, listed once they have ended, then after what the
// row does to them. A count is either the file's rows or null (unknown),
// never another number.
enum class Then {
    listed,                   // listed by the server that made them
    restarted,                // by a server started again on the folder
    restarted_without_index,  // and with the server's index of counts gone
    first_changed,            // the first file changed behind the server's back, then restarted
    first_changed_time_kept,  // the same, its time of change put back as it was
};

struct RunRow {
    std::string name;
    std::string arguments;
    Then then;
    bool counted;  // each file's count known then (else null); but a changed file's, as `then` says
};

const char* const csv_run = R"(["--readings", "7", "--interval", "0"])";
const char* const jsonl_run = R"(["--readings", "5", "--interval", "0", "--format", "jsonl"])";
// 12 rows a part: four parts, the last with the summary, which counts the whole run.
const char* const parts_run = R"(["--readings", "40", "--interval", "10", "--split-every", "2m"])";
const char* const jsonl_parts_run =
    R"(["--readings", "40", "--interval", "10", "--split-every", "2m", "--format", "jsonl"])";
// The made-up card's channel 0 stands at 1.25 V: no trigger comes, and each
// capture begins at its time-out.
const char* const triggered_run = R"(["--trigger", "ch0>1", "--pre-trigger", "2", "--readings", "3", "--interval",
                                      "0.001", "--trigger-timeout", "0.02", "--trigger-count", "2"])";
const char* const jsonl_triggered_run =
    R"(["--trigger", "ch0>1", "--pre-trigger", "2", "--readings", "3", "--interval", "0.001", "--trigger-timeout",
        "0.02", "--trigger-count", "2", "--format", "jsonl"])";

const RunRow run_rows[] = {
    {"one_file_csv", csv_run, Then::listed, true},
    {"one_file_jsonl", jsonl_run, Then::listed, true},
    {"parts", parts_run, Then::listed, true},
    {"triggered", triggered_run, Then::listed, true},
    {"triggered_jsonl", jsonl_triggered_run, Then::listed, true},
    // The index kept them: no file is read for its count.
    {"one_file_csv_after_a_restart", csv_run, Then::restarted, true},
    {"parts_after_a_restart", parts_run, Then::restarted, true},
    {"jsonl_parts_after_a_restart", jsonl_parts_run, Then::restarted, true},
    {"triggered_jsonl_after_a_restart", jsonl_triggered_run, Then::restarted, true},
    // Without the index: the summary where it counts the file's rows alone.
    {"one_file_csv_from_its_summary", csv_run, Then::restarted_without_index, true},
    {"one_file_jsonl_from_its_summary", jsonl_run, Then::restarted_without_index, true},
    {"triggered_from_its_summary_s_readings_recorded", triggered_run, Then::restarted_without_index, true},
    // A part's summary counts the whole run, and the other parts have none.
    {"parts_without_the_index_are_unknown", parts_run, Then::restarted_without_index, false},
    // A triggered run's summary in JSON lines says only the readings taken.
    {"triggered_jsonl_without_the_index_is_unknown", jsonl_triggered_run, Then::restarted_without_index, false},
    // The index's count stands only while the file keeps its size and time
    // of change: a row turned into a comment (the same size) is unknown,
    // but with the time put back the index's count is shown (the file is
    // not read: it now holds a row less).
    {"a_part_changed_is_unknown", parts_run, Then::first_changed, true},
    {"a_part_changed_its_time_put_back_keeps_the_index_s_count", parts_run, Then::first_changed_time_kept, true},
};

class Runs : public Listing, public testing::WithParamInterface<RunRow> {};

TEST_P(Runs, ListTheirFilesRowsOrUnknown) {
    const RunRow& row = GetParam();
    const KeptReply started = start(row.arguments);
    ASSERT_EQ(started.status, 201) << started.body;
    ended();
    const std::vector<std::string> names = recordings_in(folder);
    ASSERT_FALSE(names.empty());
    if (std::string(row.arguments).find("--split-every") != std::string::npos) {
        ASSERT_GE(names.size(), 3u);
    }
    std::map<std::string, long long> rows;  // as the run wrote them
    for (const std::string& name : names)
        rows[name] = rows_in(file_text(path(name)));
    const std::string first = names.front();
    if (row.then == Then::first_changed || row.then == Then::first_changed_time_kept) {
        // Its first row becomes a comment: the same bytes but one.
        const timespec was = modified_at(path(first));
        std::string text = file_text(path(first));
        const std::size_t at = text.find("\n2");
        ASSERT_NE(at, std::string::npos);
        text[at + 1] = '#';
        std::ofstream(path(first), std::ios::binary | std::ios::trunc) << text;
        timespec later = was;
        later.tv_sec += 1;
        set_modified(path(first), row.then == Then::first_changed_time_kept ? was : later);
    }
    if (row.then == Then::restarted_without_index) {
        ASSERT_EQ(std::remove(path(listing::index_name).c_str()), 0) << "no index was written";
    }
    if (row.then != Then::listed)
        restart();

    const std::string body = list().body;
    for (const std::string& name : names) {
        const bool changed = name == first && (row.then == Then::first_changed || row.then == Then::first_changed_time_kept);
        const std::string expected = row.counted ? std::to_string(rows[name]) : "null";
        EXPECT_EQ(listed(body, name, "readings"), changed && row.then == Then::first_changed ? "null" : expected)
            << name << "\n" << body;
        // Its start, from its first lines (or the index), to the second.
        const std::string text = file_text(path(name));
        const std::string mark = text[0] == '{' ? "\"start\": \"" : "# start: ";
        const std::size_t at = text.find(mark);
        ASSERT_NE(at, std::string::npos) << name;
        const std::size_t from = at + mark.size();
        EXPECT_EQ(listed(body, name, "started"), "\"" + text.substr(from, 19) + "Z\"") << name << "\n" << body;
    }
    EXPECT_EQ(body.find(listing::index_name), std::string::npos) << "the index is listed";
}

INSTANTIATE_TEST_SUITE_P(Table, Runs, testing::ValuesIn(run_rows), row_name<testing::TestParamInfo<RunRow>>);

// Files put into the folder by hand (copied from elsewhere, written by
// adcread or an older adcserve): their count is the summary's where their
// first and last bytes show it counts their rows, else unknown.
std::string csv_head(const std::string& more = "") {
    return "# adcread 1.1.0\n# card: SIMULATED (the simulated card answered, not a real one)\n# library: sim.so\n"
           "# start: 2026-12-11T16:11:11.250000Z\n" + more +
           "# conversions per reading: 1\n# interval: 0.5 s\n# unit: V\ntime_utc,elapsed_s,ch0_V\n";
}
std::string csv_rows(int rows, double from_s = 0, double every_s = 0.5) {
    std::string text;
    for (int k = 0; k < rows; ++k) {
        char row[96];
        std::snprintf(row, sizeof row, "2026-12-11T16:11:%02d.250000Z,%.6f,1.25\n", 11 + k % 40, from_s + k * every_s);
        text += row;
    }
    return text;
}
std::string csv_summary(long long taken, double seconds, const std::string& more = "") {
    char line[160];
    std::snprintf(line, sizeof line, "# summary: %lld reading%s taken, 0 skipped, 0 late (worst 0.0 ms), 0 without a value, in %.1f s",
                  taken, taken == 1 ? "" : "s", seconds);
    return line + more + "; SIMULATED card\n";
}
const std::string jsonl_head = "{\"adcread\": \"1.1.0\", \"simulated\": true, \"library\": \"sim.so\", \"start\": "
                               "\"2026-12-11T16:11:11.250000Z\", \"conversions_per_reading\": 1, \"interval_s\": 0.5, "
                               "\"unit\": \"V\", \"channels\": [0]}\n";
std::string jsonl_rows(int rows) {
    std::string text;
    for (int k = 0; k < rows; ++k)
        text += "{\"time_utc\": \"2026-12-11T16:11:11.250000Z\", \"elapsed_s\": " + std::to_string(k * 0.5) +
                ", \"ch0_V\": 1.25}\n";
    return text;
}
std::string jsonl_summary(long long taken, double seconds) {
    return "{\"summary\": {\"taken\": " + std::to_string(taken) +
           ", \"skipped\": 0, \"late\": 0, \"worst_late_s\": 0.000000, \"without_value\": 0, \"seconds\": " +
           std::to_string(seconds) + ", \"stopped_by_ctrl_c\": false, \"stopped_by\": null}}\n";
}
std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

struct FileRow {
    std::string name;
    std::string file;
    std::string text;
    std::string readings;  // as listed
};

const FileRow file_rows[] = {
    {"one_run_csv", "a.csv", csv_head() + csv_rows(3) + csv_summary(3, 1.0), "3"},
    {"one_run_jsonl", "a.jsonl", jsonl_head + jsonl_rows(2) + jsonl_summary(2, 0.5), "2"},
    {"one_reading", "a.csv", csv_head() + csv_rows(1) + csv_summary(1, 0.0), "1"},
    {"no_reading", "a.csv", csv_head() + csv_summary(0, 0.0), "0"},
    {"written_on_windows", "a.csv", with_crlf(csv_head() + csv_rows(3) + csv_summary(3, 1.0)), "3"},
    {"with_a_byte_order_mark", "a.csv", "\xEF\xBB\xBF" + csv_head() + csv_rows(3) + csv_summary(3, 1.0), "3"},
    // Rows past 20 KiB: the bytes read of its end begin within a row.
    {"longer_than_what_is_read_of_it", "a.csv", csv_head() + csv_rows(500) + csv_summary(500, 249.5), "500"},
    // Its last row 0.54 s in, its length written "0.5 s": the same run.
    {"its_length_written_to_a_tenth", "a.csv", csv_head() + csv_rows(2, 0.0, 0.54) + csv_summary(2, 0.54), "2"},
    {"triggered_csv", "a.csv",
     csv_head("# trigger: ch0:rising:1, hysteresis 0, 1 reading before it, no time-out\n") +
         "# capture 1: ch0 rose through 1 V; time zero 2026-12-11T16:11:12.000000Z, 0.750000 s into the run\n" +
         csv_rows(2) + csv_summary(40, 20.0, "; 1 capture of 1, 2 readings recorded"),
     "2"},
    {"triggered_jsonl", "a.jsonl",
     jsonl_head.substr(0, jsonl_head.size() - 2) + ", \"trigger\": \"ch0:rising:1\"}\n" + jsonl_rows(2) +
         jsonl_summary(40, 20.0),
     "null"},
    // The last part of a run: its summary counts every part's rows.
    {"a_part_csv", "a.csv", csv_head("# part: 2\n") + csv_rows(3) + csv_summary(9, 4.0), "null"},
    {"a_part_jsonl", "a.jsonl",
     jsonl_head.substr(0, jsonl_head.size() - 2) + ", \"part\": 2}\n" + jsonl_rows(2) + jsonl_summary(9, 4.0), "null"},
    // Appended to (adcread --append): a summary per run; the last counts its own run.
    {"appended", "a.csv", csv_head() + csv_rows(3) + csv_summary(3, 1.0) + csv_rows(2, 60.0) + csv_summary(2, 0.5),
     "null"},
    // The same, its first summary beyond the bytes read: its rows' times
    // count from the first run's start, past its last run's length.
    {"appended_to_at_length", "a.csv",
     csv_head() + csv_rows(3) + csv_summary(3, 1.0) + csv_rows(500, 60.0) + csv_summary(500, 249.5), "null"},
    {"summary_cut_off", "a.csv", csv_head() + csv_rows(3) + "# summary: 3 readings ta", "null"},
    {"summary_without_its_newline", "a.csv", csv_head() + csv_rows(3) + csv_summary(3, 1.0).substr(0, 100), "null"},
    {"summary_not_adcread_s", "a.csv", csv_head() + csv_rows(3) + "# summary: 3 readings, all good\n", "null"},
    {"a_row_cut_off", "a.csv", csv_head() + csv_rows(3) + "2026-12-11T16:11", "null"},
    {"no_summary", "a.csv", csv_head() + csv_rows(3), "null"},
    // Its '#' lines beyond the first 4 KiB: whether it is a part cannot be seen.
    {"first_lines_longer_than_read", "a.csv",
     csv_head("# note: " + std::string(5000, 'n') + "\n") + csv_rows(3) + csv_summary(3, 1.0), "null"},
    {"not_a_recording", "a.csv", "hello\n", "null"},
    {"empty", "a.csv", "", "null"},
};

class Files : public Listing, public testing::WithParamInterface<FileRow> {};

TEST_P(Files, ListTheirSummarysCountWhereItCountsTheirRowsElseUnknown) {
    const FileRow& row = GetParam();
    std::ofstream(path(row.file), std::ios::binary) << row.text;
    const std::string body = list().body;
    EXPECT_EQ(listed(body, row.file, "readings"), row.readings) << body;
    if (row.readings != "null") {
        EXPECT_EQ(rows_in(row.text), std::stoll(row.readings)) << "the row's text is not what it says";
        EXPECT_EQ(listed(body, row.file, "started"), "\"2026-12-11T16:11:11Z\"") << body;
    }
    // Listed again: the same, from what was read the first time.
    EXPECT_EQ(listed(list().body, row.file, "readings"), row.readings);
}

INSTANTIATE_TEST_SUITE_P(Table, Files, testing::ValuesIn(file_rows), row_name<testing::TestParamInfo<FileRow>>);

TEST_F(Listing, AHugeFileListsAtOnceItsReadingsUnknown) {
    // 20 GB of a recording cut off mid-run: its first lines, then a hole.
    const std::string name = "huge.csv";
    std::ofstream(path(name), std::ios::binary) << csv_head() << csv_rows(3);
    ASSERT_EQ(truncate(path(name).c_str(), 20'000'000'000LL), 0);
    for (int time = 0; time < 2; ++time) {
        const auto asked = std::chrono::steady_clock::now();
        const std::string body = list().body;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_LT(seconds, 1.0) << "listing " << time + 1;
        EXPECT_EQ(listed(body, name, "readings"), "null") << body;
        EXPECT_EQ(listed(body, name, "bytes"), "20000000000") << body;
        EXPECT_EQ(listed(body, name, "started"), "\"2026-12-11T16:11:11Z\"") << body;
    }
}

// A run of a reading a second split every minute, its seconds passing
// every 2 ms: a part every 0.12 s.
class RunningListing : public Listing {
protected:
    RunningListing() : Listing(std::chrono::milliseconds(2)) {}
};

TEST_F(RunningListing, TheRunningRecordingsCountGrowsAndItsClosedPartsAreCounted) {
    const KeptReply started = start(R"(["--interval", "1", "--continuous", "--split-every", "1m"])");
    ASSERT_EQ(started.status, 201) << started.body;
    long long last = -1, grew = 0;
    std::size_t parts = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((parts < 3 || grew < 3) && std::chrono::steady_clock::now() < end) {
        const std::string body = list().body;
        const std::vector<std::string> names = recordings_in(folder);  // read after the listing: as many rows or more
        parts = names.size();
        for (const std::string& name : names) {
            const std::string readings = listed(body, name, "readings");
            const long long rows = rows_in(file_text(path(name)));
            if (readings.empty())
                continue;  // begun after the listing
            if (listed(body, name, "running") == "true") {
                const long long now = std::stoll(readings);
                EXPECT_LE(now, rows) << name;
                grew += now > last;
                last = now;
            } else if (readings != "null" || name != names.back()) {
                // A closed part: its rows, kept as it closed. (The part
                // being begun may be listed before the run names it, its
                // first lines alone: unknown.)
                EXPECT_EQ(readings, std::to_string(rows)) << name << "\n" << body;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(parts, 3u);
    EXPECT_GE(grew, 3) << "the running recording's count did not grow";
    EXPECT_EQ(call(&Recordings::stop, request("POST", "/api/recordings/stop")).status, 200);
    const std::string body = list().body;
    for (const std::string& name : recordings_in(folder))
        EXPECT_EQ(listed(body, name, "readings"), std::to_string(rows_in(file_text(path(name))))) << name;
}

// ---- The index of counts, where it cannot be written ------------------------------

// Something under the index's name, or under the name it is written by
// before its rename (".new"): where that stops the index, the log says why
// once for the failures in a row (a run in parts tries each second), and
// again once it is written; the listing counts from memory meanwhile.
// Nothing is written through a link: a link there is replaced, never
// followed.
struct IndexRow {
    std::string name;
    std::string entry;  // made in the folder as `kind` before the runs
    std::string kind;   // "folder", "link", "pipe"
    std::string why;    // part of the log's why; "" the index is written
};

const IndexRow index_rows[] = {
    {"a_folder_under_its_name", ".adcserve-counts", "folder", ".adcserve-counts: Is a directory"},
    {"a_folder_under_its_new_name", ".adcserve-counts.new", "folder",
     ".adcserve-counts.new is in the way and cannot be removed: Is a directory"},
    {"a_link_under_its_name", ".adcserve-counts", "link", ""},
    {"a_link_under_its_new_name", ".adcserve-counts.new", "link", ""},
    {"a_pipe_under_its_name", ".adcserve-counts", "pipe", ""},
};

// How many times `text` holds `part`.
int times_in(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class IndexInTheWay : public Listing, public testing::WithParamInterface<IndexRow> {
protected:
    void put_in_the_way() {
        const std::string at = path(GetParam().entry);
        if (GetParam().kind == "folder")
            ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
        else if (GetParam().kind == "link")
            ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0) << at;
        else
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0) << at;
    }
    // A run of 7 readings, to its end: its file's name.
    std::string run() {
        const KeptReply started = start(csv_run);
        EXPECT_EQ(started.status, 201) << started.body;
        ended();
        return name_in(started.body);
    }
    const std::string victim = morvante::test::scratch_dir() + "index-victim.txt";
};

TEST_P(IndexInTheWay, IsSaidOnceAWhileItCannotBeWrittenAndNeverWrittenThrough) {
    const IndexRow& row = GetParam();
    const bool fails = !row.why.empty();
    std::ofstream(victim, std::ios::trunc) << "the victim's own text\n";
    put_in_the_way();
    constexpr const char* cannot = "the counts of the recordings' readings cannot be kept in their folder: ";
    constexpr const char* again = "the counts of the recordings' readings are kept in their folder again";

    testing::internal::CaptureStderr();
    std::vector<std::string> names{run(), run()};
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(times_in(log, cannot), fails ? 1 : 0) << log;
    if (fails) {
        EXPECT_NE(log.find(row.why), std::string::npos) << log;
    }
    // The listing counts them all the same, from memory.
    std::string body = list().body;
    for (const std::string& name : names)
        EXPECT_EQ(listed(body, name, "readings"), "7") << name << "\n" << body;

    if (fails) {
        // Taken away: the next run's end writes the index, and says so;
        // put back: said again, once.
        ASSERT_EQ(rmdir(path(row.entry).c_str()), 0);
        testing::internal::CaptureStderr();
        names.push_back(run());
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(times_in(log, again), 1) << log;
        EXPECT_EQ(times_in(log, cannot), 0) << log;
        std::remove(path(row.entry).c_str());  // the index itself, where it was in its way
        put_in_the_way();
        testing::internal::CaptureStderr();
        names.push_back(run());
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(times_in(log, cannot), 1) << log;
        ASSERT_EQ(rmdir(path(row.entry).c_str()), 0);
        testing::internal::CaptureStderr();
        names.push_back(run());
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(file_text(victim), "the victim's own text\n");
    struct stat s{};
    ASSERT_EQ(lstat(path(listing::index_name).c_str(), &s), 0);
    EXPECT_TRUE(S_ISREG(s.st_mode)) << "the index is no file of its own";

    // It holds every run's count, those of the runs it could not be written after too.
    const std::map<std::string, listing::Known> kept = listing::read_index(file_text(path(listing::index_name)));
    EXPECT_EQ(kept.size(), names.size());
    for (const std::string& name : names)
        EXPECT_EQ(kept.count(name) ? kept.at(name).readings : -2, 7) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, IndexInTheWay, testing::ValuesIn(index_rows),
                         row_name<testing::TestParamInfo<IndexRow>>);

// ---- The arguments ---------------------------------------------------------------

struct ArgumentRow {
    std::string name;
    std::string arguments;  // the JSON list
    int status;
    std::string said;       // part of the answer's body
};

const ArgumentRow argument_rows[] = {
    {"output", R"(["--output", "/tmp/x.csv"])", 400, "--output is not taken here"},
    {"output_with_its_value", R"(["--output=/tmp/x.csv"])", 400, "--output is not taken here"},
    {"output_short", R"(["-o", "x.csv"])", 400, "-o (--output) is not taken here"},
    {"output_short_joined", R"(["-ox.csv"])", 400, "-o (--output) is not taken here"},
    {"library", R"(["--library", "/tmp/evil.so"])", 400, "--library is not taken here"},
    {"simulate", R"(["--simulate"])", 400, "--simulate is not taken here"},
    {"share", R"(["--share"])", 400, "--share is not taken here"},
    {"config", R"(["--config", "/etc/passwd"])", 400, "--config is not taken here"},
    {"append", R"(["--append"])", 400, "--append is not taken here"},
    {"overwrite", R"(["--overwrite"])", 400, "--overwrite is not taken here"},
    {"calibrate", R"(["calibrate", "--channel", "0"])", 400, "calibrate is not taken here"},
    {"help", R"(["--help"])", 400, "--help is not taken here"},
    {"help_short", R"(["-h"])", 400, "-h (--help) is not taken here"},
    {"version", R"(["--version"])", 400, "--version is not taken here"},
    {"check", R"(["--check"])", 400, "--check is not taken here"},
    // It would read the server's own standard input.
    {"markers", R"(["--markers"])", 400, "--markers is not taken here"},
    {"a_table", R"(["--format", "table"])", 400, "--format table is for a terminal"},
    {"a_spreadsheet", R"(["--format", "spreadsheet"])", 400, "--format spreadsheet writes a file and its meta file"},
    // adcread's own refusals, in its words.
    {"a_rate_that_is_no_number", R"(["--rate", "abc"])", 400, "--rate: abc is not a rate from"},
    {"readings_written_otherwise", R"(["--readings", "1e3"])", 400, "1e3 is not written in digits 0-9: write it as 1000"},
    {"readings_and_duration", R"(["--readings", "5", "--duration", "1"])", 400, "excludes"},
    {"an_unknown_option", R"(["--frobnicate"])", 400, "--frobnicate"},
    {"a_trigger_on_no_channel", R"(["--trigger", "nothing>1"])", 400, "nothing"},
    {"hysteresis_without_a_trigger", R"(["--hysteresis", "0.1"])", 400, "--trigger"},
    {"continuous_trigger_count", R"(["--trigger", "ch0>1", "--continuous", "--trigger-count", "2"])", 400,
     "--trigger-count needs --readings or --duration"},
    // A reading holds the card from every other client: no more conversions
    // a reading than a SCPI client may ask (2 x 4,000,000 held it 200 s).
    {"more_conversions_than_served", R"(["--count", "1001", "--readings", "1"])", 400,
     "--count: 1001 conversions a reading are more than adcserve takes (1000)"},
    {"conversions_beyond_any_bound", R"(["--count=2147483647"])", 400, "more than adcserve takes (1000)"},
    // Taken.
    {"as_many_conversions_as_served", R"(["--count", "1000", "--readings", "1", "--interval", "0"])", 201, "run-"},
    // A part every millisecond made 5,487 files in 10 s, past what the
    // listing shows: parts on the server are a minute, or 100 MB, at least.
    {"parts_of_a_millisecond", R"(["--continuous", "--split-every", "0.001s"])", 400,
     "--split-every: a part every 0.001 s is more often than adcserve splits a recording (at least every 60 s)"},
    {"parts_just_under_a_minute", R"(["--continuous", "--split-every", "59.9s"])", 400, "at least every 60 s"},
    {"parts_of_a_kilobyte", R"(["--continuous", "--split-every", "1kB"])", 400,
     "--split-every: parts of 1000 bytes are smaller than adcserve splits a recording into (at least 100000000 bytes)"},
    {"parts_just_under_100_mb", R"(["--continuous", "--split-every", "95MiB"])", 400, "at least 100000000 bytes"},
    // A run in parts answers the name of its first part, the file it opened.
    {"parts_of_a_minute", R"(["--readings", "3", "--interval", "0", "--split-every", "1m"])", 201, "-000001.csv"},
    {"parts_of_100_mb", R"(["--readings", "3", "--interval", "0", "--split-every", "100MB"])", 201, "-000001.csv"},
    {"parts_by_the_day", R"(["--readings", "3", "--interval", "0", "--split-at", "midnight"])", 201, "run-"},
    {"a_note", R"(["--note", "tank 2", "--readings", "1", "--interval", "0"])", 201, "run-"},
    // "--" would end the options, and what the server adds after them
    // would be read as words; a last option without its value must not take
    // one of the server's for it.
    {"a_double_dash", R"(["--readings", "1", "--"])", 400, "-- is not taken here"},
    {"a_double_dash_before_words", R"(["--", "x.csv"])", 400, "-- is not taken here"},
    {"a_lone_dash", R"(["--readings", "1", "-"])", 400, "not expected: -"},
    {"a_word", R"(["--readings", "1", "x.csv"])", 400, "not expected: x.csv"},
    {"a_note_without_its_text", R"(["--readings", "1", "--note"])", 400, "--note: needs a value"},
    {"a_format_without_its_name", R"(["--format"])", 400, "--format: needs a value"},
    // The log's line of the arguments is cut at 200 bytes, here inside an
    // "é": it is cut before it.
    {"a_long_note", R"(["--readings", "1", "--interval", "0", "--note", "a)" + std::string(20, 'b') + [] {
         std::string e;
         for (int i = 0; i < 200; ++i)
             e += "\xc3\xa9";
         return e;
     }() + R"("])", 201, "run-"},
    {"a_trigger", R"(["--trigger", "ch0>1", "--pre-trigger", "2", "--readings", "2", "--interval", "0"])", 201, "run-"},
};

// Whether `text` is whole UTF-8: no character cut, no stray byte.
bool whole_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t more = lead < 0x80 ? 0 : lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2
                                 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 9;
        if (more == 9 || i + more >= text.size())
            return false;
        for (std::size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

class Arguments : public RecordingsOnAMadeUpCard, public testing::WithParamInterface<ArgumentRow> {};

TEST_P(Arguments, AreAdcreadsOwnBarThoseTheServerSetsAndAreSaidInTheAnswerAlone) {
    const ArgumentRow& row = GetParam();
    testing::internal::CaptureStderr();
    const KeptReply reply = start(row.arguments);
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_NE(reply.body.find(row.said), std::string::npos) << reply.body;
    EXPECT_EQ(stderr_text.find("adcread"), std::string::npos) << stderr_text;
    EXPECT_EQ(stderr_text.find("usage"), std::string::npos) << stderr_text;
    // What the server adds (the file in its folder) is never quoted back.
    EXPECT_EQ(reply.body.find(folder), std::string::npos) << reply.body;
    if (row.arguments.find("-o") == std::string::npos) {
        EXPECT_EQ(reply.body.find("--output"), std::string::npos) << reply.body;
    }
    // The log's lines stay whole UTF-8, however long the arguments.
    EXPECT_TRUE(whole_utf8(stderr_text)) << stderr_text;
    if (row.status != 201) {
        EXPECT_EQ(list().body.find("run-"), std::string::npos) << "a refused start left a file";
    } else {
        // The name answered is a file of the folder, and the one the log says started.
        const std::string name = name_in(reply.body);
        EXPECT_EQ(access((folder + "/" + name).c_str(), F_OK), 0) << name << " is not in the folder";
        EXPECT_NE(stderr_text.find("recording " + name + " started:"), std::string::npos) << stderr_text;
    }
    recordings->finish("the test's end", 10);
}

INSTANTIATE_TEST_SUITE_P(Table, Arguments, testing::ValuesIn(argument_rows),
                         row_name<testing::TestParamInfo<ArgumentRow>>);

// ---- What a name may reach ---------------------------------------------------------

struct ReachRow {
    std::string name;
    std::string entry;  // the name asked for, made in the folder as `kind`
    std::string kind;   // "link to a recording", "folder", "pipe", "link out of the folder", "nothing"
};

const ReachRow reach_rows[] = {
    {"a_link_to_a_recording", "linked.csv", "link to a recording"},
    {"a_link_out_of_the_folder", "outside.csv", "link out of the folder"},
    {"a_subfolder", "folder.csv", "folder"},
    {"a_pipe", "pipe.csv", "pipe"},
    {"nothing", "absent.csv", "nothing"},
    {"traversal", "../outside-target.csv", "nothing"},
    {"a_hidden_file", ".hidden.csv", "file"},
    {"not_a_recording_s_name", "notes.txt", "file"},
};

class Reach : public RecordingsOnAMadeUpCard, public testing::WithParamInterface<ReachRow> {};

TEST_P(Reach, IsNoneButARegularFileDirectlyInTheFolder_404AndNothingTouched) {
    const ReachRow& row = GetParam();
    const std::string real = folder + "/real.csv";
    const std::string outside = folder + "/../outside-target.csv";
    std::ofstream(real) << "# adcread\n";
    std::ofstream(outside) << "secret\n";
    const std::string at = folder + "/" + row.entry;
    if (row.kind == "link to a recording")
        ASSERT_EQ(symlink(real.c_str(), at.c_str()), 0);
    else if (row.kind == "link out of the folder")
        ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
    else if (row.kind == "folder")
        ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    else if (row.kind == "pipe")
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    else if (row.kind == "file")
        std::ofstream(at) << "# adcread\n";

    const KeptReply got = call(&Recordings::download, request("GET", "/recordings/" + row.entry));
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body.find("secret"), std::string::npos);
    const KeptReply deleted = call(&Recordings::remove, request("DELETE", "/api/recordings/" + row.entry));
    EXPECT_EQ(deleted.status, 404);
    EXPECT_EQ(list().body.find(row.entry.substr(row.entry.rfind('/') + 1)), std::string::npos);
    struct stat s{};
    EXPECT_EQ(lstat(real.c_str(), &s), 0) << "the recording a link led to is gone";
    EXPECT_EQ(file_text(outside), "secret\n");
    if (row.kind != "nothing") {
        EXPECT_EQ(lstat(at.c_str(), &s), 0) << "the entry itself is gone";
    }
    std::remove(outside.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, Reach, testing::ValuesIn(reach_rows), row_name<testing::TestParamInfo<ReachRow>>);

// ---- Names taken ------------------------------------------------------------------

// Something under the name a new recording would take: put there before the
// start (the next run then takes a free name, whatever that something is),
// or as the server chooses the name (the start is refused, and says so in
// its own words, not adcread's, which name options the server refuses).
// Either way nothing is written through a link, no pipe holds the start up,
// and the thing itself is left as it was.
enum class Put { before, as_chosen };

struct TakenRow {
    std::string name;
    std::string kind;  // "file", "link to a recording", "link to nothing", "link to an empty file", "hard link to
                       // an empty file", "pipe", "folder"
    Put when;
    bool parts;        // a run in parts (its first part's name taken), else into one file
};

const TakenRow taken_rows[] = {
    {"a_file_before", "file", Put::before, false},
    {"a_link_to_a_recording_before", "link to a recording", Put::before, false},
    {"a_link_to_nothing_before", "link to nothing", Put::before, false},
    {"a_link_to_an_empty_file_before", "link to an empty file", Put::before, false},
    {"a_pipe_before", "pipe", Put::before, false},
    {"a_folder_before", "folder", Put::before, false},
    {"a_pipe_before_a_run_in_parts", "pipe", Put::before, true},
    {"a_file_as_chosen", "file", Put::as_chosen, false},
    {"a_link_to_a_recording_as_chosen", "link to a recording", Put::as_chosen, false},
    {"a_link_to_nothing_as_chosen", "link to nothing", Put::as_chosen, false},
    {"a_link_to_an_empty_file_as_chosen", "link to an empty file", Put::as_chosen, false},
    {"a_pipe_as_chosen", "pipe", Put::as_chosen, false},
    {"a_folder_as_chosen", "folder", Put::as_chosen, false},
    // A run in parts names its first part from its start, after the name
    // is chosen: found taken as the run opens it.
    {"a_file_as_chosen_for_a_run_in_parts", "file", Put::as_chosen, true},
    {"a_link_to_a_recording_as_chosen_for_a_run_in_parts", "link to a recording", Put::as_chosen, true},
    {"a_folder_as_chosen_for_a_run_in_parts", "folder", Put::as_chosen, true},
    {"a_link_to_an_empty_file_as_chosen_for_a_run_in_parts", "link to an empty file", Put::as_chosen, true},
    {"a_pipe_as_chosen_for_a_run_in_parts", "pipe", Put::as_chosen, true},
    {"a_hard_link_to_an_empty_file_as_chosen", "hard link to an empty file", Put::as_chosen, false},
    {"a_hard_link_to_an_empty_file_as_chosen_for_a_run_in_parts", "hard link to an empty file", Put::as_chosen, true},
};

// "run-20261213-204512": the name of a run started at `t`, without its extension.
std::string run_stem_at(std::time_t t, const char* form = "run-%Y%m%d-%H%M%S") {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, form, &utc);
    return text;
}

class TakenNames : public RecordingsOnAMadeUpCard, public testing::WithParamInterface<TakenRow> {
protected:
    // `kind` made at `at`; kept, to be found as it was.
    void put(const std::string& at) {
        const std::string& kind = GetParam().kind;
        if (kind == "file")
            std::ofstream(at) << "# not the server's\n";
        else if (kind == "link to a recording")
            ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0) << at;
        else if (kind == "link to nothing")
            ASSERT_EQ(symlink(nowhere.c_str(), at.c_str()), 0) << at;
        else if (kind == "link to an empty file")
            ASSERT_EQ(symlink(empty_victim.c_str(), at.c_str()), 0) << at;
        else if (kind == "hard link to an empty file")
            ASSERT_EQ(link(empty_victim.c_str(), at.c_str()), 0) << at;
        else if (kind == "pipe")
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0) << at;
        else
            ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
        struct stat s{};
        ASSERT_EQ(lstat(at.c_str(), &s), 0) << at;
        put_[at] = s.st_mode & S_IFMT;
    }
    // Under the names of the runs started now and in the next seconds
    // (`stem`s, or the first parts of a run named `stem`), whichever second
    // the start comes in.
    void put_for_the_next_seconds(const std::string& stem = {}) {
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t < now + 3; ++t)
            put(folder + "/" +
                (stem.empty() ? run_stem_at(t) + ".csv" : stem + run_stem_at(t, "-%Y%m%dT%H%M%SZ-000001.csv")));
    }
    // Each thing put is there as it was, and what its links lead to too.
    void expect_left_alone() {
        for (const auto& [at, kind] : put_) {
            struct stat s{};
            EXPECT_EQ(lstat(at.c_str(), &s), 0) << at << " is gone";
            EXPECT_EQ(s.st_mode & S_IFMT, kind) << at << " changed its kind";
            if (GetParam().kind == "file") {
                EXPECT_EQ(file_text(at), "# not the server's\n") << at;
            }
        }
        EXPECT_EQ(file_text(victim), "the victim's own text\n") << "written through a link";
        EXPECT_EQ(file_text(empty_victim), "") << "written through a link";
        EXPECT_NE(access(nowhere.c_str(), F_OK), 0) << "a file made through a link to nothing";
    }

    void SetUp() override {
        RecordingsOnAMadeUpCard::SetUp();
        static int made = 0;
        const std::string mine = morvante::test::scratch_dir() + "taken-" + std::to_string(++made);
        victim = mine + "-victim.txt";
        empty_victim = mine + "-empty.txt";
        nowhere = mine + "-nowhere.csv";
        std::ofstream(victim) << "the victim's own text\n";
        std::ofstream{empty_victim};
    }

    std::string victim, empty_victim, nowhere;
    std::map<std::string, mode_t> put_;
};

TEST_P(TakenNames, LeaveTheNextRunAFreeNameOrRefuseItPlainlyAndAreNeverWrittenThrough) {
    const TakenRow& row = GetParam();
    const std::string arguments = row.parts ? R"(["--readings", "3", "--interval", "0", "--split-every", "1m"])"
                                            : R"(["--readings", "3", "--interval", "0"])";
    if (row.when == Put::before) {
        put_for_the_next_seconds();
    } else {
        recordings->when_chosen([this, &row](const std::string& name) {
            const std::string stem = name.substr(0, name.rfind('.'));
            if (row.parts)
                put_for_the_next_seconds(stem);
            else
                put(folder + "/" + name);
        });
    }
    testing::internal::CaptureStderr();
    const KeptReply started = start(arguments);
    recordings->when_chosen(nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (list().body.find("\"running\": true") != std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // its 3 readings taken
    recordings->finish("the test's end", 10);
    const std::string log = testing::internal::GetCapturedStderr();

    expect_left_alone();
    if (row.when == Put::before) {
        // A name of its own, the next: its file regular and whole.
        ASSERT_EQ(started.status, 201) << started.body;
        const std::string name = name_in(started.body);
        EXPECT_EQ(put_.count(folder + "/" + name), 0u) << name << " was taken";
        struct stat s{};
        ASSERT_EQ(lstat((folder + "/" + name).c_str(), &s), 0) << name;
        EXPECT_TRUE(S_ISREG(s.st_mode)) << name;
        EXPECT_NE(file_text(folder + "/" + name).find("# summary: 3 readings taken"), std::string::npos) << name;
        return;
    }
    // Refused in the server's words: nothing of --overwrite or --append,
    // nor of the server's own folder; said in the log too.
    EXPECT_EQ(started.status, 409) << started.body;
    EXPECT_NE(started.body.find(" was put in the recordings folder as the recording began, under the name the server "
                                "had chosen for it: start again"),
              std::string::npos) << started.body;
    for (const std::string& text : {started.body, log}) {
        EXPECT_EQ(text.find("--overwrite"), std::string::npos) << text;
        EXPECT_EQ(text.find("--append"), std::string::npos) << text;
    }
    EXPECT_EQ(started.body.find(folder), std::string::npos) << started.body;
    EXPECT_NE(log.find("could not begin"), std::string::npos) << log;
    EXPECT_NE(log.find("was put in the recordings folder"), std::string::npos) << log;
    // Nothing of the run's own is left, and it runs no more: a start again
    // takes a free name.
    EXPECT_EQ(list().body.find("\"running\": true"), std::string::npos);
    for (const folder::Entry& e : folder::regular_files(folder))
        if (good_name(e.name)) {
            EXPECT_EQ(put_.count(folder + "/" + e.name), 1u) << e.name << " was left by the start refused";
        }
    const KeptReply again = start(arguments);
    EXPECT_EQ(again.status, 201) << again.body;
    recordings->finish("the test's end", 10);
    EXPECT_EQ(put_.count(folder + "/" + name_in(again.body)), 0u);
    expect_left_alone();
}

INSTANTIATE_TEST_SUITE_P(Table, TakenNames, testing::ValuesIn(taken_rows), row_name<testing::TestParamInfo<TakenRow>>);

// ---- The folder -------------------------------------------------------------------

TEST(RecordingsFolder, ThatCannotBeMadeTurnsTheRecordingsOffWithWhy) {
    const std::string file = morvante::test::scratch_dir() + "a-file-in-the-way";
    std::ofstream(file) << "x";
    morvante::card_library::CardApi api = made_up_api();
    Converter card(api);
    morvante::card_library::CardLibrary loaded;
    Recordings recordings(Recordings::Setup{file + "/recordings", "", &loaded, &card});
    EXPECT_FALSE(recordings.enabled());
    EXPECT_NE(recordings.off_why().find("a-file-in-the-way"), std::string::npos) << recordings.off_why();
    KeptReply reply;
    recordings.list(request("GET", "/api/recordings"), reply);
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.body.find("off"), std::string::npos) << reply.body;
}

TEST(RecordingsFolder, IsMadeWithTheFoldersAboveIt) {
    const std::string top = morvante::test::scratch_dir() + "state";
    const std::string folder = top + "/adcserve/recordings";
    std::string why;
    ASSERT_TRUE(folder::make(folder, why)) << why;
    struct stat s{};
    ASSERT_EQ(stat(folder.c_str(), &s), 0);
    EXPECT_TRUE(S_ISDIR(s.st_mode));
    EXPECT_EQ(s.st_mode & 0027, 0u) << "others may reach the recordings";
    ASSERT_EQ(stat((top + "/adcserve").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0077, 0u) << "a folder above it is not the user's alone";
    EXPECT_TRUE(folder::make(folder, why)) << "made again: " << why;
}

}  // namespace
