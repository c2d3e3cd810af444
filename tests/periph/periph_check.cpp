// Checks of the GPIO access layer (src/periph), built and run by tests/test_periph.py.
//
//   periph_check host    parsing, timing arithmetic, and the dispatch thread and
//                        edge waits over a pipe that stands in for a line request
//   periph_check board   everything against the simulated board's gpio-sim chip
//                        (inside the rig's VM: needs /run/korvane-rig/board.env)
//   periph_check exit    leaves a dispatch thread in poll and a generator running
//                        and returns from main: the process must just exit 0
//
// Prints one line per failed check and "N passed, N failed" at the end; exits 1
// when a check failed.
#include <fcntl.h>
#include <linux/gpio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "periph/board.hpp"
#include "periph/clock.hpp"
#include "periph/edge_wait.hpp"
#include "periph/edge_watcher.hpp"
#include "periph/gpio_chip.hpp"
#include "periph/input_line.hpp"
#include "periph/line_request.hpp"
#include "periph/output_line.hpp"
#include "periph/soft_pwm.hpp"

using namespace korvane;
using namespace korvane::periph;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ checking

static int g_passed = 0, g_failed = 0;
static const char* g_group = "";

static bool check(bool ok, const std::string& what, int line) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL [%s] line %d: %s\n", g_group, line, what.c_str());
        std::fflush(stdout);
    }
    return ok;
}
#define CHECK(cond) check(bool(cond), #cond, __LINE__)
#define CHECK_MSG(cond, msg) check(bool(cond), std::string(#cond) + " -- " + (msg), __LINE__)
#define CHECK_OK(status) check((status).ok(), std::string(#status) + " failed: " + err_text(status), __LINE__)

template <class R>
static std::string err_text(const R& r) {
    return r.ok() ? std::string() : r.error().text;
}

static bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
static bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

static double ms_since(int64_t t0) { return double(monotonic_now_ns() - t0) / 1e6; }

// A timing measurement, made up to three times: on a loaded machine (two
// cores, an emulated CPU) one run can be starved for a while; a real fault
// fails every run. `measure` returns what was wrong, or "" when all was right.
static void timing_check(const char* what, const std::function<std::string()>& measure, int line) {
    std::string why;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        why = measure();
        if (why.empty()) break;
        std::printf("  %s, attempt %d: %s\n", what, attempt, why.c_str());
    }
    check(why.empty(), std::string(what) + ": " + why, line);
}

static std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c, d);
    return buf;
}

// Polls `cond` every millisecond until it holds or `timeout` passes.
static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 2000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// Collects what a handler saw.
struct Seen {
    std::mutex m;
    std::vector<EdgeEvent> events;
    void add(const EdgeEvent& e) {
        std::lock_guard<std::mutex> lk(m);
        events.push_back(e);
    }
    size_t size() {
        std::lock_guard<std::mutex> lk(m);
        return events.size();
    }
    std::vector<EdgeEvent> copy() {
        std::lock_guard<std::mutex> lk(m);
        return events;
    }
};

// A one-shot flag that threads can wait for.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool set_ = false;
    void set() {
        {
            std::lock_guard<std::mutex> lk(m);
            set_ = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds t = 5000ms) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, t, [this] { return set_; });
    }
    bool is_set() {
        std::lock_guard<std::mutex> lk(m);
        return set_;
    }
};

// ------------------------------------------------------------------ host: parsing

static std::string nul_list(std::initializer_list<const char*> items) {
    std::string s;
    for (const char* i : items) {
        s += i;
        s += '\0';
    }
    return s;
}

static void host_board_parsing() {
    g_group = "board parsing";
    CHECK(parse_compatible(nul_list({"raspberrypi,5-model-b", "brcm,bcm2712"})) == Soc::Bcm2712);
    CHECK(parse_compatible(nul_list({"raspberrypi,5-model-b", "brcm,bcm2712d0", "brcm,bcm2712"})) == Soc::Bcm2712);
    CHECK(parse_compatible(nul_list({"raspberrypi,500", "brcm,bcm2712"})) == Soc::Bcm2712);
    CHECK(parse_compatible(nul_list({"raspberrypi,4-model-b", "brcm,bcm2711"})) == Soc::Bcm2711);
    CHECK(parse_compatible(nul_list({"raspberrypi,3-model-b-plus", "brcm,bcm2837"})) == Soc::Bcm2837);
    CHECK(parse_compatible(nul_list({"raspberrypi,model-zero-w", "brcm,bcm2835"})) == Soc::Bcm2835);
    CHECK(parse_compatible(std::string("raspberrypi,4-model-b\0brcm,bcm2711", 34)) == Soc::Bcm2711);  // no final NUL
    CHECK(!parse_compatible(nul_list({"qemu,virt"})));
    CHECK(!parse_compatible(""));
    CHECK(!parse_compatible(nul_list({"brcm,bcm27110"})));  // not a prefix match for the older SoCs

    const char* cpuinfo_pi4 =
        "processor\t: 0\nBogoMIPS\t: 108.00\n\nHardware\t: BCM2835\nRevision\t: c03115\n"
        "Serial\t\t: 10000000c0ffee42\nModel\t\t: Raspberry Pi 4 Model B Rev 1.5\n";
    CHECK(parse_cpuinfo_revision(cpuinfo_pi4) == 0xc03115u);
    CHECK(parse_cpuinfo_revision("Revision : D04170\n") == 0xd04170u);
    CHECK(parse_cpuinfo_revision("Revision\t: a02082") == 0xa02082u);  // no final newline
    CHECK(!parse_cpuinfo_revision("processor\t: 0\nmodel name\t: Intel\n"));
    CHECK(!parse_cpuinfo_revision("Revision\t: zz12\n"));
    CHECK(!parse_cpuinfo_revision("Revision\t:\n"));
    CHECK(parse_cpuinfo_model(cpuinfo_pi4) == std::optional<std::string>("Raspberry Pi 4 Model B Rev 1.5"));

    CHECK(revision_soc(0xd04170) == Soc::Bcm2712);  // Pi 5 8GB
    CHECK(revision_soc(0xc04190) == Soc::Bcm2712);  // Pi 500
    CHECK(revision_soc(0xc03115) == Soc::Bcm2711);  // Pi 4
    CHECK(revision_soc(0xc03130) == Soc::Bcm2711);  // Pi 400
    CHECK(revision_soc(0xa02082) == Soc::Bcm2837);  // Pi 3 B
    CHECK(revision_soc(0x902120) == Soc::Bcm2837);  // Zero 2 W
    CHECK(revision_soc(0xa01041) == Soc::Bcm2836);  // Pi 2 B
    CHECK(revision_soc(0x9000c1) == Soc::Bcm2835);  // Zero W
    CHECK(revision_soc(0x000e) == Soc::Bcm2835);    // old style, Pi 1 B
    CHECK(revision_soc(0x100000e) == Soc::Bcm2835);  // old style with the warranty bit
    CHECK(!revision_soc(0x0016));
    CHECK(!revision_soc(0x0));
    CHECK(!revision_soc(0xd05170));  // processor field 5: unknown
    CHECK(revision_model(0xd04170) == "Raspberry Pi 5 Model B");
    CHECK(revision_model(0xc03130) == "Raspberry Pi 400");
    CHECK(revision_model(0xa02082) == "Raspberry Pi 3 Model B");

    // Whole identification.
    BoardSources pi5;
    pi5.model = std::string("Raspberry Pi 5 Model B Rev 1.0") + '\0';
    pi5.compatible = nul_list({"raspberrypi,5-model-b", "brcm,bcm2712"});
    auto b5 = identify_board_from(pi5);
    if (CHECK_OK(b5)) {
        CHECK(b5->model == "Raspberry Pi 5 Model B Rev 1.0");
        CHECK(b5->is_pi5);
        CHECK(b5->soc == Soc::Bcm2712);
        CHECK(b5->gpio_chip_label == "pinctrl-rp1");
    }
    BoardSources pi4 = {std::nullopt, std::nullopt, std::string(cpuinfo_pi4)};  // cpuinfo only
    auto b4 = identify_board_from(pi4);
    if (CHECK_OK(b4)) {
        CHECK(!b4->is_pi5);
        CHECK(b4->gpio_chip_label == "pinctrl-bcm2711");
        CHECK(b4->model == "Raspberry Pi 4 Model B Rev 1.5");  // from the cpuinfo Model line
    }
    BoardSources pi3 = {std::nullopt, nul_list({"qemu,virt"}), std::string("Revision\t: a22082\n")};
    auto b3 = identify_board_from(pi3);
    if (CHECK_OK(b3)) {
        CHECK(b3->gpio_chip_label == "pinctrl-bcm2835");
        CHECK(b3->model == "Raspberry Pi 3 Model B");  // from the revision's type field
    }
    // The devicetree wins over cpuinfo.
    BoardSources both = {std::nullopt, nul_list({"brcm,bcm2711"}), std::string("Revision\t: d04170\n")};
    auto bb = identify_board_from(both);
    CHECK(bb.ok() && bb->soc == Soc::Bcm2711 && !bb->is_pi5);

    BoardSources pc = {std::string("QEMU Standard PC"), std::nullopt,
                       std::string("processor\t: 0\nmodel name\t: Intel(R) Xeon\n")};
    auto bad = identify_board_from(pc);
    if (CHECK(!bad.ok())) {
        CHECK_MSG(contains(bad.error().text, "board model is not recognised"), bad.error().text);
        CHECK_MSG(contains(bad.error().text, "QEMU Standard PC"), bad.error().text);
        CHECK(bad.error().kind == ErrorKind::Runtime);
    }
    auto nothing = identify_board_from(BoardSources{});
    CHECK(!nothing.ok() && contains(nothing.error().text, "board model is not recognised"));
}

