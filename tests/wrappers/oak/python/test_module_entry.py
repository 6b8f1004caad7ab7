"""Import of quorvex_native: names, the registration table, enumerations."""
import os
import subprocess
import sys
import textwrap

import pytest

# Every registered class: (scope, name, docstring, constructible). Scope "" is
# the top level. The classes of the replay, the mapping output, the
# calibration arguments and the depthai plug-in join this table when they are
# bound.
CLASSES = [
    ("", "Vector3d", "Vector in R^3. Can represent, e.g., velocity, position or angular "
     "velocity. Each property is a ``float``.", True),
    ("", "Vector3f", "Vector in R^3. Single precision.", True),
    ("", "PixelCoordinates", "Coordinates of an image pixel (x, y), subpixel accuracy "
     "(``float``).", True),
    ("", "Quaternion", "Quaternion representation of a rotation. Hamilton convention. Each "
     "property is a ``float``.", False),
    ("", "Pose", "Represents the pose (position & orientation) of a device at a given time. This "
     "typically corresponds to the pose of the IMU (configurable). See :class:`.CameraPose` for "
     "exact poses of the cameras. ", False),
    ("", "WgsCoordinates", None, True),
    ("", "GnssVioOutput", "GNSS-VIO output", False),
    ("", "FeaturePointVector", None, True),
    ("", "FeaturePoint", "Sparse 3D feature point observed from a certain camera frame.", True),
    ("", "Camera", "Represents the intrinsic parameters of a particular camera. If the input "
     "image is distorted, the camera and projection matrices correspond to the undistorted / "
     "rectified image. ", True),
    ("", "CameraPose", "Represents the pose (position & orientation) and other parameters of a "
     "particular camera.", False),
    ("", "VioOutput", "Main output structure", False),
    ("", "Bitmap", "Represents a grayscale or RGB bitmap", False),
    ("", "Frame", "A camera frame with a pose", False),
    ("calibration", "Args", "Calibration arguments", False),
]

# Module-level functions of the submodules.
FUNCTIONS = {"calibration": {"run", "define_args", "convert_args"}}

ENUMS = {
    "TrackingStatus": [("INIT", 0), ("TRACKING", 1), ("LOST_TRACKING", 2)],
    "GnssVioOutputStatus": [("VIO", 0), ("GNSS", 1), ("VPS", 2)],
    "ColorFormat": [("NONE", 0), ("GRAY", 1), ("RGB", 2), ("RGBA", 3), ("GRAY16", 7)],
}

SUBMODULES = ["mapping", "calibration", "depthai"]


def scope_of(qv, scope):
    return getattr(qv, scope) if scope else qv


def public_names(module):
    # Helper classes of bound containers ("KeysView[...]") are the binding
    # layer's own.
    return {name for name in dir(module) if not name.startswith("__") and "[" not in name}


def test_module_keeps_its_name_and_presents_everything_as_quorvex(qv):
    assert qv.__name__ == "quorvex_native"
    assert qv.__doc__ is None
    assert qv.Vector3d.__module__ == "quorvex"
    for name in SUBMODULES:
        submodule = getattr(qv, name)
        assert submodule.__name__ == "quorvex." + name
        assert submodule.__doc__ is None
        assert sys.modules["quorvex." + name] is submodule
    assert "quorvex_native" in sys.modules


def test_attributes_are_exactly_the_registered_ones(qv):
    top = {name for scope, name, _, _ in CLASSES if not scope}
    assert public_names(qv) == top | set(ENUMS) | set(SUBMODULES)
    for submodule in SUBMODULES:
        inner = {name for scope, name, _, _ in CLASSES if scope == submodule}
        inner |= FUNCTIONS.get(submodule, set())
        assert public_names(getattr(qv, submodule)) == inner, submodule


@pytest.mark.parametrize("scope,name,doc,constructible", CLASSES)
def test_registration_table(qv, scope, name, doc, constructible):
    cls = getattr(scope_of(qv, scope), name)
    assert cls.__module__ == "quorvex" + ("." + scope if scope else "")
    assert cls.__qualname__ == name
    assert cls.__doc__ == doc
    if not constructible:
        with pytest.raises(TypeError) as error:
            cls()
        assert str(error.value) == cls.__module__ + "." + name + ": No constructor defined!"


def test_instances_take_no_new_attributes(qv):
    with pytest.raises(AttributeError):
        qv.Vector3d().w = 1.0


@pytest.mark.parametrize("name", sorted(ENUMS))
def test_enumerations(qv, name):
    enum = getattr(qv, name)
    assert enum.__module__ == "quorvex"
    # No docstring of its own: the binding layer's member listing only.
    assert enum.__doc__ == "Members:\n\n  " + "\n\n  ".join(m for m, _ in ENUMS[name])
    assert list(enum.__members__) == [member for member, _ in ENUMS[name]]
    for member, value in ENUMS[name]:
        item = getattr(enum, member)
        assert int(item) == value and item.value == value and item.name == member
        assert enum(value) == item and hash(item) == hash(value)
        assert not hasattr(qv, member)
    first = getattr(enum, ENUMS[name][0][0])
    assert first != ENUMS[name][0][1]
    with pytest.raises(TypeError):
        first < first


def test_enumerations_do_not_mix(qv):
    assert qv.TrackingStatus.INIT != qv.GnssVioOutputStatus.VIO
    assert qv.TrackingStatus.INIT != 0
    assert int(qv.ColorFormat.GRAY16) == 7


def test_frame_classes_of_top_level_and_mapping_are_distinct(qv):
    # The mapping frame joins the table with the mapping output; until then
    # the top level's Frame is the only one.
    assert getattr(qv.mapping, "Frame", None) is not qv.Frame


def test_signatures_follow_the_registration_order(qv):
    # CameraPose is registered after GnssVioOutput and before VioOutput.
    assert "-> quorvex::CameraPose" in qv.GnssVioOutput.getEnuCameraPose.__doc__
    assert "-> quorvex.CameraPose" in qv.VioOutput.getCameraPose.__doc__
    assert "List[List[float[4]][4]]" in qv.Pose.fromMatrix.__doc__


def test_import_starts_no_thread():
    # A fresh interpreter: numpy (with its own threads) first, then the module.
    script = textwrap.dedent("""
        import os, numpy
        before = len(os.listdir("/proc/self/task"))
        import quorvex_native
        print(before, len(os.listdir("/proc/self/task")))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=os.environ, check=True)
    before, after = result.stdout.split()
    assert before == after
