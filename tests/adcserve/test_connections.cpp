// The way in every port shares (connections.h), on loopback, with sides
// and connections of the test's own: one past the bound is refused in its
// side's words, or takes the place of the one idle longest where its side
// evicts (never one busy answering, never on a side that does not evict:
// a SCPI client's session would go with it); each is said in one line of
// the log, in its side's words; the stop closes every one.
#include "connections.h"
#include "loopback_client.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace morvante;
using namespace morvante::adcserve;
using test::connect_to, test::lines_naming, test::peer_of;

constexpr int most = 3;

// A connection that holds its place until its client closes or its socket
// is shut; `busy` ones say they are answering a request all along.
struct Holding final : Connection {
    Holding(Socket s, const std::string& peer, long long number, bool busy, std::atomic<int>& marked)
        : Connection(s, peer, number), busy(busy), marked(marked) {}
    std::string talk() override {
        if (busy && connections().mark(*this, true))
            ++marked;
        char chunk[256];
        for (const host::Deadline d(20); !d.passed();) {
            bool readable = false, writable = false;
            wait_socket(socket, false, 0.05, readable, writable);
            if (readable && receive_some(socket, chunk, sizeof chunk) < 0)
                break;
        }
        return "its client went";
    }
    const bool busy;
    std::atomic<int>& marked;  // busy ones marked so
};

struct Row {
    const char* name;
    bool evicts;
    bool busy;          // the connections within the bound answer a request all along
    bool one_more_in;   // one past the bound is admitted (in the place of the first)
};

const Row rows[] = {
    {"a side that does not evict refuses one more, though every one is idle", false, false, false},
    {"a side that does not evict refuses one more where every one is busy", false, true, false},
    {"a side that evicts closes the one idle longest for one more", true, false, true},
    {"a side that evicts refuses one more where every one is busy answering", true, true, false},
};

// Every test's registry, for the life of the process, as the program keeps
// its own; the list itself never destroyed, so that LeakSanitizer, which
// looks after the statics' destructors have run, finds them reachable.
std::vector<Connections*>& registries = *new std::vector<Connections*>;

// A registry on a port of its own, accepting on a thread until the stop.
struct Served {
    std::atomic<int> stop{0};
    Connections* connections = nullptr;  // never freed, as the program's
    Socket listener = no_socket;
    int port = 0;

    Served(bool evicts, bool busy) {
        std::string why;
        bool loopback = false;
        listener = listen_on("127.0.0.1", 0, loopback, why);
        port = port_of(listener);
        connections = new Connections(Side{"test: ", "guest", most, evicts, false, false, "the house is full",
                                           "FULL\n", "NO THREAD\n", "refused: no thread", "left"},
                                      &stop);
        registries.push_back(connections);
        make = [this, busy](Socket s, const std::string& peer, long long number) -> Connection* {
            return new Holding(s, peer, number, busy, marked);
        };
        EXPECT_TRUE(host::start_thread(accepting, this));
    }
    ~Served() {
        stop = 1;
        for (const host::Deadline d(10); !(accepted_all && connections->none_open()) && !d.passed();)
            host::sleep_s(0.01);
        EXPECT_TRUE(accepted_all && connections->none_open());
    }
    static void accepting(void* p) {
        Served& s = *static_cast<Served*>(p);
        s.connections->accept_on(s.listener, s.make);
        close_socket(s.listener);
        s.accepted_all = true;
    }
    MakeConnection make;
    std::atomic<bool> accepted_all{false};
    std::atomic<int> marked{0};
};


// What the server sends until it closes `s`, or `seconds` pass; `closed`
// says which.
std::string read_to_close(int s, double seconds, bool& closed) {
    std::string got;
    char chunk[256];
    closed = false;
    for (const host::Deadline d(seconds); !d.passed() && !closed;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = recv(s, chunk, sizeof chunk, 0);
        closed = n <= 0;
        if (n > 0)
            got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}



class Admission : public testing::TestWithParam<Row> {};

TEST_P(Admission, OneMorePastTheBoundIsRefusedOrTakesTheIdlestPlaceAsItsSideSays) {
    const Row& row = GetParam();
    testing::internal::CaptureStderr();
    std::vector<int> within;
    {
        Served s(row.evicts, row.busy);
        for (int i = 0; i < most; ++i) {
            within.push_back(connect_to(s.port));
            host::sleep_s(0.05);  // each after the one before, so that the first is the longest idle
        }
        for (const host::Deadline d(10); row.busy && s.marked < most && !d.passed();)
            host::sleep_s(0.01);
        ASSERT_EQ(s.marked, row.busy ? most : 0);
        const int one_more = connect_to(s.port);
        bool closed = false;
        const std::string got = read_to_close(one_more, row.one_more_in ? 0.5 : 10, closed);
        EXPECT_EQ(got, row.one_more_in ? "" : "FULL\n");
        EXPECT_EQ(closed, !row.one_more_in);
        bool first_closed = false;
        read_to_close(within.front(), row.one_more_in ? 10 : 0.3, first_closed);
        EXPECT_EQ(first_closed, row.one_more_in);
        bool last_closed = false;
        read_to_close(within.back(), 0.2, last_closed);
        EXPECT_FALSE(last_closed);
        host::sleep_s(0.3);  // the evicted one's thread has ended, and said what it would
        const std::string log = testing::internal::GetCapturedStderr();
        const std::vector<std::string> of_first = lines_naming(log, peer_of(within.front()));
        const std::vector<std::string> of_one_more = lines_naming(log, peer_of(one_more));
        if (row.one_more_in) {
            // One line for the eviction: its own thread's end is not said again.
            ASSERT_EQ(of_first.size(), 1u) << log;
            EXPECT_NE(of_first[0].find("adcserve: test: guest 1 (" + peer_of(within.front()) + ") closed after "),
                      std::string::npos) << log;
            EXPECT_NE(of_first[0].find(": 3 guests already, for guest 4 (" + peer_of(one_more) + ")"),
                      std::string::npos) << log;
        } else {
            EXPECT_TRUE(of_first.empty()) << log;
            ASSERT_EQ(of_one_more.size(), 1u) << log;
            EXPECT_EQ(of_one_more[0], "adcserve: test: guest 4 (" + peer_of(one_more) + ") refused: the house is full");
        }
        testing::internal::CaptureStderr();
        close(one_more);
    }
    // The stop closed every one, each said once as it left.
    const std::string log = testing::internal::GetCapturedStderr();
    for (std::size_t i = row.one_more_in ? 1 : 0; i < within.size(); ++i) {
        bool closed = false;
        read_to_close(within[i], 1, closed);
        EXPECT_TRUE(closed) << i;
        const std::vector<std::string> said = lines_naming(log, peer_of(within[i]));
        ASSERT_EQ(said.size(), 1u) << log;
        EXPECT_EQ(said[0], "adcserve: test: guest " + std::to_string(i + 1) + " (" + peer_of(within[i]) +
                               ") left: its client went");
    }
    for (int c : within)
        close(c);
}

INSTANTIATE_TEST_SUITE_P(Connections, Admission, testing::ValuesIn(rows),
                         morvante::test::row_name<testing::TestParamInfo<Row>>);

}  // namespace