static void host_soft_pwm_timing() {
    g_group = "soft PWM timing";
    auto t = soft_pwm_timing(50, 0.075);
    CHECK(t.period_ns == 20'000'000 && t.pulse_ns == 1'500'000);
    t = soft_pwm_timing(3, 0.5);
    CHECK(t.period_ns == 333'333'333 && t.pulse_ns == 166'666'666);  // both cut, not rounded
    t = soft_pwm_timing(1000, 1.5);
    CHECK(t.fraction == 1 && t.pulse_ns == t.period_ns);
    t = soft_pwm_timing(1000, -0.2);
    CHECK(t.fraction == 0 && t.pulse_ns == 0);
    t = soft_pwm_timing(1000, std::nan(""));
    CHECK(t.fraction == 0 && t.pulse_ns == 0);
    for (double f : {0.0, -5.0, std::nan(""), double(INFINITY)}) {
        t = soft_pwm_timing(f, 0.5);
        CHECK(t.period_ns == 0 && t.pulse_ns == 0 && t.fraction == 0.5);
    }
    t = soft_pwm_timing(1e-30, 0.5);  // a period longer than any deadline can hold
    CHECK(t.period_ns == kSoftPwmMaxPeriodNs && t.pulse_ns == kSoftPwmMaxPeriodNs / 2);

    using M = SoftPwmPlan::Mode;
    auto p = plan_soft_pwm(soft_pwm_timing(50, 0.25));
    CHECK(p.mode == M::Toggle && p.period_ns == 20'000'000 && p.pulse_ns == 5'000'000);
    CHECK(plan_soft_pwm(soft_pwm_timing(50, 0)).mode == M::SteadyLow);
    CHECK(plan_soft_pwm(soft_pwm_timing(50, 1)).mode == M::SteadyHigh);
    p = plan_soft_pwm(soft_pwm_timing(1e6, 0.3));  // 1 µs asked: the floor, same fraction
    CHECK(p.mode == M::Toggle && p.period_ns == kSoftPwmMinPeriodNs && p.pulse_ns == kSoftPwmMinPeriodNs * 3 / 10);
    p = plan_soft_pwm(soft_pwm_timing(2e9, 0.5));  // period cut to 0 ns
    CHECK(p.mode == M::Toggle && p.period_ns == kSoftPwmMinPeriodNs && p.pulse_ns == kSoftPwmMinPeriodNs / 2);
    CHECK(plan_soft_pwm(soft_pwm_timing(0, 1)).mode == M::SteadyHigh);
    CHECK(plan_soft_pwm(soft_pwm_timing(0, 0)).mode == M::SteadyLow);
    p = plan_soft_pwm(soft_pwm_timing(1000, 1e-9));  // pulse cuts to 0 ns
    CHECK(p.mode == M::SteadyLow);
}

// ------------------------------------------------------------------ host: dispatch and waits over a pipe

// A pipe whose read end plays the line request: edge events are written to it.
struct FakeLine {
    std::shared_ptr<LineRequest> request;
    int wr = -1;
    FakeLine() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
        wr = p[1];
        LineSettings s;
        s.edges = EdgeSel::Both;
        request = std::make_shared<LineRequest>(UniqueFd(p[0]), 7, "/dev/null", s);
    }
    ~FakeLine() {
        if (wr >= 0) ::close(wr);
    }
    void push(std::initializer_list<uint32_t> ids) {
        std::vector<gpio_v2_line_event> evs;
        for (uint32_t id : ids) {
            gpio_v2_line_event e;
            std::memset(&e, 0, sizeof e);
            e.timestamp_ns = uint64_t(monotonic_now_ns());
            e.id = id;
            e.offset = 7;
            e.seqno = e.line_seqno = ++seq;
            evs.push_back(e);
        }
        ssize_t n = ::write(wr, evs.data(), evs.size() * sizeof evs[0]);
        if (n != ssize_t(evs.size() * sizeof evs[0])) std::abort();
    }
    void hang_up() {
        ::close(wr);
        wr = -1;
    }
    uint32_t seq = 0;
};

// What the dispatch thread's hooks and handler did, in order, and on which thread.
static std::mutex g_hook_m;
static std::vector<std::pair<std::string, std::thread::id>> g_hook_log;

static void hook_log(const char* what) {
    std::lock_guard<std::mutex> lk(g_hook_m);
    g_hook_log.emplace_back(what, std::this_thread::get_id());
}

static std::vector<std::string> hook_log_take(std::thread::id& thread, bool& one_thread) {
    std::lock_guard<std::mutex> lk(g_hook_m);
    std::vector<std::string> what;
    one_thread = !g_hook_log.empty();
    thread = one_thread ? g_hook_log[0].second : std::thread::id{};
    for (auto& [w, id] : g_hook_log) {
        what.push_back(w);
        one_thread = one_thread && id == thread;
    }
    g_hook_log.clear();
    return what;
}

