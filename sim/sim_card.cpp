/*
 * Simulates the card's ports. Writing the start byte to a channel's high-byte port samples that
 * channel's signal, turns the volts into a code from 0 to 4095, and schedules the conversion's end
 * one conversion time later. Reading the status port or a data port first settles any conversion
 * that has finished, then gives the busy bits or the latched code. Every access and setting runs
 * under lock_, with the clock read inside it. reset puts back the default bench, counters and
 * noise seed.
 */
#include "sim_card.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace morvante::sim {

namespace {

// Returned for every read while the card is absent, and for ports that are neither status nor
// data.
constexpr std::uint8_t floating_bus = 0xFF;
constexpr std::uint8_t start_byte = 0xFF;
constexpr double mid_scale_code = 2047.5;
// Example: 0 V gives 2047.5 + 0.5, code 2048; +5.12 V gives 4094.5 + 0.5, code 4095; +1.25 V gives
// code 2547.
constexpr double volts_per_code = 5.12 / 2047;
constexpr std::int64_t far_future_us = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t noise_seed = 0x9E3779B97F4A7C15u;

// Which channel a data port belongs to, and whether it is the high byte.
bool decode_data_port(std::uint32_t port, int& channel, bool& high_byte) {
    // Ports from base_port up to, but not including, status_port are data ports. Even offsets are
    // high bytes, so base_port + 0 and + 1 belong to channel 0.
    if (port < SimCard::base_port || port >= SimCard::status_port)
        return false;
    const std::uint32_t offset = port - SimCard::base_port;
    channel = static_cast<int>(offset / 2);
    high_byte = (offset % 2) == 0;
    return true;
}

// now + span, without overflow: a conversion time of years ends in the far future.
std::int64_t later(std::int64_t now, std::int64_t span) {
    return now > far_future_us - span ? far_future_us : now + span;
}

}  // namespace

SimCard::SimCard(Clock clock) : clock_(clock ? clock : steady_clock_us) {
    reset();
}

std::int64_t SimCard::steady_clock_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int SimCard::code_for(double volts) {
    const double exact = volts / volts_per_code + mid_scale_code;
    if (!(exact > 0.0))       // also catches NaN
        return 0;
    if (exact >= 4095.0)
        return 4095;
    return static_cast<int>(exact + 0.5);
}

