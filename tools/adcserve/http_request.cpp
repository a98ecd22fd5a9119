// The request reading on Boost.Beast's parser: the only file that includes
// Beast (a few seconds of compiling each), fed the connection's bytes by
// http.cpp. Beast checks the request line, the header fields, the framing
// (Content-Length, chunked) and the bounds; this file turns its result into
// a Request or a refusal's status.
#include "http_request.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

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
    explicit Parser(std::uint64_t& chunk_left) {
        p.header_limit(static_cast<std::uint32_t>(longest_head));
        p.body_limit(static_cast<std::uint64_t>(longest_body));
        // Not eager: each turn of put() ends after the head, a chunk-size
        // line or a piece of a chunk's data, so that the head is checked
        // before any byte of the body is read, and each turn is given only
        // what the bound of the part under way leaves (RequestReader::read).
        p.eager(false);
        on_chunk = [&chunk_left](std::uint64_t size, beast::string_view, beast::error_code& ec) {
            chunk_left = size;
            ec = {};
        };
        p.on_chunk_header(on_chunk);
    }
    beast::http::request_parser<beast::http::string_body> p;
    // Beast holds a reference to it.
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk;
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>(chunk_left_)) {}
RequestReader::~RequestReader() = default;

void RequestReader::reset() {
    parser_ = std::make_unique<Parser>(chunk_left_);
    state_ = State::more;
    status_ = 0;
    why_.clear();
    request_ = Request{};
    keep_alive_ = false;
    started_ = false;
    head_taken_ = 0;
    after_head_ = 0;
    chunk_left_ = 0;
    continue_ = Continue::no;
}

void RequestReader::refuse(int status, std::string why) {
    state_ = State::refused;
    status_ = status;
    why_ = std::move(why);
    keep_alive_ = false;
}

bool RequestReader::continue_now() {
    if (continue_ != Continue::due || state_ != State::more)
        return false;
    continue_ = Continue::said;
    return true;
}

namespace {

// Beast's error, as the client is told it; `trailers` where the head has
// been read (Beast's header_limit then means a trailer field too long).
void refusal_of(const beast::error_code& ec, bool trailers, int& status, std::string& why) {
    if (ec == beast::http::error::header_limit) {
        status = 431;
        why = trailers ? "a trailer field longer than the server holds"
                       : "the request line and headers pass " + std::to_string(longest_head) + " bytes";
    } else if (ec == beast::http::error::body_limit) {
        status = 413;
        why = "the request's body passes " + std::to_string(longest_body) + " bytes";
    } else {
        status = 400;
        why = "not an HTTP request: " + ec.message();
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// A field's value as the list it is: its elements between commas, each in
// lower case without the spaces and tabs around it; empty elements, which
// a list may hold, dropped.
void add_elements(std::string_view value, std::vector<std::string>& into) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const std::size_t first = element.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            continue;
        element = element.substr(first, element.find_last_not_of(" \t") - first + 1);
        into.push_back(lower(element));
    }
}

// A client's word, quoted in a refusal: short, and only what prints.
std::string quoted(std::string_view word) {
    std::string out = "'";
    for (char ch : word.substr(0, 40))
        out += ch >= 0x20 && ch < 0x7F ? ch : '?';
    return out + (word.size() > 40 ? "...'" : "'");
}

}  // namespace

std::size_t RequestReader::feed(const char* data, std::size_t size) {
    if (state_ != State::more || size == 0)
        return 0;
    started_ = true;
    // Beast throws where a field is longer than its storage holds (64 KiB)
    // or memory runs out; the bounds keep the first from happening, and no
    // throw may end the connection's thread.
    try {
        return read(data, size);
    } catch (const std::length_error& e) {
        refuse(431, std::string("a field longer than the server holds: ") + e.what());
    } catch (const std::exception& e) {
        refuse(400, std::string("the request could not be read: ") + e.what());
    }
    return 0;
}

// What is left of the bound of the part being read: the head, or a chunked
// body's framing (its chunk-size lines and trailers together) with the rest
// of the chunk under way. A body of a Content-Length is bounded by Beast,
// which takes no byte past it.
std::size_t RequestReader::room() const {
    const auto& p = parser_->p;
    if (!p.is_header_done())
        return head_taken_ < longest_head ? longest_head - head_taken_ : 0;
    if (!p.chunked())
        return std::numeric_limits<std::size_t>::max();
    const std::size_t framing = after_head_ - p.get().body().size();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, longest_body));
    return (framing < longest_framing ? longest_framing - framing : 0) + chunk;
}

