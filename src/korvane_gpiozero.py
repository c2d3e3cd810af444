"""A gpiozero pin factory on korvane.

gpiozero finds it by name through the entry point ``korvane`` of the group
``gpiozero_pin_factories``::

    GPIOZERO_PIN_FACTORY=korvane python3 my_program.py

or a program chooses it itself::

    from gpiozero import Device, LED
    from korvane_gpiozero import KorvaneFactory
    Device.pin_factory = KorvaneFactory()                    # GPIO 18 and 19: the PWM block
    Device.pin_factory = KorvaneFactory(hardware_pwm=False)  # software PWM on every pin

Each pin is a line claimed through ``korvane.Korvane``: an input with a pull (``up``,
``down`` or ``floating``), an output, or a software PWM output. PWM on GPIO 18 and 19
runs on the SoC's PWM channels 0 and 1 (``korvane.PWMManager``) wherever the channel can
serve: its pulses are as steady as the PWM block's clock, not a thread's wake-ups. Where
it cannot (no ``dtoverlay=pwm-2chan`` in config.txt, so no PWM chip; the channel refused
by the kernel), the pin runs software PWM, and the factory says why once with a
``gpiozero.exc.PWMSoftwareFallback`` warning. A channel that another program runs is
not taken over and its pin not claimed: ``GPIOPinInUse`` (claiming the line would take
the pin from that program's pulses). ``hardware_pwm=False``, or the environment
variable ``KORVANE_GPIOZERO_HARDWARE_PWM=0`` when gpiozero makes the factory itself
(``GPIOZERO_PIN_FACTORY=korvane``), keeps every pin on software PWM. A pin is claimed as
a floating input (pulled up where the board has a resistor, GPIO 2 and 3) when it is
first used, and ``close()`` gives it back to the kernel.

gpiozero's SPI devices (``MCP3008``, ``MCP3208``...) on the SPI bus's own pins (port 0:
clock GPIO 11, MOSI 10, MISO 9, chip select GPIO 8 or 7; or ``port=0, device=0`` or ``1``)
run on the kernel's SPI controller through ``korvane_spi`` (``/dev/spidev0.0`` and
``0.1``, which ``dtparam=spi=on`` in config.txt makes); no GPIO line is claimed for
them. Other pins get gpiozero's software SPI on GPIO lines; so does the bus's own pins
where the controller cannot be opened, with gpiozero's ``SPISoftwareFallback`` warning
that gives the reason.

Edges come from korvane's callbacks: ``when_changed`` receives the kernel's time stamp
of the edge (CLOCK_MONOTONIC, in seconds, the clock of ``time.monotonic()`` and of the
factory's ``ticks()``), not the moment korvane's callback thread got to it, and the level
the edge went to. So gpiozero's pulse timing (``DistanceSensor``, hold times) measures
the edges themselves, whatever the callback thread's delays. The stamp comes through a
private function of the korvane module, ``korvane._edge_stamp_ns()``: called in a
callback, the stamp of the edge it was called for, in ns. ``bounce`` is the kernel's
debounce, in whole milliseconds (rounded up).

Closing a pin (``device.close()``, gpiozero's exit handler) never waits for a callback
that runs: the pin's callbacks are taken away with ``korvane._detach_callbacks()``, no
edge is handed to them after that, and one already running finishes on its own thread
(what it raises once its device is closed is dropped). A program whose callback never
returns exits when its main thread ends.

The state of an output reads back what was last written to it; the state of a PWM
pin is its duty cycle, 0.0 to 1.0, as last written.

Using ``korvane.Korvane()`` directly beside the factory: both share korvane's pins (one
registry per process). A direct call that releases a pin the factory holds
(``cleanup()``, ``reset_pin()``) makes every use of it by gpiozero fail with
``PinReleased`` until its device is closed (a new device may then claim it again). A
direct write to a pin the factory drives is not seen by the factory's ``state``.
"""
import os
import threading
import time
import warnings

import korvane
from korvane import InternPullResistorState, PinState, TriggerEdge

