// fuzz_http: any bytes as what a client sends to adcserve's HTTP side, read
// as the connection reads them (http_request.h). The first byte picks how
// the rest comes: in pieces of 1 to 256 bytes, as a slow client's or a fast
// one's. Whatever comes, the reader keeps its promises: it never throws, it
// takes no byte it was not given, the bytes it leaves of a request not yet
// whole never pass most_untaken (a head, a chunk-size line with its
// extensions, trailers: past their bound it refuses), a refusal's status is
// one the server sends, 100 Continue is due at most once a request and only
// while it is unfinished, and a whole request's path is a path (a '/' first,
// no NUL) with a body within its bound and its header names in lower case.
// After each whole request the rest is read as the next one, as a
// pipelining client's.
#include "http_request.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace morvante::adcserve::http;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_http: %s\n", what);
    std::abort();
}

void check_request(const RequestReader& reader) {
    const Request& r = reader.request();
    if (r.path.empty() || r.path.front() != '/')
        broken("a whole request whose path does not begin with '/'");
    if (r.path.find('\0') != std::string::npos)
        broken("a NUL in a whole request's path");
    if (r.method.empty())
        broken("a whole request without a method");
    if (r.body.size() > longest_body)
        broken("a body past its bound taken");
    for (const auto& [name, value] : r.headers)
        for (char ch : name)
            if (ch >= 'A' && ch <= 'Z')
                broken("a header name not in lower case");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    RequestReader reader;
    std::string buffer;
    int continues = 0;  // of the request under way
    for (std::size_t at = 0; at < bytes.size() || !buffer.empty();) {
        const std::size_t given = at < bytes.size() ? std::min(piece, bytes.size() - at) : 0;
        buffer.append(bytes, at, given);
        at += given;
        std::size_t taken = 0;
        try {
            taken = reader.feed(buffer.data(), buffer.size());
        } catch (...) {
            broken("the reader threw: it would end the connection's thread");
        }
        if (taken > buffer.size())
            broken("took more bytes than it was given");
        buffer.erase(0, taken);
        if (reader.continue_now()) {
            if (reader.state() != RequestReader::State::more)
                broken("100 Continue due for a request whole or refused");
            if (++continues > 1)
                broken("100 Continue due twice for one request");
        }
        switch (reader.state()) {
        case RequestReader::State::more:
            // A head is taken only whole, a chunk-size line only whole, the
            // trailers only all together: what is left of them past the
            // bound must have been refused.
            if (buffer.size() > most_untaken)
                broken("a part of a request past its bound neither taken nor refused");
            if (given == 0)
                return 0;  // all given, the request unfinished
            break;
        case RequestReader::State::refused:
            if (reader.status() != 400 && reader.status() != 404 && reader.status() != 413 && reader.status() != 417 &&
                reader.status() != 431 && reader.status() != 501)
                broken("a refusal with a status the server does not send");
            if (reader.why().empty())
                broken("a refusal without its reason");
            return 0;
        case RequestReader::State::whole:
            check_request(reader);
            reader.reset();
            continues = 0;
            break;
        }
    }
    return 0;
}
