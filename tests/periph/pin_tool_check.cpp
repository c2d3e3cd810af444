// Runs the pin-function tool runner (src/periph/pin_tool.cpp) with any image.
//
//     pin_tool_check [OPTION...] IMAGE [ARG...]
//
// Reads IMAGE, opens a close-on-exec eventfd (as the module holds line requests and
// eventfds), runs the image with the ARGs and prints "ok" or "error: <text>" (and
// " | run N: <other result>" when a later run ends otherwise than the first), then
// "fds <count before> <count after>". Options:
//   --no-descriptors   lowers the descriptor limit so that not one more can be opened
//   --ignore-sigchld   runs with SIGCHLD ignored (the kernel then reaps SIGCHLD children)
//   --waiter           a thread sits in waitpid(-1, WNOHANG) meanwhile (a forked child
//                      keeps it waiting); prints "waiter <children it reaped besides that one>"
//   --repeat N         runs the image N times
//   --close-std        runs with descriptors 0 and 1 closed
#include <dirent.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "periph/pin_tool.hpp"

// The module's own image is not linked in here.
extern "C" const unsigned char korvane_pin_tool_image[1] = {0};
extern "C" const unsigned char korvane_pin_tool_image_end[1] = {0};

static int count_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the listing's own
}

int main(int argc, char** argv) {
    int i = 1;
    bool no_fds = false, ignore_sigchld = false, waiter = false, close_std = false;
    int repeat = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--no-descriptors") == 0) no_fds = true;
        else if (std::strcmp(argv[i], "--ignore-sigchld") == 0) ignore_sigchld = true;
        else if (std::strcmp(argv[i], "--waiter") == 0) waiter = true;
        else if (std::strcmp(argv[i], "--close-std") == 0) close_std = true;
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else return 2;
    }
    if (i >= argc) return 2;
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<unsigned char> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args(argv + i + 1, argv + argc);
    if (ignore_sigchld) signal(SIGCHLD, SIG_IGN);

    pid_t sleeper = -1;
    std::atomic<int> stolen{0};
    std::thread waiting;
    if (waiter) {
        sleeper = fork();
        if (sleeper == 0) {
            pause();
            _exit(0);
        }
        // It asks without blocking, again and again: a blocked waiter and ours
        // would race for a child's exit, and this one should win that race
        // whenever the child is one that it can see.
        waiting = std::thread([&] {
            for (;;) {
                int st;
                pid_t p = waitpid(-1, &st, WNOHANG);
                if (p == sleeper || (p < 0 && errno != EINTR)) return;
                if (p > 0) ++stolen;
            }
        });
        usleep(20000);  // in its wait before the first run
    }

    int efd = eventfd(0, EFD_CLOEXEC);
    int before = count_fds();
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    int saved_out = dup(1), saved_in = dup(0);
    if (close_std) {
        close(0);
        close(1);
    }
    if (no_fds) {
        rlimit lim{rlim_t(std::max({efd, saved_out, saved_in}) + 1), old.rlim_max};
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::string result;
    for (int n = 0; n < repeat; ++n) {
        auto r = korvane::periph::run_tool_image(image, args);
        std::string text = r.ok() ? "ok" : "error: " + r.error().text;
        if (n == 0) {
            result = text;
        } else if (text != result) {
            result += " | run " + std::to_string(n + 1) + ": " + text;
            break;
        }
    }
    setrlimit(RLIMIT_NOFILE, &old);
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);
    std::printf("%s\n", result.c_str());
    std::printf("fds %d %d\n", before, count_fds());
    close(efd);
    if (waiter) {
        kill(sleeper, SIGKILL);
        waiting.join();
        std::printf("waiter %d\n", stolen.load());
    }
    return 0;
}
