// Runs the pin-function tool runner (src/periph/pin_tool.cpp) with any image.
//
//     pin_tool_check [--no-descriptors] IMAGE [ARG...]
//
// Reads IMAGE, opens a close-on-exec eventfd (as the module holds line requests and
// eventfds), runs the image with the ARGs and prints "ok" or "error: <text>", then
// "fds <count before> <count after>". --no-descriptors lowers the descriptor limit so
// that not one more can be opened.
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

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
    bool no_fds = argc > 1 && std::strcmp(argv[1], "--no-descriptors") == 0;
    if (no_fds) ++i;
    if (i >= argc) return 2;
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<unsigned char> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args(argv + i + 1, argv + argc);
    int efd = eventfd(0, EFD_CLOEXEC);
    int before = count_fds();
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    if (no_fds) {
        rlimit lim{rlim_t(efd + 1), old.rlim_max};
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    auto r = korvane::periph::run_tool_image(image, args);
    setrlimit(RLIMIT_NOFILE, &old);
    std::printf(r.ok() ? "ok\n" : "error: %s\n", r.ok() ? "" : r.error().text.c_str());
    std::printf("fds %d %d\n", before, count_fds());
    close(efd);
    return 0;
}
