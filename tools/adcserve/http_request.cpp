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
    request_.version = m.version();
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

bool digit(char ch) { return ch >= '0' && ch <= '9'; }
bool letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// RFC 3986's reg-name: unreserved, sub-delims and %XX escapes. A Host of
// any other byte (a blank, a quote, a byte above 127: browsers send a
// name in its ASCII form) is no name.
bool reg_name(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (letter(ch) || digit(ch) || std::string_view("-._~!$&'()*+,;=").find(ch) != std::string_view::npos)
            continue;
        if (ch == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// A decimal number of 0 to `most` in 1 to `digits` digits, without a
// leading zero where `leading_zero` is false (inet_pton refuses "010").
bool decimal(std::string_view text, std::size_t digits, long most, bool leading_zero) {
    if (text.empty() || text.size() > digits || (!leading_zero && text.size() > 1 && text[0] == '0'))
        return false;
    long value = 0;
    for (char ch : text) {
        if (!digit(ch))
            return false;
        value = value * 10 + (ch - '0');
    }
    return value <= most;
}

bool ipv4(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        if ((dot == std::string_view::npos) != (part == 3))
            return false;
        if (!decimal(text.substr(0, dot), 3, 255, false))
            return false;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return true;
}

// RFC 4291's text forms: eight groups of 1 to 4 hexadecimal digits, one
// "::" at most standing for one or more groups of zeros, and the last two
// groups as a dotted quad where given so ("::ffff:127.0.0.1").
bool ipv6(std::string_view text) {
    const std::size_t gap = text.find("::");
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
        return false;
    // Each side of the gap, or the whole: groups separated by single colons.
    const auto groups = [](std::string_view side, bool last, int& count) {
        count = 0;
        if (side.empty())
            return true;
        for (;;) {
            const std::size_t colon = side.find(':');
            const std::string_view group = side.substr(0, colon);
            if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
                count += 2;
                return ipv4(group);
            }
            if (group.empty() || group.size() > 4)
                return false;
            for (char ch : group)
                if (hex_digit(ch) < 0)
                    return false;
            ++count;
            if (colon == std::string_view::npos)
                return true;
            side = side.substr(colon + 1);
        }
    };
    int before = 0, after = 0;
    if (gap == std::string_view::npos)
        return groups(text, true, before) && before == 8;
    return groups(text.substr(0, gap), false, before) && groups(text.substr(gap + 2), true, after) &&
           before + after <= 7;
}

}  // namespace

bool read_host(std::string_view text, HostValue& value) {
    std::string_view host = text, port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? std::string_view() : rest;
        if (!ipv6(host))
            return false;
        value.kind = HostValue::Kind::ipv6;
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon);
        }
        if (!reg_name(host))
            return false;
        value.kind = ipv4(host) ? HostValue::Kind::ipv4 : HostValue::Kind::name;
    }
    // A port: its colon, then 1 to 5 digits up to 65535 (no TCP port is
    // more; a colon alone says no port, which no client sends).
    if (!port.empty() && !decimal(port.substr(1), 5, 65535, true))
        return false;
    value.host = std::string(host);
    return true;
}

std::string plain_name(std::string_view name) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    std::string out(name);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    std::string_view label;
    for (std::size_t from = 0;;) {
        const std::size_t dot = name.find('.', from);
        label = name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char ch : label)
            if (!letter(ch) && !digit(ch) && ch != '-')
                return false;
        if (dot == std::string_view::npos)
            break;
        from = dot + 1;
    }
    return label.find_first_not_of("0123456789") != std::string_view::npos;
}

bool known_host(std::string_view host, const std::vector<std::string>& names) {
    HostValue value;
    if (!read_host(host, value))
        return false;
    if (value.kind != HostValue::Kind::name)
        return true;
    if (!dns_name(value.host))  // "vm..", "", a '_' or an escape: no name of this server
        return false;
    const std::string name = plain_name(value.host);
    static constexpr std::string_view local = ".localhost";
    if (name == "localhost" || (name.size() > local.size() && name.compare(name.size() - local.size(), local.size(), local) == 0))
        return true;
    for (const std::string& own : names)
        if (name == own)
            return true;
    return false;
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
