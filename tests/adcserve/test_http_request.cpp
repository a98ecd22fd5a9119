// The HTTP side's request reading: a table of byte inputs, each read in one
// piece and again a byte at a time (as a slow client's bytes come), to the
// request it gives or the refusal's status.
#include "addresses.h"
#include "http_request.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace morvante::adcserve;
using namespace morvante::adcserve::http;

// What reading a row's bytes gives: the state, and the status or the request's parts.
struct Read {
    // Starts as more, the reader's state before it has seen any byte; read_in_pieces always
    // overwrites it with what the reader reports.
    RequestReader::State state = RequestReader::State::more;
    // The rows expect 0 here unless the state is refused, where it holds the refusal's status.
    int status = 0;
    std::string method, path, query, body;
    bool keep_alive = false;
    std::string rest;  // bytes left for the next request
    // Checked against most_untaken, so a request that never finishes cannot make the reader leave
    // an ever growing buffer behind.
    std::size_t most_kept = 0;  // the most bytes the reader left untaken, its request unfinished
};

// Feeds `bytes` in pieces of `piece` bytes, keeping what was not taken as
// the connection does, until the reader is done or the bytes are.
Read read_in_pieces(const std::string& bytes, std::size_t piece) {
    // One reader for the whole stream of pieces, fed again each time more bytes arrive, as a
    // connection feeds it.
    RequestReader reader;
    std::string buffer;
    std::size_t most_kept = 0;
    // The loop stops as soon as the reader leaves more, so pieces after a whole or refused request
    // are never appended to the buffer.
    for (std::size_t at = 0; at < bytes.size() && reader.state() == RequestReader::State::more; at += piece) {
        // substr clamps the last piece: 20 bytes in pieces of 7 append bytes 0 to 6, then 7 to 13,
        // then the six bytes 14 to 19.
        buffer += bytes.substr(at, piece);
        // feed returns how many bytes it took; erasing just those keeps the untaken tail in front
        // of the next piece, as the connection keeps it.
        buffer.erase(0, reader.feed(buffer.data(), buffer.size()));
        // Only measured while the request is unfinished, since a whole request may rightly leave a
        // pipelined next request in the buffer.
        if (reader.state() == RequestReader::State::more)
            most_kept = std::max(most_kept, buffer.size());
    }
    Read r;
    r.state = reader.state();
    r.status = reader.status();
    // The request's parts are copied only for a whole request; refused and unfinished reads keep
    // them empty, which is what those rows give as path and body.
    if (r.state == RequestReader::State::whole) {
        const Request& q = reader.request();
        r.method = q.method;
        r.path = q.path;
        r.query = q.query;
        r.body = q.body;
        // Asked only once the request is whole, along with the request's parts.
        r.keep_alive = reader.keep_alive();
        // What the last feed left untaken: the next pipelined request when the bytes came in one
        // piece, but only the buffered part of it when they came in smaller pieces.
        r.rest = buffer;
    }
    // Kept for every state, so a refused or unfinished read is bounded too.
    r.most_kept = most_kept;
    return r;
}

using State = RequestReader::State;

// A row of the reading table: its bytes and what reading them must give, in whatever pieces they
// come.
struct Row {
    const char* name;
    std::string bytes;
    State state;
    int status;  // the refusal's
    // The empty defaults match what read_in_pieces reports for refused and unfinished rows.
    const char* path = "";
    std::string body = "";
};

