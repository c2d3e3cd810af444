// PWMManager.setup_pwm_channel, start_pwm_channel, stop_pwm_channel,
// reset_pwm_channel, cleanup: the life of a channel in the channel table.
//
// Lock order: channel table lock -> channel lock. The GPIO registry lock is taken
// only while no PWM lock is held (set-up checks the pin first and lets go).
// Set-up runs the pin tool and waits for the kernel channel without the table
// lock and without the interpreter lock: the channel is marked as being set up
// meanwhile.
#include <cmath>
#include <limits>
#include <vector>

#include "korvane/manager_objects.hpp"
#include "korvane/pwm_methods.hpp"
#include "korvane/pwm_values.hpp"
#include "korvane/value_types.hpp"
#include "periph/board.hpp"
#include "periph/gpio_chip.hpp"
#include "periph/pin_tool.hpp"
#include "periph/pwm_channel.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"

namespace korvane {

ChannelTableCell& table_of(PyObject* self) { return *reinterpret_cast<PwmManagerObject*>(self)->channels; }

namespace {

// Between the waits for the pin tool, with the interpreter lock taken for the
// moment: the program's signal handlers run (on the main thread); an exception
// of theirs (KeyboardInterrupt) ends the run.
Status serve_signal_handlers() {
    if (!py::run_signal_handlers_for_a_moment()) return Error::python();
    return {};
}

}  // namespace

// Called without the interpreter lock.
Status hw_pwm_setup(uint8_t pin, const std::string& function) {
    periph::ToolWait wait;
    wait.between_waits = serve_signal_handlers;
    auto run = periph::execute_pinctrl({"set", std::to_string(pin), function, "pd"}, wait);
    if (!run.ok()) {
        if (run.error().kind == ErrorKind::PythonSet) return std::move(run).error();
        return Error::fatal("Failed to set pin", run.error());
    }
    return {};
}

namespace {

// A pulse of a whole period fits: the frequency often comes from a period in
// ms (1 / (ms / 1000)), and that round trip can land a few ulps below the
// period given.
bool longer_than_period(double pulse_width_ms, double frequency_hz) {
    constexpr double kRounding = 1 + 4 * std::numeric_limits<double>::epsilon();
    return pulse_width_ms / 1000 > (1 / frequency_hz) * kRounding;
}

// The kernel holds the period as 64-bit nanoseconds, cut to a whole number:
// it must fit, and it must not be cut to 0 (a frequency above 1 GHz).
bool period_fits(double frequency_hz) { return 1 / frequency_hz * 1e9 < 18446744073709551616.0; }
bool period_reaches_1ns(double frequency_hz) { return 1 / frequency_hz * 1e9 >= 1; }

// Another process or a kernel driver holding the channel's line would have
// it pulled out from under it by the re-routing: refused, with its holder's
// name, as the GPIO side refuses a pin in use. A line marked used without a
// consumer is the pin controller's own (the overlay's muxing), not a holder.
Status check_line_free(int gpio) {
    auto info = periph::on_header_chip([&](const periph::GpioChip& chip) { return chip.line_info(uint32_t(gpio)); });
    if (!info.ok()) return Error::runtime(info.error().text, info.error().os_error);
    if (!info->used || info->consumer.empty()) return {};
    std::string text = "pin " + std::to_string(gpio) + " is already in use";
    // The kernel shows "?" for a holder that gave no name.
    if (info->consumer != "?") text += " by \"" + info->consumer + "\"";
    return Error::runtime(text, EBUSY);
}

// The part of set-up that waits for the kernel and the pin tool: with neither
// the table lock nor the interpreter lock. Everything that can refuse the
// channel comes before the pin is routed, and the routing comes last, so that
// a set-up that fails (or is interrupted) leaves the pin as it was; the
// channel opened for it is disabled again, and unexported when we exported it.
Result<std::unique_ptr<periph::PwmChannel>> open_and_route(uint8_t channel, int gpio, double f, double d,
                                                           uint8_t level) {
    auto board = periph::identify_board();
    if (!board.ok()) return Error::fatal("Failed to identify the board", board.error());
    auto where = periph::find_pwm_channel(**board, channel);
    if (!where.ok()) return Error::runtime(where.error().text, where.error().os_error);
    KV_TRY(check_line_free(gpio));
    KV_TRY(periph::check_channel_free(*where));
    auto opened = periph::PwmChannel::open(*where, f, d / 100, level == logic_level::LOW, false);
    if (!opened.ok()) return Error::runtime(opened.error().text, opened.error().os_error);
    KV_TRY(hw_pwm_setup(uint8_t(gpio), (*board)->is_pi5 ? "a3" : "a5"));
    return std::move(*opened);
}

Status setup_pwm_channel(ChannelTableCell& table, uint8_t channel, std::optional<double> frequency_hz,
                         std::optional<double> duty_cycle, std::optional<double> period_ms,
                         std::optional<double> pulse_width_ms, uint8_t level) {
    int gpio;
    {
        auto registry = new_shared_reference();
        if (!registry.ok()) return std::move(registry).error();
        auto reg = (*registry)->lock("registry lock");
        if (!reg.ok()) return std::move(reg).error();
        gpio = channel_gpio(channel);
        if (gpio < 0) return Error::value("Invalid PWM channel number");
        if (is_input_pin(uint8_t(gpio), *reg)) return Error::value("Pin is already in use as an input pin");
        if (is_output_pin(uint8_t(gpio), *reg)) return Error::value("Pin is already in use as an output pin");
    }
    KV_TRY(check_pwm_values(frequency_hz, duty_cycle, period_ms, pulse_width_ms));

    auto t = table.lock("PWM channel table lock");
    if (!t.ok()) return std::move(t).error();
    if (t->channels.contains(channel) || t->setting_up.contains(channel))
        return Error::value("PWM channel already initialized");
    double f = frequency_hz ? *frequency_hz : period_ms ? 1 / (*period_ms / 1000) : 1000.0;
    double d = 0.0;
    if (duty_cycle)
        d = *duty_cycle;
    else if (pulse_width_ms && f > 0)
        d = std::min(100.0, *pulse_width_ms / ((1 / f) * 1000) * 100);
    if (pulse_width_ms && longer_than_period(*pulse_width_ms, f))
        return Error::value("Pulse width must be less than period (pwm not setup");
    if (!period_fits(f)) {
        if (frequency_hz)
            return value_condition_error("Frequency must give a period of less than 2^64 ns, ", *frequency_hz);
        return value_condition_error("Period must be less than 2^64 ns, ", *period_ms);
    }
    if (!period_reaches_1ns(f)) {
        if (frequency_hz) return value_condition_error(kFrequencyUnder1ns, *frequency_hz);
        return value_condition_error(kPeriodUnder1ns, *period_ms);
    }

    t->setting_up.insert(channel);
    t.release();

    auto opened = py::without_gil("PWMManager.setup_pwm_channel",
                                  [&] { return open_and_route(channel, gpio, f, d, level); });
    auto back = table.lock("PWM channel table lock");
    if (!back.ok()) return std::move(back).error();
    back->setting_up.erase(channel);
    if (!opened.ok()) return std::move(opened).error();
    back->channels.emplace(channel, std::make_shared<ChannelHandle>(std::move(*opened)));
    return {};
}

Status set_enabled(ChannelTableCell& table, uint8_t channel, bool enabled) {
    auto t = table.lock("PWM channel table lock");
    if (!t.ok()) return std::move(t).error();
    auto it = t->channels.find(channel);
    if (it == t->channels.end()) return Error::value(kChannelNotInitialized);
    auto ch = it->second->lock("PWM channel lock");
    if (!ch.ok()) return std::move(ch).error();
    return enabled ? (*ch)->enable() : (*ch)->disable();
}

Status reset_pwm_channel(ChannelTableCell& table, uint8_t channel) {
    auto t = table.lock("PWM channel table lock");
    if (!t.ok()) return std::move(t).error();
    auto it = t->channels.find(channel);
    if (it == t->channels.end()) return Error::value(kChannelNotInitialized);
    {
        auto ch = it->second->lock("PWM channel lock");
        if (!ch.ok()) return std::move(ch).error();
        auto stopped = (*ch)->disable();
        if (!stopped.ok()) {
            // A channel someone else unexported is dropped without a word; any
            // other failure leaves it in the table.
            if (!periph::PwmChannel::is_gone(stopped.error())) return std::move(stopped).error();
            (*ch)->forget();
        }
    }
    // The last reference: the channel is disabled and unexported here.
    t->channels.erase(it);
    return {};
}

Status cleanup(ChannelTableCell& table) {
    std::vector<uint8_t> numbers;
    {
        auto t = table.lock("PWM channel table lock");
        if (!t.ok()) return std::move(t).error();
        for (const auto& entry : t->channels) numbers.push_back(entry.first);
    }
    for (uint8_t n : numbers) KV_TRY(reset_pwm_channel(table, n));
    auto t = table.lock("PWM channel table lock");
    if (!t.ok()) return std::move(t).error();
    t->channels.clear();
    return {};
}

const py::Signature kSetup("PWMManager.setup_pwm_channel",
                           {"channel_num", "frequency_hz", "duty_cycle", "period_ms", "pulse_width_ms", "logic_level"},
                           1);
const py::Signature kStart("PWMManager.start_pwm_channel", {"channel_num"}, 1);
const py::Signature kStop("PWMManager.stop_pwm_channel", {"channel_num"}, 1);
const py::Signature kReset("PWMManager.reset_pwm_channel", {"channel_num"}, 1);

template <class F>
PyObject* on_channel(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, F&& f) {
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t channel;
    if (!py::to_u8(a[0], "channel_num", channel)) return nullptr;
    return py::none_or_raise(f(table_of(self), channel));
}

}  // namespace

KV_PWM_FASTCALL(pwm_setup_pwm_channel) {
    PyObject* a[6];
    if (!kSetup.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t channel, level = logic_level::HIGH;
    std::optional<double> frequency, duty, period, pulse_width;
    if (!py::to_u8(a[0], "channel_num", channel)) return nullptr;
    if (!py::to_opt_f64(a[1], "frequency_hz", frequency)) return nullptr;
    if (!py::to_opt_f64(a[2], "duty_cycle", duty)) return nullptr;
    if (!py::to_opt_f64(a[3], "period_ms", period)) return nullptr;
    if (!py::to_opt_f64(a[4], "pulse_width_ms", pulse_width)) return nullptr;
    if (a[5] && !to_value(a[5], ValueClass::LogicLevel, "logic_level", level)) return nullptr;
    return py::none_or_raise(setup_pwm_channel(table_of(self), channel, frequency, duty, period, pulse_width, level));
}

KV_PWM_FASTCALL(pwm_start_pwm_channel) {
    return on_channel(kStart, self, args, nargs, kwnames,
                      [](ChannelTableCell& t, uint8_t c) { return set_enabled(t, c, true); });
}

KV_PWM_FASTCALL(pwm_stop_pwm_channel) {
    return on_channel(kStop, self, args, nargs, kwnames,
                      [](ChannelTableCell& t, uint8_t c) { return set_enabled(t, c, false); });
}

KV_PWM_FASTCALL(pwm_reset_pwm_channel) {
    return on_channel(kReset, self, args, nargs, kwnames, reset_pwm_channel);
}

PyObject* pwm_cleanup(PyObject* self, PyObject*) { return py::none_or_raise(cleanup(table_of(self))); }

}  // namespace korvane
