# Type stubs of the korvane extension module.
#
# Pin numbers are BCM GPIO numbers (0..255), channel numbers 0..255 (channels 0 and 1
# exist), I2C addresses 0..65535 and register/command bytes 0..255; a value outside its
# range raises OverflowError. Frequencies are in hertz, periods and pulse widths in
# milliseconds, duty cycles in percent.
#
# The docstrings' examples run on a Raspberry Pi 5 (the test suite runs each of them on
# the simulated one, where a push button from GPIO 17 to ground is pressed twice a
# second); each gives back what it set up.
"""GPIO pins, software and hardware PWM, and one I2C bus of a Raspberry Pi.

Units everywhere: pins are BCM GPIO numbers; frequencies in hertz; periods, pulse
widths, timeouts and debounce times in milliseconds; duty cycles in percent, 0 to 100
(``duty_cycle=0.5`` is 0.5 %, not a half). One exception: ``PWMManager.get_pulse_width``
answers in seconds.

>>> from korvane import Korvane, PinState
>>> gpio = Korvane()
>>> gpio.add_output_pin(25)                  # an LED on GPIO 25, off
>>> gpio.set_output_pin(25, PinState.HIGH)   # on
>>> gpio.cleanup()                           # every pin given back
"""
from collections.abc import Callable
from typing import ClassVar, final

__all__ = [
    "Korvane",
    "PWMManager",
    "I2CManager",
    "InternPullResistorState",
    "PinState",
    "LogicLevel",
    "TriggerEdge",
]

# ---- value classes: members only, no constructor, compared with == only, unhashable

@final
class InternPullResistorState:
    """How ``Korvane.add_input_pin`` sets the pin's internal pull resistor.

    ``PULLUP``, ``PULLDOWN``, ``EXTERNAL`` (none: a resistor is fitted outside) or
    ``AUTO`` (the default: towards the inactive level, down for ``LogicLevel.HIGH``, up
    for ``LogicLevel.LOW``). Members compare with ``==`` only and are unhashable;
    calling the class raises TypeError.

    >>> from korvane import Korvane, InternPullResistorState
    >>> gpio = Korvane()
    >>> gpio.add_input_pin(22, InternPullResistorState.PULLUP)  # nothing attached
    >>> gpio.get_pin(22)
    PinState.HIGH
    >>> gpio.reset_pin(22)
    """

    PULLUP: ClassVar[InternPullResistorState]
    PULLDOWN: ClassVar[InternPullResistorState]
    EXTERNAL: ClassVar[InternPullResistorState]
    AUTO: ClassVar[InternPullResistorState]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class PinState:
    """The logical state of a pin, ``HIGH`` or ``LOW``, through the pin's ``LogicLevel``.

    Not a bool and not an int: ``int(PinState.HIGH)`` is 0 and ``int(PinState.LOW)``
    is 1, and a member never equals a number, so compare with the members.

    >>> from korvane import PinState
    >>> int(PinState.HIGH), int(PinState.LOW)
    (0, 1)
    >>> PinState.HIGH == PinState.HIGH, PinState.HIGH == 0
    (True, False)
    """

    HIGH: ClassVar[PinState]
    LOW: ClassVar[PinState]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class LogicLevel:
    """Which physical level of a pin is its logical ``PinState.HIGH``.

    ``LogicLevel.HIGH`` (the default): active high. ``LogicLevel.LOW``: active low, so
    ``PinState.HIGH`` drives the line low and a low line reads ``PinState.HIGH``.
    ``int()`` gives 0 for ``HIGH`` and 1 for ``LOW``.

    >>> from korvane import Korvane, InternPullResistorState, LogicLevel
    >>> gpio = Korvane()
    >>> gpio.add_input_pin(22, InternPullResistorState.PULLUP, LogicLevel.LOW)
    >>> gpio.get_pin(22)  # a line pulled high is logically LOW (a button not pressed)
    PinState.LOW
    >>> gpio.reset_pin(22)
    """

    HIGH: ClassVar[LogicLevel]
    LOW: ClassVar[LogicLevel]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class TriggerEdge:
    """Which edges of an input count: ``RISING``, ``FALLING`` or ``BOTH``.

    Given to ``assign_callback`` and ``wait_for_edge`` it names logical edges (through
    the pin's ``LogicLevel``); the edge a callback receives (``include_trigger_edge``) is
    the physical one. ``int()`` gives 0, 1 and 2.

    >>> from korvane import Korvane, TriggerEdge
    >>> gpio = Korvane()
    >>> gpio.add_input_pin(22)
    >>> gpio.wait_for_edge(22, TriggerEdge.RISING, timeout_ms=50)  # none comes: 50 ms
    >>> gpio.reset_pin(22)
    """

    RISING: ClassVar[TriggerEdge]
    FALLING: ClassVar[TriggerEdge]
    BOTH: ClassVar[TriggerEdge]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

