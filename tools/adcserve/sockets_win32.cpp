// adcserve's sockets on Windows (sockets.h): Winsock 2 (ws2_32.dll: Windows
// 98 and later, 95 with the Winsock 2 update).
#include "sockets.h"

#include "addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// getaddrinfo and getnameinfo where ws2_32 has them (XP and later), its own
// IPv4 versions where it does not (98, Me, NT 4, 2000).
#include <wspiapi.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morvante::adcserve {

// Winsock's gethostname fails until WSAStartup has run (start_network), and that failure gives
// "localhost" here, as an empty name does.
std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

// GetComputerNameExA (Windows 2000 and later) looked up at run time, so
// that adcserve.exe still starts on 95 and 98, where the host name is all
// there is. Its DNS host name (1) and full DNS name (3): "lab-pc-3" and
// "lab-pc-3.physics.example.edu" where the PC has a primary DNS suffix.
std::vector<std::string> machine_names() {
    std::vector<std::string> given;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        given.push_back(name);
    using GetName = BOOL(WINAPI*)(int, LPSTR, LPDWORD);
    // GetProcAddress gives null where kernel32 has no GetComputerNameExA, which leaves the list
    // with the host name alone. size goes in as the buffer's size, and each call that fails or
    // gives an empty name adds nothing.
    if (auto get = reinterpret_cast<GetName>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetComputerNameExA"))))
        for (const int form : {1, 3}) {
            char dns[256] = {};
            DWORD size = sizeof dns;
            if (get(form, dns, &size) && dns[0])
                given.push_back(dns);
        }
    // There are no /etc files to read here, so names_in_configuration gets empty text for both.
    return names_in_configuration(given, "", "");
}

// Looked up at run time, not imported, so that adcserve.exe still starts
// where they are missing: RtlGenRandom (advapi32's SystemFunction036, XP and
// later), else CryptoAPI (Windows 95 OSR2 and 98 with Internet Explorer 3 or
// later, NT 4).
bool random_bytes(unsigned char* into, std::size_t size, std::string& why) {
    // why is written first, so each false result carries it.
    why = "Windows gives no random generator here (neither RtlGenRandom nor CryptoAPI): give --http-token-file";
    HMODULE advapi = LoadLibraryA("advapi32.dll");
    if (!advapi)
        return false;
    using GenRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);
    // RtlGenRandom is tried first; if it is missing or fails, the CryptoAPI route below is tried.
    if (auto gen = reinterpret_cast<GenRandom>(reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036"))))
        if (gen(into, static_cast<ULONG>(size)))
            return true;
    using Acquire = BOOL(WINAPI*)(ULONG_PTR*, LPCSTR, LPCSTR, DWORD, DWORD);
    using Generate = BOOL(WINAPI*)(ULONG_PTR, DWORD, BYTE*);
    using Release = BOOL(WINAPI*)(ULONG_PTR, DWORD);
    auto acquire = reinterpret_cast<Acquire>(reinterpret_cast<void*>(GetProcAddress(advapi, "CryptAcquireContextA")));
    auto generate = reinterpret_cast<Generate>(reinterpret_cast<void*>(GetProcAddress(advapi, "CryptGenRandom")));
    auto release = reinterpret_cast<Release>(reinterpret_cast<void*>(GetProcAddress(advapi, "CryptReleaseContext")));
    ULONG_PTR provider = 0;
    bool done = false;
    // PROV_RSA_FULL (1), CRYPT_VERIFYCONTEXT (0xF0000000): no key store.
    if (acquire && generate && release && acquire(&provider, nullptr, nullptr, 1, 0xF0000000u)) {
        done = generate(provider, static_cast<DWORD>(size), into) != FALSE;
        release(provider, 0);
    }
    return done;
}

// ---- Sockets -------------------------------------------------------------------

bool start_network(std::string& why) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        why = "Winsock 2 is not there (Windows 95 needs the Winsock 2 update)";
        return false;
    }
    return true;
}

namespace {

std::string error_words(int error) {
    char text[256] = {};
    // The system's own text for the code, or "Winsock error N" where it has none.
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                        0, text, sizeof text, nullptr))
        std::snprintf(text, sizeof text, "Winsock error %d", error);
    std::string words = text;
    // A message such as "The operation failed.\r\n" loses its trailing line break and period,
    // giving "The operation failed", so it can sit inside a longer message.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
        words.pop_back();
    return words;
}

void no_waiting(SOCKET s) {
    u_long on = 1;
    // FIONBIO with a nonzero value puts the socket into non-blocking mode.
    ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

Socket listen_on(const std::string& host, int port, bool& loopback, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        why = "no such address, " + host + ": " + error_words(e);
        return no_socket;
    }
    why = "no address of " + host;
    // Each resolved address is tried in order; the first that binds and listens wins, and why
    // keeps the last failure when none does.
    for (addrinfo* a = found; a; a = a->ai_next) {
        const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            why = error_words(WSAGetLastError());
            continue;
        }
        // Windows lets a second program bind a port that SO_REUSEADDR
        // marks; exclusive use refuses it, as Linux does.
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && listen(s, 64) == 0) {
            loopback = is_loopback(a->ai_addr);
            // The listener is made non-blocking once listen succeeds, so an accept after select
            // has reported a connection that has since gone returns at once.
            no_waiting(s);
            freeaddrinfo(found);
            return static_cast<Socket>(s);
        }
        why = "cannot listen on " + name_of(a->ai_addr, static_cast<int>(a->ai_addrlen)) + ": " +
              error_words(WSAGetLastError());
        closesocket(s);
    }
    freeaddrinfo(found);
    return no_socket;
}

