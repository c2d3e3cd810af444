// A GPIO chip (/dev/gpiochipN) and the claiming of its lines.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "periph/input_line.hpp"
#include "periph/line_request.hpp"
#include "periph/output_line.hpp"
#include "periph/unique_fd.hpp"

namespace korvane::periph {

// Every line request carries this consumer name.
inline constexpr const char* kConsumer = "korvane";

struct LineInfo {
    std::string name;
    std::string consumer;  // empty when unused or when the user gave none
    uint64_t flags = 0;    // GPIO_V2_LINE_FLAG_*
    bool used = false;
    bool output = false;
};

class GpioChip {
public:
    // The chip that drives the board's 40-pin header: the one whose label is
    // the board's (identify_board()), found by scanning /dev/gpiochip*. Opened
    // once and kept (until it is found gone, see header_renewed); a failure is
    // not kept.
    static Result<std::shared_ptr<GpioChip>> header();
    // After `gone` (the header chip) failed with is_gone(): the chip's device
    // went away (a driver reload, an overlay applied at run time). Opens the
    // header chip anew, found by its label again, and keeps that one instead.
    static Result<std::shared_ptr<GpioChip>> header_renewed(const std::shared_ptr<GpioChip>& gone);
    // Whether `e` says that the chip's device has gone: every later call on
    // this chip, and on the lines claimed from it, fails the same way.
    static bool is_gone(const Error& e) { return e.os_error == ENODEV; }
    // Scans /dev/gpiochip* for a chip labelled `label` (not cached).
    static Result<std::shared_ptr<GpioChip>> find(std::string_view label);
    // Opens one chip device.
    static Result<std::shared_ptr<GpioChip>> open(const std::string& path);

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    const std::string& label() const { return label_; }
    uint32_t num_lines() const { return num_lines_; }

    Result<LineInfo> line_info(uint32_t offset) const;

    // Claims a line as an input with the given bias (no edge detection yet).
    Result<std::unique_ptr<InputLine>> request_input(uint32_t offset, Bias bias) const;
    // Claims a line as an output driven to `high` from the request on.
    Result<std::unique_ptr<OutputLine>> request_output(uint32_t offset, bool high) const;

    // Errors of both: "pin N does not exist" (offset out of range; checked
    // before asking the kernel), "pin N is already in use[ by \"consumer\"]"
    // (this process or another holds it), or the OS error.
    Result<std::shared_ptr<LineRequest>> request_line(uint32_t offset, const LineSettings& settings) const;

private:
    GpioChip(UniqueFd fd, std::string path, std::string name, std::string label, uint32_t lines)
        : fd_(std::move(fd)), path_(std::move(path)), name_(std::move(name)), label_(std::move(label)),
          num_lines_(lines) {}

    UniqueFd fd_;
    std::string path_;
    std::string name_;
    std::string label_;
    uint32_t num_lines_;
};

// Runs `use(const GpioChip&)` (which returns a Result) on the header chip; when
// it finds the chip gone, once more on the chip opened anew.
template <class Use>
auto on_header_chip(Use&& use) -> decltype(use(std::declval<const GpioChip&>())) {
    auto chip = GpioChip::header();
    if (!chip) return std::move(chip).error();
    auto got = use(**chip);
    if (got || !GpioChip::is_gone(got.error())) return got;
    chip = GpioChip::header_renewed(*chip);
    if (!chip) return std::move(chip).error();
    return use(**chip);
}

}  // namespace korvane::periph