static void host_dispatch_hooks() {
    g_group = "dispatch thread hooks";
    // A slow end hook: join() must still wait for it.
    const EdgeThreadHooks hooks{[] { hook_log("start"); },
                                [] {
                                    std::this_thread::sleep_for(50ms);
                                    hook_log("end");
                                }};
    auto handler = [](const EdgeEvent&, const std::atomic<bool>&) { hook_log("event"); };
    std::thread::id thread;
    bool one_thread = false;
    {  // around the handler calls, on the dispatch thread, the end before join() returns
        FakeLine line;
        auto w = EdgeWatcher::start(line.request, handler, hooks);
        if (!CHECK_OK(w)) return;
        line.push({EdgeEvent::kRising, EdgeEvent::kFalling});
        CHECK(eventually([&] {
            std::lock_guard<std::mutex> lk(g_hook_m);
            return g_hook_log.size() == 3;
        }));
        line.push({EdgeEvent::kRising});
        CHECK(eventually([&] {
            std::lock_guard<std::mutex> lk(g_hook_m);
            return g_hook_log.size() == 4;
        }));
        CHECK((*w)->join().ok());
        auto log = hook_log_take(thread, one_thread);
        CHECK(log == (std::vector<std::string>{"start", "event", "event", "event", "end"}));
        CHECK(one_thread && thread != std::this_thread::get_id());
    }
    {  // stopped before any event, and ended by an error of the line: both hooks, once
        for (bool hang_up : {false, true}) {
            FakeLine line;
            auto w = EdgeWatcher::start(line.request, handler, hooks);
            if (!CHECK_OK(w)) return;
            if (hang_up) {
                line.hang_up();
                CHECK(eventually([&] { return (*w)->finished(); }));
            }
            Status s = (*w)->join();
            CHECK(s.ok() != hang_up);
            auto log = hook_log_take(thread, one_thread);
            CHECK(log == (std::vector<std::string>{"start", "end"}));
            CHECK(one_thread && thread != std::this_thread::get_id());
        }
    }
}

static void host_dispatch() {
    g_group = "dispatch thread";
    {  // every event, once, in order, with what the kernel gave
        FakeLine line;
        Seen seen;
        auto w = EdgeWatcher::start(line.request, [&](const EdgeEvent& e, const std::atomic<bool>&) { seen.add(e); });
        if (!CHECK_OK(w)) return;
        line.push({EdgeEvent::kRising, EdgeEvent::kFalling});
        line.push({EdgeEvent::kRising, 9});
        CHECK(eventually([&] { return seen.size() == 4; }));
        auto ev = seen.copy();
        if (CHECK(ev.size() == 4)) {
            for (size_t i = 0; i < 4; ++i) CHECK(ev[i].seqno == i + 1);
            CHECK(ev[0].rising() && ev[1].falling() && ev[2].rising());
            CHECK(ev[3].edge_id == 9 && !ev[3].rising() && !ev[3].falling());
        }
        CHECK((*w)->join().ok());
        CHECK((*w)->finished());
    }
    {  // a stop between two events of one read: the second is not handed over
        FakeLine line;
        Seen seen;
        Latch in_handler, stopped;
        bool saw_stop = false;
        auto w = EdgeWatcher::start(line.request, [&](const EdgeEvent& e, const std::atomic<bool>& stopping) {
            seen.add(e);
            in_handler.set();
            stopped.wait();
            saw_stop = stopping.load();
        });
        if (!CHECK_OK(w)) return;
        line.push({1, 2, 1});
        CHECK(in_handler.wait());
        int64_t t0 = monotonic_now_ns();
        (*w)->stop_and_quiesce();  // must not wait for the handler
        CHECK_MSG(ms_since(t0) < 2000 && !stopped.is_set(), "stop_and_quiesce waited for the handler");
        stopped.set();
        CHECK((*w)->join().ok());
        CHECK(saw_stop);
        CHECK(seen.size() == 1);
    }
    {  // a handler that ends its own watcher: join() there returns at once
        FakeLine line;
        Seen seen;
        std::shared_ptr<EdgeWatcher> self;
        std::mutex self_m;
        Latch joined_in_handler;
        bool on_thread = false, join_ok = false;
        auto w = EdgeWatcher::start(line.request, [&](const EdgeEvent& e, const std::atomic<bool>& stopping) {
            seen.add(e);
            std::shared_ptr<EdgeWatcher> me;
            {
                std::lock_guard<std::mutex> lk(self_m);
                me = self;
            }
            on_thread = me->on_dispatch_thread();
            join_ok = me->join().ok();
            CHECK(stopping.load());
            joined_in_handler.set();
        });
        if (!CHECK_OK(w)) return;
        {
            std::lock_guard<std::mutex> lk(self_m);
            self = *w;
        }
        line.push({1, 2});
        CHECK(joined_in_handler.wait());
        CHECK(on_thread && join_ok);
        CHECK(!(*w)->on_dispatch_thread());
        // Several joiners at once, after the thread ended or while it ends.
        std::vector<std::thread> joiners;
        std::atomic<int> ok{0};
        for (int i = 0; i < 4; ++i)
            joiners.emplace_back([&] { ok += (*w)->join().ok() ? 1 : 0; });
        for (auto& j : joiners) j.join();
        CHECK(ok == 4);
        CHECK(seen.size() == 1);
        std::lock_guard<std::mutex> lk(self_m);
        self.reset();
    }
    {  // a thread that ends with an error of its own reports it through join()
        FakeLine line;
        Seen seen;
        auto w = EdgeWatcher::start(line.request, [&](const EdgeEvent& e, const std::atomic<bool>&) { seen.add(e); });
        if (!CHECK_OK(w)) return;
        line.hang_up();
        CHECK(eventually([&] { return (*w)->finished(); }));
        Status s = (*w)->join();
        CHECK(!s.ok() && contains(s.error().text, "reported an error"));
        CHECK(seen.size() == 0);
    }
    {  // dropped without join: it stops, calls no handler, and the process lives on
        FakeLine line;
        Seen seen;
        {
            auto w = EdgeWatcher::start(line.request,
                                        [&](const EdgeEvent& e, const std::atomic<bool>&) { seen.add(e); });
            CHECK_OK(w);
        }
        line.push({1});
        std::this_thread::sleep_for(100ms);
        CHECK(seen.size() == 0);
    }
    {  // the line is closed while the watcher is attached: close() waits only for its poll
        FakeLine line;
        auto w = EdgeWatcher::start(line.request, [](const EdgeEvent&, const std::atomic<bool>&) {});
        if (!CHECK_OK(w)) return;
        std::this_thread::sleep_for(20ms);
        (*w)->stop_and_quiesce();
        int64_t t0 = monotonic_now_ns();
        line.request->close();
        CHECK(ms_since(t0) < 500);
        CHECK(line.request->fd() == -1);
        CHECK((*w)->join().ok());
    }
}

static void on_usr1(int) {}

