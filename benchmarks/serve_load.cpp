// adcserve under load, against a bare TCP echo server, in one run: what the
// instrument costs beyond a round trip on this machine. Figures, not a test.
//
//   serve_load ADCSERVE [ADCSERVE...] [--rounds N] [--seconds S] [--clients 1,32] [--busy N]
//
// adcserve serves the simulated card converting in no time
// (MORVANTE_SIM_CONVERSION_US=0) on loopback. Each measurement opens CLIENTS
// connections at once, each sending `MEAS:VOLT? (@0)` (one conversion a
// reading) one after the other for S seconds and checking every answer;
// then the same clients against the echo server, a process of this program's
// own with a thread per client as adcserve has. The order of the two
// alternates from round to round, so that a machine whose load changes
// during the run weighs on both alike. Each line gives queries a second and
// the p50 and p99 latency; the last lines give, for each number of clients,
// the medians over the rounds and the median of the rounds' ratios (the
// echo's queries a second over adcserve's: the time a query takes, as a
// multiple of the echo's). Given several adcserve programs (two builds, one
// before a change and one after), it measures each, in turn with the echo.
//
// Clients and echo are native threads with blocking sockets, so neither side
// is bounded by an interpreter. --busy N keeps N more processes spinning for
// the whole run (what a machine busy with other work gives the server).
// Exit status 1 where any answer was wrong or an error was queued.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<const char*> programs;  // adcserve, one or more builds
    int rounds = 5;
    double seconds = 1.0;
    std::vector<int> clients{1, 32};
    int busy = 0;
};

// ---- Sockets

int connect_to(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("serve_load: connect");
        std::exit(2);
    }
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A server that stops answering ends the run instead of holding it.
    const timeval most{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &most, sizeof most);
    return s;
}

