// The HTTP side's Server on loopback, with routes of the test's own: the
// token's gate, the Host a request gives (on the full port and on one that
// serves /metrics alone), the bound on connections (the longest idle one
// closed for a new one, in one line of the log; 503 where every one is busy
// answering), the shares of the long answers, answers of a length given
// before their body, and the stop; and, without a network, the floor
// rate's arithmetic and If-None-Match.
#include "http.h"
#include "loopback_client.h"
#include "table_names.h"

#include "common/threads.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace morvante;
using namespace morvante::adcserve;
using test::connect_to, test::lines_naming, test::peer_of;

const std::string token = "0123456789abcdef0123456789abcdef";

// Every test's server, for the life of the process, as the program keeps its
// own (a server is never destroyed: a connection may outlive its last call).
// The list itself is never destroyed either: LeakSanitizer looks at the end
// of the process, after the destructors of the statics have run, and a list
// destroyed by then would leave the servers reachable from nowhere.
std::vector<http::Server*>& servers = *new std::vector<http::Server*>;

// A server of its own for each test, on a port of the system's choosing.
struct Served {
    std::atomic<int> stop{0};
    http::Server* server = nullptr;  // never freed, as the program's
    int port = 0;
    int metrics_port = 0;            // /metrics alone, as --metrics serves it
    std::atomic<int> held{0};        // handlers of /hold under way
    std::atomic<bool> release{false};
    std::atomic<int> controls{0};    // /control handled
    std::atomic<int> streams{0};     // handlers of /stream under way
    std::atomic<int> downloads{0};   // handlers of /download/ under way

    // `names`: those the server answers to besides its machine's (--http-host).
    explicit Served(const std::vector<std::string>& names = {}) {
        std::string why;
        bool loopback = false;
        const Socket listener = listen_on("127.0.0.1", 0, loopback, why);
        port = port_of(listener);
        const Socket metrics_listener = listen_on("127.0.0.1", 0, loopback, why);
        metrics_port = port_of(metrics_listener);
        server = new http::Server(token, &stop);
        servers.push_back(server);
        server->answer_to(names);
        server->add({"POST", "/control", false, true, [this](const http::Request&, http::Reply& r) {
                         ++controls;
                         r.answer(200, "text/plain", "done");
                     }});
        server->add({"GET", "/hold", false, false, [this](const http::Request&, http::Reply& r) {
                         ++held;
                         for (const host::Deadline d(20); !release && !d.passed();)
                             host::sleep_s(0.01);
                         r.answer(200, "text/plain", "held");
                     }});
        server->add({"GET", "/page", false, false,
                     [](const http::Request&, http::Reply& r) { r.answer(200, "text/plain", "page"); }});
        server->add({"POST", "/echo", false, false,
                     [](const http::Request& q, http::Reply& r) { r.answer(200, "text/plain", q.body); }});
        // A handler that throws what no handler's catch expects.
        server->add({"GET", "/throws", false, false, [](const http::Request&, http::Reply&) { throw 42; }});
        server->add({"GET", "/metrics", false, false,
                     [](const http::Request&, http::Reply& r) { r.answer(200, "text/plain", "metrics"); }});
        // Long answers, as the panel's stream and a download are: a head,
        // then pieces until the release.
        const auto long_answer = [this](std::atomic<int>& under_way) {
            return [this, &under_way](const http::Request&, http::Reply& r) {
                ++under_way;
                if (r.begin(200, "text/plain"))
                    for (const host::Deadline d(20); !release && !d.passed() && r.send("x");)
                        host::sleep_s(0.01);
                --under_way;
            };
        };
        server->add({"GET", "/stream", false, false, long_answer(streams), http::Share::stream});
        server->add({"GET", "/download/", true, false, long_answer(downloads), http::Share::download});
        // Bodies of a length given before them: whole, short of it, past it.
        const auto sized = [](long long length, std::string body) {
            return [length, body](const http::Request&, http::Reply& r) {
                if (r.begin(200, "text/plain", {}, length))
                    r.send(body);
            };
        };
        server->add({"GET", "/sized/whole", false, false, sized(10, "0123456789")});
        server->add({"GET", "/sized/short", false, false, sized(10, "0123")});
        server->add({"GET", "/sized/past", false, false, sized(4, "0123456789")});
        // A megabyte given, sent a kilobyte at a time until the release.
        server->add({"GET", "/sized/held", false, false, [this](const http::Request&, http::Reply& r) {
                         if (r.begin(200, "text/plain", {}, 1 << 20))
                             for (const host::Deadline d(20); !release && !d.passed() && r.send(std::string(1024, 'x'));)
                                 host::sleep_s(0.01);
                     }});
        server->serve(listener);
        server->serve(metrics_listener, {"/metrics"});
    }
    // Each test's server ends with it, its threads gone before the process
    // ends (they log through the program's own lock, a static of its own).
    ~Served() {
        release = true;
        stop = 1;
        EXPECT_TRUE(server->stopped_within(10));
    }
};