static void host_waits() {
    g_group = "edge waits";
    FakeLine line;
    auto sig = WaitSignal::create();
    if (!CHECK_OK(sig)) return;
    EdgeWait wait(line.request, *sig);
    using K = WaitOutcome::Kind;

    int64_t t0 = monotonic_now_ns();
    auto r = wait.wait(deadline_after_ns(60'000'000));
    double ms = ms_since(t0);
    CHECK(r.ok() && r->kind == K::Timeout);
    CHECK_MSG(ms >= 60 && ms < 2000, std::to_string(ms) + " ms for a 60 ms timeout");

    timing_check("a zero deadline", [&]() -> std::string {
        int64_t t = monotonic_now_ns();
        auto z = wait.wait(deadline_after_ns(0));
        double zms = ms_since(t);
        if (!z.ok() || z->kind != K::Timeout) return "no timeout";
        if (zms >= 50) return fmt("%.1f ms", zms);
        return "";
    }, __LINE__);

    // Queued edges end waits at once, one per wait, even with a deadline passed.
    line.push({1, 2});
    r = wait.wait(monotonic_now_ns() - 1'000'000);
    CHECK(r.ok() && r->kind == K::Edge && r->event.seqno == 1 && r->event.rising());
    r = wait.wait(std::nullopt);
    CHECK(r.ok() && r->kind == K::Edge && r->event.seqno == 2 && r->event.falling());
    r = wait.wait(deadline_after_ns(0));
    CHECK(r.ok() && r->kind == K::Timeout);

    // An edge arriving during a wait without limit.
    std::thread pusher([&] {
        std::this_thread::sleep_for(30ms);
        line.push({1});
    });
    r = wait.wait(std::nullopt);
    pusher.join();
    CHECK(r.ok() && r->kind == K::Edge && r->event.seqno == 3);

    // A signal: Interrupted, and the same wait can go on.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;  // no SA_RESTART
    sigaction(SIGUSR1, &sa, nullptr);
    Result<WaitOutcome> interrupted = WaitOutcome{};
    Latch waiting;
    std::thread waiter([&] {
        waiting.set();
        interrupted = wait.wait(std::nullopt);
    });
    CHECK(waiting.wait());
    std::this_thread::sleep_for(30ms);
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    CHECK(interrupted.ok() && interrupted->kind == K::Interrupted);

    // Several waits at once, ended by a re-arming, then Closed overrides it.
    std::vector<Result<WaitOutcome>> outs(3, Result<WaitOutcome>(WaitOutcome{}));
    std::vector<std::thread> ws;
    for (int i = 0; i < 3; ++i) ws.emplace_back([&, i] { outs[i] = wait.wait(std::nullopt); });
    std::this_thread::sleep_for(30ms);
    (*sig)->raise(K::Rearmed);
    for (auto& t : ws) t.join();
    for (auto& o : outs) CHECK(o.ok() && o->kind == K::Rearmed);
    (*sig)->raise(K::Closed);
    r = wait.wait(std::nullopt);
    CHECK(r.ok() && r->kind == K::Closed);
    (*sig)->raise(K::Rearmed);  // does not undo Closed
    r = wait.wait(std::nullopt);
    CHECK(r.ok() && r->kind == K::Closed);

    // close() of the line: waits for the woken waiter, then the fd is gone.
    FakeLine line2;
    auto sig2 = WaitSignal::create();
    if (!CHECK_OK(sig2)) return;
    EdgeWait wait2(line2.request, *sig2);
    Result<WaitOutcome> closed = WaitOutcome{};
    std::thread w2([&] { closed = wait2.wait(std::nullopt); });
    std::this_thread::sleep_for(30ms);
    (*sig2)->raise(K::Closed);
    line2.request->close();
    CHECK(line2.request->fd() == -1);
    w2.join();
    CHECK(closed.ok() && closed->kind == K::Closed);
    r = wait2.wait(std::nullopt);  // after the close: at once
    CHECK(r.ok() && r->kind == K::Closed);
    r = EdgeWait().wait(std::nullopt);
    CHECK(r.ok() && r->kind == K::Closed);
}

static void host_soft_pwm_errors() {
    g_group = "soft PWM write errors";
    // A pipe is no GPIO line: the first write fails and ends the generator quietly.
    FakeLine line;
    OutputLine out(line.request);
    CHECK_OK(out.set_soft_pwm(50, 0.5));
    CHECK(eventually([&] { return !out.soft_pwm_running(); }));
    Status s = out.stop_soft_pwm();
    CHECK_MSG(!s.ok() && contains(s.error().text, "cannot write pin 7"), err_text(s));
    CHECK(out.stop_soft_pwm().ok());  // reported once; nothing runs now
}

// ------------------------------------------------------------------ board

struct Board {
    std::map<std::string, std::string> env;
    std::string sim_dir;
    int gpio_base = -1;
    unsigned num_lines = 0;

