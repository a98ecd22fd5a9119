// The request reading on Boost.Beast's parser: the only file that includes
// Beast (a few seconds of compiling each), fed the connection's bytes by
// http.cpp. Beast checks the request line, the header fields, the framing
// (Content-Length, chunked) and the bounds; this file turns its result into
// a Request or a refusal's status.
#include "http_request.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cctype>

#if defined(_WIN32) && !defined(_WIN64)
// Boost.System words a Windows error code (its system category, which every
// error_code refers to) through FormatMessageW, which Windows 95 lacks: the
// program would not load there. Nothing here asks for those words (Beast's
// errors have their own), so the import's pointer is set here instead, to a
// stand-in that finds no message, and Boost says "Unknown error (N)".
extern "C" {
static unsigned long __stdcall no_wide_message(unsigned long, const void*, unsigned long, unsigned long, wchar_t*,
                                                unsigned long, void*) {
    return 0;
}
void* adcserve_no_wide_message __asm__("__imp__FormatMessageW@28") = reinterpret_cast<void*>(&no_wide_message);
}
#endif

namespace morvante::adcserve::http {

namespace beast = boost::beast;

struct RequestReader::Parser {
    Parser() {
        p.header_limit(static_cast<std::uint32_t>(longest_head));
        p.body_limit(static_cast<std::uint64_t>(longest_body));
        // The body is read as it comes, not only once it is whole, so that
        // a chunked body past the bound is refused at its first excess.
        p.eager(true);
    }
    beast::http::request_parser<beast::http::string_body> p;
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {}
RequestReader::~RequestReader() = default;

void RequestReader::reset() {
    parser_ = std::make_unique<Parser>();
    state_ = State::more;
    status_ = 0;
    why_.clear();
    request_ = Request{};
    keep_alive_ = false;
    started_ = false;
}

void RequestReader::refuse(int status, std::string why) {
    state_ = State::refused;
    status_ = status;
    why_ = std::move(why);
    keep_alive_ = false;
}

namespace {

// Beast's error, as the client is told it.
void refusal_of(const beast::error_code& ec, int& status, std::string& why) {
    if (ec == beast::http::error::header_limit) {
        status = 431;
        why = "the request line and headers pass " + std::to_string(longest_head) + " bytes";
    } else if (ec == beast::http::error::body_limit) {
        status = 413;
        why = "the request's body passes " + std::to_string(longest_body) + " bytes";
    } else {
        status = 400;
        why = "not an HTTP request: " + ec.message();
    }
}

}  // namespace

std::size_t RequestReader::feed(const char* data, std::size_t size) {
    if (state_ != State::more || size == 0)
        return 0;
    started_ = true;
    std::size_t taken = 0;
    // Beast takes a head only once it is whole (none of it before), then
    // the body as it comes: a few turns read what came in one piece.
    while (taken < size && !parser_->p.is_done()) {
        beast::error_code ec;
        const std::size_t used = parser_->p.put(boost::asio::buffer(data + taken, size - taken), ec);
        taken += used;
        if (ec == beast::http::error::need_more)
            break;
        if (ec) {
            int status = 400;
            std::string why;
            refusal_of(ec, status, why);
            refuse(status, why);
            return taken;
        }
        if (used == 0)
            break;
    }
    if (parser_->p.is_done())
        take();
    return taken;
}

void RequestReader::end() {
    if (state_ == State::more && started_)
        refuse(400, "the request ended unfinished");
}

// The whole request, checked beyond what Beast checks (which takes HTTP/1.0
// and 1.1 alone): a target that is a path.
void RequestReader::take() {
    const auto& m = parser_->p.get();
    const std::string_view target(m.target().data(), m.target().size());
    if (target.empty() || target.front() != '/') {
        refuse(400, "the request's target is not a path");
        return;
    }
    const std::size_t question = target.find('?');
    std::string why;
    if (const int status = decode_path(target.substr(0, question), request_.path, why)) {
        refuse(status, why);
        return;
    }
    if (question != std::string_view::npos)
        request_.query = std::string(target.substr(question + 1));
    request_.method = std::string(m.method_string());
    for (const auto& field : m) {
        std::string name(field.name_string());
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        request_.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    request_.body = m.body();
    keep_alive_ = m.keep_alive();
    state_ = State::whole;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool all_of_chars(std::string_view text, std::string_view chars) {
    return !text.empty() && text.find_first_not_of(chars) == std::string_view::npos;
}

}  // namespace

bool known_host(std::string_view host, std::string_view machine) {
    if (!host.empty() && host.front() == '[') {  // [v6] or [v6]:port
        const std::size_t end = host.find(']');
        const std::string_view rest = end == std::string_view::npos ? "x" : host.substr(end + 1);
        return end != std::string_view::npos && all_of_chars(host.substr(1, end - 1), "0123456789abcdefABCDEF:.") &&
               (rest.empty() || (rest.front() == ':' && all_of_chars(rest.substr(1), "0123456789")));
    }
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        if (!all_of_chars(host.substr(colon + 1), "0123456789"))
            return false;
        host = host.substr(0, colon);
    }
    const std::string name = lower(host);
    const std::string own = lower(machine);
    if (all_of_chars(name, "0123456789."))
        return true;
    if (name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0))
        return true;
    return !own.empty() && (name == own || name.rfind(own + ".", 0) == 0);
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

int decode_path(std::string_view text, std::string& path, std::string& why) {
    path.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            path += text[i];
            continue;
        }
        const bool two = i + 2 < text.size();
        const int high = two ? hex_digit(text[i + 1]) : -1;
        const int low = two ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            why = "a '%' in the path not followed by two hexadecimal digits";
            return 400;
        }
        const char ch = static_cast<char>(high * 16 + low);
        if (ch == '\0') {
            why = "a NUL (%00) in the path";
            return 400;
        }
        if (ch == '/' || ch == '\\') {
            why = "no page has an encoded slash or backslash in its path";
            return 404;
        }
        path += ch;
        i += 2;
    }
    return 0;
}

}  // namespace morvante::adcserve::http
