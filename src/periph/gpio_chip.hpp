// A GPIO chip (/dev/gpiochipN) and the claiming of its lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
    // once and kept for the life of the process; a failure is not kept.
    static Result<std::shared_ptr<GpioChip>> header();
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

}  // namespace korvane::periph