    bool load() {
        std::ifstream f("/run/korvane-rig/board.env");
        if (!f) return false;
        std::string line;
        while (std::getline(f, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string v = line.substr(eq + 1);
            if (v.size() >= 2 && (v[0] == '\'' || v[0] == '"') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
            env[line.substr(0, eq)] = v;
        }
        sim_dir = env["GPIO_SIM_DIR"];
        gpio_base = std::atoi(env["GPIO_BASE"].c_str());
        num_lines = unsigned(std::atoi(env["NUM_LINES"].c_str()));
        return !sim_dir.empty() && num_lines > 0;
    }
};
static Board g_board;

static bool write_file(const std::string& path, const std::string& text, bool truncate = false) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

static std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Drives an input from outside, as a button would.
static void pull(unsigned offset, bool up) {
    std::string p = g_board.sim_dir + "/sim_gpio" + std::to_string(offset) + "/pull";
    if (!write_file(p, up ? "pull-up" : "pull-down")) std::printf("cannot write %s\n", p.c_str());
}

// The level a simulated output shows outside.
static int sim_value(unsigned offset) {
    std::string v = read_file(g_board.sim_dir + "/sim_gpio" + std::to_string(offset) + "/value");
    return v.empty() ? -1 : v[0] - '0';
}

// The kernel's gpio_value trace event: every level set on a line, with a time.
struct Trace {
    static constexpr const char* kDir = "/sys/kernel/tracing";
    bool start() {
        write_file(std::string(kDir) + "/events/gpio/gpio_value/enable", "1");
        write_file(std::string(kDir) + "/events/gpio/gpio_direction/enable", "1");
        return write_file(std::string(kDir) + "/trace", "", true);
    }
    void stop() {
        write_file(std::string(kDir) + "/events/gpio/gpio_value/enable", "0");
        write_file(std::string(kDir) + "/events/gpio/gpio_direction/enable", "0");
    }
    struct Set {
        double t;  // seconds
        int level;
    };
    // The levels set on one line, in order, each change once; `raw` gets the
    // line's set and direction records as they stand.
    std::vector<Set> sets(unsigned offset, std::vector<std::string>* raw = nullptr) {
        std::vector<Set> out;
        std::istringstream in(read_file(std::string(kDir) + "/trace"));
        std::string line;
        std::string tag = "gpio_value: " + std::to_string(g_board.gpio_base + int(offset)) + " set ";
        std::string dtag = "gpio_direction: " + std::to_string(g_board.gpio_base + int(offset)) + " ";
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            bool is_set = contains(line, tag);
            if (!is_set && !contains(line, dtag)) continue;
            if (raw) raw->push_back(line);
            if (!is_set) continue;
            // "<task>-<pid> [cpu] flags <seconds>: gpio_value: N set L"
            size_t colon = line.find(": gpio_value");
            size_t sp = line.rfind(' ', colon);
            double t = std::atof(line.substr(sp + 1, colon - sp - 1).c_str());
            int level = line.back() - '0';
            // One SET_VALUES ioctl may leave two identical records: keep changes only.
            if (out.empty() || out.back().level != level) out.push_back({t, level});
        }
        return out;
    }
};

static std::shared_ptr<GpioChip> g_chip;

static void board_identity() {
    g_group = "board and chip";
    auto b = identify_board();
    if (!CHECK_OK(b)) return;
    auto b2 = identify_board();
    CHECK(b2.ok() && *b2 == *b);  // cached
    CHECK((*b)->model == g_board.env["MODEL"]);
    CHECK((*b)->gpio_chip_label == g_board.env["CHIP_LABEL"]);
    CHECK((*b)->is_pi5 == (g_board.env["PROFILE"] == "pi5"));

    auto chip = GpioChip::header();
    if (!CHECK_OK(chip)) return;
    g_chip = *chip;
    CHECK(g_chip->label() == g_board.env["CHIP_LABEL"]);
    CHECK(g_chip->path() == g_board.env["GPIO_CHIP"]);
    CHECK(g_chip->num_lines() == g_board.num_lines);
    auto again = GpioChip::header();
    CHECK(again.ok() && again->get() == g_chip.get());  // opened once

    auto missing = GpioChip::find("no-such-label");
    CHECK(!missing.ok() && contains(missing.error().text, "no GPIO chip labelled \"no-such-label\""));
    auto absent = GpioChip::open("/dev/gpiochip99");
    CHECK_MSG(!absent.ok() && absent.error().text ==
                                  "cannot open /dev/gpiochip99: No such file or directory (errno 2)",
              err_text(absent));

    // A user without access to the device: the path and what to do about it.
    // (A child process, as nobody; no thread runs yet, so fork is safe.)
    const std::string path = g_chip->path();
    if (CHECK(::chmod(path.c_str(), 0600) == 0)) {
        int pipefd[2];
        CHECK(::pipe(pipefd) == 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipefd[0]);
            std::string text = "setuid failed";
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                auto r = GpioChip::find(g_board.env["CHIP_LABEL"]);
                text = r.ok() ? "opened" : r.error().text;
            }
            ssize_t n = ::write(pipefd[1], text.data(), text.size());
            ::_exit(n < 0);
        }
        ::close(pipefd[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        ::close(pipefd[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::chmod(path.c_str(), 0666);
        CHECK_MSG(starts_with(text, "permission denied opening " + path + ": ") && contains(text, "'gpio' group"),
                  text);
    }
}

static void board_claims() {
    g_group = "claims";
    const unsigned n = g_board.num_lines;
    // Not GPIO 2/3: the board holds those up with its own resistors; not 7/8: the SPI
    // bus's chip selects.
    {
        auto up = g_chip->request_input(6, Bias::PullUp);
        auto down = g_chip->request_input(20, Bias::PullDown);
        if (!CHECK_OK(up) || !CHECK_OK(down)) return;
        auto l = (*up)->read_level();
        CHECK(l.ok() && *l == true);
        l = (*down)->read_level();
        CHECK(l.ok() && *l == false);
        pull(6, false);
        l = (*up)->read_level();
        CHECK(l.ok() && *l == false);  // driven from outside

        auto info = g_chip->line_info(6);
        CHECK(info.ok() && info->used && !info->output && info->consumer == "korvane");
        CHECK(info.ok() && (info->flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP));

        auto again = g_chip->request_input(6, Bias::PullUp);
        CHECK(!again.ok() && again.error().text == "pin 6 is already in use by \"korvane\"");
        auto again_out = g_chip->request_output(20, true);
        CHECK(!again_out.ok() && again_out.error().text == "pin 20 is already in use by \"korvane\"");
    }
    // Released with the handle: free at once, again an input.
    auto info = g_chip->line_info(6);
    CHECK(info.ok() && !info->used);
    auto re = g_chip->request_input(6, Bias::Disabled);
    CHECK_OK(re);

    auto none = g_chip->request_input(n, Bias::PullUp);
    CHECK(!none.ok() && none.error().text == "pin " + std::to_string(n) + " does not exist");
    auto none_out = g_chip->request_output(200, false);
    CHECK(!none_out.ok() && none_out.error().text == "pin 200 does not exist");

    // Held by another program, which names itself.
    int chip_fd = ::open(g_chip->path().c_str(), O_RDWR | O_CLOEXEC);
    gpio_v2_line_request req;
    std::memset(&req, 0, sizeof req);
    req.offsets[0] = 4;
    req.num_lines = 1;
    std::strcpy(req.consumer, "other-app");
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    if (CHECK(::ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &req) == 0)) {
        auto busy = g_chip->request_output(4, true);
        CHECK_MSG(!busy.ok() && busy.error().text == "pin 4 is already in use by \"other-app\"", err_text(busy));
        ::close(req.fd);
    }
    req.consumer[0] = '\0';  // and one that gives no name
    req.fd = 0;
    if (CHECK(::ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &req) == 0)) {
        auto busy = g_chip->request_input(4, Bias::PullUp);
        CHECK_MSG(!busy.ok() && busy.error().text == "pin 4 is already in use", err_text(busy));
        ::close(req.fd);
    }
    ::close(chip_fd);
}

static void board_outputs() {
    g_group = "outputs";
    Trace trace;
    CHECK(trace.start());
    {
        auto hi = g_chip->request_output(5, true);
        if (!CHECK_OK(hi)) return;
        CHECK(sim_value(5) == 1);
        auto lv = (*hi)->read_level();
        CHECK(lv.ok() && *lv == true);
        CHECK_OK((*hi)->write(false));
        CHECK(sim_value(5) == 0);
        CHECK_OK((*hi)->write(true));
        CHECK(sim_value(5) == 1);
        auto info = g_chip->line_info(5);
        CHECK(info.ok() && info->output && info->consumer == "korvane");
    }
    trace.stop();
    std::vector<std::string> raw;
    auto sets = trace.sets(5, &raw);
    // From the request on the line was high: the first level the kernel set is 1,
    // before the line became an output; then the two writes.
    if (CHECK_MSG(sets.size() == 3, std::to_string(sets.size()) + " level changes"))
        CHECK(sets[0].level == 1 && sets[1].level == 0 && sets[2].level == 1);
    if (CHECK(!raw.empty())) CHECK_MSG(contains(raw[0], " set 1"), raw[0]);
    auto info = g_chip->line_info(5);
    CHECK(info.ok() && !info->used && !info->output);  // released: an input again
}

static void board_async_edges() {
    g_group = "asynchronous edges";
    auto in = g_chip->request_input(6, Bias::PullDown);
    if (!CHECK_OK(in)) return;
    InputLine& line = **in;

    // Edges from before the arming are not delivered.
    CHECK_OK(line.arm_sync(EdgeSel::Both));
    pull(6, true);
    pull(6, false);
    Seen seen;
    CHECK_OK(line.arm_async(0, [&](const EdgeEvent& e, const std::atomic<bool>&) { seen.add(e); }));
    CHECK(line.async_armed() && !line.sync_armed());
    CHECK(!line.arm_sync(EdgeSel::Both).ok());  // refused while the watcher is attached

    int64_t t0 = monotonic_now_ns();
    pull(6, true);
    pull(6, false);
    pull(6, true);
    CHECK(eventually([&] { return seen.size() >= 3; }));
    std::this_thread::sleep_for(50ms);
    auto ev = seen.copy();
    if (CHECK_MSG(ev.size() == 3, std::to_string(ev.size()) + " events")) {
        CHECK(ev[0].rising() && ev[1].falling() && ev[2].rising());
        CHECK(ev[0].seqno < ev[1].seqno && ev[1].seqno < ev[2].seqno);
        CHECK(ev[0].timestamp_ns <= ev[1].timestamp_ns && ev[1].timestamp_ns <= ev[2].timestamp_ns);
        CHECK(int64_t(ev[0].timestamp_ns) >= t0 && int64_t(ev[2].timestamp_ns) <= monotonic_now_ns());
    }

    // Detached: no more handler calls; join returns cleanly.
    auto w = line.detach_async();
    CHECK(w && !line.async_armed());
    pull(6, false);
    std::this_thread::sleep_for(50ms);
    CHECK(seen.size() == 3);
    CHECK(w->join().ok());
    CHECK(!line.detach_async());  // nothing attached

    // Re-arming replaces the watcher; the old one's handler is never called again.
    Seen first, second;
    CHECK_OK(line.arm_async(0, [&](const EdgeEvent& e, const std::atomic<bool>&) { first.add(e); }));
    CHECK_OK(line.arm_async(0, [&](const EdgeEvent& e, const std::atomic<bool>&) { second.add(e); }));
    pull(6, true);
    CHECK(eventually([&] { return second.size() == 1; }));
    CHECK(first.size() == 0);
    auto w2 = line.detach_async();
    CHECK(w2 && w2->join().ok());
}

static void board_debounce() {
    g_group = "debounce";
    auto in = g_chip->request_input(21, Bias::PullDown);
    if (!CHECK_OK(in)) return;
    Seen seen;
    CHECK_OK((*in)->arm_async(100'000, [&](const EdgeEvent& e, const std::atomic<bool>&) { seen.add(e); }));
    // A glitch much shorter than 100 ms gives no event (a starved VM can stretch one
    // try's glitch past the period).
    timing_check("a glitch", [&]() -> std::string {
        size_t before = seen.size();
        pull(21, true);
        pull(21, false);
        std::this_thread::sleep_for(300ms);
        if (seen.size() != before) return std::to_string(seen.size() - before) + " events for a glitch";
        return "";
    }, __LINE__);
    // A change that stays is reported once, after the line was stable for the period.
    size_t base = seen.size();
    int64_t t0 = monotonic_now_ns();
    pull(21, true);
    CHECK(eventually([&] { return seen.size() >= base + 1; }));
    double ms = ms_since(t0);
    std::this_thread::sleep_for(200ms);
    auto ev = seen.copy();
    CHECK(ev.size() == base + 1 && ev[base].rising());
    CHECK_MSG(ms >= 95, std::to_string(ms) + " ms until the debounced edge");
    auto w = (*in)->detach_async();
    CHECK(w && w->join().ok());
}

static void board_handler_ends_itself() {
    g_group = "handler ends its own watcher";
    auto in = g_chip->request_input(9, Bias::PullDown);
    if (!CHECK_OK(in)) return;
    InputLine* line = in->get();
    // The handler stands for a callback that removes itself: it detaches and
    // joins its own watcher while the main thread waits, holding nothing.
    std::mutex m;  // plays the managers' handle lock
    Seen seen;
    Latch done;
    std::shared_ptr<EdgeWatcher> taken;
    bool join_ok = false;
    {
        std::lock_guard<std::mutex> lk(m);
        CHECK_OK(line->arm_async(0, [&](const EdgeEvent& e, const std::atomic<bool>&) {
            seen.add(e);
            std::shared_ptr<EdgeWatcher> w;
            {
                std::lock_guard<std::mutex> lk(m);
                w = line->detach_async();
            }
            join_ok = w && w->join().ok();
            taken = w;
            done.set();
        }));
    }
    pull(9, true);
    pull(9, false);
    CHECK(done.wait());
    CHECK(join_ok);
    std::this_thread::sleep_for(50ms);
    CHECK(seen.size() == 1);
    {
        std::lock_guard<std::mutex> lk(m);
        if (CHECK(taken)) CHECK(taken->join().ok());
    }

    // A handler that releases the line itself (a pin reset from a callback):
    // the line is free again as soon as that returns.
    auto in2 = g_chip->request_input(10, Bias::PullDown);
    if (!CHECK_OK(in2)) return;
    std::unique_ptr<InputLine> owned = std::move(*in2);
    Latch released;
    bool reclaimed = false;
    std::shared_ptr<EdgeWatcher> w2;
    std::unique_lock<std::mutex> lk2(m);
    CHECK_OK(owned->arm_async(0, [&](const EdgeEvent&, const std::atomic<bool>&) {
        std::lock_guard<std::mutex> lk(m);
        w2 = owned->detach_async();
        owned.reset();
        auto again = g_chip->request_input(10, Bias::PullDown);
        reclaimed = again.ok();
        released.set();
    }));
    lk2.unlock();
    pull(10, true);
    CHECK(released.wait());
    CHECK(reclaimed);
    if (CHECK(w2)) CHECK(w2->join().ok());
}

static void board_sync_waits() {
    g_group = "synchronous waits";
    using K = WaitOutcome::Kind;
    auto in = g_chip->request_input(11, Bias::PullDown);
    if (!CHECK_OK(in)) return;
    InputLine& line = **in;

    CHECK_OK(line.arm_sync(EdgeSel::Rising));
    CHECK(line.sync_armed() == EdgeSel::Rising);
    // Never early; late by little (a busy host delays one try now and then).
    timing_check("timeouts", [&]() -> std::string {
        int64_t t = monotonic_now_ns();
        auto w = line.edge_wait().wait(deadline_after_ns(100'000'000));
        double ms = ms_since(t);
        if (!w.ok() || w->kind != K::Timeout) return "no timeout after 100 ms";
        if (ms < 100 || ms >= 300) return fmt("%.1f ms for a 100 ms timeout", ms);
        t = monotonic_now_ns();
        w = line.edge_wait().wait(deadline_after_ns(0));
        ms = ms_since(t);
        if (!w.ok() || w->kind != K::Timeout) return "no timeout at once";
        if (ms >= 100) return fmt("%.1f ms for a zero timeout", ms);
        return "";
    }, __LINE__);
    Result<WaitOutcome> r = WaitOutcome{};

    // Only the selected edge counts; a queued one ends the wait at once.
    pull(11, true);
    pull(11, false);
    r = line.edge_wait().wait(deadline_after_ns(0));
    CHECK(r.ok() && r->kind == K::Edge && r->event.rising());
    r = line.edge_wait().wait(deadline_after_ns(0));
    CHECK(r.ok() && r->kind == K::Timeout);  // the falling edge was not queued

    // Arming the same selection again keeps what the kernel queued meanwhile.
    pull(11, true);
    CHECK_OK(line.arm_sync(EdgeSel::Rising));
    r = line.edge_wait().wait(deadline_after_ns(0));
    CHECK(r.ok() && r->kind == K::Edge && r->event.rising());
    // Another selection starts empty.
    pull(11, false);
    CHECK_OK(line.arm_sync(EdgeSel::Both));
    r = line.edge_wait().wait(deadline_after_ns(0));
    CHECK(r.ok() && r->kind == K::Timeout);
    CHECK_OK(line.arm_sync(EdgeSel::Falling));
    pull(11, true);
    pull(11, false);
    r = line.edge_wait().wait(deadline_after_ns(0));
    CHECK(r.ok() && r->kind == K::Edge && r->event.falling());

    // An edge that comes during the wait.
    std::thread button([] {
        std::this_thread::sleep_for(50ms);
        pull(11, true);
        pull(11, false);
    });
    r = line.edge_wait().wait(deadline_after_ns(5'000'000'000));
    button.join();
    CHECK(r.ok() && r->kind == K::Edge && r->event.falling());

    // A wait outlived by a re-arming, then one ended by the release.
    Result<WaitOutcome> other = WaitOutcome{};
    EdgeWait pending = line.edge_wait();
    std::thread waiter([&] { other = pending.wait(std::nullopt); });
    std::this_thread::sleep_for(50ms);
    CHECK_OK(line.arm_sync(EdgeSel::Rising));
    waiter.join();
    CHECK(other.ok() && other->kind == K::Rearmed);

    // Arming asynchronous detection ends the waits too.
    pending = line.edge_wait();
    std::thread waiter2([&] { other = pending.wait(std::nullopt); });
    std::this_thread::sleep_for(50ms);
    CHECK_OK(line.arm_async(0, [](const EdgeEvent&, const std::atomic<bool>&) {}));
    waiter2.join();
    CHECK(other.ok() && other->kind == K::Rearmed);
    auto w = line.detach_async();
    CHECK(w && w->join().ok());

    CHECK_OK(line.arm_sync(EdgeSel::Both));
    pending = line.edge_wait();
    std::thread waiter3([&] { other = pending.wait(std::nullopt); });
    std::this_thread::sleep_for(50ms);
    int64_t t0 = monotonic_now_ns();
    in->reset();  // shutdown + release: the waiter gets Closed, the line is free at once
    CHECK(ms_since(t0) < 500);
    auto re = g_chip->request_input(11, Bias::PullDown);
    CHECK_MSG(re.ok(), err_text(re));
    waiter3.join();
    CHECK(other.ok() && other->kind == K::Closed);
    r = pending.wait(std::nullopt);
    CHECK(r.ok() && r->kind == K::Closed);

    // shutdown() alone: Closed for waits, arming refused.
    if (re.ok()) {
        (*re)->shutdown();
        r = (*re)->edge_wait().wait(std::nullopt);
        CHECK(r.ok() && r->kind == K::Closed);
        CHECK(!(*re)->arm_sync(EdgeSel::Both).ok());
    }
}

// Rising edges and high times of a trace of one line, in seconds.
struct Wave {
    std::vector<double> rises, highs;
    std::vector<double> periods() const {
        std::vector<double> p;
        for (size_t k = 1; k < rises.size(); ++k) p.push_back(rises[k] - rises[k - 1]);
        return p;
    }
};
static double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
static Wave wave_of(const std::vector<Trace::Set>& sets) {
    Wave w;
    for (size_t i = 0; i < sets.size(); ++i) {
        if (sets[i].level == 1) {
            w.rises.push_back(sets[i].t);
            if (i + 1 < sets.size() && sets[i + 1].level == 0) w.highs.push_back(sets[i + 1].t - sets[i].t);
        }
    }
    return w;
}

// The period a train of rises was scheduled at: the slope of the tightest line under
// the rises (the least sum of their lateness, none early) of the longest stretch in
// which each rise follows the last by half a nominal period to one and a half. A busy
// machine makes edges late, never early, so the least late rises lie on that line
// whatever the others did; a rise later than half a period cannot be told from the
// next one's, and a generator a whole period behind starts afresh (a new line). NAN
// when no stretch holds ten rises.
static double scheduled_period(const std::vector<double>& rises, double nominal) {
    size_t first = 0, count = 0, start = 0;
    for (size_t k = 1; k <= rises.size(); ++k) {
        double gap = k < rises.size() ? rises[k] - rises[k - 1] : 0;
        if (k == rises.size() || gap < 0.5 * nominal || gap >= 1.5 * nominal) {
            if (k - start > count) {
                first = start;
                count = k - start;
            }
            start = k;
        }
    }
    if (count < 10) return NAN;
    const double* r = rises.data() + first;
    double least = INFINITY, period = NAN;
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = i + 1; j < count; ++j) {
            double p = (r[j] - r[i]) / double(j - i), t0 = r[i] - double(i) * p, sum = 0, lowest = 0;
            for (size_t k = 0; k < count; ++k) {
                double late = r[k] - (t0 + double(k) * p);
                sum += late;
                lowest = std::min(lowest, late);
            }
            if (lowest > -1e-9 && sum < least) {
                least = sum;
                period = p;
            }
        }
    }
    return period;
}

static double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

static void board_soft_pwm() {
    g_group = "software PWM";
    auto out = g_chip->request_output(12, false);
    if (!CHECK_OK(out)) return;
    OutputLine& line = **out;
    Trace trace;

    // 20 Hz, 25 %: period 50 ms, high 12.5 ms. Deadlines are absolute, so a
    // late edge is followed by a short period and lateness never adds up: the
    // period the rises were scheduled at is the nominal one, where sleeping for a
    // period after each late wake-up would make every period longer by the
    // wake-up latency. (The median period is not that figure on a loaded
    // machine: there the lateness drifts over several periods at a time.)
    timing_check("20 Hz at 25 %", [&]() -> std::string {
        trace.start();
        if (!line.set_soft_pwm(20, 0.25).ok() || !line.soft_pwm_running()) return "did not start";
        std::this_thread::sleep_for(1550ms);
        int64_t t0 = monotonic_now_ns();
        Status st = line.stop_soft_pwm();
        double stop_ms = ms_since(t0);
        trace.stop();
        if (!st.ok() || line.soft_pwm_running()) return "did not stop cleanly";
        Wave w = wave_of(trace.sets(12));
        if (w.rises.size() < 20 || w.rises.size() > 33) return std::to_string(w.rises.size()) + " periods";
        double period = scheduled_period(w.rises, 0.050), high = median(w.highs);
        std::printf("  20 Hz 25 %%: %zu periods, scheduled period %.4f ms (median %.4f ms), median high "
                    "time %.4f ms, first to last %.3f ms for %zu periods, stop took %.2f ms\n",
                    w.rises.size(), period * 1e3, median(w.periods()) * 1e3, high * 1e3,
                    (w.rises.back() - w.rises.front()) * 1e3, w.rises.size() - 1, stop_ms);
        if (!(std::fabs(period - 0.050) <= 0.00015)) return fmt("scheduled period %.4f ms", period * 1e3);
        if (std::fabs(high - 0.0125) > 0.001) return fmt("median high time %.4f ms", high * 1e3);
        if (stop_ms > 100) return fmt("stop took %.1f ms", stop_ms);
        return "";
    }, __LINE__);

    // Re-timing while it runs: the running period ends with the old timing,
    // then the new one applies; nothing else appears.
    timing_check("re-timing", [&]() -> std::string {
        trace.start();
        if (!line.set_soft_pwm(4, 0.5).ok()) return "did not start";  // 250 ms period, 125 ms high
        std::this_thread::sleep_for(50ms);                                  // inside the first high phase
        if (!line.set_soft_pwm(2, 0.2).ok()) return "re-timing failed";   // 500 ms, 100 ms high, from t = 250 ms
        std::this_thread::sleep_for(2100ms);
        if (!line.stop_soft_pwm().ok()) return "did not stop cleanly";
        trace.stop();
        Wave w = wave_of(trace.sets(12));
        if (w.rises.size() < 5 || w.highs.size() < 4) return std::to_string(w.rises.size()) + " rises";
        if (std::fabs(w.rises[1] - w.rises[0] - 0.25) > 0.02) return fmt("first period %.4f s", w.rises[1] - w.rises[0]);
        if (std::fabs(w.highs[0] - 0.125) > 0.02) return fmt("first high %.4f s", w.highs[0]);
        std::vector<double> later_periods = w.periods(), later_highs = w.highs;
        later_periods.erase(later_periods.begin());
        later_highs.erase(later_highs.begin());
        for (double p : later_periods)
            if (p < 0.45) return fmt("a later period of %.4f s", p);  // no extra edges
        // Which timing runs is checked here, not its precision (see above): a
        // few long periods are a small sample on a loaded machine.
        if (std::fabs(median(later_periods) - 0.5) > 0.025) return fmt("later periods %.4f s", median(later_periods));
        if (std::fabs(median(later_highs) - 0.1) > 0.01) return fmt("later highs %.4f s", median(later_highs));
        return "";
    }, __LINE__);

    // A new period shorter than what is left of the running one starts at
    // once, with its pulse, long before the old period's end (whether the
    // re-timing comes in the high or the low phase of the old period).
    timing_check("re-timing to a shorter period", [&]() -> std::string {
        trace.start();
        if (!line.set_soft_pwm(2, 0.5).ok()) return "did not start";  // 500 ms period, 250 ms high
        std::this_thread::sleep_for(100ms);
        if (!line.set_soft_pwm(10, 0.2).ok()) return "re-timing failed";  // 100 ms, 20 ms high, at once
        std::this_thread::sleep_for(1000ms);
        if (!line.stop_soft_pwm().ok()) return "did not stop cleanly";
        trace.stop();
        Wave w = wave_of(trace.sets(12));
        if (w.rises.size() < 5 || w.highs.size() < 4) return std::to_string(w.rises.size()) + " rises";
        if (w.rises[1] - w.rises[0] > 0.45) return fmt("first period %.4f s", w.rises[1] - w.rises[0]);
        std::vector<double> later_periods = w.periods(), later_highs = w.highs;
        later_periods.erase(later_periods.begin());
        later_highs.erase(later_highs.begin());
        for (double p : later_periods)
            if (p < 0.05) return fmt("a later period of %.4f s", p);  // no extra edges
        if (std::fabs(median(later_periods) - 0.1) > 0.005) return fmt("later periods %.4f s", median(later_periods));
        if (std::fabs(median(later_highs) - 0.02) > 0.005) return fmt("later highs %.4f s", median(later_highs));
        return "";
    }, __LINE__);

    // 0 % and 100 %: the line holds still, the generator sleeps. Its CPU time
    // is a timing measurement: the guest's tick-based accounting can charge a
    // whole tick to a thread that ran for microseconds, a few times in a row
    // on a starved VM; a generator that kept working would take most of the
    // window every time.
    for (double duty : {0.0, 1.0}) {
        CHECK(trace.start());
        CHECK_OK(line.set_soft_pwm(1000, duty));
        std::this_thread::sleep_for(50ms);
        timing_check(duty == 0.0 ? "CPU at 0 %" : "CPU at 100 %", [&]() -> std::string {
            double cpu0 = cpu_seconds();
            std::this_thread::sleep_for(300ms);
            double cpu = cpu_seconds() - cpu0;
            if (cpu >= 0.02) return std::to_string(cpu * 1e3) + " ms of CPU while holding a level";
            return "";
        }, __LINE__);
        CHECK(sim_value(12) == int(duty));
        CHECK_OK(line.stop_soft_pwm());
        trace.stop();
        auto sets = trace.sets(12);
        CHECK_MSG(sets.size() <= 1, std::to_string(sets.size()) + " level changes at a steady duty");
    }

    // From steady to toggling and back without a stop.
    timing_check("steady, toggling, steady", [&]() -> std::string {
        if (!line.set_soft_pwm(50, 0.0).ok()) return "did not start";
        std::this_thread::sleep_for(30ms);
        trace.start();
        if (!line.set_soft_pwm(50, 0.5).ok()) return "re-timing failed";  // 20 ms periods
        std::this_thread::sleep_for(210ms);
        if (!line.set_soft_pwm(50, 1.0).ok()) return "re-timing failed";
        std::this_thread::sleep_for(100ms);
        trace.stop();
        int level = sim_value(12);
        if (!line.stop_soft_pwm().ok()) return "did not stop cleanly";
        if (level != 1) return "not high at 100 %";
        Wave w = wave_of(trace.sets(12));
        // 210 ms of 20 ms periods; a stall can only make fewer.
        if (w.rises.size() < 6 || w.rises.size() > 13) return std::to_string(w.rises.size()) + " rises";
        if (std::fabs(median(w.periods()) - 0.02) > 0.001) return fmt("periods %.4f s", median(w.periods()));
        return "";
    }, __LINE__);

    // A stop cuts a long period short.
    timing_check("a stop in a 10 s period", [&]() -> std::string {
        if (!line.set_soft_pwm(0.1, 0.5).ok()) return "did not start";  // 10 s period
        std::this_thread::sleep_for(50ms);
        int64_t t = monotonic_now_ns();
        if (!line.stop_soft_pwm().ok()) return "did not stop cleanly";
        double ms = ms_since(t);
        if (ms >= 1000) return fmt("%.1f ms to stop a 10 s period", ms);
        return "";
    }, __LINE__);
    CHECK(line.stop_soft_pwm().ok());  // nothing runs: at once
    // The line stays where the generator left it; write() sets the resting level.
    CHECK(sim_value(12) == 1);
    CHECK_OK(line.write(false));
    CHECK(sim_value(12) == 0);

    // At the floor it keeps up as well as it can, and still stops at once.
    timing_check("a stop at the floor", [&]() -> std::string {
        if (!line.set_soft_pwm(1e6, 0.5).ok()) return "did not start";
        std::this_thread::sleep_for(200ms);
        if (!line.soft_pwm_running()) return "not running";
        int64_t t = monotonic_now_ns();
        if (!line.stop_soft_pwm().ok()) return "did not stop cleanly";
        double ms = ms_since(t);
        if (ms >= 1000) return fmt("%.1f ms to stop", ms);
        return "";
    }, __LINE__);

    // A handle dropped while its generator runs stops it and frees the line.
    CHECK_OK(line.set_soft_pwm(100, 0.5));
    out->reset();
    auto info = g_chip->line_info(12);
    CHECK(info.ok() && !info->used);
}

// get/set_level against the bare ioctl they wrap.
static void board_hot_paths() {
    g_group = "hot paths";
    auto out = g_chip->request_output(13, false);
    auto in = g_chip->request_input(14, Bias::PullUp);
    if (!CHECK_OK(out) || !CHECK_OK(in)) return;
    const LineRequest& oreq = *(*out)->request();
    const LineRequest& ireq = *(*in)->request();
    constexpr int kN = 5000;
    auto bare_get = [&] {
        for (int i = 0; i < kN; ++i) {
            gpio_v2_line_values v{0, 1};
            if (::ioctl(ireq.fd(), GPIO_V2_LINE_GET_VALUES_IOCTL, &v) < 0) std::abort();
        }
    };
    auto layer_get = [&] {
        for (int i = 0; i < kN; ++i)
            if (!(*in)->read_level().ok()) std::abort();
    };
    auto bare_set = [&] {
        for (int i = 0; i < kN; ++i) {
            gpio_v2_line_values v{uint64_t(i & 1), 1};
            if (::ioctl(oreq.fd(), GPIO_V2_LINE_SET_VALUES_IOCTL, &v) < 0) std::abort();
        }
    };
    auto layer_set = [&] {
        for (int i = 0; i < kN; ++i)
            if (!(*out)->write(i & 1).ok()) std::abort();
    };
    // Best of several rounds each, the two loops taking turns.
    auto ratio = [](const std::function<void()>& layer, const std::function<void()>& bare) {
        double bl = 1e18, bb = 1e18;
        for (int r = 0; r < 9; ++r) {
            int64_t t0 = monotonic_now_ns();
            layer();
            int64_t t1 = monotonic_now_ns();
            bare();
            bl = std::min(bl, double(t1 - t0));
            bb = std::min(bb, double(monotonic_now_ns() - t1));
        }
        return bl / bb;
    };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    std::printf("  ratios not checked in a sanitizer build\n");
    return;
#endif
    timing_check("read_level and write against a bare ioctl", [&]() -> std::string {
        double g = ratio(layer_get, bare_get), s = ratio(layer_set, bare_set);
        std::printf("  read_level / bare ioctl: %.3f, write / bare ioctl: %.3f\n", g, s);
        if (g > 1.3 || s > 1.3) return fmt("ratios %.3f and %.3f", g, s);
        return "";
    }, __LINE__);
}

// ------------------------------------------------------------------ exit with threads running

static int exit_with_threads() {
    auto chip = GpioChip::header();
    if (!chip) {
        std::printf("%s\n", chip.error().text.c_str());
        return 3;
    }
    // Handles kept in memory that is never freed, as the managers' shared state is.
    auto in = (*chip)->request_input(15, Bias::PullDown);
    auto out = (*chip)->request_output(16, false);
    if (!in || !out) return 3;
    if (!(*in)->arm_async(0, [](const EdgeEvent&, const std::atomic<bool>&) {}).ok()) return 3;
    if (!(*out)->set_soft_pwm(1000, 0.5).ok()) return 3;
    new std::unique_ptr<InputLine>(std::move(*in));
    new std::unique_ptr<OutputLine>(std::move(*out));
    // And a detached watcher that nobody joins, dropped here.
    auto in2 = (*chip)->request_input(17, Bias::PullDown);
    if (!in2 || !(*in2)->arm_async(0, [](const EdgeEvent&, const std::atomic<bool>&) {}).ok()) return 3;
    (void)(*in2)->detach_async();
    new std::unique_ptr<InputLine>(std::move(*in2));
    std::this_thread::sleep_for(50ms);
    std::printf("exiting with threads running\n");
    return 0;
}

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "host";
    if (mode == "exit") return exit_with_threads();
    if (mode == "host") {
        host_board_parsing();
        host_soft_pwm_timing();
        host_dispatch();
        host_dispatch_hooks();
        host_waits();
        host_soft_pwm_errors();
    } else if (mode == "board") {
        if (!g_board.load()) {
            std::printf("no simulated board here (/run/korvane-rig/board.env)\n");
            return 2;
        }
        board_identity();
        if (g_chip) {
            board_claims();
            board_outputs();
            board_async_edges();
            board_debounce();
            board_handler_ends_itself();
            board_sync_waits();
            board_soft_pwm();
            board_hot_paths();
        }
    } else {
        std::printf("usage: periph_check host|board|exit\n");
        return 2;
    }
    std::printf("periph_check %s: %d passed, %d failed\n", mode.c_str(), g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
