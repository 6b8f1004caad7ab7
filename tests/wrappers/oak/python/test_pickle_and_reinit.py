"""Pickling and copying the module's enumerations, and a second __init__ on
an object already made. Pickling at protocols 0 and 1 once ended the
interpreter, so every pickling runs in a child interpreter."""
import copy
import json

import pytest

ENUMS = ["TrackingStatus", "GnssVioOutputStatus", "ColorFormat"]


def test_every_enumeration_refuses_pickling_at_every_protocol(isolated):
    result = isolated("""
        import json, pickle
        import quorvex_native as q
        seen = []
        for name in %r:
            for member in getattr(q, name).__members__.values():
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                    try:
                        pickle.dumps(member, protocol)
                        seen.append([name, protocol, "pickled"])
                    except Exception as error:
                        seen.append([name, protocol, type(error).__name__, str(error)])
                try:
                    member.__reduce_ex__(0)
                    seen.append([name, "reduce", "reduced"])
                except Exception as error:
                    seen.append([name, "reduce", type(error).__name__, str(error)])
        print(json.dumps(seen))
        """ % (ENUMS,))
    seen = json.loads(result.stdout)
    assert len(seen) == sum(len(m) for m in [[0] * 3, [0] * 3, [0] * 5]) * 7
    for name, protocol, error, *text in seen:
        assert error == "TypeError", (name, protocol, error, text)
        assert text[0] == ("Quorvex error: quorvex.%s cannot be pickled; pickle int(member) and "
                           "make the member again with quorvex.%s(value)" % (name, name))


@pytest.mark.parametrize("name", ENUMS)
def test_an_enumeration_member_copies_as_itself(qv, name):
    enumeration = getattr(qv, name)
    for member in enumeration.__members__.values():
        for copied in (copy.copy(member), copy.deepcopy(member), copy.deepcopy([member])[0]):
            assert copied is member
        # What the refusal advises keeps the member.
        assert enumeration(int(member)) == member


def test_a_subclass_of_a_class_refuses_pickling_at_protocols_0_and_1(isolated):
    result = isolated("""
        import pickle
        import quorvex_native as q
        class Tagged(q.Vector3d):
            pass
        for protocol in (0, 1):
            try:
                pickle.dumps(Tagged(1, 2, 3), protocol)
            except TypeError as error:
                print(error)
        """)
    assert result.stdout.splitlines() == [
        "Quorvex error: quorvex.Vector3d cannot be pickled; use the object itself"] * 2


# A second __init__: the call, the class, and the value left as it was.
REINIT = [
    ("Vector3d(1, 2, 3)", "__init__(4, 5, 6)", "quorvex.Vector3d()", "quorvex.Vector3d",
     "(value.x, value.y, value.z)", (1.0, 2.0, 3.0)),
    ("WgsCoordinates()", "__init__()", "quorvex.WgsCoordinates()", "quorvex.WgsCoordinates",
     "value.latitude", 0.0),
    ("depthai.Configuration(useSlam=True)", "__init__()", "quorvex.depthai.Configuration()",
     "quorvex.depthai.Configuration", "value.useSlam", True),
    ("StringVector(['a'])", "__init__(['b', 'c'])", "quorvex.StringVector()",
     "quorvex.StringVector", "list(value)", ["a"]),
    ("TrackingStatus.TRACKING", "__init__(0)", "quorvex.TrackingStatus()",
     "quorvex.TrackingStatus", "int(value)", 1),
    ("TrackingStatus.TRACKING", "__setstate__(0)", "quorvex.TrackingStatus.__setstate__()",
     "quorvex.TrackingStatus", "int(value)", 1),
]


@pytest.mark.parametrize("made,again,call,name,read,kept", REINIT)
def test_a_second_init_is_refused_naming_the_class(qv, made, again, call, name, read, kept):
    value = eval("qv." + made)
    with pytest.raises(TypeError) as raised:
        eval("value." + again)
    assert str(raised.value) == (
        "Quorvex error: %s: this %s is already initialised: __init__ runs once, when an "
        "object is made; make a new object instead" % (call, name))
    assert eval(read) == kept


def test_a_subclass_calling_init_twice_is_refused_naming_both_classes(qv):
    class Twice(qv.Vector3d):
        def __init__(self):
            super().__init__(1, 2, 3)
            super().__init__(4, 5, 6)

    with pytest.raises(TypeError, match=r"^Quorvex error: quorvex\.Vector3d\(\): this .*Twice "
                                        r"object \(a subclass of quorvex\.Vector3d\) is already "
                                        r"initialised"):
        Twice()
    # The first __init__ of an object made by __new__ still makes it.
    value = qv.Vector3d.__new__(qv.Vector3d)
    value.__init__(7, 8, 9)
    assert (value.x, value.y, value.z) == (7.0, 8.0, 9.0)
