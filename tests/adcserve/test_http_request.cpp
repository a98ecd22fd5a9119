// The HTTP side's request reading: a table of byte inputs, each read in one
// piece and again a byte at a time (as a slow client's bytes come), to the
// request it gives or the refusal's status.
#include "http_request.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace morvante::adcserve::http;

// What reading a row's bytes gives: the state, and the status or the request's parts.
struct Read {
    RequestReader::State state = RequestReader::State::more;
    int status = 0;
    std::string method, path, query, body;
    bool keep_alive = false;
    std::string rest;  // bytes left for the next request
};

// Feeds `bytes` in pieces of `piece` bytes, keeping what was not taken as
// the connection does, until the reader is done or the bytes are.
Read read_in_pieces(const std::string& bytes, std::size_t piece) {
    RequestReader reader;
    std::string buffer;
    for (std::size_t at = 0; at < bytes.size() && reader.state() == RequestReader::State::more; at += piece) {
        buffer += bytes.substr(at, piece);
        buffer.erase(0, reader.feed(buffer.data(), buffer.size()));
    }
    Read r;
    r.state = reader.state();
    r.status = reader.status();
    if (r.state == RequestReader::State::whole) {
        const Request& q = reader.request();
        r.method = q.method;
        r.path = q.path;
        r.query = q.query;
        r.body = q.body;
        r.keep_alive = reader.keep_alive();
        r.rest = buffer;
    }
    return r;
}

using State = RequestReader::State;

struct Row {
    const char* name;
    std::string bytes;
    State state;
    int status;  // the refusal's
    const char* path = "";
    const char* body = "";
};