# ---- GPIO pins: inputs, outputs, edge callbacks and waits, software PWM

@final
class Korvane:
    """GPIO pins: inputs, outputs, edge callbacks, waits for an edge, software PWM.

    Every ``Korvane()`` is a handle on the one set of pins of the process: a pin set up
    through one is seen by all. A call on a pin that is not set up for it raises
    ValueError; a line the kernel refuses (held by another program, no such pin)
    raises RuntimeError.

    >>> from korvane import Korvane, PinState
    >>> gpio = Korvane()
    >>> gpio.add_output_pin(25)
    >>> Korvane().set_output_pin(25, PinState.HIGH)  # another handle, the same pin
    >>> gpio.cleanup()
    """

    def __init__(self) -> None: ...
    def add_input_pin(
        self,
        pin_num: int,
        pull_resistor_state: InternPullResistorState = ...,
        logic_level: LogicLevel = ...,
    ) -> None:
        """Sets up ``pin_num`` as an input with a pull resistor (default ``AUTO``) and a logic level.

        Raises ValueError when the pin is an output or serves a hardware PWM channel,
        RuntimeError when the kernel refuses the line.

        >>> from korvane import Korvane, InternPullResistorState
        >>> gpio = Korvane()
        >>> gpio.add_input_pin(22, InternPullResistorState.PULLDOWN)
        >>> gpio.get_pin(22)
        PinState.LOW
        >>> gpio.reset_pin(22)
        >>> gpio.add_input_pin(99)
        Traceback (most recent call last):
          ...
        RuntimeError: pin 99 does not exist
        """
    def assign_callback(
        self,
        pin_num: int,
        callback: Callable[..., object],
        trigger_edge: TriggerEdge = ...,
        debounce_time_ms: int = 2,
        args: tuple[object, ...] | None = None,
        include_trigger_time: bool = False,
        include_trigger_edge: bool = False,
    ) -> None:
        """Calls ``callback`` on a thread of the module at each ``trigger_edge`` of input ``pin_num``.

        The callback gets, in this order: the trigger time if ``include_trigger_time``
        (when the kernel saw the edge, in seconds since the epoch: a float as
        ``time.time()`` gives, so the difference of two edges' times is a pulse's
        width however late the callbacks run), the physical edge if
        ``include_trigger_edge`` (a ``TriggerEdge``), then the items of ``args``.
        ``trigger_edge`` is logical (default ``BOTH``). The pin's first callback sets
        the debounce time, ``debounce_time_ms`` in milliseconds. Raises ValueError when
        the pin is not an input, TypeError when ``callback`` is not callable.

        >>> import threading
        >>> from korvane import Korvane, InternPullResistorState, LogicLevel, TriggerEdge
        >>> gpio = Korvane()
        >>> gpio.add_input_pin(17, InternPullResistorState.PULLUP, LogicLevel.LOW)  # button
        >>> seen: list[tuple[TriggerEdge, str]] = []
        >>> pressed = threading.Event()
        >>> def on_press(when: float, edge: TriggerEdge, name: str) -> None:
        ...     seen.append((edge, name))
        ...     pressed.set()
        >>> gpio.assign_callback(17, on_press, TriggerEdge.RISING, debounce_time_ms=5,
        ...                      args=("button",), include_trigger_time=True,
        ...                      include_trigger_edge=True)
        >>> pressed.wait(10)  # until the button is pressed
        True
        >>> seen[0]  # pressed: a logical rise on an active-low pin, a physical fall
        (TriggerEdge.FALLING, 'button')
        >>> gpio.reset_pin(17)  # its callbacks go with it
        """
    def add_output_pin(
        self,
        pin_num: int,
        pin_state: PinState = ...,
        logic_level: LogicLevel = ...,
    ) -> None:
        """Sets up ``pin_num`` as an output, driven at ``pin_state`` (default ``LOW``) from the start.

        Raises ValueError when the pin is an input or serves a hardware PWM channel,
        RuntimeError when the kernel refuses the line.

        >>> from korvane import Korvane, LogicLevel, PinState
        >>> gpio = Korvane()
        >>> gpio.add_output_pin(25)                                 # low
        >>> gpio.add_output_pin(26, PinState.HIGH, LogicLevel.LOW)  # active low: low too
        >>> gpio.cleanup()
        """
    def setup_pwm(
        self,
        pin_num: int,
        frequency_hz: float | None = None,
        duty_cycle: float | None = None,
        period_ms: float | None = None,
        pulse_width_ms: float | None = None,
        logic_level: LogicLevel = ...,
    ) -> None:
        """Sets up software PWM on ``pin_num``, stopped: the pin becomes an output.

        Give ``frequency_hz`` (Hz) or ``period_ms`` (ms), and ``duty_cycle`` (percent,
        0 to 100) or ``pulse_width_ms`` (ms); the frequency and the duty cycle win when
        both are given; without them 1000 Hz and 0 %. ``logic_level=LogicLevel.LOW``
        inverts the signal. Raises ValueError for a value out of range and for a pin
        already set up.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.setup_pwm(12, frequency_hz=200, duty_cycle=30)  # 30 %, not 0.3
        >>> gpio.start_pwm(12)
        >>> gpio.reset_pin(12)  # stopped and given back
        >>> gpio.setup_pwm(12, period_ms=20, pulse_width_ms=1.5)  # 50 Hz, 7.5 %
        >>> gpio.reset_pin(12)
        >>> gpio.setup_pwm(12, duty_cycle=150)
        Traceback (most recent call last):
          ...
        ValueError: Duty cycle must be between 0 and 100, The value 150 does not meet this condition
        """
    def set_pwm_duty_cycle(self, pin_num: int, duty_cycle: float = 0) -> None:
        """Sets the duty cycle of ``pin_num``'s software PWM, in percent (0 to 100; 0.5 is 0.5 %).

        The frequency stays. Raises ValueError for a value out of range and for a pin
        not set up with ``setup_pwm``.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.setup_pwm(12, frequency_hz=100)
        >>> gpio.start_pwm(12)
        >>> gpio.set_pwm_duty_cycle(12, 75)  # on for 7.5 ms of every 10 ms
        >>> gpio.reset_pin(12)
        """
    def set_pwm_frequency(self, pin_num: int, frequency_hz: float) -> None:
        """Sets the frequency of ``pin_num``'s software PWM, in hertz; the duty cycle stays.

        Raises ValueError for a frequency that is not above 0 and for a pin not set up
        with ``setup_pwm``.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.setup_pwm(12, frequency_hz=100, duty_cycle=50)
        >>> gpio.set_pwm_frequency(12, 400)  # 400 Hz, still 50 %
        >>> gpio.reset_pin(12)
        """
    def set_pwm_period(self, pin_num: int, period_ms: float) -> None:
        """Sets the period of ``pin_num``'s software PWM, in milliseconds; the duty cycle stays.

        Raises ValueError for a period that is not above 0 and for a pin not set up
        with ``setup_pwm``.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.setup_pwm(12, frequency_hz=100, duty_cycle=50)
        >>> gpio.set_pwm_period(12, 20)  # 50 Hz, still 50 %
        >>> gpio.reset_pin(12)
        """
    def set_pwm_pulse_width(self, pin_num: int, pulse_width_ms: float) -> None:
        """Sets the pulse width of ``pin_num``'s software PWM, in milliseconds; the period stays.

        The duty cycle becomes the pulse width's share of the period. Raises ValueError
        for a pulse width that is not above 0 or is longer than the period, and for a
        pin not set up with ``setup_pwm``.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.setup_pwm(12, period_ms=20)
        >>> gpio.set_pwm_pulse_width(12, 1.5)  # 7.5 % of 20 ms
        >>> gpio.set_pwm_pulse_width(12, 25)
        Traceback (most recent call last):
          ...
        ValueError: Pulse width must be less than period
        >>> gpio.reset_pin(12)
        """
    def start_pwm(self, pin_num: int) -> None:
        """Starts the software PWM of ``pin_num`` (set up with ``setup_pwm``) on a thread of the module.

        Raises ValueError for a pin not set up for PWM.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.setup_pwm(12, frequency_hz=50, duty_cycle=10)
        >>> gpio.start_pwm(12)
        >>> gpio.reset_pin(12)
        """
    def stop_pwm(self, pin_num: int) -> None:
        """Stops the software PWM of ``pin_num``; the line rests at its inactive level (logical LOW).

        The settings stay: ``start_pwm`` goes on with them. Raises ValueError for a pin
        not set up for PWM.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.setup_pwm(12, frequency_hz=50, duty_cycle=10)
        >>> gpio.start_pwm(12)
        >>> gpio.stop_pwm(12)
        >>> gpio.start_pwm(12)  # 50 Hz, 10 % again
        >>> gpio.reset_pin(12)
        """
    def set_output_pin(self, pin_num: int, pin_state: PinState) -> None:
        """Drives output ``pin_num`` to ``pin_state``, a ``PinState`` (not a bool).

        Raises ValueError when the pin is an input, runs software PWM or is not set up.

        >>> from korvane import Korvane, PinState
        >>> gpio = Korvane()
        >>> gpio.add_output_pin(25)
        >>> gpio.set_output_pin(25, PinState.HIGH)
        >>> gpio.reset_pin(25)
        >>> gpio.set_output_pin(25, PinState.HIGH)
        Traceback (most recent call last):
          ...
        ValueError: Pin not found in output pins (pin is either input or not setup)
        """
    def get_pin(self, pin_num: int) -> PinState:
        """The logical state of input ``pin_num``, a ``PinState``.

        While callbacks are assigned, the level that has been steady for their debounce
        time. Raises ValueError for an output and for a pin not set up.

        >>> from korvane import Korvane, InternPullResistorState, PinState
        >>> gpio = Korvane()
        >>> gpio.add_input_pin(22, InternPullResistorState.PULLUP)
        >>> gpio.get_pin(22) == PinState.HIGH
        True
        >>> gpio.reset_pin(22)
        """
    def unassign_callbacks(self, pin_num: int) -> None:
        """Removes every callback of input ``pin_num``; its edge detection ends.

        Waits for a callback that runs at that moment to return (not when called from
        a callback). Raises ValueError when the pin is not an input.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.add_input_pin(22)
        >>> gpio.assign_callback(22, print)
        >>> gpio.assign_callback(22, repr)
        >>> gpio.unassign_callbacks(22)
        >>> gpio.reset_pin(22)
        """
    def unassign_callback(self, pin_num: int, callback: Callable[..., object]) -> None:
        """Removes ``callback`` from input ``pin_num``; once this returns, it is not called for it.

        A callable assigned twice loses its latest assignment only; one that is not
        assigned changes nothing. When the pin's last callback goes, its edge detection
        ends. Raises ValueError when the pin is not an input, TypeError when
        ``callback`` is not callable.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.add_input_pin(22)
        >>> gpio.assign_callback(22, print)
        >>> gpio.unassign_callback(22, print)
        >>> gpio.reset_pin(22)
        """
    def wait_for_edge(
        self,
        pin_num: int,
        trigger_edge: TriggerEdge = ...,
        timeout_ms: int | None = None,
    ) -> None:
        """Waits for a ``trigger_edge`` (logical, default ``BOTH``) on input ``pin_num``.

        Returns None at the edge or after ``timeout_ms`` milliseconds (None or a
        negative number: no limit), alike. Other threads run meanwhile and Ctrl-C ends
        the wait. A wait ends the pin's callbacks. Raises ValueError when the pin is not
        an input.

        >>> from korvane import Korvane, InternPullResistorState, LogicLevel, TriggerEdge
        >>> gpio = Korvane()
        >>> gpio.add_input_pin(17, InternPullResistorState.PULLUP, LogicLevel.LOW)  # button
        >>> gpio.wait_for_edge(17, TriggerEdge.RISING, timeout_ms=10_000)  # a press, 10 s at most
        >>> gpio.reset_pin(17)
        """
    def reset_pin(self, pin_num: int) -> None:
        """Gives ``pin_num`` back: ends its callbacks and software PWM and releases the line.

        An output is first driven to logical LOW, an input's pull resistor switched
        off. A pin that is not set up: nothing happens.

        >>> from korvane import Korvane, PinState
        >>> gpio = Korvane()
        >>> gpio.add_output_pin(25, PinState.HIGH)
        >>> gpio.reset_pin(25)
        >>> gpio.add_input_pin(25)  # free for another use
        >>> gpio.reset_pin(25)
        """
    def cleanup(self) -> None:
        """Gives back every pin that is set up, through any ``Korvane`` object, as ``reset_pin`` does.

        >>> from korvane import Korvane
        >>> gpio = Korvane()
        >>> gpio.add_output_pin(25)
        >>> gpio.add_input_pin(22)
        >>> gpio.setup_pwm(12, frequency_hz=100, duty_cycle=50)
        >>> gpio.cleanup()
        """

