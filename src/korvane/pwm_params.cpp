// PWMManager.set_duty_cycle, set_frequency, set_period, set_pulse_width and the
// four getters. The kernel's period and duty_cycle files are the only record of
// a channel's timing: setters write them, getters read them back.
//
// Every method: take the channel table lock, find the channel, take its lock,
// work, let go in reverse order.
#include <cmath>

#include "korvane/pwm_methods.hpp"
#include "korvane/pwm_values.hpp"
#include "periph/pwm_channel.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"

namespace korvane {

namespace {

// Runs `f(channel)` with the channel table lock and the channel's lock held.
template <class F>
auto with_channel(ChannelTableCell& table, uint8_t channel, F&& f) -> decltype(f(std::declval<periph::PwmChannel&>())) {
    // Locks are taken table first, channel second; both guards are locals, so each return releases
    // them in reverse order, the channel lock first.
    auto t = table.lock("PWM channel table lock");
    if (!t.ok()) return std::move(t).error();
    auto it = t->channels.find(channel);
    // A channel number with no table entry, such as one never set up, ends here.
    if (it == t->channels.end()) return Error::value(kChannelNotInitialized);
    auto ch = it->second->lock("PWM channel lock");
    if (!ch.ok()) return std::move(ch).error();
    // f runs with both locks held, so it must not take either lock again; its return type, Status
    // or Result<double>, is this function's too, and the errors above convert to it.
    return f(**ch);
}

// "20ms", "1.5ms", "20.000001ms", "2.5s", "500µs", "0ns".
std::string duration_text(uint64_t ns) {
    uint64_t unit;
    const char* suffix;
    int digits;
    // Picks the largest unit not above ns; digits is the number of decimal places one unit spans,
    // e.g. 6 for ms, since 1 ms is 10^6 ns.
    if (ns >= 1'000'000'000) {
        unit = 1'000'000'000, suffix = "s", digits = 9;
    } else if (ns >= 1'000'000) {
        unit = 1'000'000, suffix = "ms", digits = 6;
    } else if (ns >= 1'000) {
        unit = 1'000, suffix = "\u00b5s", digits = 3;
    } else {
        return std::to_string(ns) + "ns";
    }
    std::string out = std::to_string(ns / unit);
    // 1,500,000 ns gives whole part 1 and remainder 500000, rendered "5" below, so "1.5ms"; an
    // exact multiple has no fraction.
    if (uint64_t rem = ns % unit) {
        std::string frac = std::to_string(rem);
        // Leading zeros put the remainder in the right places: 20,000,001 ns has remainder 1,
        // padded to "000001", so "20.000001ms".
        frac.insert(0, size_t(digits) - frac.size(), '0');
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + suffix;
}

// Milliseconds to whole nanoseconds; a value that has none is refused by name.
Result<uint64_t> ms_to_ns(double ms, const char* lead) {
    // Milliseconds become seconds for periph::seconds_to_ns; when it yields nothing, the caller's
    // lead names the parameter in the error.
    auto ns = periph::seconds_to_ns(ms / 1000);
    if (!ns) return value_condition_error(lead, ms);
    return *ns;
}

constexpr const char* kPeriodNotNs = "Period must be a number of milliseconds that fits in 64-bit nanoseconds, ";
constexpr const char* kPulseNotNs = "Pulse width must be a number of milliseconds that fits in 64-bit nanoseconds, ";

Status set_duty_cycle(ChannelTableCell& table, uint8_t channel, double duty_cycle) {
    // Both bounds are inclusive; NaN fails every comparison, hence the explicit isnan test.
    if (duty_cycle > 100 || duty_cycle < 0 || std::isnan(duty_cycle))
        return Error::value("Duty cycle must be between 0 and 100, current value " + format_number(duty_cycle) +
                            " does not meet this condition");
    // The channel takes a ratio: 75 becomes 0.75.
    return with_channel(table, channel, [&](periph::PwmChannel& ch) { return ch.set_duty_ratio(duty_cycle / 100); });
}

Status set_frequency(ChannelTableCell& table, uint8_t channel, double frequency_hz) {
    if (std::isnan(frequency_hz)) return value_condition_error("Frequency must be greater than 0, ", frequency_hz);
    if (frequency_hz <= 0) return Error::value("Frequency must be greater than 0");
    // The period in ns must fit in 64 bits: 1e-11 Hz gives 1e20 ns, above 2^64 (about 1.8e19);
    // infinity gives 0 ns, passes here and fails the next test.
    if (!(1 / frequency_hz * 1e9 < 18446744073709551616.0))
        return value_condition_error("Frequency must give a period of less than 2^64 ns, ", frequency_hz);
    // Above 1e9 Hz the period is under 1 ns: 2e9 Hz gives 0.5 ns.
    if (!(1 / frequency_hz * 1e9 >= 1)) return value_condition_error(kFrequencyUnder1ns, frequency_hz);
    return with_channel(table, channel, [&](periph::PwmChannel& ch) -> Status {
        // The new frequency is applied with the duty ratio the channel has now.
        auto d = ch.duty_ratio();
        if (!d.ok()) return std::move(d).error();
        return ch.set_frequency(frequency_hz, *d);
    });
}

Status set_period(ChannelTableCell& table, uint8_t channel, double period_ms) {
    // Here the table lock comes before the range check, so a lock failure is reported ahead of a
    // non-positive period.
    auto t = table.lock("PWM channel table lock");
    if (!t.ok()) return std::move(t).error();
    // NaN is not <= 0, so it passes here and reaches ms_to_ns.
    if (period_ms <= 0) return Error::value("Period must be greater than 0");
    auto it = t->channels.find(channel);
    if (it == t->channels.end()) return Error::value(kChannelNotInitialized);
    auto ch = it->second->lock("PWM channel lock");
    if (!ch.ok()) return std::move(ch).error();
    auto ns = ms_to_ns(period_ms, kPeriodNotNs);
    if (!ns.ok()) return std::move(ns).error();
    // A period that converts to 0 ns, e.g. 0.0000001 ms, is refused, because the kernel period is
    // a whole number of nanoseconds.
    if (*ns == 0) return value_condition_error(kPeriodUnder1ns, period_ms);
    return (*ch)->set_period_ns(*ns);
}

Status set_pulse_width(ChannelTableCell& table, uint8_t channel, double pulse_width_ms) {
    return with_channel(table, channel, [&](periph::PwmChannel& ch) -> Status {
        auto period = ch.period_ns();
        if (!period.ok()) return std::move(period).error();
        auto width = ms_to_ns(pulse_width_ms, kPulseNotNs);
        if (!width.ok()) return std::move(width).error();
        // A width equal to the period passes: with a 20,000,000 ns period, 25 ms is 25,000,000 ns
        // and is refused, and the message ends in "20ms" from duration_text.
        if (*width > *period)
            return Error::value("Pulse width must be less than the period, The value " + format_number(pulse_width_ms) +
                                " does not meet this\n                 condition period: " + duration_text(*period));
        return ch.set_pulse_width_ns(*width);
    });
}

// The getters' failures carry fixed texts; the layer's diagnostic is dropped.
Result<double> get_frequency(ChannelTableCell& table, uint8_t channel) {
    return with_channel(table, channel, [](periph::PwmChannel& ch) -> Result<double> {
        auto f = ch.frequency();
        if (!f.ok()) return Error::runtime("Failed to get PWM frequency");
        return *f;
    });
}

Result<double> get_period(ChannelTableCell& table, uint8_t channel) {
    return with_channel(table, channel, [](periph::PwmChannel& ch) -> Result<double> {
        auto p = ch.period_ns();
        if (!p.ok()) return Error::runtime("Failed to get PWM frequency");
        // Whole seconds and the sub-second remainder are each exact as doubles, unlike a
        // nanosecond count above 2^53 cast whole; 20,000,000 ns gives (0.02 + 0) × 1000 = 20 ms.
        return (double(*p % 1'000'000'000) / 1e9 + double(*p / 1'000'000'000)) * 1000;
    });
}

Result<double> get_pulse_width(ChannelTableCell& table, uint8_t channel) {
    return with_channel(table, channel, [](periph::PwmChannel& ch) -> Result<double> {
        auto w = ch.pulse_width_ns();
        if (!w.ok()) return Error::runtime("Failed to get PWM frequency");
        // Same split without the × 1000, so the result is in seconds: 1,500,000 ns gives 0.0015.
        return double(*w % 1'000'000'000) / 1e9 + double(*w / 1'000'000'000);
    });
}

Result<double> get_duty_cycle(ChannelTableCell& table, uint8_t channel) {
    return with_channel(table, channel, [](periph::PwmChannel& ch) -> Result<double> {
        auto d = ch.duty_ratio();
        if (!d.ok()) return Error::runtime("Failed to get PWM duty cycle");
        // Ratio back to percent: 0.75 gives 75.
        return *d * 100;
    });
}

// setter passes sig.name(1), the second parameter's name, to the float conversion, so a type error
// names duty_cycle, period_ms and so on.
const py::Signature kDuty("PWMManager.set_duty_cycle", {"channel_num", "duty_cycle"}, 2);
const py::Signature kFrequency("PWMManager.set_frequency", {"channel_num", "frequency_hz"}, 2);
const py::Signature kPeriod("PWMManager.set_period", {"channel_num", "period_ms"}, 2);
const py::Signature kPulseWidth("PWMManager.set_pulse_width", {"channel_num", "pulse_width_ms"}, 2);
const py::Signature kGetFrequency("PWMManager.get_frequency", {"channel_num"}, 1);
const py::Signature kGetPeriod("PWMManager.get_period", {"channel_num"}, 1);
const py::Signature kGetPulseWidth("PWMManager.get_pulse_width", {"channel_num"}, 1);
const py::Signature kGetDutyCycle("PWMManager.get_duty_cycle", {"channel_num"}, 1);

// Arguments are converted before any lock is taken, so a wrong type fails without touching the
// table; Setter's Status becomes None or a raised exception.
template <Status (*Setter)(ChannelTableCell&, uint8_t, double)>
PyObject* setter(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t channel;
    double value;
    // Any number the u8 conversion accepts goes on; one without a table entry is reported by
    // with_channel.
    if (!py::to_u8(a[0], "channel_num", channel)) return nullptr;
    if (!py::to_f64(a[1], sig.name(1), value)) return nullptr;
    return py::none_or_raise(Setter(table_of(self), channel, value));
}

// Returns the Result's value as a Python float or raises its error; a PyFloat_FromDouble failure
// returns null with its exception set.
template <Result<double> (*Getter)(ChannelTableCell&, uint8_t)>
PyObject* getter(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t channel;
    if (!py::to_u8(a[0], "channel_num", channel)) return nullptr;
    auto r = Getter(table_of(self), channel);
    if (!r.ok()) {
        py::raise(r.error());
        return nullptr;
    }
    return PyFloat_FromDouble(*r);
}

}  // namespace

// These eight are the pwm_##name targets of KV_METHOD in the PWMManager method table, each pairing
// a signature with its function.
KV_PWM_FASTCALL(pwm_set_duty_cycle) { return setter<set_duty_cycle>(kDuty, self, args, nargs, kwnames); }
KV_PWM_FASTCALL(pwm_set_frequency) { return setter<set_frequency>(kFrequency, self, args, nargs, kwnames); }
KV_PWM_FASTCALL(pwm_set_period) { return setter<set_period>(kPeriod, self, args, nargs, kwnames); }
KV_PWM_FASTCALL(pwm_set_pulse_width) { return setter<set_pulse_width>(kPulseWidth, self, args, nargs, kwnames); }
KV_PWM_FASTCALL(pwm_get_frequency) { return getter<get_frequency>(kGetFrequency, self, args, nargs, kwnames); }
KV_PWM_FASTCALL(pwm_get_period) { return getter<get_period>(kGetPeriod, self, args, nargs, kwnames); }
KV_PWM_FASTCALL(pwm_get_pulse_width) { return getter<get_pulse_width>(kGetPulseWidth, self, args, nargs, kwnames); }
KV_PWM_FASTCALL(pwm_get_duty_cycle) { return getter<get_duty_cycle>(kGetDutyCycle, self, args, nargs, kwnames); }

}  // namespace korvane
