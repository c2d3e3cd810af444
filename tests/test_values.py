"""The four enumerated value classes."""
import operator

import pytest

from korvane import InternPullResistorState, LogicLevel, PinState, TriggerEdge

MEMBERS = [
    (PinState, "HIGH", 0), (PinState, "LOW", 1),
    (LogicLevel, "HIGH", 0), (LogicLevel, "LOW", 1),
    (TriggerEdge, "RISING", 0), (TriggerEdge, "FALLING", 1), (TriggerEdge, "BOTH", 2),
    (InternPullResistorState, "PULLUP", 0), (InternPullResistorState, "PULLDOWN", 1),
    (InternPullResistorState, "EXTERNAL", 2), (InternPullResistorState, "AUTO", 3),
]


@pytest.mark.parametrize("cls,name,number", MEMBERS, ids=[f"{c.__name__}.{n}" for c, n, _ in MEMBERS])
def test_member(cls, name, number):
    member = getattr(cls, name)
    assert type(member) is cls
    assert int(member) == number
    assert repr(member) == str(member) == f"{cls.__name__}.{name}"
    assert getattr(cls, name) is member  # one instance per member
    assert member == member and not (member != member)


def test_members_in_table_order():
    for cls in (PinState, LogicLevel, TriggerEdge, InternPullResistorState):
        names = [n for n in vars(cls) if n.isupper()]
        assert names == [n for c, n, _ in MEMBERS if c is cls]


@pytest.mark.parametrize(
    "a,b",
    [
        (PinState.HIGH, LogicLevel.HIGH),  # same number, other class
        (PinState.HIGH, 0),
        (PinState.LOW, True),
        (TriggerEdge.RISING, None),
        (InternPullResistorState.PULLUP, "PULLUP"),
    ],
)
def test_equality_with_other_objects_falls_back_to_identity(a, b):
    assert (a == b) is False and (b == a) is False
    assert (a != b) is True
    assert a.__eq__(b) is NotImplemented


def test_same_class_comparisons():
    assert PinState.HIGH != PinState.LOW
    assert (TriggerEdge.BOTH == TriggerEdge.RISING) is False
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            op(PinState.HIGH, PinState.LOW)
        assert getattr(PinState.HIGH, f"__{op.__name__}__")(PinState.LOW) is NotImplemented


@pytest.mark.parametrize("cls", [PinState, LogicLevel, TriggerEdge, InternPullResistorState])
def test_unhashable_and_not_constructible(cls):
    member = next(v for k, v in vars(cls).items() if k.isupper())
    with pytest.raises(TypeError, match=rf"^unhashable type: '{cls.__name__}'$"):
        hash(member)
    with pytest.raises(TypeError):
        {member}
    for args in [(), (0,), (member,)]:
        with pytest.raises(TypeError, match=rf"^No constructor defined for {cls.__name__}$"):
            cls(*args)
    with pytest.raises(TypeError):

        class Sub(cls):  # noqa: F811 - the classes are final
            pass