# ---- the two hardware PWM channels (0: GPIO 18, 1: GPIO 19)

@final
class PWMManager:
    """The two hardware PWM channels: channel 0 on GPIO 18, channel 1 on GPIO 19.

    Steady pulse trains from the SoC's PWM block (enable it with
    ``dtoverlay=pwm-2chan`` in config.txt). Every ``PWMManager()`` shares the same
    channels. A call on a channel that is not set up raises ValueError "PWM channel not
    initialized"; a value out of range raises ValueError, a refusal of the kernel
    RuntimeError.

    >>> from korvane import PWMManager
    >>> pwm = PWMManager()
    >>> pwm.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=25)
    >>> pwm.start_pwm_channel(0)
    >>> pwm.get_duty_cycle(0)  # percent
    25.0
    >>> pwm.cleanup()
    """

    def __init__(self) -> None: ...
    def setup_pwm_channel(
        self,
        channel_num: int,
        frequency_hz: float | None = None,
        duty_cycle: float | None = None,
        period_ms: float | None = None,
        pulse_width_ms: float | None = None,
        logic_level: LogicLevel = ...,
    ) -> None:
        """Sets up channel ``channel_num`` (0: GPIO 18, 1: GPIO 19), stopped.

        Give ``frequency_hz`` (Hz) or ``period_ms`` (ms), and ``duty_cycle`` (percent,
        0 to 100) or ``pulse_width_ms`` (ms); the frequency and the duty cycle win when
        both are given; without them 1000 Hz and 0 %. ``logic_level=LogicLevel.LOW``
        inverts the signal. Raises ValueError for another channel number, a channel
        already set up, a pin that ``Korvane`` holds, or a value out of range;
        RuntimeError when the PWM block is not enabled.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, period_ms=20, pulse_width_ms=1.5)  # a servo
        >>> pwm.get_frequency(0), pwm.get_duty_cycle(0)
        (50.0, 7.5)
        >>> pwm.setup_pwm_channel(1, frequency_hz=25_000, duty_cycle=0.5)  # 0.5 %!
        >>> pwm.get_pulse_width(1)  # seconds: 0.5 % of 40 µs
        2e-07
        >>> pwm.cleanup()
        """
    def start_pwm_channel(self, channel_num: int) -> None:
        """Starts the pulse train of ``channel_num``.

        Raises ValueError "PWM channel not initialized" for a channel not set up.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(1, frequency_hz=50, duty_cycle=10)
        >>> pwm.start_pwm_channel(1)
        >>> pwm.reset_pwm_channel(1)
        """
    def stop_pwm_channel(self, channel_num: int) -> None:
        """Stops the pulse train of ``channel_num``; its settings stay.

        Raises ValueError "PWM channel not initialized" for a channel not set up.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, frequency_hz=50, duty_cycle=10)
        >>> pwm.start_pwm_channel(0)
        >>> pwm.stop_pwm_channel(0)
        >>> pwm.get_frequency(0)
        50.0
        >>> pwm.reset_pwm_channel(0)
        """
    def reset_pwm_channel(self, channel_num: int) -> None:
        """Stops ``channel_num`` and gives it back to the kernel; it must be set up again for use.

        Raises ValueError "PWM channel not initialized" for a channel not set up.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0)
        >>> pwm.reset_pwm_channel(0)
        >>> pwm.start_pwm_channel(0)
        Traceback (most recent call last):
          ...
        ValueError: PWM channel not initialized
        """
    def set_duty_cycle(self, channel_num: int, duty_cycle: float) -> None:
        """Sets the duty cycle of ``channel_num`` in percent (0 to 100; 0.5 is 0.5 %); the period stays.

        Raises ValueError for a value out of range.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, frequency_hz=1000)
        >>> pwm.set_duty_cycle(0, 25)
        >>> pwm.get_pulse_width(0)  # seconds: 25 % of 1 ms
        0.00025
        >>> pwm.reset_pwm_channel(0)
        """
    def set_frequency(self, channel_num: int, frequency_hz: float) -> None:
        """Sets the frequency of ``channel_num`` in hertz; the duty cycle stays.

        The kernel keeps the period in whole nanoseconds. Raises ValueError for a
        frequency that is not above 0.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, frequency_hz=1000, duty_cycle=50)
        >>> pwm.set_frequency(0, 50)
        >>> pwm.get_period(0), pwm.get_duty_cycle(0)  # ms, percent
        (20.0, 50.0)
        >>> pwm.reset_pwm_channel(0)
        """
    def set_period(self, channel_num: int, period_ms: float) -> None:
        """Sets the period of ``channel_num`` in milliseconds; the pulse width stays.

        So the duty cycle changes. Raises ValueError for a period that is not above 0.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, period_ms=20, pulse_width_ms=1.5)
        >>> pwm.set_period(0, 30)
        >>> pwm.get_duty_cycle(0)  # 1.5 ms of 30 ms
        5.0
        >>> pwm.reset_pwm_channel(0)
        """
    def set_pulse_width(self, channel_num: int, pulse_width_ms: float) -> None:
        """Sets the pulse width of ``channel_num`` in milliseconds; the period stays.

        Raises ValueError for a pulse width longer than the period.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, period_ms=20, pulse_width_ms=1)
        >>> pwm.start_pwm_channel(0)
        >>> pwm.set_pulse_width(0, 2.0)  # a servo to its other end
        >>> pwm.get_pulse_width(0), pwm.get_duty_cycle(0)  # seconds, percent
        (0.002, 10.0)
        >>> pwm.reset_pwm_channel(0)
        """
    def get_frequency(self, channel_num: int) -> float:
        """The frequency of ``channel_num`` in hertz, from the period the kernel holds.

        Raises ValueError "PWM channel not initialized" for a channel not set up.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(1, period_ms=4)
        >>> pwm.get_frequency(1)
        250.0
        >>> pwm.reset_pwm_channel(1)
        """
    def get_period(self, channel_num: int) -> float:
        """The period of ``channel_num`` in milliseconds, as the kernel holds it (whole nanoseconds).

        Raises ValueError "PWM channel not initialized" for a channel not set up.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, frequency_hz=3)
        >>> pwm.get_period(0)  # 333333333 ns
        333.333333
        >>> pwm.reset_pwm_channel(0)
        """
    def get_pulse_width(self, channel_num: int) -> float:
        """The pulse width of ``channel_num`` in seconds (not milliseconds).

        Raises ValueError "PWM channel not initialized" for a channel not set up.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, period_ms=20, pulse_width_ms=1.5)
        >>> pwm.get_pulse_width(0)  # 1.5 ms
        0.0015
        >>> pwm.reset_pwm_channel(0)
        """
    def get_duty_cycle(self, channel_num: int) -> float:
        """The duty cycle of ``channel_num`` in percent, from what the kernel holds.

        Raises ValueError "PWM channel not initialized" for a channel not set up.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, period_ms=10, pulse_width_ms=2.5)
        >>> pwm.get_duty_cycle(0)
        25.0
        >>> pwm.reset_pwm_channel(0)
        """
    def cleanup(self) -> None:
        """Stops every channel that is set up and gives it back, as ``reset_pwm_channel`` does.

        >>> from korvane import PWMManager
        >>> pwm = PWMManager()
        >>> pwm.setup_pwm_channel(0, frequency_hz=50, duty_cycle=10)
        >>> pwm.setup_pwm_channel(1, frequency_hz=50, duty_cycle=90)
        >>> pwm.cleanup()
        """