// A standard normal deviate (Box-Muller on a xorshift64* stream): the same
// sequence on every run, so a noisy bench is repeatable.
double SimCard::gaussian() {
    auto uniform = [this] {
        noise_state_ ^= noise_state_ >> 12;
        noise_state_ ^= noise_state_ << 25;
        noise_state_ ^= noise_state_ >> 27;
        const std::uint64_t bits = noise_state_ * 0x2545F4914F6CDD1Du;
        // The top 53 bits plus a half, divided by 2^53, lie strictly between 0 and 1, so log(u)
        // below stays finite.
        return (static_cast<double>(bits >> 11) + 0.5) / 9007199254740992.0;  // (0, 1)
    };
    const double u = uniform(), v = uniform();
    // Only the cosine half of the Box-Muller pair is used, so each deviate takes two draws from
    // the stream.
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

double SimCard::signal_seconds(std::int64_t now_us) {
    const std::int64_t n = conversions_started_++;
    if (signal_time_ == SignalTime::per_conversion)
        return static_cast<double>(n) * static_cast<double>(conversion_us_) * 1e-6;
    if (n == 0)
        origin_us_ = now_us;
    return static_cast<double>(now_us - origin_us_) * 1e-6;
}

double SimCard::sample(const Channel& ch, double seconds) {
    const double volts = ch.signal.at(seconds);
    return ch.signal.noise_sigma > 0.0 ? volts + ch.signal.noise_sigma * gaussian() : volts;
}

void SimCard::settle(Channel& ch, std::int64_t now_us) {
    // A stuck card never finishes: converting stays set and the latched code keeps its old value.
    if (ch.converting && behaviour_ != Behaviour::stuck && now_us >= ch.done_at_us) {
        ch.converting = false;
        ch.latched_code = ch.pending_code;
    }
}

void SimCard::write(std::uint32_t port, std::uint8_t value) {
    int channel;
    bool high_byte;
    // Only the start byte written to a high-byte port starts a conversion; every other write is
    // ignored without taking the lock.
    if (!decode_data_port(port, channel, high_byte) || !high_byte || value != start_byte)
        return;
    const Hold hold(lock_);
    const std::int64_t now = clock_();  // under the lock: times follow the order of accesses
    // With dies-after:2, the first two starts convert while the count goes 2, 1, 0, and the third
    // finds 0 and makes the card absent from then on.
    if (conversions_left_ == 0)
        behaviour_ = Behaviour::absent;  // the card has died
    else if (conversions_left_ > 0)
        --conversions_left_;
    if (behaviour_ != Behaviour::absent) {
        Channel& ch = channels_[channel];
        const double volts = sample(ch, signal_seconds(now));
        ch.converting = true;
        // pending_code is left as it was and no clock time reaches the end, so the channel stays
        // busy and its data ports keep the previous code.
        if (std::isnan(volts)) {  // a gap in a recording: this conversion never ends
            ch.done_at_us = far_future_us;
        } else {
            ch.pending_code = code_for(volts);
            ch.done_at_us = later(now, conversion_us_);
        }
    }
}

std::uint8_t SimCard::read(std::uint32_t port) {
    const Hold hold(lock_);
    const std::int64_t now = clock_();  // under the lock: times follow the order of accesses
    std::uint8_t byte = floating_bus;
    int channel;
    bool high_byte;
    if (behaviour_ == Behaviour::absent) {
        // nothing drives the bus
    } else if (port == status_port) {
        byte = 0;
        for (int c = 0; c < 2; ++c) {
            settle(channels_[c], now);
            if (channels_[c].converting && behaviour_ != Behaviour::status_zero)
                byte |= static_cast<std::uint8_t>(1u << c);
        }
    } else if (decode_data_port(port, channel, high_byte)) {
        Channel& ch = channels_[channel];
        settle(ch, now);
        // Example: code 2547 (0x9F3) reads 0x9F on the high byte and 0x30 on the low byte, which
        // holds the code's four lowest bits in its top four.
        byte = high_byte ? static_cast<std::uint8_t>(ch.latched_code >> 4)
                         : static_cast<std::uint8_t>((ch.latched_code & 0x0F) << 4);
    }
    return byte;
}

void SimCard::set_input(int channel, double volts) {
    set_signal(channel, Signal::constant(volts));
}

void SimCard::set_signal(int channel, const Signal& signal) {
    if (channel < 0 || channel > 1)
        return;
    const Hold hold(lock_);
    channels_[channel].signal = signal;
}

void SimCard::set_conversion_time_us(std::int64_t us) {
    const Hold hold(lock_);
    // A negative time is clamped to 0: a conversion that is found finished at the next read.
    conversion_us_ = us < 0 ? 0 : us;
}

void SimCard::set_behaviour(Behaviour behaviour) {
    const Hold hold(lock_);
    behaviour_ = behaviour;
}

Behaviour SimCard::behaviour() const {
    const Hold hold(lock_);
    return behaviour_;
}

void SimCard::set_dies_after(std::int64_t conversions) {
    const Hold hold(lock_);
    conversions_left_ = conversions < 0 ? never : conversions;
}

void SimCard::set_signal_time(SignalTime time) {
    const Hold hold(lock_);
    signal_time_ = time;
}

void SimCard::reset() {
    const Hold hold(lock_);
    for (int c = 0; c < 2; ++c)
        channels_[c] = Channel{Signal::constant(default_input_volts[c])};
    conversion_us_ = default_conversion_us;
    behaviour_ = Behaviour::working;
    signal_time_ = SignalTime::real;
    conversions_started_ = 0;
    origin_us_ = 0;
    conversions_left_ = never;
    noise_state_ = noise_seed;
}

}  // namespace morvante::sim
