"""Draws the recipes' wiring pictures: the Pi's 40-pin header seen from above (pin 1 at
the left, odd pins in the lower row), the parts below it, a wire from each header pin
a part uses to that part's terminal. One drawing style for every picture.

    python docs/wiring.py OUT_DIR      # writes OUT_DIR/<recipe>.svg for every recipe
"""
import html
import pathlib
import sys

# Physical pin -> what it carries (BCM GPIO numbers).
HEADER = {
    1: "3V3", 2: "5V", 3: "GPIO2", 4: "5V", 5: "GPIO3", 6: "GND", 7: "GPIO4", 8: "GPIO14",
    9: "GND", 10: "GPIO15", 11: "GPIO17", 12: "GPIO18", 13: "GPIO27", 14: "GND",
    15: "GPIO22", 16: "GPIO23", 17: "3V3", 18: "GPIO24", 19: "GPIO10", 20: "GND",
    21: "GPIO9", 22: "GPIO25", 23: "GPIO11", 24: "GPIO8", 25: "GND", 26: "GPIO7",
    27: "GPIO0", 28: "GPIO1", 29: "GPIO5", 30: "GND", 31: "GPIO6", 32: "GPIO12",
    33: "GPIO13", 34: "GND", 35: "GPIO19", 36: "GPIO16", 37: "GPIO26", 38: "GPIO20",
    39: "GND", 40: "GPIO21",
}
PHYSICAL = {name: pin for pin, name in HEADER.items() if name.startswith("GPIO")}


def kind(name):
    if name == "GND":
        return "ground"
    if name in ("3V3", "5V"):
        return "power"
    return "gpio"


COLOURS = {"ground": "#333333", "power": "#c0392b", "gpio": "#27ae60"}
WIRE_COLOURS = {"ground": "#333333", "power": "#c0392b"}
SIGNAL_COLOURS = ["#2471a3", "#d68910", "#8e44ad", "#16a085", "#b9770e", "#1f618d"]


class Part:
    """A part below the header: a box named ``name`` with terminals, each wired to a
    header pin (``pin``, physical) or to nothing (``None``); ``via`` is what sits on
    that wire (a resistor, a divider)."""

    def __init__(self, name, terminals, note="", below=()):
        self.name, self.terminals, self.note = name, terminals, note
        # terminals on the box's lower edge, each (label, link name): two of one name,
        # in any parts of a picture, are joined by a wire below the parts
        self.below = list(below)


def gpio(n):
    return PHYSICAL[f"GPIO{n}"]


def led(n, ground):
    return Part(f"LED on GPIO {n}", [("anode", gpio(n), "330 Ω"), ("cathode", ground, "")])


def button(n, ground):
    return Part(f"push button on GPIO {n}", [("", gpio(n), ""), ("", ground, "")],
                "the program's pull-up holds it high")


RANGER = Part("ultrasonic ranger", [("VCC", 2, ""), ("TRIG", gpio(23), ""),
                                    ("ECHO", gpio(24), "1k/2k divider"), ("GND", 20, "")],
              "echo 5 V: divide it down to 3.3 V")
SENSOR = Part("temperature sensor 0x48", [("VCC", 1, ""), ("SDA", gpio(2), ""),
                                          ("SCL", gpio(3), ""), ("GND", 9, "")])
ADC = Part("MCP3008 ADC", [("VREF", 1, ""), ("VDD", 17, ""), ("DIN", gpio(10), ""),
                           ("AGND", 20, ""), ("DOUT", gpio(9), ""), ("CLK", gpio(11), ""),
                           ("CS", gpio(8), ""), ("DGND", 25, "")],
           below=[("CH0", "ch0")])
POT = Part("potentiometer", [("end", 1, ""), ("end", 9, "")], "10 kΩ", below=[("wiper", "ch0")])
SERVO = Part("servo", [("signal", gpio(18), ""), ("GND", 14, "")],
             "power: + and − of a 5 V supply; its − to GND too")

RECIPES = {
    "blink": [led(25, 20)],
    "button_callback": [button(17, 9)],
    "wait_for_button": [button(17, 9)],
    "pwm_fade": [led(12, 34)],
    "gpiozero_button_led": [button(17, 9), led(25, 20)],
    "distance": [RANGER],
    "i2c_sensor": [SENSOR],
    "servo": [SERVO],
    "adc": [POT, ADC],
    "tour": [button(17, 9), led(25, 20), led(12, 34), SERVO, SENSOR],
}

PITCH = 26          # between header pins
LEFT = 40
HEADER_Y = 40       # the even row; the odd row is PITCH below it
PART_Y0 = 220       # top of the parts
TERM_GAP = 110      # between a part's terminals
PART_GAP = 30
FONT = "font-family='DejaVu Sans, Arial, sans-serif'"


def pin_xy(pin):
    col = (pin - 1) // 2
    row_y = HEADER_Y + (PITCH if pin % 2 else 0)
    return LEFT + col * PITCH, row_y


