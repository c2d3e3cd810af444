// Which Raspberry Pi this is, and what its header GPIO chip is called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace korvane::periph {

enum class Soc { Bcm2835, Bcm2836, Bcm2837, Bcm2711, Bcm2712 };

struct BoardInfo {
    std::string model;            // e.g. "Raspberry Pi 5 Model B Rev 1.0"
    Soc soc = Soc::Bcm2835;
    bool is_pi5 = false;          // BCM2712: header GPIOs on the RP1
    std::string gpio_chip_label;  // label of the chip that drives the 40-pin header
};

// Label of the header GPIO chip for a SoC: "pinctrl-rp1" (BCM2712),
// "pinctrl-bcm2711" (BCM2711), "pinctrl-bcm2835" (BCM2835/6/7).
const char* gpio_chip_label_for(Soc soc);

// The SoC named by a devicetree root `compatible` property (NUL-separated
// strings, e.g. "raspberrypi,5-model-b\0brcm,bcm2712\0"); the first
// "brcm,bcm27xx"/"brcm,bcm283x" entry decides.
std::optional<Soc> parse_compatible(std::string_view compatible);

// The board revision code of the "Revision" line of /proc/cpuinfo
// ("Revision\t: c04170"), or nothing when there is no such line.
std::optional<uint32_t> parse_cpuinfo_revision(std::string_view cpuinfo);

// The SoC of a revision code: new-style codes (bit 23 set) carry it in bits
// 12-15 (0 BCM2835, 1 BCM2836, 2 BCM2837, 3 BCM2711, 4 BCM2712); old-style
// codes 0x02-0x15 are all BCM2835 boards.
std::optional<Soc> revision_soc(uint32_t code);

// A model name for a revision code (type field, bits 4-11), for when the
// devicetree has no model.
std::string revision_model(uint32_t code);

// The value of the "Model" line of /proc/cpuinfo, if any.
std::optional<std::string> parse_cpuinfo_model(std::string_view cpuinfo);

// What identification reads; a missing source is nullopt.
struct BoardSources {
    std::optional<std::string> model;       // /sys/firmware/devicetree/base/model
    std::optional<std::string> compatible;  // /sys/firmware/devicetree/base/compatible
    std::optional<std::string> cpuinfo;     // /proc/cpuinfo
};

// Identification from given texts: the devicetree `compatible` decides, the
// cpuinfo revision code is the fallback. Error "board model is not
// recognised (...)" naming what was read.
Result<BoardInfo> identify_board_from(const BoardSources& sources);

// Reads the sources of this machine. Thread-safe; a success is computed once
// and kept for the life of the process (the pointer stays valid forever).
Result<const BoardInfo*> identify_board();

}  // namespace korvane::periph
