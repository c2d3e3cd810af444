// Edge events as the kernel reports them, and the edge selections.
#pragma once

#include <cstdint>

namespace korvane::periph {

// Which edges the kernel reports.
enum class EdgeSel { Rising, Falling, Both };

struct EdgeEvent {
    // Edge ids as in struct gpio_v2_line_event; any other value is passed on as is.
    static constexpr uint32_t kRising = 1;
    static constexpr uint32_t kFalling = 2;

    uint64_t timestamp_ns = 0;  // kernel CLOCK_MONOTONIC
    uint32_t seqno = 0;         // sequence number within the line request
    uint32_t line_seqno = 0;    // sequence number on this line (same as seqno: one line per request)
    uint32_t edge_id = 0;       // kRising, kFalling or another kernel value

    bool rising() const { return edge_id == kRising; }
    bool falling() const { return edge_id == kFalling; }
};

}  // namespace korvane::periph
