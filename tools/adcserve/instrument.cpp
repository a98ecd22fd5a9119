// A connection's instrument: a line carried out command by command, the
// error queue and the status bytes it feeds, and readings as answers.
#include "instrument.h"

#include "bench_file/scale.h"
#include "common/facts.h"
#include "common/text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace morvante::adcserve {

namespace error = scpi::error;

namespace {

// Event status register bits (IEEE 488.2), by the class of the error.
int esr_bit_of(int number) {
    if (number <= -100 && number > -200)
        return 32;  // command error
    if (number <= -200 && number > -300)
        return 16;  // execution error
    if (number <= -300 && number > -400)
        return 8;  // device-dependent error
    if (number <= -400 && number > -500)
        return 4;  // query error
    return 0;
}

// A reading in text: nine digits, as adcread writes volts in CSV (the float
// back from them is the same float); SCPI's not-a-number where it has none.
std::string reading_text(double value) {
    if (std::isnan(value)) {
        char text[16];
        std::snprintf(text, sizeof text, "%.2E", facts::scpi_not_a_number);
        return text;
    }
    return text::nine_digits(value);
}

// IEEE 488.2 definite-length block: #, the digits of the length, the length, the bytes.
std::string block(const std::string& bytes) {
    const std::string length = std::to_string(bytes.size());
    std::string text;
    text.reserve(bytes.size() + length.size() + 2);
    return text.append("#").append(std::to_string(length.size())).append(length).append(bytes);
}

template <class T>
void put(std::string& bytes, T value, bool swapped) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    // The machine's own order is least significant byte first (x86): NORMal
    // is the other, as IEEE 488.2 has it.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes += static_cast<char>(raw[swapped ? i : sizeof(T) - 1 - i]);
}

// One number of an answer, in the format the settings ask for.
void put_number(const Settings& s, double value, std::string& text, std::string& bytes, bool time) {
    switch (s.format) {
    case Format::ascii: {
        if (!text.empty())
            text += ',';
        if (time) {
            char when[32];
            std::snprintf(when, sizeof when, "%.6f", value);
            text += when;
        } else {
            text += reading_text(value);
        }
        break;
    }
    case Format::real32: put(bytes, std::isnan(value) ? static_cast<float>(facts::scpi_not_a_number) : static_cast<float>(value), s.swapped); break;
    case Format::real64: put(bytes, std::isnan(value) ? facts::scpi_not_a_number : value, s.swapped); break;
    }
}

}  // namespace

Instrument::Instrument(const Shared& shared) : shared_(shared), acquisition_(new Acquisition(*shared.card)) {}

void Instrument::queue_error(int number, const std::string& why) {
    esr_ |= esr_bit_of(number);
    if (errors_.size() >= error_queue_depth) {
        errors_.back() = Error{error::queue_overflow, ""};
        return;
    }
    errors_.push_back(Error{number, why});
}

void Instrument::refuse(int number, const std::string& why) {
    queue_error(number, why);
    line_ended_ = true;
}

bool Instrument::settled(const scpi::Call& call) {
    if (!acquisition_->running())
        return true;
    queue_error(error::settings_conflict, call.header + " while an acquisition runs: ABORt it first");
    return false;
}

void Instrument::execute(std::string_view line, std::string& out) {
    // Answers go straight onto `out`, each once: a line's answers are the
    // largest thing a client can ask for, and a copy of them would double it.
    const std::size_t before = out.size();
    bool any = false;
    line_ended_ = false;
    for (const scpi::Parsed& p : scpi::parse_line(line, commands())) {
        note_overflow();
        if (out.size() - before > most_unsent) {
            queue_error(error::out_of_memory, "the answers to this line passed " + std::to_string(most_unsent) +
                                                  " bytes: the rest of it was not carried out");
            break;
        }
        if (p.error != error::none) {
            queue_error(p.error, p.why);
            break;
        }
        std::string answer;
        answered_ = false;
        (p.call.query ? p.command->query : p.command->set)(*this, p.call, answer);
        if (p.call.query && (!answer.empty() || answered_)) {
            if (any)
                out += ';';
            if (out.empty())
                out.swap(answer);
            else
                out += answer;
            any = true;
        }
        if (line_ended_)
            break;
    }
    if (any)
        out += '\n';
}

std::string Instrument::readings(const std::vector<Row>& rows, const std::vector<int>& channels) {
    std::string text, bytes;
    int without_value = -1;  // a channel that had no reading, for the error
    for (const Row& row : rows) {
        if (settings_.timestamps)
            put_number(settings_, row.elapsed_s, text, bytes, true);
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const int channel = channels[i];
            const double volts = row.volts[i];
            if (std::isnan(volts) && without_value < 0)
                without_value = channel;
            const bool scaled = settings_.scaled[channel] && !std::isnan(volts);
            const bench::Scale& scale = shared_.bench.channels[static_cast<std::size_t>(channel)].scale;
            put_number(settings_, scaled ? bench::value_of(scale, volts) : volts, text, bytes, false);
        }
    }
    answered_ = true;
    if (without_value >= 0)
        queue_error(error::data_stale, "no reading on channel " + std::to_string(without_value) +
                                           ": its conversions timed out");
    return settings_.format == Format::ascii ? text : block(bytes);
}

bool Instrument::wait_for_end() {
    while (!acquisition_->wait_end(0.2))
        if (given_up())
            return false;
    return true;
}

bool Instrument::given_up() { return (shared_.stop && *shared_.stop) || (gone_ && gone_()); }

void Instrument::note_overflow() {
    if (acquisition_->overflowed())
        queue_error(error::out_of_memory, "the acquisition's buffer held " + std::to_string(most_rows) +
                                              " readings and it ended: DATA:REMove? takes them as they come");
}

int Instrument::status_byte() const {
    constexpr int error_queue = 4, event_summary = 32, service_request = 64;
    int stb = (errors_.empty() ? 0 : error_queue) | ((esr_ & ese_) ? event_summary : 0);
    return stb & sre_ ? stb | service_request : stb;
}

}  // namespace morvante::adcserve
