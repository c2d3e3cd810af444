// Hidden methods of the benchmark build (cmake -DKORVANE_BENCH=ON), used by
// bench/call_overhead.py and bench/gpio_calls.py to measure what the binding
// layer costs: a method that does nothing, and one that only converts a pin
// number the way every pin method does. Without KORVANE_BENCH this file
// compiles to nothing.
#ifdef KORVANE_BENCH

#include "korvane/korvane_methods.hpp"
#include "python/args.hpp"

namespace korvane {

namespace {
const py::Signature kBenchPin("Korvane._bench_pin", {"pin_num"}, 1);
}  // namespace

KV_FASTCALL(korvane_bench_noop) {
    (void)self;
    (void)args;
    (void)nargs;
    (void)kwnames;
    Py_RETURN_NONE;
}

KV_FASTCALL(korvane_bench_pin) {
    (void)self;
    PyObject* a[1];
    if (!kBenchPin.parse(args, nargs, kwnames, a)) return nullptr;
    uint8_t pin;
    if (!py::to_u8(a[0], "pin_num", pin)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace korvane

#endif  // KORVANE_BENCH
