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

std::string lower(std::string_view text);  // with the names' helpers, below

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
    if (!decode_path(target.substr(0, question), request_.path, why)) {
        refuse(400, why);
        return;
    }
    if (question != std::string_view::npos)
        request_.query = std::string(target.substr(question + 1));
    request_.method = std::string(view(m.method_string()));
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

bool decode_path(std::string_view text, std::string& path, std::string& why) {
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
            return false;
        }
        const char ch = static_cast<char>(high * 16 + low);
        if (ch == '\0') {
            why = "a NUL (%00) in the path";
            return false;
        }
        path += ch;
        i += 2;
    }
    return true;
}

}  // namespace morvante::adcserve::http