std::string head(const std::string& line, const std::string& fields = "") {
    return line + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

const Row rows[] = {
    {"a GET", head("GET /metrics HTTP/1.1"), State::whole, 0, "/metrics"},
    {"an HTTP/1.0 GET", head("GET / HTTP/1.0"), State::whole, 0, "/"},
    {"a query kept apart and undecoded", head("GET /a%20b?x=%41 HTTP/1.1"), State::whole, 0, "/a b"},
    {"a POST with its body", head("POST /api/recordings HTTP/1.1", "Content-Length: 4\r\n") + "abcd", State::whole, 0,
     "/api/recordings", "abcd"},
    {"a chunked body", head("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
     State::whole, 0, "/x", "abcde"},
    {"a head unfinished", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n", State::more, 0},
    {"a body unfinished", head("POST /x HTTP/1.1", "Content-Length: 10\r\n") + "abc", State::more, 0},
    {"no method", head(" / HTTP/1.1"), State::refused, 400},
    {"no version", "GET /\r\n\r\n", State::refused, 400},
    {"a version that is no version", head("GET / HTTP/x.1"), State::refused, 400},
    {"HTTP/1.2", head("GET / HTTP/1.2"), State::refused, 400},
    {"HTTP/2.0 as text", head("GET / HTTP/2.0"), State::refused, 400},
    {"a field without a colon", head("GET / HTTP/1.1", "Broken\r\n"), State::refused, 400},
    {"a NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), State::refused, 400},
    {"an absolute target", head("GET http://example.com/ HTTP/1.1"), State::refused, 400},
    {"an asterisk target", head("OPTIONS * HTTP/1.1"), State::refused, 400},
    {"an encoded NUL", head("GET /a%00b HTTP/1.1"), State::refused, 400},
    {"a short escape", head("GET /a%4 HTTP/1.1"), State::refused, 400},
    {"an escape of no hexadecimal", head("GET /a%zz HTTP/1.1"), State::refused, 400},
    // An encoded separator would make a route of one segment: no page has one.
    {"an encoded slash", head("GET /api%2Fstate HTTP/1.1"), State::refused, 404},
    {"an encoded slash in lower case", head("GET /recordings%2frun.csv HTTP/1.1"), State::refused, 404},
    {"an encoded backslash", head("GET /recordings/a%5Cb.csv HTTP/1.1"), State::refused, 404},
    {"an encoded slash after an encoded climb", head("GET /%2e%2e%2fetc HTTP/1.1"), State::refused, 404},
    {"an encoded percent before 2F, decoded once", head("GET /a%252Fb HTTP/1.1"), State::whole, 0, "/a%2Fb"},
    {"encoded dots, decoded for the routes to refuse", head("GET /%2e%2e/etc HTTP/1.1"), State::whole, 0, "/../etc"},
    {"a head past the bound", head("GET / HTTP/1.1", "X-Big: " + std::string(longest_head, 'a') + "\r\n"),
     State::refused, 431},
    {"a body past the bound", head("POST /x HTTP/1.1", "Content-Length: " + std::to_string(longest_body + 1) + "\r\n"),
     State::refused, 413},
    {"a chunked body past the bound",
     head("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "10001\r\n" + std::string(0x10001, 'a') + "\r\n0\r\n\r\n",
     State::refused, 413},
    {"a length given twice, differently", head("POST /x HTTP/1.1", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab",
     State::refused, 400},
    {"a length that is no number", head("POST /x HTTP/1.1", "Content-Length: -1\r\n"), State::refused, 400},
};

class Reading : public testing::TestWithParam<Row> {};

TEST_P(Reading, GivesTheRequestOrItsRefusalHoweverTheBytesCome) {
    const Row& row = GetParam();
    for (const std::size_t piece : {row.bytes.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Read r = read_in_pieces(row.bytes, piece);
        EXPECT_EQ(r.state, row.state);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.path, row.path);
        EXPECT_EQ(r.body, row.body);
    }
}

INSTANTIATE_TEST_SUITE_P(Http, Reading, testing::ValuesIn(rows), morvante::test::row_name<testing::TestParamInfo<Row>>);

TEST(HttpReading, KeepsThePipelinedNextRequestForItsTurn) {
    const std::string two = head("GET /a?q=1 HTTP/1.1") + head("GET /b HTTP/1.1");
    const Read first = read_in_pieces(two, two.size());
    ASSERT_EQ(first.state, State::whole);
    EXPECT_EQ(first.path, "/a");
    EXPECT_EQ(first.query, "q=1");
    EXPECT_TRUE(first.keep_alive);
    EXPECT_EQ(first.rest, head("GET /b HTTP/1.1"));
    // And the same reader, reset, reads it.
    RequestReader reader;
    std::string buffer = two;
    buffer.erase(0, reader.feed(buffer.data(), buffer.size()));
    reader.reset();
    buffer.erase(0, reader.feed(buffer.data(), buffer.size()));
    ASSERT_EQ(reader.state(), State::whole);
    EXPECT_EQ(reader.request().path, "/b");
    EXPECT_TRUE(buffer.empty());
}

TEST(HttpReading, HeaderNamesComeInLowerCaseAndConnectionCloseEndsTheConnection) {
    RequestReader reader;
    const std::string bytes = head("GET / HTTP/1.1", "X-Adcserve-Token: AbC\r\nConnection: close\r\n");
    reader.feed(bytes.data(), bytes.size());
    ASSERT_EQ(reader.state(), State::whole);
    ASSERT_NE(reader.request().header("x-adcserve-token"), nullptr);
    EXPECT_EQ(*reader.request().header("x-adcserve-token"), "AbC");
    EXPECT_FALSE(reader.keep_alive());
}

// Lines end in CR LF only. Beast refuses a head of bare line feeds where it
// sees it whole, and waits for more where it came in pieces (the request's
// time bound then closes it, 408): never is it a request.
TEST(HttpReading, BareLineFeedsAreNeverARequest) {
    const std::string bytes = "GET / HTTP/1.1\nHost: x\n\n";
    for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{5}})
        EXPECT_NE(read_in_pieces(bytes, piece).state, State::whole) << piece;
}

TEST(HttpReading, AClientThatEndsMidRequestIsRefused) {
    RequestReader reader;
    const std::string bytes = "GET / HTTP/1.1\r\nHo";
    reader.feed(bytes.data(), bytes.size());
    reader.end();
    EXPECT_EQ(reader.state(), State::refused);
    EXPECT_EQ(reader.status(), 400);
}

struct Query {
    const char* name;
    const char* query;
    const char* parameter;
    const char* value;
};

const Query queries[] = {
    {"plain", "a=1&b=2", "b", "2"},
    {"encoded", "name=run%2D1.csv", "name", "run-1.csv"},
    {"plus is a space", "q=a+b", "q", "a b"},
    {"absent", "a=1", "b", ""},
    {"a bad escape kept", "q=%zz", "q", "%zz"},
    {"the first of two", "q=1&q=2", "q", "1"},
};

class Parameters : public testing::TestWithParam<Query> {};

TEST_P(Parameters, AreDecodedAsFormsSendThem) {
    Request r;
    r.query = GetParam().query;
    EXPECT_EQ(r.parameter(GetParam().parameter), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Http, Parameters, testing::ValuesIn(queries),
                         morvante::test::row_name<testing::TestParamInfo<Query>>);

// What a browser's Host header gives against the server's own names: a page
// of another site that made its name resolve to 127.0.0.1 sends its own.
struct HostRow {
    const char* name;
    const char* host;
    bool known;
};

const HostRow hosts[] = {
    {"loopback", "127.0.0.1:8025", true},
    {"loopback without a port", "127.0.0.1", true},
    {"an address of the lab", "192.168.1.20:8025", true},
    {"ipv6 loopback", "[::1]:8025", true},
    {"ipv6 without a port", "[fe80::1]", true},
    {"localhost", "localhost:8025", true},
    {"localhost in capitals", "LOCALHOST:8025", true},
    {"the machine", "lab-pc-3:8025", true},
    {"the machine in its domain", "lab-pc-3.physics.example.edu:8025", true},
    {"another site", "attacker.example:8025", false},
    {"another site without a port", "attacker.example", false},
    {"the machine's name inside another", "evil-lab-pc-3:8025", false},
    {"the machine's name as a suffix", "x.lab-pc-3:8025", false},
    {"a port that is no number", "127.0.0.1:80a", false},
    {"an unclosed bracket", "[::1:8025", false},
    {"words after the bracket", "[::1]x", false},
    {"empty", "", false},
};

class Hosts : public testing::TestWithParam<HostRow> {};

TEST_P(Hosts, AreKnownOnlyAsTheServersOwnNames) {
    EXPECT_EQ(known_host(GetParam().host, "Lab-PC-3"), GetParam().known) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(Http, Hosts, testing::ValuesIn(hosts), morvante::test::row_name<testing::TestParamInfo<HostRow>>);

}  // namespace