bool send_all(int s, const char* bytes, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = send(s, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool send_all(int s, const std::string& text) { return send_all(s, text.data(), text.size()); }

// One line, without its '\n', from `s` through `pending`; false at an end
// or after ten seconds without a byte.
bool read_line(int s, std::string& pending, std::string& line) {
    for (;;) {
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line.assign(pending, 0, end);
            pending.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string ask(int s, std::string& pending, const std::string& line) {
    std::string answer;
    if (!send_all(s, line + "\n") || !read_line(s, pending, answer))
        return "(no answer)";
    return answer;
}

// ---- The echo server: a process of its own, a thread per client

void echo_client(int s) {
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char chunk[65536];
    for (ssize_t n; (n = recv(s, chunk, sizeof chunk, 0)) > 0;)
        if (!send_all(s, chunk, static_cast<std::size_t>(n)))
            break;
    close(s);
}

// Forked before this process has any thread; returns its port.
int start_echo(pid_t& pid) {
    int port_pipe[2];
    if (pipe(port_pipe) != 0)
        std::exit(2);
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(listener, 128) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            _exit(2);
        const int port = ntohs(at.sin_port);
        if (write(port_pipe[1], &port, sizeof port) != sizeof port)
            _exit(2);
        for (;;) {
            const int s = accept(listener, nullptr, nullptr);
            if (s >= 0)
                std::thread(echo_client, s).detach();
        }
    }
    close(port_pipe[1]);
    int port = 0;
    if (pid < 0 || read(port_pipe[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "serve_load: the echo server did not start\n");
        std::exit(2);
    }
    close(port_pipe[0]);
    return port;
}

// ---- adcserve

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Started with its log in a file (a pipe nobody drains would hold it up);
// its port from the log's "listening on" line, within 30 s.
int start_adcserve(const Options& o, const char* program, pid_t& pid) {
    char log[] = "/tmp/serve_load_XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0)
        std::exit(2);
    int most = 4;
    for (int c : o.clients)
        most = std::max(most, c + 4);
    const std::string max_clients = std::to_string(most);
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(fd, 2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("MORVANTE_SIM_CONVERSION_US", "0", 1);
        execl(program, program, "--simulate", "--listen", "127.0.0.1:0", "--max-clients", max_clients.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd);
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        const std::string text = read_file(log);
        const std::size_t at = text.find("listening on 127.0.0.1:");
        if (at != std::string::npos && text.find("0x280") != std::string::npos) {
            unlink(log);
            return std::atoi(text.c_str() + at + std::strlen("listening on 127.0.0.1:"));
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "serve_load: adcserve did not start:\n%s\n", read_file(log).c_str());
    unlink(log);
    std::exit(2);
}

// ---- A measurement

const std::string query = "MEAS:VOLT? (@0)";

struct Figures {
    double per_second = 0;
    double p50_us = 0, p99_us = 0;
    double cpu_us = 0;  // the server's processor time a query, its threads together
    long long queries = 0, errors = 0;
};

struct Server {
    std::string name;
    int port;
    pid_t pid;
    std::string setup;     // sent once a connection, its answer checked ("" none)
    std::string expected;  // the answer to each query
    bool check_errors;     // SYST:ERR? at the end must say no error
};

// One client: connected and set up before `go`, queries until `end_ns`
// (and no more than a bound, so that the loop ends whatever the clock does).
void client(const Server& server, const std::atomic<bool>& go, const std::atomic<long long>& end_ns,
            std::vector<std::int64_t>& latencies_ns, long long& errors, std::atomic<int>& ready) {
    const int s = connect_to(server.port);
    std::string pending, answer;
    if (!server.setup.empty() && ask(s, pending, server.setup) != "1")
        ++errors;
    ready.fetch_add(1);
    while (!go.load())
        std::this_thread::yield();
    const std::string line = query + "\n";
    latencies_ns.reserve(1 << 16);
    for (long long i = 0; i < 50'000'000; ++i) {
        const auto started = Clock::now();
        if (started.time_since_epoch().count() >= end_ns.load(std::memory_order_relaxed))
            break;
        if (!send_all(s, line) || !read_line(s, pending, answer)) {
            ++errors;
            break;
        }
        latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
        if (answer != server.expected)
            ++errors;
    }
    if (server.check_errors && ask(s, pending, "SYST:ERR?") != "0,\"No error\"")
        ++errors;
    close(s);
}

// The processor time `pid` has used, in seconds, all its threads (user and
// system): a figure that a busy machine spoils far less than the time a
// query takes, since it counts none of the time the server waited.
double cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const std::size_t end = text.rfind(')');  // the program's name may hold blanks
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Figures measure(const Server& server, int clients, double seconds) {
    std::vector<std::vector<std::int64_t>> latencies(static_cast<std::size_t>(clients));
    std::vector<long long> errors(static_cast<std::size_t>(clients), 0);
    std::atomic<bool> go{false};
    std::atomic<long long> end_ns{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(client, std::cref(server), std::cref(go), std::cref(end_ns),
                             std::ref(latencies[static_cast<std::size_t>(i)]), std::ref(errors[static_cast<std::size_t>(i)]),
                             std::ref(ready));
    while (ready.load() < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpu_before = cpu_s(server.pid);
    const auto started = Clock::now();
    end_ns = (started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)))
                 .time_since_epoch()
                 .count();
    go = true;
    for (std::thread& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpu_s(server.pid) - cpu_before;
    std::vector<std::int64_t> all;
    Figures f;
    for (int i = 0; i < clients; ++i) {
        all.insert(all.end(), latencies[static_cast<std::size_t>(i)].begin(), latencies[static_cast<std::size_t>(i)].end());
        f.errors += errors[static_cast<std::size_t>(i)];
    }
    f.queries = static_cast<long long>(all.size());
    f.per_second = static_cast<double>(all.size()) / elapsed;
    f.cpu_us = all.empty() ? 0 : cpu / static_cast<double>(all.size()) * 1e6;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        f.p50_us = static_cast<double>(all[all.size() / 2]) / 1e3;
        f.p99_us = static_cast<double>(all[all.size() * 99 / 100]) / 1e3;
    }
    return f;
}

void print(const char* name, int clients, const Figures& f) {
    std::printf("  %-9s %2d clients: %9.0f queries a second, latency p50 %7.1f us, p99 %8.1f us, "
                "server CPU %5.1f us a query, %lld errors\n",
                name, clients, f.per_second, f.p50_us, f.p99_us, f.cpu_us, f.errors);
    std::fflush(stdout);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- Options

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: serve_load ADCSERVE [ADCSERVE...] [--rounds N] [--seconds S] [--clients 1,32] [--busy N]\n"
                 "  --rounds N    rounds, each adcserve and the echo at every number of clients (5)\n"
                 "  --seconds S   the length of one measurement (1)\n"
                 "  --clients L   the numbers of clients, comma-separated (1,32)\n"
                 "  --busy N      N processes spinning for the whole run (0)\n");
    std::exit(64);
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc && argv[i][0] != '-'; ++i)
        o.programs.push_back(argv[i]);
    if (o.programs.empty())
        usage();
    for (; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        char* end = nullptr;
        if (name == "--rounds") {
            o.rounds = static_cast<int>(std::strtol(value, &end, 10));
            if (*end || o.rounds < 1 || o.rounds > 1000)
                usage();
        } else if (name == "--seconds") {
            o.seconds = std::strtod(value, &end);
            if (*end || !(o.seconds > 0 && o.seconds <= 600))
                usage();
        } else if (name == "--busy") {
            o.busy = static_cast<int>(std::strtol(value, &end, 10));
            if (*end || o.busy < 0 || o.busy > 64)
                usage();
        } else if (name == "--clients") {
            o.clients.clear();
            for (std::stringstream list(value); list.good();) {
                std::string one;
                std::getline(list, one, ',');
                const long n = std::strtol(one.c_str(), &end, 10);
                if (one.empty() || *end || n < 1 || n > 1000)
                    usage();
                o.clients.push_back(static_cast<int>(n));
            }
        } else {
            usage();
        }
    }
    return o;
}

// Processes that keep a processor busy, for the figures of a busy machine.
std::vector<pid_t> start_spinners(int busy) {
    std::vector<pid_t> spinners;
    for (int i = 0; i < busy; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(3600);  // whatever happens to this run, an hour at most
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        spinners.push_back(pid);
    }
    return spinners;
}

// The echo first, then each adcserve, each with its own name; `expected`:
// the answer every query must get, the simulated card's channel 0.
std::vector<Server> start_servers(const Options& o, std::string& expected) {
    pid_t echo_pid = 0;
    const int echo_port = start_echo(echo_pid);
    std::vector<Server> servers{{"echo", echo_port, echo_pid, "", query, false}};
    for (std::size_t p = 0; p < o.programs.size(); ++p) {
        pid_t pid = 0;
        const int port = start_adcserve(o, o.programs[p], pid);
        const int probe = connect_to(port);
        std::string pending;
        expected = ask(probe, pending, "VOLT:AVER:COUN 1;:MEAS:VOLT? (@0)");
        close(probe);
        const std::string name = o.programs.size() == 1 ? "adcserve" : "adcserve" + std::to_string(p + 1);
        servers.push_back({name, port, pid, "VOLT:AVER:COUN 1;COUN?", expected, true});
        if (o.programs.size() > 1)
            std::printf("%s: %s\n", name.c_str(), o.programs[p]);
    }
    return servers;
}

// A measurement's figures, round by round, by server.
struct Series {
    std::vector<std::vector<double>> per_second, p50, p99, cpu, ratio;
};

// Every round measures each number of clients on each server, in turn: each
// round starts one server later, so that each comes first, and last.
std::vector<Series> measure_rounds(const Options& o, const std::vector<Server>& servers, long long& errors) {
    const std::size_t n = servers.size();
    std::vector<Series> series(o.clients.size());
    for (Series& s : series)
        s.per_second = s.p50 = s.p99 = s.cpu = s.ratio = std::vector<std::vector<double>>(n);
    for (int round = 0; round < o.rounds; ++round) {
        std::printf("round %d\n", round + 1);
        for (std::size_t c = 0; c < o.clients.size(); ++c) {
            std::vector<Figures> f(n);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t which = (k + static_cast<std::size_t>(round)) % n;
                f[which] = measure(servers[which], o.clients[c], o.seconds);
                print(servers[which].name.c_str(), o.clients[c], f[which]);
                errors += f[which].errors;
            }
            Series& s = series[c];
            for (std::size_t which = 0; which < n; ++which) {
                s.per_second[which].push_back(f[which].per_second);
                s.p50[which].push_back(f[which].p50_us);
                s.p99[which].push_back(f[which].p99_us);
                s.cpu[which].push_back(f[which].cpu_us);
                s.ratio[which].push_back(f[which].per_second > 0 ? f[0].per_second / f[which].per_second : 0);
            }
        }
    }
    return series;
}

void print_medians(const Options& o, const std::vector<Server>& servers, const std::vector<Series>& series) {
    std::printf("medians of %d rounds:\n", o.rounds);
    for (std::size_t c = 0; c < o.clients.size(); ++c) {
        const Series& s = series[c];
        for (std::size_t which = 0; which < servers.size(); ++which)
            std::printf("  %-9s %2d clients: %9.0f queries a second, latency p50 %7.1f us, p99 %8.1f us, "
                        "server CPU %5.1f us a query\n",
                        servers[which].name.c_str(), o.clients[c], median(s.per_second[which]), median(s.p50[which]),
                        median(s.p99[which]), median(s.cpu[which]));
        for (std::size_t which = 1; which < servers.size(); ++which) {
            std::printf("  %s / echo at %d clients: %.2fx the time a query (rounds:", servers[which].name.c_str(),
                        o.clients[c], median(s.ratio[which]));
            for (double r : s.ratio[which])
                std::printf(" %.2f", r);
            std::printf(")\n");
        }
    }
}

void stop_all(const std::vector<Server>& servers, const std::vector<pid_t>& spinners) {
    for (const Server& server : servers)
        kill(server.pid, server.check_errors ? SIGTERM : SIGKILL);  // adcserve ends cleanly; the echo is killed
    for (pid_t pid : spinners)
        kill(pid, SIGKILL);
    for (const Server& server : servers)
        waitpid(server.pid, nullptr, 0);
    for (pid_t pid : spinners)
        waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const std::vector<pid_t> spinners = start_spinners(o.busy);  // forked first, while this process has no thread
    std::string expected;
    const std::vector<Server> servers = start_servers(o, expected);
    std::printf("serve_load: MEAS:VOLT? (@0) answered %s; %d rounds of %g s a measurement%s\n", expected.c_str(),
                o.rounds, o.seconds, o.busy ? (", " + std::to_string(o.busy) + " processes spinning").c_str() : "");
    long long errors = 0;
    const std::vector<Series> series = measure_rounds(o, servers, errors);
    print_medians(o, servers, series);
    std::printf("%lld errors\n", errors);
    stop_all(servers, spinners);
    return errors ? 1 : 0;
}