def draw(parts):
    out = []
    # parts' places, left to right
    x = LEFT
    places = []
    for part in parts:
        width = max(TERM_GAP * len(part.terminals), 12 + 7 * len(part.name))
        places.append((x, width))
        x += width + PART_GAP
    width_all = max(x + 60, LEFT + 20 * PITCH + 40)
    used = {t[1] for p in parts for t in p.terminals if t[1] is not None}
    nwires = sum(len(p.terminals) for p in parts)
    links = {}
    for part, (bx, bw) in zip(parts, places):
        for j, (label, link) in enumerate(part.below):
            links.setdefault(link, []).append(bx + bw * (j + 0.5) / len(part.below))
    height = PART_Y0 + (110 if links else 90)
    e = html.escape
    out.append(f"<svg xmlns='http://www.w3.org/2000/svg' width='{width_all}' height='{height}' "
               f"viewBox='0 0 {width_all} {height}' {FONT} font-size='11'>")
    out.append(f"<rect width='{width_all}' height='{height}' fill='white'/>")
    # the header
    out.append(f"<rect x='{LEFT - 16}' y='{HEADER_Y - 16}' width='{20 * PITCH + 6}' height='{PITCH + 32}' "
               "rx='4' fill='#1b2631'/>")
    out.append(f"<text x='{LEFT - 16}' y='{HEADER_Y - 22}' font-size='12' font-weight='bold'>"
               "Raspberry Pi header (pin 1 at the left)</text>")
    # wires: down from the pin to a lane of its own, across, down to the terminal
    lane = 0
    signal = 0
    for part, (bx, bw) in zip(parts, places):
        n = len(part.terminals)
        for i, (label, pin, via) in enumerate(part.terminals):
            tx = bx + bw * (i + 0.5) / n
            ty = PART_Y0
            if pin is None:
                continue
            name = HEADER[pin]
            if kind(name) == "gpio":
                colour = SIGNAL_COLOURS[signal % len(SIGNAL_COLOURS)]
                signal += 1
            else:
                colour = WIRE_COLOURS[kind(name)]
            px, py = pin_xy(pin)
            ly = HEADER_Y + PITCH + 20 + lane * (PART_Y0 - HEADER_Y - PITCH - 75) / max(nwires, 1)
            lane += 1
            # a pin of the upper row leaves between the lower row's pins, not over one
            jog = f"{px},{py + PITCH / 2} {px + PITCH / 2},{py + PITCH / 2} " if pin % 2 == 0 else ""
            px2 = px + PITCH / 2 if pin % 2 == 0 else px
            out.append(f"<polyline points='{px},{py} {jog}{px2},{ly:.1f} {tx:.1f},{ly:.1f} {tx:.1f},{ty}' "
                       f"fill='none' stroke='{colour}' stroke-width='2.5' stroke-linejoin='round'/>")
            tag = name.replace("GPIO", "GPIO ") + f" (pin {pin})"
            # neighbouring terminals' names at two heights, so that they never overlap
            out.append(f"<text x='{tx + 4:.1f}' y='{ty - 26 - 13 * (i % 2)}' fill='{colour}'>{e(tag)}</text>")
            if via:
                out.append(f"<rect x='{tx - 5:.1f}' y='{ty - 22}' width='10' height='16' fill='#f5cba7' "
                           f"stroke='{colour}'/>")
                out.append(f"<text x='{tx + 8:.1f}' y='{ty - 10}' font-size='10'>{e(via)}</text>")
    # the pins, over the wires' ends
    for pin, name in HEADER.items():
        px, py = pin_xy(pin)
        fill = COLOURS[kind(name)] if pin in used else "#5d6d7e"
        shape = (f"<rect x='{px - 7}' y='{py - 7}' width='14' height='14' fill='{fill}'/>" if pin == 1
                 else f"<circle cx='{px}' cy='{py}' r='7' fill='{fill}'/>")
        out.append(shape)
        out.append(f"<text x='{px}' y='{py + 3}' font-size='7' fill='white' text-anchor='middle'>{pin}</text>")
    # the parts
    for part, (bx, bw) in zip(parts, places):
        out.append(f"<rect x='{bx}' y='{PART_Y0}' width='{bw}' height='44' rx='6' fill='#eaf2f8' "
                   "stroke='#1b2631' stroke-width='1.5'/>")
        n = len(part.terminals)
        for i, (label, pin, via) in enumerate(part.terminals):
            tx = bx + bw * (i + 0.5) / n
            out.append(f"<circle cx='{tx:.1f}' cy='{PART_Y0}' r='3.5' fill='#1b2631'/>")
            if label:
                out.append(f"<text x='{tx:.1f}' y='{PART_Y0 + 14}' font-size='9' text-anchor='middle'>"
                           f"{e(label)}</text>")
        out.append(f"<text x='{bx + bw / 2:.1f}' y='{PART_Y0 + 32}' text-anchor='middle' "
                   f"font-weight='bold'>{e(part.name)}</text>")
        for j, (label, link) in enumerate(part.below):
            tx = bx + bw * (j + 0.5) / len(part.below)
            out.append(f"<circle cx='{tx:.1f}' cy='{PART_Y0 + 44}' r='3.5' fill='#1b2631'/>")
            out.append(f"<text x='{tx + 6:.1f}' y='{PART_Y0 + 58}' font-size='9'>{e(label)}</text>")
        if part.note:
            out.append(f"<text x='{bx}' y='{PART_Y0 + 60}' font-size='10' fill='#555'>{e(part.note)}</text>")
    # wires between parts, below them
    for k, xs in enumerate(links.values()):
        if len(xs) < 2:
            continue
        ly = PART_Y0 + 76 + 8 * k
        colour = SIGNAL_COLOURS[(signal + k) % len(SIGNAL_COLOURS)]
        pts = f"{xs[0]:.1f},{PART_Y0 + 44} {xs[0]:.1f},{ly} {xs[-1]:.1f},{ly} {xs[-1]:.1f},{PART_Y0 + 44}"
        out.append(f"<polyline points='{pts}' fill='none' stroke='{colour}' stroke-width='2.5' "
                   "stroke-linejoin='round'/>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    out = pathlib.Path(argv[0])
    out.mkdir(parents=True, exist_ok=True)
    for name, parts in RECIPES.items():
        path = out / f"{name}.svg"
        text = draw(parts)
        if not path.exists() or path.read_text() != text:
            path.write_text(text)


if __name__ == "__main__":
    main(sys.argv[1:])
