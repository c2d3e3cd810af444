// The sysfs PWM channel's pure parts (src/periph/pwm_channel.cpp), without a board:
//
//     pwm_channel_check find CLASS_DIR pi5|pi4|pi3|pi0 CHANNEL   the chip and channel found
//     pwm_channel_check ns SECONDS                               seconds_to_ns
//     pwm_channel_check parse TEXT                               parse_ns
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "periph/pwm_channel.hpp"

using namespace korvane::periph;

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "find") == 0) {
        BoardInfo b;
        std::string m = argv[3];
        b.soc = m == "pi5" ? Soc::Bcm2712 : m == "pi4" ? Soc::Bcm2711 : m == "pi3" ? Soc::Bcm2837 : Soc::Bcm2835;
        b.is_pi5 = b.soc == Soc::Bcm2712;
        auto r = find_pwm_channel(b, uint8_t(std::atoi(argv[4])), argv[2]);
        if (r.ok())
            std::printf("%s %u\n", r->chip_path.c_str(), r->channel);
        else
            std::printf("error: %s\n", r.error().text.c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "ns") == 0) {
        auto ns = seconds_to_ns(std::strtod(argv[2], nullptr));
        if (ns)
            std::printf("%llu\n", (unsigned long long)*ns);
        else
            std::printf("none\n");
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "parse") == 0) {
        std::printf("%llu\n", (unsigned long long)parse_ns(argv[2]));
        return 0;
    }
    return 2;
}
