"""Objects whose __init__ never ran (made by __new__, by copy's
reconstruction, or by a subclass whose __init__ skips super().__init__()):
every method and property of every class of the module refuses them with a
TypeError naming the class, as self and as an argument; and copies either
work or are refused by name. The classes and their members are found by
introspection, so a member added later is covered; the calls run in a child
interpreter, so a crash fails the test with the case it stopped at."""
import copy
import json
import pickle

import pytest

# Walks the module and prints one JSON line per member and kind of object:
# what the call raised. Before each call it names the case on stderr, so a
# crash shows where it happened.
CALL_EVERY_MEMBER = r"""
import json, sys, types
import quorvex_native as q

def bound(value):
    return isinstance(value, type) and type(value).__name__ == "pybind11_type"

classes = []
def visit_type(cls):
    if cls in classes:
        return
    classes.append(cls)
    for value in list(vars(cls).values()):
        if bound(value):
            visit_type(value)
    # The view and iterator classes of the containers are made with their
    # first object.
    if "__iter__" in dir(cls):
        try:
            container = cls()
        except TypeError:
            return
        iterables = [container] + [getattr(container, view)() for view in ("keys", "values", "items")
                                   if hasattr(container, view)]
        for iterable in iterables:
            for made in (iterable, iter(iterable)):
                if bound(type(made)):
                    visit_type(type(made))

def visit_module(module):
    for value in list(vars(module).values()):
        if isinstance(value, types.ModuleType) and value.__name__.startswith("quorvex."):
            visit_module(value)
        elif bound(value):
            visit_type(value)

visit_module(q)

def name_of(cls):
    return cls.__module__ + "." + cls.__qualname__

def outcome(call):
    try:
        returned = call()
    except BaseException as error:
        return type(error).__name__, str(error)
    # An operator that no overload takes answers NotImplemented.
    return "returned", "NotImplemented" if returned is NotImplemented else ""

def attempt(obj, kind, name):
    if kind == "get":
        return outcome(lambda: getattr(obj, name))
    if kind == "set":
        return outcome(lambda: setattr(obj, name, None))
    # Overloads are matched by their count of arguments before any is
    # looked at: try counts until one matches.
    for count in range(5):
        result = outcome(lambda: getattr(obj, name)(*([None] * count)))
        if result[1] not in ("NotImplemented",) and "incompatible function arguments" not in result[1]:
            return result
    return result

for cls in classes:
    members = []
    for name, value in sorted(vars(cls).items()):
        if type(value).__name__ == "pybind11_static_property":
            continue
        if isinstance(value, property):
            members.append(("get", name))
            if value.fset is not None:
                members.append(("set", name))
        elif type(value).__name__ == "instancemethod" and name not in ("__init__", "__setstate__"):
            members.append(("call", name))
    objects = [("__new__", cls.__new__(cls))]
    try:
        sub = type("Sub" + cls.__name__, (cls,), {"__init__": lambda self, *a, **k: None})
    except TypeError:
        sub = None
    if sub is not None:
        objects.append(("subclass", sub.__new__(sub)))
        made = outcome(sub)
        print(json.dumps({"class": name_of(cls), "made": "subclass()", "kind": "init",
                          "member": "__init__", "error": made[0], "text": made[1]}), flush=True)
    for made, obj in objects:
        for kind, name in members:
            print(name_of(cls), made, kind, name, file=sys.stderr, flush=True)
            error, text = attempt(obj, kind, name)
            print(json.dumps({"class": name_of(cls), "made": made, "kind": kind, "member": name,
                              "error": error, "text": text}), flush=True)
"""


def test_every_member_of_every_class_refuses_an_object_never_initialised(isolated):
    result = isolated(CALL_EVERY_MEMBER, timeout=120)
    member_calls = [json.loads(line) for line in result.stdout.splitlines()]
    classes = {entry["class"] for entry in member_calls}
    # The walk found the module's classes, their nested ones and the views
    # and iterators of the containers.
    for expected in ("quorvex.depthai.Session", "quorvex.Replay", "quorvex.Replay.UnreadFrames",
                     "quorvex.mapping.FrameSet", "quorvex.calibration.Args",
                     "quorvex.StringStringMap", "quorvex.TrackingStatus"):
        assert expected in classes
    assert any(name.endswith("iterator") for name in classes), sorted(classes)
    assert any("KeysView" in name for name in classes), sorted(classes)
    assert len([e for e in member_calls if e["kind"] != "init"]) > 400
    wrong = []
    for entry in member_calls:
        if entry["kind"] == "init":
            # pybind11's own check, naming the class it was not called for.
            ok = entry["error"] == "TypeError" and entry["class"].split(".")[-1] in entry["text"]
        else:
            shown = entry["class"] if entry["made"] == "__new__" else \
                "object (a subclass of %s)" % entry["class"]
            ok = (entry["error"] == "TypeError" and "was never initialised" in entry["text"]
                  and shown in entry["text"] and entry["text"].startswith("Quorvex error: "))
        if not ok:
            wrong.append(entry)
    assert not wrong, json.dumps(wrong[:10], indent=1)