from gpiozero.exc import (
    DeviceClosed,
    GPIOPinInUse,
    PinError,
    PinFixedPull,
    PinInvalidBounce,
    PinInvalidEdges,
    PinInvalidFunction,
    PinInvalidPin,
    PinInvalidPull,
    PinInvalidState,
    PinPWMError,
    PinPWMFixedValue,
    PinPWMUnsupported,
    PinSetInput,
    PWMSoftwareFallback,
    SPIInvalidClockMode,
    SPIInvalidWordSize,
)
from gpiozero.mixins import SharedMixin
from gpiozero.pins import SPI
from gpiozero.pins.local import LocalPiFactory, LocalPiPin, LocalPiSoftwareSPI, LocalPiSoftwareSPIShared
from gpiozero.pins.pi import spi_port_device

__all__ = ["KorvaneFactory", "KorvanePin", "KorvaneHardwareSPI", "PinInvalidFrequency", "PinReleased"]

_HIGH = PinState.HIGH
_LOW = PinState.LOW
_PULLS = {
    "up": InternPullResistorState.PULLUP,
    "down": InternPullResistorState.PULLDOWN,
    "floating": InternPullResistorState.EXTERNAL,  # no bias
}
_EDGES = {
    "both": TriggerEdge.BOTH,
    "rising": TriggerEdge.RISING,
    "falling": TriggerEdge.FALLING,
    "none": None,
}
# GPIO -> hardware PWM channel
_HW_CHANNELS = {18: 0, 19: 1}
_HW_PWM_ENV = "KORVANE_GPIOZERO_HARDWARE_PWM"
_OFF = ("0", "no", "false", "off")


class PinInvalidFrequency(PinPWMError, ValueError):
    "Error raised when a PWM frequency is not above 0 (or out of range)"


class PinReleased(PinError, ValueError):
    "Error raised when a pin of the factory was released by a direct korvane call"


_edge_stamp_ns = korvane._edge_stamp_ns
_detach_callbacks = korvane._detach_callbacks


def _claim_error(pin, err):
    """The gpiozero exception for korvane's refusal to claim `pin`: a RuntimeError from
    the kernel, or a ValueError when korvane holds the pin for another use already."""
    text = str(err)
    if isinstance(err, ValueError) or "already in use" in text:
        return GPIOPinInUse(f"{pin!r}: {text}")
    if "does not exist" in text:
        return PinInvalidPin(f"{pin!r}: {text}")
    return err


