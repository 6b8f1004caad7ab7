"""Values that would make a Camera or an ENU pose of NaN: refused by the
library where they are given, naming the value."""
import math

import pytest

NAN = float("nan")
K = [[100, 0, 50], [0, 100, 40], [0, 0, 1]]


def with_entry(row, column, value):
    matrix = [list(r) for r in K]
    matrix[row][column] = value
    return matrix


CAMERAS = [
    (K, 0, 80, "a pinhole camera's image size must be at least 1 x 1 pixels, not 0 x 80"),
    (K, 100, -5, "a pinhole camera's image size must be at least 1 x 1 pixels, not 100 x -5"),
    (with_entry(0, 0, NAN), 100, 80,
     "a pinhole camera's intrinsic matrix must hold finite numbers, not nan at row 0, column 0"),
    (with_entry(1, 2, math.inf), 100, 80,
     "a pinhole camera's intrinsic matrix must hold finite numbers, not inf at row 1, column 2"),
    (with_entry(1, 1, 0), 100, 80, "a pinhole camera's focal lengths ([0][0] and [1][1] of the "
                                   "intrinsic matrix) must be above 0 pixels, not 100 and 0"),
    (with_entry(0, 0, -100), 100, 80, "a pinhole camera's focal lengths ([0][0] and [1][1] of the "
                                      "intrinsic matrix) must be above 0 pixels, not -100 and 100"),
]


@pytest.mark.parametrize("matrix,width,height,reason", CAMERAS)
def test_a_camera_that_is_no_pinhole_is_refused(qv, matrix, width, height, reason):
    with pytest.raises(ValueError) as raised:
        qv.Camera(matrix, width, height)
    assert str(raised.value) == "Quorvex error: " + reason


@pytest.mark.parametrize("near,far", [(NAN, 10), (0.1, math.inf), (1, 1)])
def test_projection_clip_distances_that_give_no_matrix_are_refused(qv, near, far):
    camera = qv.Camera(K, 100, 80)
    with pytest.raises(ValueError, match=r"^Quorvex error: getProjectionMatrixOpenGL: the clip "
                                         r"distances "
                                         r"\(near, far\) must be two different finite numbers"):
        camera.getProjectionMatrixOpenGL(near, far)
    assert all(math.isfinite(v) for row in camera.getProjectionMatrixOpenGL(0.1, 10) for v in row)


ORIGINS = [
    ({"latitude": NAN}, "latitude must be a finite number of degrees within -90 ... 90, "
                        "not nan"),
    ({"latitude": 90.5}, "latitude must be a finite number of degrees within -90 ... 90, "
                         "not 90.5"),
    ({"latitude": -91}, "latitude must be a finite number of degrees within -90 ... 90, "
                        "not -91"),
    ({"longitude": NAN}, "longitude must be a finite number of degrees, not nan"),
    ({"altitude": -math.inf}, "altitude must be a finite number of metres, not -inf"),
]


@pytest.mark.parametrize("fields,reason", ORIGINS)
def test_an_enu_origin_that_is_no_place_is_refused(qv, records, fields, reason):
    output = records.orphanGnssOutput()
    origin = qv.WgsCoordinates()
    for name, value in fields.items():
        setattr(origin, name, value)
    with pytest.raises(ValueError) as raised:
        output.getEnuCameraPose(0, origin)
    assert str(raised.value) == "Quorvex error: getEnuCameraPose: the origin's " + reason
    # The poles and the date line are places.
    for latitude, longitude in [(90, 180), (-90, -180)]:
        origin = qv.WgsCoordinates()
        origin.latitude, origin.longitude = latitude, longitude
        position = output.getEnuCameraPose(0, origin).pose.position
        assert all(math.isfinite(v) for v in (position.x, position.y, position.z))