void send_text(int s, const std::string& text) { ASSERT_EQ(send(s, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }

// What the server sends until it closes, `seconds` at most.
std::string read_to_close(int s, double seconds = 10) {
    std::string got;
    char chunk[4096];
    for (const host::Deadline d(seconds); !d.passed();) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// What the server sends up to the end of its first head, `seconds` at most.
std::string read_head(int s, double seconds = 10) {
    std::string got;
    for (const host::Deadline d(seconds); !d.passed() && got.find("\r\n\r\n") == std::string::npos;) {
        pollfd p{s, POLLIN, 0};
        char byte;
        if (poll(&p, 1, 100) > 0 && recv(s, &byte, 1, 0) == 1)
            got += byte;
        else if (p.revents & (POLLHUP | POLLERR))
            break;
    }
    return got;
}

// Whether the server has closed `s` within `seconds`.
bool closed_within(int s, double seconds) {
    char byte;
    for (const host::Deadline d(seconds); !d.passed();) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && recv(s, &byte, 1, MSG_DONTWAIT) <= 0)
            return true;
    }
    return false;
}

int status_of(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string ask(int port, const std::string& request) {
    const int s = connect_to(port);
    send_text(s, request);
    std::string answer = read_to_close(s);
    close(s);
    return answer;
}

struct Gate {
    const char* name;
    std::string header;  // the token's line, "" none
    int status;
};

const Gate gates[] = {
    {"no token", "", 401},
    {"a wrong token of its length", "X-Adcserve-Token: " + std::string(32, '0') + "\r\n", 401},
    {"the token cut short", "X-Adcserve-Token: " + token.substr(0, 31) + "\r\n", 401},
    {"the token and a byte more", "X-Adcserve-Token: " + token + "0\r\n", 401},
    {"the token in another header", "X-Token: " + token + "\r\n", 401},
    {"the token in a cookie", "Cookie: token=" + token + "\r\n", 401},
    {"the token", "X-Adcserve-Token: " + token + "\r\n", 200},
    {"the token, the header's name in lower case", "x-adcserve-token: " + token + "\r\n", 200},
};

class TokenGate : public testing::TestWithParam<Gate> {};

TEST_P(TokenGate, LetsThroughTheTokenAloneAndTheHandlerRunsOnlyThen) {
    static Served s;
    const int before = s.controls;
    const std::string answer = ask(s.port, "POST /control HTTP/1.1\r\nHost: 127.0.0.1\r\n" + GetParam().header +
                                                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer), GetParam().status) << answer;
    EXPECT_EQ(s.controls - before, GetParam().status == 200 ? 1 : 0);
    EXPECT_NE(answer.find("X-Frame-Options: DENY\r\n"), std::string::npos) << answer;
    if (GetParam().status == 401) {
        EXPECT_NE(answer.find("{\"error\": "), std::string::npos) << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Http, TokenGate, testing::ValuesIn(gates), morvante::test::row_name<testing::TestParamInfo<Gate>>);

TEST(HttpConnections, ANewOneTakesThePlaceOfTheLongestIdle) {
    static Served s;
    std::vector<int> idle;
    for (int i = 0; i < http::most_connections; ++i) {
        idle.push_back(connect_to(s.port));
        host::sleep_s(0.002);  // each after the one before, so the first is the longest idle
    }
    // Answered, though the bound was reached before it came ...
    EXPECT_EQ(status_of(ask(s.port, "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")), 200);
    // ... in the place of the first.
    EXPECT_TRUE(closed_within(idle.front(), 10));
    EXPECT_FALSE(closed_within(idle.back(), 0.2));
    for (int c : idle)
        close(c);
}

TEST(HttpConnections, WhereEveryOneIsBusyAnsweringOneMoreIsTold503) {
    static Served s;
    std::vector<int> busy;
    for (int i = 0; i < http::most_connections; ++i) {
        busy.push_back(connect_to(s.port));
        send_text(busy.back(), "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (const host::Deadline d(20); s.held < http::most_connections && !d.passed();)
        host::sleep_s(0.01);
    ASSERT_EQ(s.held, http::most_connections);
    const std::string answer = ask(s.port, "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
    s.release = true;
    for (int c : busy) {
        char chunk[64];
        pollfd p{c, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        EXPECT_GT(recv(c, chunk, sizeof chunk, 0), 0);
        close(c);
    }
}

TEST(HttpConnections, TheStopClosesEveryOne) {
    static Served s;
    std::vector<int> open;
    for (int i = 0; i < 8; ++i)
        open.push_back(connect_to(s.port));
    send_text(open[0], "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // kept alive after its answer
    send_text(open[1], "GET /pa");                               // a request unfinished
    host::sleep_s(0.2);
    s.stop = 1;
    // Within half a second; loosely here, on a busy machine.
    for (int c : open) {
        EXPECT_TRUE(closed_within(c, 10));
        close(c);
    }
    EXPECT_TRUE(s.server->stopped_within(10));
}



struct Crowd {
    const char* name;
    std::string sent;  // what each connection of the crowd sends, and no more
};

const Crowd crowds[] = {
    {"connections that send nothing", ""},
    {"connections whose heads are begun", "GET /pa"},
};

class Evictions : public testing::TestWithParam<Crowd> {};

// A connection closed for a newer one is said in one line, the eviction's:
// its own thread, which then sees its socket shut (a head of its unfinished),
// says nothing more, so that the log's lines go to as many drops.
TEST_P(Evictions, AreSaidInOneLineEach) {
    Served s;
    constexpr int evicted = 4;
    testing::internal::CaptureStderr();
    std::vector<int> crowd;
    for (int i = 0; i < http::most_connections + evicted; ++i) {
        crowd.push_back(connect_to(s.port));
        if (!GetParam().sent.empty())
            send_text(crowd.back(), GetParam().sent);
        host::sleep_s(0.005);  // each after the one before, so that the first are the longest idle
    }
    for (int i = 0; i < evicted; ++i)
        EXPECT_TRUE(closed_within(crowd[static_cast<std::size_t>(i)], 10)) << i;
    host::sleep_s(0.5);  // time for an evicted connection's thread to say what it would
    const std::string log = testing::internal::GetCapturedStderr();
    for (int i = 0; i < evicted; ++i) {
        const std::vector<std::string> said = lines_naming(log, peer_of(crowd[static_cast<std::size_t>(i)]));
        ASSERT_EQ(said.size(), 1u) << log;
        EXPECT_NE(said[0].find(" closed after "), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(std::to_string(http::most_connections) + " connections already"), std::string::npos)
            << said[0];
    }
    EXPECT_EQ(log.find("ended unfinished"), std::string::npos) << log;
    for (int c : crowd)
        close(c);
}

INSTANTIATE_TEST_SUITE_P(Http, Evictions, testing::ValuesIn(crowds), morvante::test::row_name<testing::TestParamInfo<Crowd>>);

// ---- Answers of a length given before their body ---------------------------------------

// The head's Content-Length, -1 where it has none.
long long content_length(const std::string& answer) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    const std::size_t at = answer.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > head_end)
        return -1;
    return std::atoll(answer.c_str() + at + 18);
}

std::string body_of(const std::string& answer) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : answer.substr(head_end + 4);
}

struct Sized {
    const char* name;
    const char* method;
    const char* path;
    long long length;  // the Content-Length said
    std::string body;  // what comes of it before the close
    const char* said;  // in the log; "" nothing
};

const Sized sized_rows[] = {
    {"a body of its length", "GET", "/sized/whole", 10, "0123456789", ""},
    {"its head alone", "HEAD", "/sized/whole", 10, "", ""},
    {"a body short of its length", "GET", "/sized/short", 10, "0123", "the answer ended 6 bytes short of the 10 it gave"},
    {"a body past its length", "GET", "/sized/past", 4, "", "the page sent more than the 4 bytes it gave"},
};

class SizedAnswers : public testing::TestWithParam<Sized> {};

// A client that checks Content-Length sees an answer that ends short as
// short, never as whole; the log says why.
TEST_P(SizedAnswers, SayTheirLengthAndNeverEndAsIfWhole) {
    static Served s;
    const Sized& row = GetParam();
    testing::internal::CaptureStderr();
    const std::string answer =
        ask(s.port, std::string(row.method) + " " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    host::sleep_s(0.1);  // its line, said as its connection ends
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(content_length(answer), row.length) << answer;
    EXPECT_EQ(body_of(answer), row.body) << answer;
    if (*row.said) {
        EXPECT_NE(log.find(row.said), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Http, SizedAnswers, testing::ValuesIn(sized_rows),
                         morvante::test::row_name<testing::TestParamInfo<Sized>>);

// The server's stop in the middle of a body: its connection closes, and the
// body comes short of its length.
TEST(HttpSizedAnswers, CutByTheStopComeShortOfTheirLength) {
    Served s;
    const int c = connect_to(s.port);
    send_text(c, "GET /sized/held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string head = read_head(c);
    ASSERT_EQ(status_of(head), 200) << head;
    EXPECT_EQ(content_length(head), 1 << 20) << head;
    char first[1024];
    pollfd p{c, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(recv(c, first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));  // its body under way
    s.stop = 1;
    const std::string rest = read_to_close(c);
    close(c);
    EXPECT_LT(sizeof first + rest.size(), std::size_t{1} << 20);
}

// ---- The Host ------------------------------------------------------------------------

struct HostCheck {
    const char* name;
    std::string request;
    int status;
    bool metrics_port = false;  // asked of the port that serves /metrics alone
};

std::string asking(const std::string& path, const std::string& fields, const char* version = "HTTP/1.1") {
    return "GET " + path + " " + version + "\r\n" + fields + "Connection: close\r\n\r\n";
}

const HostCheck host_checks[] = {
    {"its address", asking("/page", "Host: 127.0.0.1\r\n"), 200},
    {"localhost", asking("/page", "Host: localhost:8025\r\n"), 200},
    {"another site's name", asking("/page", "Host: attacker.example\r\n"), 421},
    {"a name beginning with localhost", asking("/page", "Host: localhost.attacker.example\r\n"), 421},
    // /metrics says the machine's name and its readings: on the full port,
    // a rebinding page would read them; on a port of its own, Prometheus
    // scrapes it by whichever name the lab gives the PC.
    {"/metrics by another name", asking("/metrics", "Host: prometheus-alias.lab:9105\r\n"), 421},
    {"/metrics by a name beginning with localhost", asking("/metrics", "Host: localhost.attacker.example\r\n"), 421},
    {"/metrics by localhost", asking("/metrics", "Host: localhost\r\n"), 200},
    {"/metrics by any name, on its own port", asking("/metrics", "Host: prometheus-alias.lab:9105\r\n"), 200, true},
    {"/metrics by its address, on its own port", asking("/metrics", "Host: 127.0.0.1\r\n"), 200, true},
    {"/metrics without a Host, on its own port", asking("/metrics", ""), 400, true},
    {"/metrics with two Hosts, on its own port", asking("/metrics", "Host: a.lab\r\nHost: b.lab\r\n"), 400, true},
    {"a page by another name, on the metrics port", asking("/page", "Host: prometheus-alias.lab\r\n"), 404, true},
    {"HTTP/1.1 without a Host", asking("/page", ""), 400},
    {"HTTP/1.1 without a Host, /metrics", asking("/metrics", ""), 400},
    {"HTTP/1.1 without a Host, no such page", asking("/nowhere", ""), 400},
    {"HTTP/1.0 without a Host", asking("/page", "", "HTTP/1.0"), 200},
    {"two Hosts, both its own", asking("/page", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"), 400},
    {"two Hosts, the first its own", asking("/page", "Host: 127.0.0.1\r\nHost: attacker.example\r\n"), 400},
    {"two Hosts, /metrics", asking("/metrics", "Host: a.lab\r\nHost: b.lab\r\n"), 400},
    {"two Hosts in HTTP/1.0", asking("/page", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.0"), 400},
    {"a Host that is no host", asking("/page", "Host: [zz]\r\n"), 400},
    {"a Host that is no host, /metrics", asking("/metrics", "Host: a b\r\n"), 400},
    {"a port past 65535", asking("/metrics", "Host: 127.0.0.1:99999999999\r\n"), 400},
};

// Whether `text` holds `name` as a name of its own, not inside a word.
bool says_name(const std::string& text, const std::string& name) {
    const auto part_of_name = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-'; };
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
        if ((at == 0 || !part_of_name(text[at - 1])) &&
            (at + name.size() == text.size() || !part_of_name(text[at + name.size()])))
            return true;
    return false;
}

class HostChecks : public testing::TestWithParam<HostCheck> {};

TEST_P(HostChecks, AreAnsweredBeforeThePageAndNameNoNameOfTheMachine) {
    static Served s;
    const std::string answer = ask(GetParam().metrics_port ? s.metrics_port : s.port, GetParam().request);
    EXPECT_EQ(status_of(answer), GetParam().status) << answer;
    if (GetParam().status >= 400) {
        EXPECT_NE(answer.find("{\"error\": "), std::string::npos) << answer;
        const std::string body = answer.substr(answer.find("\r\n\r\n"));
        for (const std::string& name : s.server->names())
            EXPECT_FALSE(says_name(body, name)) << "the refusal names " << name << ": " << body;
    }
    if (GetParam().status == 400) {
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Http, HostChecks, testing::ValuesIn(host_checks),
                         morvante::test::row_name<testing::TestParamInfo<HostCheck>>);

TEST(HttpHosts, TheNamesGivenAreAnsweredExactlyInAnyCase) {
    static Served s({"DAQ.Lab."});
    EXPECT_EQ(status_of(ask(s.port, asking("/page", "Host: daq.lab:8025\r\n"))), 200);
    EXPECT_EQ(status_of(ask(s.port, asking("/page", "Host: DAQ.LAB.\r\n"))), 200);
    EXPECT_EQ(status_of(ask(s.port, asking("/page", "Host: daq.lab.attacker.example\r\n"))), 421);
    // The machine's own names, as its system gives them, are answered too.
    for (const std::string& name : s.server->names())
        EXPECT_EQ(status_of(ask(s.port, asking("/page", "Host: " + name + "\r\n"))), 200) << name;
}

// ---- Shares ------------------------------------------------------------------------

struct ShareRow {
    const char* name;
    const char* path;        // a route of that share
    int most;                // its bound
    const char* other_path;  // a route of the other share, which still has room
    const char* why;
};

const ShareRow share_rows[] = {
    {"streams", "/stream", http::most_streams, "/download/x", "pages stream the readings already"},
    {"downloads", "/download/run.csv", http::most_downloads, "/stream", "recordings are being downloaded already"},
};

class Shares : public testing::TestWithParam<ShareRow> {};

// Past its share, one more long answer is told 503 with why, and its handler
// never runs; pages, /metrics and the other share are answered meanwhile;
// once one has ended, the next is taken.
TEST_P(Shares, OneMorePastItsShareIsTold503AndTheOthersAreServed) {
    const ShareRow& row = GetParam();
    Served s;
    std::atomic<int>& under_way = std::string(row.path) == "/stream" ? s.streams : s.downloads;
    std::vector<int> holding;
    for (int i = 0; i < row.most; ++i) {
        holding.push_back(connect_to(s.port));
        send_text(holding.back(), asking(row.path, "Host: 127.0.0.1\r\n"));
    }
    for (const host::Deadline d(20); under_way < row.most && !d.passed();)
        host::sleep_s(0.01);
    ASSERT_EQ(under_way, row.most);

    const std::string refused = ask(s.port, asking(row.path, "Host: 127.0.0.1\r\n"));
    EXPECT_EQ(status_of(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find(std::to_string(row.most) + " " + row.why), std::string::npos) << refused;
    EXPECT_EQ(under_way, row.most) << "the refused request's handler ran";

    EXPECT_EQ(status_of(ask(s.port, asking("/page", "Host: 127.0.0.1\r\n"))), 200);
    EXPECT_EQ(status_of(ask(s.port, asking("/metrics", "Host: 127.0.0.1\r\n"))), 200);
    const int other = connect_to(s.port);
    send_text(other, asking(row.other_path, "Host: 127.0.0.1\r\n"));
    char first[12];
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(recv(other, first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));
    EXPECT_EQ(std::string(first, sizeof first), "HTTP/1.1 200");
    close(other);

    // One goes: its place is the next one's, once its handler has seen it go.
    close(holding.back());
    holding.pop_back();
    std::string said;
    for (const host::Deadline d(10); said != "HTTP/1.1 200" && !d.passed();) {
        const int next = connect_to(s.port);
        send_text(next, asking(row.path, "Host: 127.0.0.1\r\n"));
        pollfd q{next, POLLIN, 0};
        said.clear();
        if (poll(&q, 1, 10000) == 1 && recv(next, first, sizeof first, MSG_WAITALL) == static_cast<ssize_t>(sizeof first))
            said.assign(first, sizeof first);
        if (said == "HTTP/1.1 200")
            holding.push_back(next);
        else
            close(next), host::sleep_s(0.02);
    }
    EXPECT_EQ(said, "HTTP/1.1 200");
    for (int c : holding)
        close(c);
}

INSTANTIATE_TEST_SUITE_P(Http, Shares, testing::ValuesIn(share_rows), morvante::test::row_name<testing::TestParamInfo<ShareRow>>);

TEST(HttpShares, LeaveRoomForEveryOtherRequest) {
    EXPECT_GE(http::most_connections - http::most_streams - http::most_downloads, 16);
}

// ---- The floor rate, on times of the test's own ----------------------------------

struct Step {
    long long bytes;
    double seconds;
};

struct FloorRow {
    const char* name;
    std::vector<Step> steps;  // each step of a send that waits
    int dropped_at;           // the step that finds it slow; -1 none
};

// `n` steps of `bytes` each `seconds`.
std::vector<Step> steady(int n, long long bytes, double seconds) { return std::vector<Step>(n, Step{bytes, seconds}); }

std::vector<Step> joined(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const FloorRow floor_rows[] = {
    {"nothing taken for 10 s", steady(80, 0, 0.125), 79},
    {"nothing taken for 9.875 s", steady(79, 0, 0.125), -1},
    {"a byte every 9 s (held before for a byte every 10 s)", steady(4, 1, 9), 1},
    {"8 KiB every 4 s, as 64 slow readers of a download read", steady(6, 8192, 4), 2},
    {"8 KiB a second, the floor itself", steady(40, 8192, 1), -1},
    {"a little under the floor", steady(40, 8000, 1), 9},
    {"a fast link", steady(1000, 65536, 0.01), -1},
    {"a fast start, then a stall: each window is judged alone",
     joined(steady(10, 1 << 20, 1), steady(11, 0, 1)), 19},
    {"a slow start made up within its window", joined(steady(5, 0, 1), steady(5, 20000, 1)), -1},
    {"short waits far apart add up", steady(160, 0, 0.0625), 159},
};

class FloorRate : public testing::TestWithParam<FloorRow> {};

TEST_P(FloorRate, DropsAClientThatTakesLessOverAWindowOfWaiting) {
    http::Taker taker;
    int dropped_at = -1;
    const std::vector<Step>& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size() && dropped_at < 0; ++i)
        if (!taker.took(steps[i].bytes, steps[i].seconds))
            dropped_at = static_cast<int>(i);
    EXPECT_EQ(dropped_at, GetParam().dropped_at);
    if (dropped_at >= 0) {
        EXPECT_NE(taker.why().find("less than the 8192 every client is held to"), std::string::npos) << taker.why();
    }
}

INSTANTIATE_TEST_SUITE_P(Http, FloorRate, testing::ValuesIn(floor_rows), morvante::test::row_name<testing::TestParamInfo<FloorRow>>);

// ---- If-None-Match ---------------------------------------------------------------------

struct Match {
    const char* name;
    std::vector<std::string> lines;  // If-None-Match's field lines
    bool matched;                    // 304
};

const char etag[] = "\"0123456789abcdef\"";

const Match matches[] = {
    {"the tag", {"\"0123456789abcdef\""}, true},
    {"the tag, weak", {"W/\"0123456789abcdef\""}, true},
    {"a list holding it", {"\"a\", \"0123456789abcdef\""}, true},
    {"a list holding it weak, no blanks", {"\"a\",W/\"0123456789abcdef\""}, true},
    {"a list with empty members", {", \"a\" ,, \"0123456789abcdef\" ,"}, true},
    {"a star", {"*"}, true},
    {"a star with blanks", {" * "}, true},
    {"its second line", {"\"a\"", "\"0123456789abcdef\""}, true},
    {"another tag", {"\"0123456789abcdee\""}, false},
    {"a list without it", {"\"a\", W/\"b\""}, false},
    {"the tag unquoted", {"0123456789abcdef"}, false},
    {"the tag with a blank inside", {"\"0123456789 abcdef\""}, false},
    {"an unclosed quote", {"\"0123456789abcdef"}, false},
    {"a lower-case weak mark", {"w/\"0123456789abcdef\""}, false},
    {"a star in a list", {"*, \"a\""}, false},
    {"a weak star", {"W/*"}, false},
    {"two tags without a comma", {"\"a\" \"0123456789abcdef\""}, false},
    {"a second line that is no list", {"\"0123456789abcdef\"", "garbage"}, false},
    {"empty", {""}, false},
    {"none", {}, false},
};

class IfNoneMatch : public testing::TestWithParam<Match> {};

TEST_P(IfNoneMatch, ComparesWeaklyOverTheList) {
    http::Request request;
    request.headers.emplace_back("host", "127.0.0.1");
    for (const std::string& line : GetParam().lines)
        request.headers.emplace_back("if-none-match", line);
    EXPECT_EQ(http::none_match_names(request, etag), GetParam().matched);
}

INSTANTIATE_TEST_SUITE_P(Http, IfNoneMatch, testing::ValuesIn(matches), morvante::test::row_name<testing::TestParamInfo<Match>>);

}  // namespace

namespace {

// A client that sends "Expect: 100-continue" sends its head and waits for
// 100 Continue before its body (curl, for a body past 1 KiB, gives up
// waiting after a second); a request refused on its head alone is answered
// at once, with no 100.
struct Continuing {
    const char* name;
    std::string fields;
    int first;  // the status of the first head the server sends
};

const Continuing continuing[] = {
    {"a body awaited", "Expect: 100-continue\r\nContent-Length: 5\r\n", 100},
    {"a chunked body awaited", "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n", 100},
    {"a body past the bound",
     "Expect: 100-continue\r\nContent-Length: " + std::to_string(http::longest_body + 1) + "\r\n", 413},
    {"another expectation", "Expect: 100-continue, x\r\nContent-Length: 5\r\n", 417},
    {"a coding after chunked", "Expect: 100-continue\r\nTransfer-Encoding: chunked, gzip\r\n", 400},
};

class Continue : public testing::TestWithParam<Continuing> {};

TEST_P(Continue, ComesOnceAfterTheHeadAndBeforeTheBody) {
    static Served s;
    const Continuing& row = GetParam();
    const int c = connect_to(s.port);
    send_text(c, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + row.fields + "\r\n");
    const std::string first = read_head(c);
    EXPECT_EQ(status_of(first), row.first) << first;
    if (row.first == 100) {
        EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
        send_text(c, row.fields.find("chunked") != std::string::npos ? "5\r\nhello\r\n0\r\n\r\n" : "hello");
        const std::string answer = read_to_close(c);
        EXPECT_EQ(status_of(answer), 200) << answer;
        EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
    } else {
        EXPECT_TRUE(closed_within(c, 10));
    }
    close(c);
}

INSTANTIATE_TEST_SUITE_P(Http, Continue, testing::ValuesIn(continuing),
                         morvante::test::row_name<testing::TestParamInfo<Continuing>>);

// A throw that no handler's catch takes ends its connection, with a line in
// the log, and never the process: the next request is served.
TEST(HttpConnections, AThrowOnAConnectionsThreadEndsThatConnectionAlone) {
    static Served s;
    const std::string thrown = ask(s.port, "GET /throws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(thrown), 0) << thrown;
    EXPECT_EQ(status_of(ask(s.port, "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")), 200);
}

}  // namespace
