// Times the pin-function tool run the way korvane runs it (src/periph/pin_tool.cpp:
// an in-memory file, sealed, spawned through /proc/self/fd) against spawning the same
// image from a file on disk.
//
//     pin_tool_run IMAGE N ARG...     prints "<memfd ns per run> <file ns per run>"
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "periph/pin_tool.hpp"

extern "C" const unsigned char korvane_pin_tool_image[1] = {0};
extern "C" const unsigned char korvane_pin_tool_image_end[1] = {0};
extern char** environ;

static long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<unsigned char> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    long n = std::atol(argv[2]);
    std::vector<std::string> args(argv + 3, argv + argc);

    long long t0 = now_ns();
    for (long i = 0; i < n; i++) {
        auto r = korvane::periph::run_tool_image(image, args);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.error().text.c_str());
            return 1;
        }
    }
    long long memfd = (now_ns() - t0) / n;

    std::vector<char*> av{argv[1]};
    for (int i = 3; i < argc; i++) av.push_back(argv[i]);
    av.push_back(nullptr);
    t0 = now_ns();
    for (long i = 0; i < n; i++) {
        pid_t pid;
        int status;
        if (posix_spawn(&pid, argv[1], nullptr, nullptr, av.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
            status != 0)
            return 1;
    }
    std::printf("%lld %lld\n", memfd, (now_ns() - t0) / n);
    return 0;
}
