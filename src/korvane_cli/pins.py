"""`korvane pins`: the header's GPIOs as the kernel and the registers see them."""
import json
import os

from . import board as board_mod
from . import gpio
from . import spi
from .errors import CliError
from .regs import Registers


def open_header_chip(board, command="pins"):
    """The header's GPIO chip, for `korvane COMMAND`."""
    if not board.chip_label:
        raise CliError("this is not a Raspberry Pi korvane knows (run 'korvane doctor' for what it found); "
                       f"on another computer, ./run-demo -- korvane {command} in korvane's source tree runs it "
                       "on the simulated board")
    chip, seen, denied = gpio.find_chip(board.chip_label)
    if chip is None:
        if denied is not None:
            raise CliError(f"cannot open {denied.filename}: {denied.strerror} "
                           "(add this user to group 'gpio': sudo usermod -aG gpio $USER, then log in again)")
        found = ", ".join(f"{p} \"{label}\"" for p, label in seen) or "no /dev/gpiochip* device"
        raise CliError(f"no GPIO chip labelled \"{board.chip_label}\" (found: {found})")
    return chip


def _free_level(chip, offset):
    """The level of a free input line: requested as it is (no direction, no bias given),
    read, given back. None when it cannot be had."""
    try:
        fd = chip.request([offset], 0, "korvane pins")
    except OSError:
        return None
    try:
        return gpio.get_values(fd, 1)[0]
    except OSError:
        return None
    finally:
        os.close(fd)


def read_pins(all_lines=False):
    """(rows, notes): one dict per GPIO, and what the columns came from."""
    board = board_mod.identify()
    chip = open_header_chip(board)
    notes = []
    regs = None
    try:
        regs = Registers(board.soc, board.gpiomem_path)
    except OSError as e:
        reason = e.strerror or str(e)
        notes.append(f"function from the kernel's line info: {board.gpiomem_path} cannot be read ({reason})")
    spi0_on = spi.bus_on(0)
    spi0_derived = False
    with chip:
        holders, complete = gpio.line_holders(chip.path)
        levels = gpio.debugfs_levels(chip.label)
        header = board_mod.header_pin_numbers()
        count = chip.num_lines if all_lines else min(28, chip.num_lines)
        rows = []
        for offset in range(count):
            info = chip.line_info(offset)
            function, reg_pull = (None, None)
            if regs is not None:
                try:
                    function, reg_pull = regs.function(offset)
                except (OSError, KeyError, IndexError):
                    function = None
            spi_role = None
            bus_cs = spi.chip_select(info.consumer) if info.used and offset not in holders else None
            if bus_cs is not None and bus_cs[0] == 0 and spi.SPI0_CE.get(offset) == f"CE{bus_cs[1]}":
                spi_role = "SPI0 " + spi.SPI0_CE[offset]
            elif offset in spi.SPI0_DATA and not info.used and (spi0_on or function == "a0"):
                # MISO, MOSI and SCLK are in alt0 on every Pi while SPI0 is on (RP1's
                # SPI0 is its a0 there too). Where the registers cannot be read, or do
                # not show it (the simulated board's GPIO memory is a stand-in the SPI
                # bus does not drive), SPI0's device files tell it.
                spi_role = "SPI0 " + spi.SPI0_DATA[offset]
                spi0_derived = spi0_derived or function != "a0"
            if info.used or function in (None, "input", "output"):
                # a requested line is a GPIO, and the kernel knows its direction
                function = info.direction
            if info.used:
                level = levels.get(offset)
            elif spi_role is not None:
                level = None  # requesting it would take it from the SPI controller
            elif function == "input" and (regs is not None):
                level = _free_level(chip, offset)
            else:
                level = None  # an output nobody holds, or a peripheral's pin: not touched
            bias = info.bias
            if bias == "as-is" and reg_pull is not None and not info.used:
                bias = {"up": "pull-up", "down": "pull-down", "none": "none"}[reg_pull]
            holder = None
            if offset in holders:
                pid, command = holders[offset]
                holder = f"{pid} {command}"
            elif info.used:
                holder = "kernel" if complete or bus_cs is not None else "?"
            rows.append({"gpio": offset, "pin": header.get(offset), "function": function, "spi": spi_role,
                         "level": level, "bias": bias, "used": info.used,
                         "consumer": info.consumer if info.used else "", "holder": holder})
    if regs is not None:
        regs.close()
        notes.append(f"function from the GPIO registers ({board.gpiomem_path}) for pins no one holds")
    if spi0_derived:
        notes.append("SPI0 MISO/MOSI/SCLK on GPIO 9-11 from SPI0's device files (/dev/spidev0.*): "
                     "the GPIO registers do not show alt0 there")
    if not complete:
        notes.append("holders: only this user's processes can be seen (run as root to see every one)")
    return rows, notes


def render(rows, notes):
    head = ("GPIO", "PIN", "FUNCTION", "LEVEL", "BIAS", "CONSUMER", "HOLDER")
    body = []
    for r in rows:
        function = r["function"]
        if r["spi"]:  # a chip select is a GPIO output; the others show alt0 when the registers do
            function = f"{function} {r['spi']}" if r["used"] or function == "a0" else r["spi"]
        peripheral = r["spi"] is not None and not r["used"]
        body.append((str(r["gpio"]), str(r["pin"]) if r["pin"] else "-", function,
                     "?" if r["level"] is None and r["function"] in ("input", "output") and not peripheral else
                     "-" if r["level"] is None else str(r["level"]),
                     r["bias"], r["consumer"] or "-", r["holder"] or "-"))
    widths = [max(len(h), *(len(b[i]) for b in body)) if body else len(h) for i, h in enumerate(head)]
    lines = []
    for cells in [head] + body:
        lines.append("  ".join(c.rjust(w) if i < 2 else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))
                     .rstrip())
    lines += [f"({n})" for n in notes]
    lines += LEGEND
    return "\n".join(lines)


LEGEND = [
    "(-: PIN not on the header; LEVEL not read: a peripheral's pin, or an output no one holds; "
    "CONSUMER, HOLDER: none)",
    "(?: LEVEL could not be read; HOLDER held by a process this user cannot see; FUNCTION ?N: "
    "a code the SoC does not define)",
]


def run(args):
    rows, notes = read_pins(args.all)
    if args.json:
        print(json.dumps({"pins": rows, "notes": notes}, indent=2))
    else:
        print(render(rows, notes))
    return 0


def add_parser(sub):
    p = sub.add_parser(
        "pins", help="the header's GPIOs: function, level, bias, consumer, holder",
        description="Shows the header's GPIOs (0-27): physical pin, function (input, output, or the "
                    "alternate function the GPIO registers hold), level, bias, and who holds the line. "
                    "Changes nothing: a level is read only from a line that is already a free input or "
                    "that the kernel shows.",
        epilog="example:\n  korvane pins\n  korvane pins --all --json")
    p.add_argument("--all", action="store_true", help="every line of the chip, not just GPIO 0-27")
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(run=run)
    return p