int port_of(Socket listener) {
    sockaddr_storage address{};
    int size = sizeof address;
    if (getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return port_in(reinterpret_cast<sockaddr*>(&address));
}

Socket accept_within(Socket listener, double seconds, std::string& peer) {
    bool readable = false, writable = false;
    wait_socket(listener, false, seconds, readable, writable);
    if (!readable)
        return no_socket;
    sockaddr_storage address{};
    int size = sizeof address;
    const SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &size);
    if (s == INVALID_SOCKET)
        return no_socket;
    // Set on the accepted socket itself, so receive_some and send_some get WSAEWOULDBLOCK instead
    // of waiting.
    no_waiting(s);
    const int on = 1;
    // TCP_NODELAY sends each short answer at once instead of holding it back to join later bytes.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    peer = name_of(reinterpret_cast<sockaddr*>(&address), static_cast<int>(size));
    return static_cast<Socket>(s);
}

void wait_socket(Socket s, bool writing, double seconds, bool& readable, bool& writable) {
    fd_set reads, writes, failures;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&failures);
    FD_SET(static_cast<SOCKET>(s), &reads);
    FD_SET(static_cast<SOCKET>(s), &failures);
    if (writing)
        FD_SET(static_cast<SOCKET>(s), &writes);
    timeval limit{};
    if (seconds > 0) {
        // Split into whole seconds and microseconds: 2.5 gives 2 s and 500000 µs. With zero or
        // less the timeval stays zero and select only polls.
        limit.tv_sec = static_cast<long>(seconds);
        limit.tv_usec = static_cast<long>((seconds - static_cast<double>(limit.tv_sec)) * 1e6);
    }
    readable = writable = false;
    // Winsock ignores select's first argument, so 0 is enough. A socket in the failure set counts
    // as readable, so the read that follows says what happened.
    if (select(0, &reads, writing ? &writes : nullptr, &failures, &limit) <= 0)
        return;
    readable = FD_ISSET(static_cast<SOCKET>(s), &reads) || FD_ISSET(static_cast<SOCKET>(s), &failures);
    writable = writing && FD_ISSET(static_cast<SOCKET>(s), &writes);
}

long receive_some(Socket s, char* into, std::size_t most) {
    // recv takes an int length, so at most 1 MiB is asked for per call; 0 (the other end's orderly
    // end) and every error but WSAEWOULDBLOCK give -1.
    const int n = recv(static_cast<SOCKET>(s), into, static_cast<int>(most > 1 << 20 ? 1 << 20 : most), 0);
    if (n > 0)
        return n;
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
        return 0;
    return -1;
}

long send_some(Socket s, const char* from, std::size_t size) {
    // Capped at 1 MiB per call to fit send's int length; a larger buffer is taken in parts, the
    // returned count telling how much went.
    const int n = send(static_cast<SOCKET>(s), from, static_cast<int>(size > 1 << 20 ? 1 << 20 : size), 0);
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool wait_writable(Socket s, double seconds) {
    fd_set writes, failures;
    FD_ZERO(&writes);
    FD_ZERO(&failures);
    FD_SET(static_cast<SOCKET>(s), &writes);
    FD_SET(static_cast<SOCKET>(s), &failures);
    // Zero or less leaves the timeval zero, so select returns at once; a socket in the failure set
    // also counts as ready.
    timeval limit{};
    if (seconds > 0) {
        limit.tv_sec = static_cast<long>(seconds);
        limit.tv_usec = static_cast<long>((seconds - static_cast<double>(limit.tv_sec)) * 1e6);
    }
    // A failed connection reads as writable: the send says so.
    return select(0, nullptr, &writes, &failures, &limit) > 0;
}

Peer peer_state(Socket s) {
    bool readable = false, writable = false;
    // A zero wait first tells whether anything is there; with nothing to read, the connection
    // counts as open and recv is not called.
    wait_socket(s, false, 0, readable, writable);
    if (!readable)
        return Peer::open;
    char byte;
    // Peeking leaves the byte for receive_some: data waiting means open, and 0 means the other end
    // has ended its sending.
    const int n = recv(static_cast<SOCKET>(s), &byte, 1, MSG_PEEK);
    if (n > 0)
        return Peer::open;
    if (n == 0)
        return Peer::ended;
    return WSAGetLastError() == WSAEWOULDBLOCK ? Peer::open : Peer::failed;
}

// SD_BOTH and SD_SEND are Winsock's names for shutdown's both-ways and sending-only modes; a
// socket here is freed with closesocket, not close.
void shut_socket(Socket s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void shut_sending(Socket s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }
void close_socket(Socket s) { closesocket(static_cast<SOCKET>(s)); }

}  // namespace morvante::adcserve