// Beast takes a head only once it is whole (none of it before, or its
// request line alone), then the body as it comes, a chunk-size line only
// whole, and the trailers only all together. Each turn is given no more than
// room(): where Beast wants more even so, the part under way passes its
// bound, and the request is refused; so Beast never holds a head, a line or
// trailers past their bound, and the caller never keeps more than
// most_untaken bytes for it.
std::size_t RequestReader::read(const char* data, std::size_t size) {
    auto& p = parser_->p;
    std::size_t taken = 0;
    while (taken < size && !p.is_done()) {
        const bool head = !p.is_header_done();
        const std::size_t left = room();
        const std::size_t given = std::min(size - taken, left);
        const std::size_t body_before = p.get().body().size();
        beast::error_code ec = beast::http::error::need_more;
        const std::size_t used = given == 0 ? 0 : p.put(boost::asio::buffer(data + taken, given), ec);
        taken += used;
        (head ? head_taken_ : after_head_) += used;
        if (p.chunked() && !head)
            chunk_left_ -= std::min<std::uint64_t>(chunk_left_, p.get().body().size() - body_before);
        if (ec && ec != beast::http::error::need_more) {
            int status = 400;
            std::string why;
            refusal_of(ec, !head, status, why);
            refuse(status, why);
            return taken;
        }
        if (head && p.is_header_done() && !check_head())
            return taken;
        if (ec == beast::http::error::need_more || used == 0) {
            if (given == left)
                refuse_past_room(data + taken, given - used);
            break;
        }
    }
    if (p.is_done() && state_ == State::more)
        take();
    return taken;
}

// The part under way has not ended within its bound: which one, and why.
// `pending`: what Beast was given of it, up to the bound.
void RequestReader::refuse_past_room(const char* pending, std::size_t size) {
    if (!parser_->p.is_header_done()) {
        refuse(431, "the request line and headers pass " + std::to_string(longest_head) + " bytes");
        return;
    }
    // A chunk-size line is taken once it is whole; one that is whole and
    // still waits is the last chunk's, whose trailers have not ended.
    std::string_view rest(pending, size);
    if (rest.starts_with("\r\n"))
        rest.remove_prefix(2);
    if (rest.find("\r\n") != std::string_view::npos)
        refuse(431, "the chunked body's trailer fields, with its chunk-size lines, pass " +
                        std::to_string(longest_framing) + " bytes");
    else
        refuse(413, "the chunked body's chunk-size lines pass " + std::to_string(longest_framing) +
                        " bytes (send it in fewer chunks, or with Content-Length)");
}

// The head, once whole, checked for what Beast lets through: a head whose
// request line and fields pass the bound together (Beast bounds each), and
// the framing that would let one client's body be read as another request
// (a smuggled request); and what the client expects of the server.
bool RequestReader::check_head() {
    const auto& p = parser_->p;
    const auto& m = p.get();
    if (head_taken_ > longest_head) {
        refuse(431, "the request line and headers pass " + std::to_string(longest_head) + " bytes");
        return false;
    }
    std::vector<std::string> codings, expectations;
    bool coded = false, length = false;
    // The request's headers are the head's fields, kept now: trailer fields
    // join the same list later, and are never taken for headers (they came
    // after the body, checked by nothing before the server).
    for (const auto& field : m) {
        request_.headers.emplace_back(lower(view(field.name_string())), std::string(view(field.value())));
        if (field.name() == beast::http::field::transfer_encoding) {
            coded = true;
            add_elements(view(field.value()), codings);
        } else if (field.name() == beast::http::field::content_length) {
            length = true;
        } else if (field.name() == beast::http::field::expect) {
            add_elements(view(field.value()), expectations);
        }
    }
    // The body's end must be certain: chunked alone, as the last coding, or
    // a Content-Length. Anything else (a coding after chunked, chunked and a
    // length, chunked in HTTP/1.0, which has no such coding) could be read
    // one way here and another by a proxy before this server, and the
    // connection is closed: 400. A coding before chunked leaves the end
    // certain, and is one this server does not decode: 501.
    if (coded) {
        if (m.version() < 11) {
            refuse(400, "Transfer-Encoding in an HTTP/1.0 request, which has none");
        } else if (length) {
            refuse(400, "both Transfer-Encoding and Content-Length: the body's end is not certain");
        } else if (codings.empty() || codings.back() != "chunked") {
            refuse(400, "a Transfer-Encoding that does not end in chunked: the body's end is not certain");
        } else if (std::count(codings.begin(), codings.end(), "chunked") > 1) {
            refuse(400, "chunked given twice in Transfer-Encoding");
        } else if (codings.size() > 1) {
            refuse(501, "the transfer coding " + quoted(codings.front()) +
                            " is not one this server decodes (chunked alone)");
        } else if (!p.chunked()) {
            refuse(400, "a Transfer-Encoding read as no chunked");
        }
        if (state_ == State::refused)
            return false;
    }
    for (const std::string& e : expectations)
        if (e != "100-continue") {
            refuse(417, "an expectation this server does not meet: " + quoted(e) + " (100-continue alone)");
            return false;
        }
    // An HTTP/1.0 client's 100-continue is not waited for: it may not know 100.
    if (!expectations.empty() && m.version() >= 11 && !p.is_done())
        continue_ = Continue::due;
    return true;
}

void RequestReader::end() {
    if (state_ == State::more && started_)
        refuse(400, "the request ended unfinished");
}

// The whole request, checked beyond what Beast checks (which takes HTTP/1.0
// and 1.1 alone): a target that is a path.
void RequestReader::take() {
    const auto& m = parser_->p.get();
    const std::string_view target = view(m.target());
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
    request_.method = std::string(view(m.method_string()));
    request_.version = m.version();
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
    return lower(name);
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

bool under_localhost(std::string_view name) {
    static constexpr std::string_view local = ".localhost";
    return name == "localhost" ||
           (name.size() > local.size() && name.compare(name.size() - local.size(), local.size(), local) == 0);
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
    if (under_localhost(name))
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
