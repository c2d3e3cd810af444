// Building the kernel's struct gpio_v2_line_config from LineSettings.
// Internal to the layer: the only header here that exposes <linux/gpio.h>.
#pragma once

#include <linux/gpio.h>

#include <cstring>

#include "periph/line_request.hpp"

namespace korvane::periph {

inline void fill_line_config(const LineSettings& s, gpio_v2_line_config& cfg) {
    std::memset(&cfg, 0, sizeof cfg);
    if (s.output) {
        // The level goes with the request, so the line never shows another one.
        cfg.flags = GPIO_V2_LINE_FLAG_OUTPUT;
        cfg.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        cfg.attrs[0].attr.values = s.output_high ? 1 : 0;
        cfg.attrs[0].mask = 1;
        cfg.num_attrs = 1;
        return;
    }
    cfg.flags = GPIO_V2_LINE_FLAG_INPUT;
    switch (s.bias) {
        case Bias::Disabled: cfg.flags |= GPIO_V2_LINE_FLAG_BIAS_DISABLED; break;
        case Bias::PullUp: cfg.flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP; break;
        case Bias::PullDown: cfg.flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN; break;
    }
    if (s.edges) {
        switch (*s.edges) {
            case EdgeSel::Rising: cfg.flags |= GPIO_V2_LINE_FLAG_EDGE_RISING; break;
            case EdgeSel::Falling: cfg.flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING; break;
            case EdgeSel::Both:
                cfg.flags |= GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
                break;
        }
        if (s.debounce_us > 0) {
            cfg.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
            cfg.attrs[0].attr.debounce_period_us = s.debounce_us;
            cfg.attrs[0].mask = 1;
            cfg.num_attrs = 1;
        }
    }
}

}  // namespace korvane::periph