# ---- one I2C bus

@final
class I2CManager:
    r"""One I2C bus, ``/dev/i2c-N``, shared by every ``I2CManager()`` of the process.

    Every transfer names the device's 7-bit address. Before ``open`` a transfer raises
    RuntimeError "I2C bus is not opened"; a device that does not answer raises
    RuntimeError naming its address.

    >>> from korvane import I2CManager
    >>> i2c = I2CManager()
    >>> i2c.open(1)
    >>> i2c.write(0x20, b"\x10\x01\x02")      # registers 0x10 and 0x11
    >>> i2c.write_read(0x20, b"\x10", 2)       # read them back
    b'\x01\x02'
    >>> i2c.close()
    """

    def __init__(self) -> None: ...
    def open(self, bus: int = 1) -> None:
        """Opens ``/dev/i2c-<bus>`` (bus 1: GPIO 2 and 3).

        Raises ConnectionRefusedError "I2C bus already opened" when it is open (through
        any ``I2CManager``), RuntimeError when the bus cannot be opened (not enabled:
        ``dtparam=i2c_arm=on``; no access: the ``i2c`` group).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open(bus=1)
        >>> I2CManager().open()
        Traceback (most recent call last):
          ...
        ConnectionRefusedError: I2C bus already opened
        >>> i2c.close()
        """
    def close(self) -> None:
        """Closes the bus. Raises RuntimeError "I2C bus is not opened" when it is not open.

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.close()
        >>> i2c.close()
        Traceback (most recent call last):
          ...
        RuntimeError: I2C bus is not opened
        """
    def write_byte(self, addr: int, data: int) -> None:
        r"""Sends the one byte ``data`` to ``addr`` (on many devices: selects a register).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.write(0x20, b"\x05\x07")  # register 5 = 7
        >>> i2c.write_byte(0x20, 0x05)    # select register 5
        >>> i2c.read_byte(0x20)
        7
        >>> i2c.close()
        """
    def block_write_byte(self, addr: int, command: int, data: int) -> None:
        """Writes the byte ``data`` to register ``command`` of ``addr`` (SMBus write byte data).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.block_write_byte(0x20, 0x05, 0x07)
        >>> i2c.block_read_byte(0x20, 0x05)
        7
        >>> i2c.close()
        """
    def block_read_byte(self, addr: int, command: int) -> int:
        """Reads register ``command`` of ``addr``, an int 0..255 (SMBus read byte data).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.block_write_byte(0x48, 0x01, 0x60)
        >>> hex(i2c.block_read_byte(0x48, 0x01))
        '0x60'
        >>> i2c.close()
        """
    def read_byte(self, addr: int) -> int:
        r"""Reads one byte from ``addr``, an int 0..255 (on many devices: the selected register).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.write(0x48, b"\x01\x60")  # register 1 = 0x60; register 2 is next
        >>> i2c.write_byte(0x48, 0x01)
        >>> i2c.read_byte(0x48)
        96
        >>> i2c.close()
        """
    def write(self, addr: int, data: bytes) -> None:
        r"""Sends ``data`` to ``addr`` in one plain message (at most 8192 bytes).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.write(0x20, b"\x30korvane")  # register 0x30 on: the text
        >>> i2c.block_read(0x20, 0x30, 7)
        b'korvane'
        >>> i2c.close()
        """
    def block_write(self, addr: int, command: int, data: bytes) -> None:
        """Writes ``data`` to the registers from ``command`` on (SMBus I2C block write, at most 32 bytes).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.block_write(0x20, 0x10, bytes([1, 2, 3]))
        >>> list(i2c.block_read(0x20, 0x10, 3))
        [1, 2, 3]
        >>> i2c.close()
        """
    def block_read(self, addr: int, command: int, length: int) -> bytes:
        r"""Reads ``length`` bytes from the registers from ``command`` on (SMBus I2C block read, up to 32).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.block_write(0x48, 0x00, b"\x17\x40")  # register 0 of a temperature sensor
        >>> raw = i2c.block_read(0x48, 0x00, 2)
        >>> (int.from_bytes(raw, "big", signed=True) >> 4) / 16  # degrees Celsius
        23.25
        >>> i2c.close()
        """
    def read(self, addr: int, length: int) -> bytes:
        r"""Reads ``length`` bytes from ``addr`` in one plain message (at most 8192).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.write(0x20, b"\x40\xaa\xbb")  # registers 0x40 and 0x41
        >>> i2c.write_byte(0x20, 0x40)         # back to register 0x40
        >>> i2c.read(0x20, 2)
        b'\xaa\xbb'
        >>> i2c.close()
        """
    def write_read(self, addr: int, write_data: bytes, read_length: int) -> bytes:
        r"""Sends ``write_data``, then reads ``read_length`` bytes, in one transfer (a repeated START).

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.write(0x48, b"\x00\x17\x40")   # register 0 of a temperature sensor
        >>> i2c.write_read(0x48, b"\x00", 2)   # register 0, then its 2 bytes
        b'\x17@'
        >>> i2c.close()
        """
    def block_write_read(self, addr: int, command: int, write_data: bytes, read_length: int) -> bytes:
        r"""Writes ``write_data`` from register ``command`` on, then reads from register ``write_data[0]``.

        Two transfers: ``block_write(addr, command, write_data)``, then ``block_read`` of
        ``read_length`` bytes from the register that the first byte of ``write_data``
        names. Raises ValueError when ``write_data`` is empty.

        >>> from korvane import I2CManager
        >>> i2c = I2CManager()
        >>> i2c.open()
        >>> i2c.block_write_read(0x20, 0x10, b"\x10\x01\x02", 3)  # registers 0x10..0x12
        b'\x10\x01\x02'
        >>> i2c.close()
        """
