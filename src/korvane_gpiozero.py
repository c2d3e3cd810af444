"""A gpiozero pin factory on korvane.

gpiozero finds it by name through the entry point ``korvane`` of the group
``gpiozero_pin_factories``::

    GPIOZERO_PIN_FACTORY=korvane python3 my_program.py

or a program chooses it itself::

    from gpiozero import Device, LED
    from korvane_gpiozero import KorvaneFactory
    Device.pin_factory = KorvaneFactory()              # software PWM on every pin
    Device.pin_factory = KorvaneFactory(hardware_pwm=True)  # GPIO 18 and 19: the PWM block

Each pin is a line claimed through ``korvane.Korvane``: an input with a pull (``up``,
``down`` or ``floating``), an output, or a software PWM output; with
``hardware_pwm=True`` PWM on GPIO 18 and 19 runs on the SoC's PWM channels 0 and 1
(``korvane.PWMManager``). A pin is claimed as a floating input (pulled up where the
board has a resistor, GPIO 2 and 3) when it is first used, and ``close()`` gives it
back to the kernel.

Edges come from korvane's callbacks: ``when_changed`` receives the ticks of
``time.monotonic()`` read on korvane's callback thread when it handles the edge (not
the kernel's time stamp of the edge), and the level the edge went to. ``bounce`` is
the kernel's debounce, in whole milliseconds (rounded up).

The state of an output reads back what was last written to it; the state of a PWM
pin is its duty cycle, 0.0 to 1.0, as last written.
"""
import os
import threading
import time

import korvane
from korvane import InternPullResistorState, PinState, TriggerEdge

from gpiozero.exc import (
    DeviceClosed,
    GPIOPinInUse,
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
)
from gpiozero.pins.local import LocalPiFactory, LocalPiPin

__all__ = ["KorvaneFactory", "KorvanePin", "PinInvalidFrequency"]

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


class PinInvalidFrequency(PinPWMError, ValueError):
    "Error raised when a PWM frequency is not above 0 (or out of range)"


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
            self.factory._pwm.reset_pwm_channel(self._channel)
        elif mode is not None:
            self._gpio.reset_pin(self._number)  # software PWM stops with it
        self._freq = None

    def _ensure(self):
        """A pin given back by close() is claimed again as at its first use; a pin of a
        closed factory is not."""
        if self._mode is None:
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
        self._gpio.assign_callback(self._number, self._on_edge, edge, _debounce_ms(self._bounce),
                                   include_trigger_edge=True)
        self._armed = True

    def _disarm(self):
        if self._armed:
            self._armed = False
            self._gpio.unassign_callbacks(self._number)

    def _rearm(self):
        self._disarm()
        self._arm()

    def _on_edge(self, edge):
        # korvane's thread for this pin; the line's level is the edge's end
        self._call_when_changed(time.monotonic(), 1 if edge == TriggerEdge.RISING else 0)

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
            return self._gpio.get_pin(self._number) == _HIGH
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
            self._gpio.set_output_pin(self._number, _HIGH if value else _LOW)
            self._out_state = bool(value)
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
                self._gpio.set_pwm_duty_cycle(self._number, duty * 100)
            else:
                self.factory._pwm.set_duty_cycle(self._channel, duty * 100)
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
                elif self._channel is not None:
                    self._start_hardware_pwm(freq)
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
        pwm = self.factory._pwm
        self._release()  # the channel takes the pin from the GPIO side
        try:
            pwm.setup_pwm_channel(self._channel, frequency_hz=freq, duty_cycle=0)
        except (RuntimeError, ValueError) as e:
            self._claim_output(False)
            if isinstance(e, ValueError):
                raise
            if "already in use" in str(e) or "another program" in str(e):
                raise GPIOPinInUse(f"{self!r}: {e}") from None
            raise PinPWMUnsupported(f"no hardware PWM on {self!r}: {e}") from None
        self._mode = "hwpwm"
        self._duty = 0.0
        pwm.start_pwm_channel(self._channel)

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


class KorvaneFactory(LocalPiFactory):
    """A gpiozero pin factory for the local Raspberry Pi, on korvane.

    ``hardware_pwm=True`` runs PWM on GPIO 18 and 19 on the SoC's PWM block (it needs
    ``dtoverlay=pwm-2chan``); without it, or on other pins, PWM is korvane's software
    PWM. When gpiozero makes the factory itself (``GPIOZERO_PIN_FACTORY=korvane``),
    the environment variable ``KORVANE_GPIOZERO_HARDWARE_PWM=1`` asks for it.
    """

    def __init__(self, hardware_pwm=None):
        super().__init__()
        if hardware_pwm is None:
            hardware_pwm = os.environ.get(_HW_PWM_ENV, "").strip().lower() in ("1", "yes", "true", "on")
        self.hardware_pwm = bool(hardware_pwm)
        self._gpio = korvane.Korvane()
        self._pwm = korvane.PWMManager() if self.hardware_pwm else None
        self.pin_class = KorvanePin
        self.closed = False

    def close(self):
        # Only this factory's pins: the pins of the local factories are shared among them.
        self.closed = True
        for info, pin in list(self.pins.items()):
            if isinstance(pin, KorvanePin) and pin.factory is self:
                pin.close()
                del self.pins[info]
