/*
 * Works out the SoC and a model name from three texts. The devicetree compatible property picks
 * the SoC, and the cpuinfo Revision code is the fallback. The model comes from the devicetree
 * model, then cpuinfo's Model line, then the revision code's type field, then a generic name with
 * the SoC. identify_board_from only parses given texts, so it can run on sample inputs.
 * identify_board reads this machine's files and caches the first success behind a double-checked
 * lock.
 */
#include "periph/board.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "periph/unique_fd.hpp"

namespace korvane::periph {

namespace {

constexpr const char* kModelPath = "/sys/firmware/devicetree/base/model";
constexpr const char* kCompatiblePath = "/sys/firmware/devicetree/base/compatible";
constexpr const char* kCpuinfoPath = "/proc/cpuinfo";

// Whole content of a small file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
        // The check runs after each append, so the result may exceed 1 MiB by up to one 4096-byte
        // read.
        if (out.size() > (1u << 20)) break;  // no sane source is this long
    }
    return out;
}

std::string_view trim(std::string_view s) {
    // NUL counts as junk because devicetree strings end in one. "Raspberry Pi 4\0" trims to
    // "Raspberry Pi 4".
    auto junk = [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && junk(s.front())) s.remove_prefix(1);
    while (!s.empty() && junk(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Value of a "Key\t: value" line of /proc/cpuinfo.
std::optional<std::string_view> cpuinfo_field(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line with no newline is still examined, because a find that fails takes the whole
        // remainder.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The first line whose trimmed key matches wins. "Revision\t: c04170" gives "c04170".
        // Lines with no colon, such as the blank lines between processor blocks, are skipped
        // above.
        if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

// For diagnostics: the text with NULs shown as ", ", shortened.
std::string shown(std::string_view s) {
    s = trim(s);
    std::string out;
    for (char c : s) {
        // Output stops once it reaches 80 characters, with "..." appended. Inner NULs become ", "
        // and other non-printable bytes become '?'.
        if (out.size() >= 80) {
            out += "...";
            break;
        }
        if (c == '\0')
            out += ", ";
        else if (c >= 0x20 && c < 0x7f)
            out += c;
        else
            out += '?';
    }
    return out;
}

const char* soc_name(Soc soc) {
    switch (soc) {
        case Soc::Bcm2835: return "BCM2835";
        case Soc::Bcm2836: return "BCM2836";
        case Soc::Bcm2837: return "BCM2837";
        case Soc::Bcm2711: return "BCM2711";
        case Soc::Bcm2712: return "BCM2712";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string hex(uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xf]);
        v >>= 4;
    } while (v);
    while (out.size() < 4) out.insert(out.begin(), '0');
    return out;
}

}  // namespace

const char* gpio_chip_label_for(Soc soc) {
    switch (soc) {
        case Soc::Bcm2712: return "pinctrl-rp1";
        case Soc::Bcm2711: return "pinctrl-bcm2711";
        case Soc::Bcm2835:
        case Soc::Bcm2836:
        case Soc::Bcm2837: return "pinctrl-bcm2835";
    }
    return "pinctrl-bcm2835";
}

std::optional<Soc> parse_compatible(std::string_view compatible) {
    while (!compatible.empty()) {
        // Entries are checked in their order in the property, and the first recognised one
        // decides. A final NUL leaves an empty remainder, which ends the loop.
        size_t end = compatible.find('\0');
        std::string_view entry = trim(compatible.substr(0, end));
        compatible = end == std::string_view::npos ? std::string_view{} : compatible.substr(end + 1);
        // "brcm,bcm2712" also covers stepping-specific entries such as "brcm,bcm2712d0".
        if (starts_with(entry, "brcm,bcm2712")) return Soc::Bcm2712;
        if (entry == "brcm,bcm2711") return Soc::Bcm2711;
        if (entry == "brcm,bcm2837") return Soc::Bcm2837;
        if (entry == "brcm,bcm2836") return Soc::Bcm2836;
        if (entry == "brcm,bcm2835") return Soc::Bcm2835;
    }
    return std::nullopt;
}

std::optional<uint32_t> parse_cpuinfo_revision(std::string_view cpuinfo) {
    auto field = cpuinfo_field(cpuinfo, "Revision");
    // More than eight hex digits cannot fit in 32 bits. A single non-hex character below rejects
    // the whole field.
    if (!field || field->empty() || field->size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : *field) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = (v << 4) | uint32_t(d);
    }
    return v;
}

std::optional<Soc> revision_soc(uint32_t code) {
    // New-style code. For 0xc04170, bit 23 is set and bits 12-15 hold 4, which gives BCM2712.
    if (code & (1u << 23)) {
        switch ((code >> 12) & 0xf) {
            case 0: return Soc::Bcm2835;
            case 1: return Soc::Bcm2836;
            case 2: return Soc::Bcm2837;
            case 3: return Soc::Bcm2711;
            case 4: return Soc::Bcm2712;
            default: return std::nullopt;
        }
    }
    // Old-style codes; bit 24 marks a board whose warranty bit is set.
    uint32_t old = code & 0x00ffffff;
    if (old >= 0x02 && old <= 0x15) return Soc::Bcm2835;
    return std::nullopt;
}

std::string revision_model(uint32_t code) {
    if (!(code & (1u << 23))) return "Raspberry Pi Model A/B (revision " + hex(code) + ")";
    // For 0xc04170, the type field (code >> 4) & 0xff is 0x17, which gives "Raspberry Pi 5 Model
    // B".
    switch ((code >> 4) & 0xff) {
        case 0x00: return "Raspberry Pi Model A";
        case 0x01: return "Raspberry Pi Model B";
        case 0x02: return "Raspberry Pi Model A+";
        case 0x03: return "Raspberry Pi Model B+";
        case 0x04: return "Raspberry Pi 2 Model B";
        case 0x06: return "Raspberry Pi Compute Module";
        case 0x08: return "Raspberry Pi 3 Model B";
        case 0x09: return "Raspberry Pi Zero";
        case 0x0a: return "Raspberry Pi Compute Module 3";
        case 0x0c: return "Raspberry Pi Zero W";
        case 0x0d: return "Raspberry Pi 3 Model B+";
        case 0x0e: return "Raspberry Pi 3 Model A+";
        case 0x10: return "Raspberry Pi Compute Module 3+";
        case 0x11: return "Raspberry Pi 4 Model B";
        case 0x12: return "Raspberry Pi Zero 2 W";
        case 0x13: return "Raspberry Pi 400";
        case 0x14: return "Raspberry Pi Compute Module 4";
        case 0x15: return "Raspberry Pi Compute Module 4S";
        case 0x17: return "Raspberry Pi 5 Model B";
        case 0x18: return "Raspberry Pi Compute Module 5";
        case 0x19: return "Raspberry Pi 500";
        case 0x1a: return "Raspberry Pi Compute Module 5 Lite";
        default: return "Raspberry Pi (revision " + hex(code) + ")";
    }
}

std::optional<std::string> parse_cpuinfo_model(std::string_view cpuinfo) {
    auto field = cpuinfo_field(cpuinfo, "Model");
    if (!field || field->empty()) return std::nullopt;
    return std::string(*field);
}

Result<BoardInfo> identify_board_from(const BoardSources& src) {
    std::optional<Soc> soc;
    std::string model;
    if (src.model) model = std::string(trim(*src.model));
    if (src.compatible) soc = parse_compatible(*src.compatible);

    std::optional<uint32_t> revision;
    if (src.cpuinfo) revision = parse_cpuinfo_revision(*src.cpuinfo);
    // The revision's SoC is used only when compatible was missing or named no known SoC.
    if (!soc && revision) soc = revision_soc(*revision);

    if (!soc) {
        // The message lists every source as read, shortened by shown() and the revision in hex, so
        // an unknown board can be reported.
        std::string what = "board model is not recognised (model: ";
        what += src.model ? "\"" + shown(*src.model) + "\"" : std::string("none");
        what += ", compatible: ";
        what += src.compatible ? "\"" + shown(*src.compatible) + "\"" : std::string("none");
        what += ", cpuinfo revision: ";
        what += revision ? hex(*revision) : std::string("none");
        what += "): korvane runs on a Raspberry Pi; on another computer, ./run-demo PROGRAM in korvane's "
                "source tree runs a program on the simulated board";
        return Error::runtime(what);
    }
    if (model.empty() && src.cpuinfo) {
        if (auto m = parse_cpuinfo_model(*src.cpuinfo)) model = *m;
    }
    // The revision's model name is used only if its SoC agrees with the chosen one, so a name for
    // another board is never attached.
    if (model.empty() && revision && revision_soc(*revision) == soc) model = revision_model(*revision);
    if (model.empty()) model = std::string("Raspberry Pi (") + soc_name(*soc) + ")";

    BoardInfo info;
    info.model = std::move(model);
    info.soc = *soc;
    info.is_pi5 = *soc == Soc::Bcm2712;
    info.gpio_chip_label = gpio_chip_label_for(*soc);
    return info;
}

Result<const BoardInfo*> identify_board() {
    // Kept forever once known: never freed, so it is safe at any point of exit.
    static std::atomic<const BoardInfo*> cached{nullptr};
    static std::mutex m;
    // Fast path without the mutex. The acquire load pairs with the release store below, so a
    // non-null pointer sees a fully built BoardInfo.
    if (const BoardInfo* b = cached.load(std::memory_order_acquire)) return b;
    std::lock_guard<std::mutex> lk(m);
    // Loaded again under the mutex so that a thread which waited returns the winner's result
    // instead of building a second one. Failures are not cached, so the next call reads the files
    // again.
    if (const BoardInfo* b = cached.load(std::memory_order_acquire)) return b;

    BoardSources src;
    src.model = read_small_file(kModelPath);
    src.compatible = read_small_file(kCompatiblePath);
    // cpuinfo is only needed when the devicetree does not say enough.
    if (!src.compatible || !parse_compatible(*src.compatible)) src.cpuinfo = read_small_file(kCpuinfoPath);
    auto r = identify_board_from(src);
    if (!r) return std::move(r).error();
    const BoardInfo* b = new BoardInfo(std::move(r).value());
    cached.store(b, std::memory_order_release);
    return b;
}

}  // namespace korvane::periph