def test_the_listed_calls_name_the_call_and_class(qv, dai):
    Session, Replay, Pipeline = qv.depthai.Session, qv.Replay, qv.depthai.Pipeline
    cases = [
        (lambda: Session.__new__(Session).hasOutput(),
         "quorvex.depthai.Session.hasOutput(): this quorvex.depthai.Session was never"),
        (lambda: Session.__new__(Session).__exit__(None, None, None),
         "quorvex.depthai.Session.__exit__(): this quorvex.depthai.Session"),
        (lambda: Replay.__new__(Replay).runReplay(), "quorvex.Replay.runReplay(): this quorvex.Replay"),
        (lambda: Replay.__new__(Replay).setOutputCallback(print),
         "quorvex.Replay.setOutputCallback(): this quorvex.Replay"),
        (lambda: Pipeline.__new__(Pipeline).startSession(None),
         "quorvex.depthai.Pipeline.startSession(): this quorvex.depthai.Pipeline"),
        (lambda: Pipeline.__new__(Pipeline).quorvexConfigurationYAML,
         "quorvex.depthai.Pipeline.quorvexConfigurationYAML: this quorvex.depthai.Pipeline"),
        (lambda: setattr(Pipeline.__new__(Pipeline).hooks, "imu", print),
         "quorvex.depthai.Pipeline.hooks: this quorvex.depthai.Pipeline"),
        (lambda: qv.VioOutput.__new__(qv.VioOutput).getCameraPose(0),
         "quorvex.VioOutput.getCameraPose(): this quorvex.VioOutput"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as raised:
            call()
        assert text in str(raised.value)


def test_an_argument_never_initialised_is_refused_by_name(qv, dai):
    never = lambda cls: cls.__new__(cls)  # noqa: E731
    configuration = qv.depthai.Configuration()
    cases = [
        (lambda: qv.depthai.Pipeline(dai.Pipeline(), never(qv.depthai.Configuration)),
         "quorvex.depthai.Pipeline(): argument 2, a quorvex.depthai.Configuration, was never"),
        (lambda: qv.calibration.run(never(qv.calibration.Args)),
         "quorvex.calibration.run(): argument 1, a quorvex.calibration.Args, was never"),
        (lambda: qv.FeaturePointVector().append(never(qv.FeaturePoint)),
         "quorvex.FeaturePointVector.append(): `x`, a quorvex.FeaturePoint, was never"),
        # Converted by the module itself.
        (lambda: qv.FeaturePointVector([qv.FeaturePoint(), never(qv.FeaturePoint)]),
         "quorvex.FeaturePointVector(): an item, a quorvex.FeaturePoint, was never"),
        (lambda: setattr(configuration, "imuToGnss", never(qv.Vector3d)),
         "quorvex.depthai.Configuration.imuToGnss: the value, a quorvex.Vector3d, was never"),
        (lambda: qv.depthai.Configuration(imuToGnss=never(qv.Vector3d)),
         "quorvex.depthai.Configuration.imuToGnss: the value, a quorvex.Vector3d, was never"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as raised:
            call()
        assert text in str(raised.value)
    assert configuration.imuToGnss is None


def test_an_object_never_initialised_nested_in_an_argument_is_refused(qv, records):
    pose = qv.Pose.fromMatrix(2.0, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
    assert records.poseTimes([pose, pose]) == [2.0, 2.0]
    with pytest.raises(TypeError) as raised:
        records.poseTimes([pose, qv.Pose.__new__(qv.Pose)])
    assert str(raised.value).startswith("Quorvex error: an object of the module inside an "
                                        "argument was never initialised")


def test_value_classes_copy_and_others_refuse_copies(qv, records):
    vector = qv.Vector3d(1, 2, 3)
    configuration = qv.depthai.Configuration(useSlam=False, parameterSets=["live"])
    for value, same in [
        (vector, lambda a, b: (a.x, a.y, a.z) == (b.x, b.y, b.z)),
        (configuration, lambda a, b: a.asDict() == b.asDict()),
        (qv.StringVector(["a", "b"]), lambda a, b: list(a) == list(b)),
        (qv.StringStringMap({"k": "v"}), lambda a, b: dict(a) == dict(b)),
        (qv.Pose.fromMatrix(1.0, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]),
         lambda a, b: a.time == b.time and a.position.x == b.position.x),
        (qv.TrackingStatus.TRACKING, lambda a, b: a == b),
    ]:
        for copied in (copy.copy(value), copy.deepcopy(value)):
            assert type(copied) is type(value) and same(copied, value)
    # A copy is a value of its own.
    copied = copy.copy(configuration)
    copied.parameterSets.append("oak-d")
    copied.useSlam = True
    assert list(configuration.parameterSets) == ["live"] and not configuration.useSlam

    output = records.output()
    for value, name in [(output, "quorvex.VioOutput"), (qv.depthai.Hooks.__new__(qv.depthai.Hooks),
                                                        "quorvex.depthai.Hooks")]:
        for call in (copy.copy, copy.deepcopy):
            with pytest.raises(TypeError) as raised:
                call(value)
            assert name in str(raised.value)
    for value in (output, vector, configuration):
        with pytest.raises(TypeError, match="cannot be pickled"):
            pickle.dumps(value)
    # Not the copy of an object whose value was never made, nor one that
    # drops a subclass.
    with pytest.raises(TypeError, match="was never initialised"):
        copy.copy(qv.Vector3d.__new__(qv.Vector3d))

    class Tagged(qv.Vector3d):
        pass

    with pytest.raises(TypeError, match="define __copy__"):
        copy.copy(Tagged(1, 2, 3))