def _debounce_ms(bounce):
    """Seconds (or None) -> whole milliseconds for korvane, rounded up to the next ms."""
    if bounce is None:
        return 0
    micros = round(bounce * 1_000_000)
    return -(-micros // 1000)


class KorvanePin(LocalPiPin):
    """A GPIO pin of the local Raspberry Pi, driven through korvane."""

    def __init__(self, factory, info):
        super().__init__(factory, info)
        self._gpio = factory._gpio
        self._lock = threading.RLock()
        self._mode = None  # None (not claimed), "input", "output", "pwm" or "hwpwm"
        # Bumped whenever the pin's callbacks are taken away: an edge handed to an
        # older generation calls nothing.
        self._gen = 0
        self._taken = False  # released by a direct korvane call (until close())
        self._channel = _HW_CHANNELS.get(self._number) if factory.hardware_pwm else None
        self._reset_settings()
        self._claim_input(self._pull)

    def _reset_settings(self):
        self._pull = self.info.pull or "floating"
        self._out_state = False
        self._duty = 0.0
        self._freq = None
        self._bounce = None
        self._edges = "both"
        self._armed = False

    # ---- claims; every one under self._lock

    def _claim_input(self, pull):
        try:
            self._gpio.add_input_pin(self._number, _PULLS[pull])
        except (RuntimeError, ValueError) as e:
            raise _claim_error(self, e) from None
        self._mode = "input"
        self._pull = pull
        self._arm()

    def _claim_output(self, state):
        try:
            self._gpio.add_output_pin(self._number, _HIGH if state else _LOW)
        except (RuntimeError, ValueError) as e:
            raise _claim_error(self, e) from None
        self._mode = "output"
        self._out_state = bool(state)
        self._freq = None

    def _release(self):
        self._disarm()
        mode, self._mode = self._mode, None
        if mode == "hwpwm":
            try:
                self.factory._pwm.reset_pwm_channel(self._channel)
            except ValueError:  # reset by a direct PWMManager call: nothing left to stop
                pass
        elif mode is not None:
            self._gpio.reset_pin(self._number)  # software PWM stops with it
        self._freq = None

    def _released_outside(self):
        """The error for a korvane call that found the pin no longer claimed (a direct
        ``cleanup()`` or ``reset_pin()``); every use gives it until close()."""
        with self._lock:
            self._gen += 1
            self._armed = False
            self._mode = None
            self._taken = True
        return self._released_error()

    def _channel_taken(self):
        """The error for a call on a hardware PWM channel that a direct ``PWMManager``
        call reset: as for a line released outside."""
        with self._lock:
            self._mode = None
            self._taken = True
        return self._released_error()

    def _released_error(self):
        return PinReleased(f"pin {self._number} was released outside gpiozero (korvane.Korvane().cleanup()?)")

    def _ensure(self):
        """A pin given back by close() is claimed again as at its first use; a pin of a
        closed factory is not."""
        if self._mode is None:
            if self._taken:
                raise self._released_error()
            if self.factory.closed:
                raise DeviceClosed(f"the pin factory of {self!r} is closed")
            self._reset_settings()
            self._claim_input(self._pull)

    # ---- edge detection: korvane's callbacks, armed on an input with when_changed set

    def _arm(self):
        if self._armed or self._mode != "input" or self._when_changed is None:
            return
        edge = _EDGES[self._edges]
        if edge is None:
            return
        try:
            self._gpio.assign_callback(self._number, self._on_edge, edge, _debounce_ms(self._bounce),
                                       args=(self._gen,), include_trigger_edge=True)
        except ValueError as e:
            if "not found in input pins" not in str(e):
                raise
            raise self._released_outside() from None
        self._armed = True

    def _disarm(self):
        # Never waits for a callback that runs: it may be waiting for our lock, or
        # for gpiozero's when_changed lock, which our caller may hold.
        self._gen += 1
        if self._armed:
            self._armed = False
            try:
                _detach_callbacks(self._gpio, self._number)
            except ValueError:  # no longer an input of ours: nothing left to detach
                pass

    def _rearm(self):
        self._disarm()
        self._arm()

    def _on_edge(self, edge, gen):
        # korvane's thread for this pin; the line's level is the edge's end
        if gen != self._gen:
            return  # taken away meanwhile (closed, or armed anew)
        stamp = _edge_stamp_ns()
        ticks = time.monotonic() if stamp is None else stamp / 1e9
        try:
            self._call_when_changed(ticks, 1 if edge == TriggerEdge.RISING else 0)
        except Exception:
            if gen == self._gen:
                raise
            # The device was closed while its callback ran: what gpiozero's code or
            # the program's does on a closed device is no error of the program.

    def _enable_event_detect(self):
        with self._lock:
            self._ensure()
            self._arm()

    def _disable_event_detect(self):
        with self._lock:
            self._disarm()

    # ---- gpiozero's Pin interface

    def close(self):
        self.when_changed = None  # takes gpiozero's lock of when_changed, then ours
        with self._lock:
            self._release()
            self._taken = False

    def output_with_state(self, state):
        with self._lock:
            self._ensure()
            if self._mode == "output":
                self._set_state(state)
            else:
                self._release()
                self._claim_output(state)

    def input_with_pull(self, pull):
        with self._lock:
            self._ensure()
            self._check_pull(pull)
            if self._mode == "input":
                if pull != self._pull:
                    self._reclaim_input(pull)
            else:
                self._release()
                self._claim_input(pull)

    def _get_function(self):
        with self._lock:
            self._ensure()
            return "input" if self._mode == "input" else "output"

    def _set_function(self, value):
        if value not in ("input", "output"):
            raise PinInvalidFunction(f'invalid function "{value}" for pin {self!r}')
        with self._lock:
            self._ensure()
            if value == "input" and self._mode != "input":
                self._release()
                self._claim_input(self._pull)
            elif value == "output" and self._mode != "output":
                self._release()
                self._claim_output(False)

    def _get_state(self):
        mode = self._mode
        if mode == "input":
            try:
                return self._gpio.get_pin(self._number) == _HIGH
            except ValueError:
                raise self._released_outside() from None
        if mode == "output":
            return self._out_state
        if mode is None:
            with self._lock:
                self._ensure()
            return self._get_state()
        return self._duty

    def _set_state(self, value):
        mode = self._mode
        if mode == "output":
            try:
                self._gpio.set_output_pin(self._number, _HIGH if value else _LOW)
            except ValueError:
                raise self._released_outside() from None
            self._out_state = bool(value)
            return
        if mode == "pwm" and value.__class__ in (float, int) and 0 <= value <= 1:
            # gpiozero's PWM devices write their value at each change: no lock, as an
            # output's write above
            try:
                self._gpio.set_pwm_duty_cycle(self._number, value * 100)
            except ValueError:
                raise self._released_outside() from None
            self._duty = float(value)
            return
        if mode == "hwpwm" and value.__class__ in (float, int) and 0 <= value <= 1:
            try:
                self.factory._pwm.set_duty_cycle(self._channel, value * 100)
            except ValueError:
                raise self._channel_taken() from None
            self._duty = float(value)
            return
        with self._lock:
            self._ensure()
            mode = self._mode
            if mode == "input":
                raise PinSetInput(f"cannot set state of pin {self!r}")
            if mode == "output":
                self._set_state(value)
                return
            try:
                duty = float(value)
            except (TypeError, ValueError):
                raise PinInvalidState(f'invalid state "{value}" for pin {self!r}') from None
            if not 0.0 <= duty <= 1.0:
                raise PinInvalidState(f'invalid state "{value}" for pin {self!r}')
            if mode == "pwm":
                try:
                    self._gpio.set_pwm_duty_cycle(self._number, duty * 100)
                except ValueError:
                    raise self._released_outside() from None
            else:
                try:
                    self.factory._pwm.set_duty_cycle(self._channel, duty * 100)
                except ValueError:
                    raise self._channel_taken() from None
            self._duty = duty

    def _get_pull(self):
        with self._lock:
            self._ensure()
            return self._pull if self._mode == "input" else "floating"

    def _check_pull(self, value):
        if value not in _PULLS:
            raise PinInvalidPull(f'invalid pull "{value}" for pin {self!r}')
        if self.info.pull not in (value, ""):
            raise PinFixedPull(f"{self!r} has a physical pull-{self.info.pull} resistor")

    def _set_pull(self, value):
        with self._lock:
            self._ensure()
            if self._mode != "input":
                raise PinFixedPull(f"cannot set pull on non-input pin {self!r}")
            self._check_pull(value)
            if value != self._pull:
                self._reclaim_input(value)

    def _reclaim_input(self, pull):
        # The bias of a claimed line is set by claiming it: give it back and claim it
        # again, with the callbacks it had.
        self._disarm()
        self._mode = None
        self._gpio.reset_pin(self._number)
        self._claim_input(pull)

    def _get_frequency(self):
        return self._freq

    def _set_frequency(self, value):
        with self._lock:
            if (value is None or value == 0) and self._mode is None:
                return  # nothing to stop (a PWM device's close, also on a closed factory)
            self._ensure()
            if value is None or value == 0:
                if self._mode in ("pwm", "hwpwm"):
                    self._release()
                    self._claim_output(False)
                return
            try:
                freq = float(value)
            except (TypeError, ValueError):
                raise PinInvalidFrequency(f'invalid frequency "{value}" for pin {self!r}') from None
            if not freq > 0:
                raise PinInvalidFrequency(f'invalid frequency "{value}" for pin {self!r}')
            if self._mode == "input":
                raise PinPWMFixedValue(f"cannot start PWM on input pin {self!r}")
            if freq == self._freq:
                return
            try:
                if self._mode == "pwm":
                    self._gpio.set_pwm_frequency(self._number, freq)
                elif self._mode == "hwpwm":
                    self.factory._pwm.set_frequency(self._channel, freq)
                elif self._channel is not None and self._channel not in self.factory._pwm_unusable:
                    if not self._start_hardware_pwm(freq):
                        self._start_software_pwm(freq)
                else:
                    self._start_software_pwm(freq)
            except ValueError as e:
                raise PinInvalidFrequency(f"{self!r}: {e}") from None
            self._freq = freq

    def _start_software_pwm(self, freq):
        self._release()
        try:
            self._gpio.setup_pwm(self._number, frequency_hz=freq, duty_cycle=0)
        except ValueError:
            self._claim_output(False)
            raise
        self._mode = "pwm"
        self._duty = 0.0
        self._gpio.start_pwm(self._number)

    def _start_hardware_pwm(self, freq):
        """Runs the pin's PWM channel; False (and the pin an output, low) when the
        channel cannot serve but the pin is free for software PWM."""
        pwm = self.factory._pwm
        self._release()  # the channel takes the pin from the GPIO side
        try:
            pwm.setup_pwm_channel(self._channel, frequency_hz=freq, duty_cycle=0)
        except (RuntimeError, ValueError) as e:
            text = str(e)
            if "another program" in text:
                # Its pulses are on the pin: no line claim either, which would take the
                # pin from them.
                raise GPIOPinInUse(f"{self!r}: {text}") from None
            self._claim_output(False)  # raises GPIOPinInUse where the pin is held
            if isinstance(e, ValueError):
                if "already" in text:  # the channel set up by a direct PWMManager call
                    raise GPIOPinInUse(f"{self!r}: {text}") from None
                raise
            if "already in use" in text:
                raise GPIOPinInUse(f"{self!r}: {text}") from None
            # No chip (the overlay), a refused export, the pin-function tool: the
            # pin itself is ours, so software PWM serves it, said once.
            self.factory._pwm_unusable[self._channel] = text
            warnings.warn(PWMSoftwareFallback(
                f"{self!r}: hardware PWM channel {self._channel} cannot be used, so software PWM "
                f"runs instead (its pulses jitter with the thread's wake-ups): {text}"), stacklevel=2)
            return False
        self._mode = "hwpwm"
        self._duty = 0.0
        pwm.start_pwm_channel(self._channel)
        return True

    def _get_bounce(self):
        ms = _debounce_ms(self._bounce)
        return ms / 1000 if ms else None

    def _set_bounce(self, value):
        if value is not None and value < 0:
            raise PinInvalidBounce("bounce must be 0 or greater")
        with self._lock:
            self._ensure()
            changed = _debounce_ms(value) != _debounce_ms(self._bounce)
            self._bounce = value
            if changed and self._armed:
                self._rearm()

    def _get_edges(self):
        return self._edges

    def _set_edges(self, value):
        if value not in _EDGES:
            raise PinInvalidEdges(f'invalid edges "{value}" for pin {self!r}')
        with self._lock:
            self._ensure()
            if value != self._edges:
                self._edges = value
                self._rearm()


class KorvaneHardwareSPI(SPI):
    """gpiozero's SPI interface on the kernel's SPI controller, through ``korvane_spi``
    (``/dev/spidevB.D``): port 0 (GPIO 11 clock, 10 MOSI, 9 MISO) with chip select 0
    (GPIO 8) or 1 (GPIO 7). The controller drives the pins; none is claimed as a GPIO
    line."""

    def __init__(self, clock_pin, mosi_pin, miso_pin, select_pin, pin_factory):
        self._port, self._device = spi_port_device(clock_pin, mosi_pin, miso_pin, select_pin)
        self._bus = None
        import korvane_spi  # ImportError: gpiozero falls back to software SPI and says so

        super().__init__(pin_factory=pin_factory)
        pins = {clock_pin, select_pin} | ({mosi_pin, miso_pin} - {None})
        self.pin_factory.reserve_pins(self, *pins)
        try:
            bus = korvane_spi.SPIBus(self._port, self._device)
        except BaseException:
            self.pin_factory.release_all(self)
            raise
        self._bus = bus
        try:
            bus.max_speed_hz = 500_000
            # read at every conversion by gpiozero's devices: kept here, not asked anew
            self._bits_per_word = bus.bits_per_word
        except BaseException:
            self.close()
            raise

    def _conflicts_with(self, other):
        # Two devices on one chip select share nothing; the bus itself is shared.
        if isinstance(other, KorvaneHardwareSPI):
            return (self._port, self._device) == (other._port, other._device)
        return True

    def close(self):
        # Once only: gpiozero's shared devices are closed again when the garbage
        # collector finds them, which may be while this thread holds the factory's
        # reservation lock (in reserve_pins), which release_all takes.
        bus, self._bus = getattr(self, "_bus", None), None  # None: __init__ never got so far
        if bus is None:
            return
        bus.close()
        self.pin_factory.release_all(self)
        super().close()

    @property
    def closed(self):
        return self._bus is None

    def __repr__(self):
        if self._bus is None:
            return "SPI(closed)"
        return f"SPI(port={self._port:d}, device={self._device:d})"

    def _open_bus(self):
        bus = self._bus
        if bus is None:
            raise DeviceClosed(f"{self!r} is closed")
        return bus

    def transfer(self, data):
        """Writes the words of `data` (each of bits_per_word bits, at most 8) and returns
        the words read meanwhile, as a list of ints."""
        return list(self._open_bus().transfer(data))

    def _get_clock_mode(self):
        return self._open_bus().mode

    def _set_clock_mode(self, value):
        if value not in (0, 1, 2, 3):
            raise SPIInvalidClockMode(f"{value} is not a valid SPI clock mode")
        self._open_bus().mode = value

    def _get_lsb_first(self):
        return self._open_bus().lsbfirst

    def _set_lsb_first(self, value):
        self._open_bus().lsbfirst = bool(value)

    def _get_select_high(self):
        return self._open_bus().cshigh

    def _set_select_high(self, value):
        self._open_bus().cshigh = bool(value)

    def _get_bits_per_word(self):
        return self._bits_per_word

    def _set_bits_per_word(self, value):
        if value < 1:
            raise SPIInvalidWordSize("bits_per_word must be positive")
        bus = self._open_bus()
        bus.bits_per_word = value
        self._bits_per_word = bus.bits_per_word

    def _get_rate(self):
        return self._open_bus().max_speed_hz

    def _set_rate(self, value):
        self._open_bus().max_speed_hz = int(value)


class KorvaneHardwareSPIShared(SharedMixin, KorvaneHardwareSPI):
    @classmethod
    def _shared_key(cls, clock_pin, mosi_pin, miso_pin, select_pin, pin_factory):
        return (clock_pin, select_pin)


class KorvaneFactory(LocalPiFactory):
    """A gpiozero pin factory for the local Raspberry Pi, on korvane.

    PWM on GPIO 18 and 19 runs on the SoC's PWM block where its channel can serve (it
    needs ``dtoverlay=pwm-2chan``), else on korvane's software PWM with one
    ``PWMSoftwareFallback`` warning per channel that says why; on other pins PWM is
    software PWM. ``hardware_pwm=False`` keeps GPIO 18 and 19 on software PWM too; left
    out (as when gpiozero makes the factory itself, ``GPIOZERO_PIN_FACTORY=korvane``),
    the environment variable ``KORVANE_GPIOZERO_HARDWARE_PWM`` decides: ``0``, ``no``,
    ``false`` or ``off`` keeps software PWM, anything else (or unset) the PWM block.
    """

    def __init__(self, hardware_pwm=None):
        super().__init__()
        if hardware_pwm is None:
            hardware_pwm = os.environ.get(_HW_PWM_ENV, "").strip().lower() not in _OFF
        self.hardware_pwm = bool(hardware_pwm)
        self._gpio = korvane.Korvane()
        self._pwm = korvane.PWMManager() if self.hardware_pwm else None
        # channel -> why it cannot serve: its pin has run software PWM since (warned once)
        self._pwm_unusable = {}
        self.pin_class = KorvanePin
        self.closed = False

    def _get_spi_class(self, shared, hardware):
        if hardware:
            return KorvaneHardwareSPIShared if shared else KorvaneHardwareSPI
        return LocalPiSoftwareSPIShared if shared else LocalPiSoftwareSPI

    def pin(self, name):
        if self.closed:
            raise DeviceClosed(f"the pin factory {self!r} is closed")
        return super().pin(name)

    # The clock of the kernel's edge stamps that when_changed receives (in seconds).
    @staticmethod
    def ticks():
        return time.monotonic()

    @staticmethod
    def ticks_diff(later, earlier):
        return later - earlier

    def close(self):
        # Only this factory's pins: the pins of the local factories are shared among them.
        self.closed = True
        for info, pin in list(self.pins.items()):
            if isinstance(pin, KorvanePin) and pin.factory is self:
                pin.close()
                del self.pins[info]