std::string head(const std::string& line, const std::string& fields = "") {
    return line + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// A POST of the chunked body "abc", with `extension` on its chunk-size line
// and `trailers` after its last chunk.
std::string chunked(const std::string& extension, const std::string& trailers) {
    // A chunk of size 3 holding "abc", then the last chunk "0", the trailers, and the blank line
    // that ends them.
    return head("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "3" + extension + "\r\nabc\r\n0\r\n" +
           trailers + "\r\n";
}

// A POST whose head carries `fields` and the chunked body "abc".
std::string coded(const std::string& fields, const std::string& version = "HTTP/1.1") {
    // The version parameter lets the HTTP/1.0 row send the same chunked body under an older
    // request line.
    return head("POST /x " + version, fields) + "3\r\nabc\r\n0\r\n\r\n";
}

// `count` chunks of one byte: 5 bytes of framing for each byte of the body.
std::string small_chunks(std::size_t count) {
    // Each chunk "1\r\na\r\n" is six bytes, one of them body, so longest_framing / 5 minus 10
    // chunks stays within the framing bound and plus 10 passes it.
    std::string body = head("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n");
    for (std::size_t i = 0; i < count; ++i)
        body += "1\r\na\r\n";
    // The last chunk and an empty trailer section end the body.
    return body + "0\r\n\r\n";
}

// Each row is read whole, a byte at a time and in pieces of seven. The path is percent-decoded
// once with the query split off, so "/a%20b?x=%41" gives the path "/a b"; an encoded slash or
// backslash is refused with 404, a head past its bound with 431, a body or chunk framing past its
// bound with 413, a coding before chunked with 501, an unmet expectation with 417, and other
// malformed input with 400.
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
    {"two lengths in one field, differently", head("POST /x HTTP/1.1", "Content-Length: 1, 2\r\n") + "ab",
     State::refused, 400},
    {"the same length twice", head("POST /x HTTP/1.1", "Content-Length: 2, 2\r\n") + "ab", State::whole, 0, "/x", "ab"},
    // A request line and fields that pass the bound together, each within it.
    {"a request line and fields past the bound together",
     head("GET /" + std::string(longest_head / 2, 'a') + " HTTP/1.1",
          "X-Big: " + std::string(longest_head / 2, 'b') + "\r\n"),
     State::refused, 431},
    // The framing of a chunked body: its chunk-size lines and trailers.
    {"trailer fields", chunked("", "X-Sum: 1\r\nX-Other: 2\r\n"), State::whole, 0, "/x", "abc"},
    {"chunk extensions", chunked(";name=value;quoted=\"a b\"", ""), State::whole, 0, "/x", "abc"},
    {"trailers past the bound", chunked("", "X-Sum: " + std::string(longest_framing, 'a') + "\r\n"), State::refused,
     431},
    {"a trailer's value of 65,534 bytes", chunked("", "X-Sum: " + std::string(65534, 'a') + "\r\n"), State::refused,
     431},
    {"a trailer's name of 70,000 bytes", chunked("", std::string(70000, 'n') + ": 1\r\n"), State::refused, 431},
    {"many trailers past the bound", chunked("", [] {
         // Two thousand short trailer fields, each well within the bound, which the row expects to
         // pass it together.
         std::string t;
         for (int i = 0; i < 2000; ++i)
             t += "X-" + std::to_string(i) + ": 1\r\n";
         return t;
     }()),
     State::refused, 431},
    {"a chunk extension past the bound", chunked(";x=" + std::string(longest_framing, 'e'), ""), State::refused, 413},
    {"a chunk-size line of zeros past the bound",
     head("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n") + std::string(longest_framing + 1, '0') + "\r\n\r\n",
     State::refused, 413},
    {"chunks of a byte within the bound", small_chunks(longest_framing / 5 - 10), State::whole, 0, "/x",
     std::string(longest_framing / 5 - 10, 'a')},
    {"chunks of a byte past the bound", small_chunks(longest_framing / 5 + 10), State::refused, 413},
    // Transfer-Encoding: chunked alone and last, or no body can be trusted to end where it seems to.
    {"chunked in capitals, spaces around", coded("Transfer-Encoding:  CHUNKED \r\n"), State::whole, 0, "/x", "abc"},
    {"a coding after chunked", coded("Transfer-Encoding: chunked, gzip\r\n"), State::refused, 400},
    {"xchunked", coded("Transfer-Encoding: xchunked\r\n"), State::refused, 400},
    {"chunked as a coding's parameter", coded("Transfer-Encoding: gzip;x=chunked\r\n"), State::refused, 400},
    {"an empty Transfer-Encoding", coded("Transfer-Encoding: \r\n"), State::refused, 400},
    {"chunked twice", coded("Transfer-Encoding: chunked, chunked\r\n"), State::refused, 400},
    {"a coding before chunked", coded("Transfer-Encoding: gzip, chunked\r\n"), State::refused, 501},
    {"a coding before chunked, in two fields", coded("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
     State::refused, 501},
    {"a coding and a length", coded("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"), State::refused, 400},
    {"chunked and then a length", coded("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), State::refused, 400},
    {"a length and then chunked", coded("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), State::refused, 400},
    {"chunked in HTTP/1.0", coded("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), State::refused, 400},
    // What a client expects: 100-continue alone is met.
    {"100-continue", head("POST /x HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 2\r\n") + "ab", State::whole, 0,
     "/x", "ab"},
    {"100-continue in capitals", head("POST /x HTTP/1.1", "Expect: 100-Continue\r\nContent-Length: 2\r\n") + "ab",
     State::whole, 0, "/x", "ab"},
    {"another expectation", head("POST /x HTTP/1.1", "Expect: 200-ok\r\nContent-Length: 2\r\n") + "ab",
     State::refused, 417},
    {"100-continue and another", head("GET /x HTTP/1.1", "Expect: 100-continue, x\r\n"), State::refused, 417},
};

// Parameterized over the rows above; each instance reads one row's bytes.
class Reading : public testing::TestWithParam<Row> {};

// The same row must give the same state, status, path and body however its bytes are cut.
TEST_P(Reading, GivesTheRequestOrItsRefusalHoweverTheBytesCome) {
    const Row& row = GetParam();
    // Pieces of seven can end a piece between a CR and its LF, or inside a field name, where a
    // whole piece and single bytes may not.
    for (const std::size_t piece : {row.bytes.size(), std::size_t{1}, std::size_t{7}}) {
        // Labels each failure with the piece size that caused it.
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Read r = read_in_pieces(row.bytes, piece);
        EXPECT_EQ(r.state, row.state);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.path, row.path);
        EXPECT_EQ(r.body, row.body);
        // Holds for refused and whole rows too: the bound applies while each was still unfinished.
        EXPECT_LE(r.most_kept, most_untaken);
    }
}

// row_name names each instance after its row, so a failure points at a row of the table.
INSTANTIATE_TEST_SUITE_P(Http, Reading, testing::ValuesIn(rows), morvante::test::row_name<testing::TestParamInfo<Row>>);

// A client that sends "Expect: 100-continue" waits for 100 Continue after
// its head: the reader says so once, where the head announces a body it
// will read; never for a head it refuses, a body past the bound, or an
// HTTP/1.0 client (which may not know 100).
struct Expecting {
    // A row of the expectation table: a head, the body that follows it, and whether 100 Continue
    // falls due between them.
    const char* name;
    std::string head;
    std::string body;     // sent after the head, once the 100 is due or not
    bool continued;       // 100 Continue due after the head
    State state;          // after the body
    int status;
};

const Expecting expecting[] = {
    {"a body of a length", head("POST /x HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 3\r\n"), "abc", true,
     State::whole, 0},
    {"a chunked body", head("POST /x HTTP/1.1", "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n"),
     "3\r\nabc\r\n0\r\n\r\n", true, State::whole, 0},
    {"in capitals, in a list", head("PUT /x HTTP/1.1", "Expect: , 100-CONTINUE\r\nContent-Length: 3\r\n"), "abc", true,
     State::whole, 0},
    {"no body", head("GET /x HTTP/1.1", "Expect: 100-continue\r\n"), "", false, State::whole, 0},
    {"a body of no length", head("POST /x HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 0\r\n"), "", false,
     State::whole, 0},
    {"HTTP/1.0", head("POST /x HTTP/1.0", "Expect: 100-continue\r\nContent-Length: 3\r\n"), "abc", false,
     State::whole, 0},
    {"a body past the bound",
     head("POST /x HTTP/1.1", "Expect: 100-continue\r\nContent-Length: " + std::to_string(longest_body + 1) + "\r\n"),
     "abc", false, State::refused, 413},
    {"another expectation", head("POST /x HTTP/1.1", "Expect: 100-continue\r\nExpect: x\r\nContent-Length: 3\r\n"),
     "abc", false, State::refused, 417},
    {"a refused framing", head("POST /x HTTP/1.1", "Expect: 100-continue\r\nTransfer-Encoding: chunked, gzip\r\n"),
     "3\r\nabc\r\n0\r\n\r\n", false, State::refused, 400},
    {"no expectation", head("POST /x HTTP/1.1", "Content-Length: 3\r\n"), "abc", false, State::whole, 0},
};

class Expect : public testing::TestWithParam<Expecting> {};

// The head is fed alone first, then the body, as a client waiting for 100 Continue would send
// them.
TEST_P(Expect, OneHundredContinueIsDueOnceWhereABodyIsAwaited) {
    const Expecting& row = GetParam();
    RequestReader reader;
    std::string buffer = row.head;
    // Only the head is fed, so the body has not yet arrived when continue_now is asked.
    buffer.erase(0, reader.feed(buffer.data(), buffer.size()));
    EXPECT_EQ(reader.continue_now(), row.continued);
    // A second call gives false: the reader reports a due 100 Continue once and then forgets it.
    EXPECT_FALSE(reader.continue_now());  // once
    buffer += row.body;
    // Feeding the body must never make 100 Continue due again, whether the row ends whole or
    // refused.
    buffer.erase(0, reader.feed(buffer.data(), buffer.size()));
    EXPECT_FALSE(reader.continue_now());
    EXPECT_EQ(reader.state(), row.state);
    EXPECT_EQ(reader.status(), row.status);
    // Nor where head and body came in one piece: the answer is due at once.
    RequestReader at_once;
    const std::string whole = row.head + row.body;
    // The return value is not needed: nothing follows the request in these bytes.
    at_once.feed(whole.data(), whole.size());
    EXPECT_FALSE(at_once.continue_now());
    EXPECT_EQ(at_once.state(), row.state);
}

INSTANTIATE_TEST_SUITE_P(Http, Expect, testing::ValuesIn(expecting),
                         morvante::test::row_name<testing::TestParamInfo<Expecting>>);

// Trailer fields came after the body, checked by nothing before the server
// (a proxy passes them on): never taken for the head's fields, as a Host or
// a token would otherwise be.
TEST(HttpReading, TrailerFieldsAreNotHeaders) {
    // Trailers here try to add a token and a second Host after the chunked body.
    RequestReader reader;
    const std::string bytes = head("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                              "3\r\nabc\r\n0\r\nX-Adcserve-Token: 0123456789abcdef\r\nHost: attacker.example\r\n\r\n";
    // Head, body and trailers in one feed, so the whole request is read at once.
    reader.feed(bytes.data(), bytes.size());
    ASSERT_EQ(reader.state(), State::whole);
    // header looks names up in lower case and gives nullptr for a field the head did not carry.
    EXPECT_EQ(reader.request().header("x-adcserve-token"), nullptr);
    // Compared whole, so a trailer taken into the head's fields, or replacing its Host, would fail
    // this.
    const Headers expected = {{"host", "127.0.0.1"}, {"transfer-encoding", "chunked"}};
    EXPECT_EQ(reader.request().headers, expected);
}

TEST(HttpReading, KeepsThePipelinedNextRequestForItsTurn) {
    // Two heads back to back, as a client that pipelines sends them.
    const std::string two = head("GET /a?q=1 HTTP/1.1") + head("GET /b HTTP/1.1");
    // One piece, so the second request stays in the buffer untaken.
    const Read first = read_in_pieces(two, two.size());
    ASSERT_EQ(first.state, State::whole);
    EXPECT_EQ(first.path, "/a");
    EXPECT_EQ(first.query, "q=1");
    EXPECT_TRUE(first.keep_alive);
    // rest must be exactly the second request's bytes, nothing of the first consumed with it and
    // nothing of the second.
    EXPECT_EQ(first.rest, head("GET /b HTTP/1.1"));
    // And the same reader, reset, reads it.
    RequestReader reader;
    std::string buffer = two;
    // The first feed takes only the first request's bytes and leaves the second in the buffer.
    buffer.erase(0, reader.feed(buffer.data(), buffer.size()));
    // reset readies the reader for the next request; without it the reader would still report the
    // first as whole.
    reader.reset();
    buffer.erase(0, reader.feed(buffer.data(), buffer.size()));
    ASSERT_EQ(reader.state(), State::whole);
    EXPECT_EQ(reader.request().path, "/b");
    // The second feed takes all that is left, so nothing is lost or read twice.
    EXPECT_TRUE(buffer.empty());
}

TEST(HttpReading, HeaderNamesComeInLowerCaseAndConnectionCloseEndsTheConnection) {
    RequestReader reader;
    // The field name in mixed case, its value in mixed case, and Connection: close on an HTTP/1.1
    // request.
    const std::string bytes = head("GET / HTTP/1.1", "X-Adcserve-Token: AbC\r\nConnection: close\r\n");
    reader.feed(bytes.data(), bytes.size());
    ASSERT_EQ(reader.state(), State::whole);
    // Found under the lower-case name although it was sent in mixed case.
    ASSERT_NE(reader.request().header("x-adcserve-token"), nullptr);
    // The value keeps its own case; only names are lowered.
    EXPECT_EQ(*reader.request().header("x-adcserve-token"), "AbC");
    // Connection: close turns off the keep-alive an HTTP/1.1 request has otherwise.
    EXPECT_FALSE(reader.keep_alive());
}

// Lines end in CR LF only. Beast refuses a head of bare line feeds where it
// sees it whole, and waits for more where it came in pieces (the request's
// time bound then closes it, 408): never is it a request.
TEST(HttpReading, BareLineFeedsAreNeverARequest) {
    // Lines ended by LF alone, with no CR anywhere in the head.
    const std::string bytes = "GET / HTTP/1.1\nHost: x\n\n";
    // Refused or left unfinished, depending on the pieces, but never whole.
    for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{5}})
        EXPECT_NE(read_in_pieces(bytes, piece).state, State::whole) << piece;
}

TEST(HttpReading, AClientThatEndsMidRequestIsRefused) {
    RequestReader reader;
    // The head ends inside a field name, with no blank line to finish it.
    const std::string bytes = "GET / HTTP/1.1\r\nHo";
    reader.feed(bytes.data(), bytes.size());
    // end() says the client has closed; a request cut short then is refused with 400 instead of
    // waiting for more.
    reader.end();
    EXPECT_EQ(reader.state(), State::refused);
    EXPECT_EQ(reader.status(), 400);
}

// A query string, the parameter asked for, and the value parameter must give.
struct Query {
    const char* name;
    const char* query;
    const char* parameter;
    const char* value;
};

// Values are decoded as forms send them, plus as a space; a bad escape is kept as written, an
// absent parameter gives an empty string, and of two with one name the first wins.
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
    // A Request built by hand: parameter reads only its query, so no bytes need parsing.
    Request r;
    r.query = GetParam().query;
    EXPECT_EQ(r.parameter(GetParam().parameter), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Http, Parameters, testing::ValuesIn(queries),
                         morvante::test::row_name<testing::TestParamInfo<Query>>);

// What a browser's Host header gives against the server's own names: a page
// of another site that made its name resolve to 127.0.0.1 sends its own,
// and may choose it to begin with the machine's name.
struct HostRow {
    // known is what known_host says against lab_names; well_formed is what read_host says, checked
    // apart from it.
    const char* name;
    const char* host;
    bool known;
    // Defaults to true, so rows such as an address past 255 or an empty Host are well formed yet
    // unknown.
    bool well_formed = true;  // read_host: otherwise 400 on every page
};

// The server's own names as known_host receives them: a bare machine name, its name in a domain,
// and one given on the command line.
const std::vector<std::string> lab_names = {"lab-pc-3", "lab-pc-3.physics.example.edu", "daq.lab"};

// A Host is known only when it is loopback, an address in dotted or bracketed form, localhost or a
// name under it, or exactly one of lab_names, each with at most one trailing dot and an optional
// port; a listed name as the first label of a longer name, or inside another name, is not known.
const HostRow hosts[] = {
    {"loopback", "127.0.0.1:8025", true},
    {"loopback without a port", "127.0.0.1", true},
    {"an address of the lab", "192.168.1.20:8025", true},
    {"an address's part past 255", "127.0.0.256", false},
    {"an address with a leading zero", "127.0.0.01", false},
    {"an address of three parts", "127.1.1", false},
    {"an address with a trailing dot", "127.0.0.1.", false},
    {"ipv6 loopback", "[::1]", true},
    {"ipv6 loopback with a port", "[::1]:80", true},
    {"ipv6 in full", "[2001:db8:0:0:0:0:0:1]:8025", true},
    {"ipv6 with an ipv4 tail", "[::ffff:127.0.0.1]", true},
    {"ipv6 link-local", "[fe80::1]", true},
    {"ipv6 that is no address", "[zz]", false, false},
    {"ipv6 with two gaps", "[1::2::3]", false, false},
    {"ipv6 of nine groups", "[1:2:3:4:5:6:7:8:9]", false, false},
    {"ipv6 with a zone", "[fe80::1%25eth0]", false, false},
    {"ipv6 empty", "[]", false, false},
    {"ipv6 unclosed", "[::1", false, false},
    {"ipv6 with words after", "[::1]x", false, false},
    {"ipv6 with an empty port", "[::1]:", false, false},
    {"localhost", "localhost:8025", true},
    {"localhost in capitals", "LOCALHOST:8025", true},
    {"localhost with its trailing dot", "localhost.", true},
    {"localhost with two trailing dots", "localhost..", false},
    {"a name under localhost", "adcserve.localhost:8025", true},
    {"localhost as a longer name's first label", "localhost.attacker.example", false},
    {"the machine", "lab-pc-3:8025", true},
    {"the machine in capitals", "LAB-PC-3", true},
    {"the machine with its trailing dot", "lab-pc-3.", true},
    {"the machine with two trailing dots", "lab-pc-3..", false},
    {"the machine with a trailing dot and a port", "lab-pc-3.:8025", true},
    {"the machine in its domain", "lab-pc-3.physics.example.edu:8025", true},
    {"the machine in its domain, trailing dot", "Lab-PC-3.Physics.Example.Edu.", true},
    {"a name given with --http-host", "daq.lab:8025", true},
    {"the machine as a longer name's first label (a rebinding)", "lab-pc-3.attacker.example", false},
    {"the machine's domain name under another", "lab-pc-3.physics.example.edu.attacker.example", false},
    {"the machine in another domain", "lab-pc-3.other.example.edu", false},
    {"a given name as a longer name's first label", "daq.lab.attacker.example", false},
    {"another site", "attacker.example:8025", false},
    {"another site without a port", "attacker.example", false},
    {"the machine's name inside another", "evil-lab-pc-3:8025", false},
    {"a name under the machine's", "x.lab-pc-3:8025", false},
    {"a port alone", ":8025", false},
    {"an empty port", "lab-pc-3:", false, false},
    {"a port past 65535", "127.0.0.1:65536", false, false},
    {"a port of eleven digits", "127.0.0.1:99999999999", false, false},
    {"a port that is no number", "127.0.0.1:80a", false, false},
    {"a port of letters", "localhost:abc", false, false},
    {"two ports", "localhost:80:80", false, false},
    {"a blank in the name", "lab pc", false, false},
    {"a name with a byte above 127", "l\xc3\xa4" "b-pc-3", false, false},
    {"user information", "user@lab-pc-3", false, false},
    {"empty", "", false},
};

class Hosts : public testing::TestWithParam<HostRow> {};

TEST_P(Hosts, AreKnownOnlyAsTheServersOwnNamesExactly) {
    const HostRow& row = GetParam();
    EXPECT_EQ(known_host(row.host, lab_names), row.known) << row.host;
    // read_host fills value; only its return is checked here.
    HostValue value;
    EXPECT_EQ(read_host(row.host, value), row.well_formed) << row.host;
}

INSTANTIATE_TEST_SUITE_P(Http, Hosts, testing::ValuesIn(hosts), morvante::test::row_name<testing::TestParamInfo<HostRow>>);

// The names --http-host takes: what a DNS server can give as a host's name.
struct DnsRow {
    // A candidate for --http-host, and whether dns_name takes it.
    const char* name;
    std::string text;
    bool taken;
};

// Labels run to 63 bytes of letters, digits and inner dashes, the whole name to 253 (63 + 1 + 63 +
// 1 + 63 + 1 + 61 = 253, while 62 in the last label makes 254), with one trailing dot allowed; a
// last label of digits is refused, so an address is never taken as a name.
const DnsRow dns_rows[] = {
    {"one label", "labpc", true},
    {"a name in a domain", "daq.physics.example.edu", true},
    {"a trailing dot", "daq.lab.", true},
    {"digits and dashes inside", "pc-3.b2", true},
    {"a label of 63", std::string(63, 'a') + ".lab", true},
    {"a label of 64", std::string(64, 'a') + ".lab", false},
    {"a name of 253", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(61, 'd'), true},
    {"a name of 254", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(62, 'd'), false},
    {"empty", "", false},
    {"a dot alone", ".", false},
    {"two trailing dots", "daq.lab..", false},
    {"an empty label", "daq..lab", false},
    {"a leading dash", "-daq.lab", false},
    {"a trailing dash", "daq-.lab", false},
    {"an underscore", "daq_1.lab", false},
    {"a wildcard", "*.lab", false},
    {"an address", "10.1.2.3", false},
    {"a last label of digits", "10.258", false},
    {"a port", "daq.lab:8025", false},
    {"ipv6", "[::1]", false},
};

class DnsNames : public testing::TestWithParam<DnsRow> {};

// dns_name tells only whether the text is taken; the row's text is printed on failure.
TEST_P(DnsNames, AreTakenAsTheDnsGivesThem) { EXPECT_EQ(dns_name(GetParam().text), GetParam().taken) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(Http, DnsNames, testing::ValuesIn(dns_rows), morvante::test::row_name<testing::TestParamInfo<DnsRow>>);

// The machine's names from its host name and its files, as Debian, a
// container and a DHCP client write them.
struct ConfigurationRow {
    // given is what the system reports as its names; hosts and resolver are the texts of those two
    // files.
    const char* name;
    std::vector<std::string> given;  // what the system says
    const char* hosts;
    const char* resolver;
    std::vector<std::string> names;
};

// Names come out in lower case without a trailing dot; a full name adds its first label, a hosts
// line counts only where it names the machine exactly, the resolver's domain and search each add
// the bare name under them (a search of "." adds nothing), names repeated are kept once, and a
// name that is no DNS name is dropped.
const ConfigurationRow configurations[] = {
    {"the host name alone", {"Lab-PC-3"}, "", "", {"lab-pc-3"}},
    {"Debian's hosts line", {"lab-pc-3"},
     "127.0.0.1\tlocalhost\n127.0.1.1\tlab-pc-3.physics.example.edu\tlab-pc-3\n\n"
     "# The following lines are desirable for IPv6 capable hosts\n::1     localhost ip6-localhost ip6-loopback\n",
     "", {"lab-pc-3", "lab-pc-3.physics.example.edu"}},
    {"a full host name, its first label too", {"lab-pc-3.physics.example.edu."}, "", "",
     {"lab-pc-3.physics.example.edu", "lab-pc-3"}},
    {"a hosts line of another machine left alone", {"lab-pc-3"},
     "10.0.0.9 printer.physics.example.edu printer\n10.0.0.5 lab-pc-3.physics.example.edu lab-pc-3 # this one\n", "",
     {"lab-pc-3", "lab-pc-3.physics.example.edu"}},
    {"a name inside another's is not it", {"lab-pc-3"}, "10.0.0.9 lab-pc-33 evil-lab-pc-3\n", "", {"lab-pc-3"}},
    {"a commented line", {"lab-pc-3"}, "# 10.0.0.9 lab-pc-3 attacker.example\n", "", {"lab-pc-3"}},
    {"the resolver's domain and search", {"lab-pc-3"}, "",
     "# made by the DHCP client\ndomain physics.example.edu\nsearch physics.example.edu. example.edu\n"
     "nameserver 10.0.0.1\n; search commented.example\n",
     {"lab-pc-3", "lab-pc-3.physics.example.edu", "lab-pc-3.example.edu"}},
    {"a search of the root", {"lab-pc-3"}, "", "search .\n", {"lab-pc-3"}},
    {"a container's", {"3f2a9c0b1d7e"}, "127.0.0.1 localhost\n172.17.0.2 3f2a9c0b1d7e\n", "search .\n",
     {"3f2a9c0b1d7e"}},
    {"Windows' DNS names", {"LAB-PC-3", "lab-pc-3", "lab-pc-3.physics.example.edu"}, "", "",
     {"lab-pc-3", "lab-pc-3.physics.example.edu"}},
    {"no name at all", {}, "127.0.0.1 localhost\n", "domain physics.example.edu\n", {}},
    {"a name that is no DNS name", {"LAB_PC 3"}, "", "", {}},
};

class MachineNames : public testing::TestWithParam<ConfigurationRow> {};

// names_in_configuration gets the given names and both files' texts.
TEST_P(MachineNames, AreItsHostNameItsHostsLinesAndItsDomains) {
    const ConfigurationRow& row = GetParam();
    // Compared as vectors, so the order the rows list their names in is checked as well as the
    // names.
    EXPECT_EQ(names_in_configuration(row.given, row.hosts, row.resolver), row.names);
}

// Named after each row, as the other tables are.
INSTANTIATE_TEST_SUITE_P(Http, MachineNames, testing::ValuesIn(configurations),
                         morvante::test::row_name<testing::TestParamInfo<ConfigurationRow>>);

}  // namespace
