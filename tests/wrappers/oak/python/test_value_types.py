"""The core value types: construction, float32 rounding, copies on read,
matrices in and out, cameras and camera poses."""
import numpy as np
import pytest

F32_TENTH = 0.10000000149011612
IDENTITY4 = [[1.0 if r == c else 0.0 for c in range(4)] for r in range(4)]
K = [[400.0, 0.0, 320.0], [0.0, 410.0, 200.0], [0.0, 0.0, 1.0]]


def test_vectors_and_pixels_construct_and_round(qv):
    assert (qv.Vector3d().x, qv.Vector3d().y, qv.Vector3d().z) == (0.0, 0.0, 0.0)
    v = qv.Vector3d(1, 2, 3)
    assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0) and isinstance(v.x, float)
    v.z = 0.1
    assert v.z == 0.1
    cases = [
        (qv.Vector3f(0.1, 0, 0), "x"),
        (qv.PixelCoordinates(0.1, 0), "x"),
    ]
    for value, field in cases:
        assert getattr(value, field) == F32_TENTH
        setattr(value, field, 0.1)
        assert getattr(value, field) == F32_TENTH
    assert (qv.PixelCoordinates().x, qv.PixelCoordinates().y) == (0.0, 0.0)
    with pytest.raises(TypeError):
        qv.Vector3d(1, 2)
    with pytest.raises(TypeError):
        qv.Vector3d("a", 2, 3)


def test_wgs_coordinates_read_write(qv):
    wgs = qv.WgsCoordinates()
    assert (wgs.latitude, wgs.longitude, wgs.altitude) == (0.0, 0.0, 0.0)
    wgs.latitude, wgs.longitude, wgs.altitude = 60.5, 24.25, -3.0
    assert (wgs.latitude, wgs.longitude, wgs.altitude) == (60.5, 24.25, -3.0)


@pytest.mark.parametrize("matrix", [
    IDENTITY4,
    tuple(tuple(row) for row in IDENTITY4),
    np.eye(4),
])
def test_pose_from_identity_matrix(qv, matrix):
    pose = qv.Pose.fromMatrix(2.5, matrix)
    assert pose.time == 2.5
    p, q = pose.position, pose.orientation
    assert (p.x, p.y, p.z) == (0.0, 0.0, 0.0)
    assert (q.w, q.x, q.y, q.z) == (1.0, 0.0, 0.0, 0.0)
    m = pose.asMatrix()
    assert isinstance(m, np.ndarray) and m.shape == (4, 4) and m.dtype == np.float64
    assert np.array_equal(m, np.eye(4))


def test_pose_matrix_round_trip(qv):
    # 90 degrees about z, then a translation.
    m = np.array([[0.0, -1.0, 0.0, 1.0], [1.0, 0.0, 0.0, 2.0], [0.0, 0.0, 1.0, 3.0],
                  [0.0, 0.0, 0.0, 1.0]])
    pose = qv.Pose.fromMatrix(1.0, m)
    q = pose.orientation
    assert (q.w, q.z) == pytest.approx((np.sqrt(0.5), np.sqrt(0.5)))
    assert np.allclose(pose.asMatrix(), m)


@pytest.mark.parametrize("matrix", [
    np.eye(3),
    [[1.0, 0.0, 0.0]] * 4,
    [[1.0, 0.0, 0.0, 0.0]] * 3,
    [[1.0, 0.0, 0.0, "x"]] * 4,
    "abcd",
])
def test_pose_from_matrix_refuses_other_shapes(qv, matrix):
    with pytest.raises(TypeError):
        qv.Pose.fromMatrix(0.0, matrix)


@pytest.mark.parametrize("matrix,detail", [
    (2 * np.eye(4), "its rows are off orthonormal by 3, its determinant is 8;"),
    (np.zeros((4, 4)), "its rows are off orthonormal by 1, its determinant is 0;"),
])
def test_pose_from_matrix_refuses_a_matrix_that_is_no_rotation(qv, matrix, detail):
    with pytest.raises(RuntimeError) as error:
        qv.Pose.fromMatrix(0.0, matrix)
    assert str(error.value).startswith(
        "Quorvex error: Pose::fromMatrix: the upper-left 3x3 block of the matrix is not a "
        "rotation (" + detail)


@pytest.mark.parametrize("time", [float("nan"), float("inf")])
def test_pose_from_matrix_refuses_a_time_that_is_no_number(qv, time):
    with pytest.raises(RuntimeError) as error:
        qv.Pose.fromMatrix(time, IDENTITY4)
    assert str(error.value) == ("Quorvex error: Pose::fromMatrix: `time` is %s; a time is a "
                                "finite number of seconds." % time)


def test_class_properties_are_copies_and_assignment_replaces(qv):
    pose = qv.Pose.fromMatrix(0.0, IDENTITY4)
    v = pose.position
    v.x = 5.0
    assert pose.position.x == 0.0
    pose.position.x = 7.0
    assert pose.position.x == 0.0
    pose.position = v
    assert pose.position.x == 5.0
    q = pose.orientation
    q.w = 0.5
    assert pose.orientation.w == 1.0
    pose.orientation = q
    assert pose.orientation.w == 0.5
    pose.time = 3
    assert pose.time == 3.0


def test_feature_point_is_read_only(qv):
    point = qv.FeaturePoint()
    assert point.id == 0
    assert (point.pixelCoordinates.x, point.pixelCoordinates.y) == (0.0, 0.0)
    assert (point.position.x, point.position.y, point.position.z) == (0.0, 0.0, 0.0)
    for name in ("id", "pixelCoordinates", "position"):
        with pytest.raises(AttributeError):
            setattr(point, name, getattr(point, name))


def test_feature_point_vector_is_a_list_class(qv):
    points = qv.FeaturePointVector()
    assert len(points) == 0 and not points
    points.append(qv.FeaturePoint())
    points.extend([qv.FeaturePoint(), qv.FeaturePoint()])
    assert len(points) == 3 and bool(points)
    copy = qv.FeaturePointVector(points)
    del points[0]
    assert len(points) == 2 and len(copy) == 3
    assert isinstance(points[0], qv.FeaturePoint)
    points.pop()
    points.clear()
    assert len(points) == 0
    assert len(qv.FeaturePointVector(iter([qv.FeaturePoint()]))) == 1


# The bound list classes name an item of the wrong type, from the constructor
# and from extend() (which then adds nothing).
# (class, item type, items, the item refused)
LIST_ITEMS = [
    ("FeaturePointVector", "quorvex.FeaturePoint", [5], "int 5"),
    ("FeaturePointVector", "quorvex.FeaturePoint", "ab", "str 'a'"),
    ("StringVector", "str", ["a", 1.5], "float 1.5"),
]


@pytest.mark.parametrize("name,item_type,items,refused", LIST_ITEMS)
def test_list_classes_name_an_item_of_the_wrong_type(qv, name, item_type, items, refused):
    cls = getattr(qv, name)
    with pytest.raises(TypeError) as error:
        cls(items)
    assert str(error.value) == "quorvex.%s(): an item must be %s, not %s" % (
        name, item_type, refused)
    kept = cls()
    with pytest.raises(TypeError) as error:
        kept.extend(items)
    assert str(error.value) == "quorvex.%s.extend(): an item must be %s, not %s" % (
        name, item_type, refused)
    assert len(kept) == 0


def test_camera_matrices(qv):
    camera = qv.Camera(K, 640, 400)
    k = camera.getIntrinsicMatrix()
    assert isinstance(k, np.ndarray) and k.shape == (3, 3) and k.dtype == np.float64
    assert np.array_equal(k, np.array(K))
    # Only fx, fy, cx and cy are read.
    other = [[400.0, 9.0, 320.0], [9.0, 410.0, 200.0], [9.0, 9.0, 9.0]]
    assert np.array_equal(qv.Camera(np.array(other), 640, 400).getIntrinsicMatrix(), k)
    projection = camera.getProjectionMatrixOpenGL(0.1, 100.0)
    assert projection.shape == (4, 4) and projection.dtype == np.float64
    # The clip distances reach the engine as float32 values: 0.1 and its
    # float32 value give the same matrix, the next float32 another one.
    assert np.array_equal(camera.getProjectionMatrixOpenGL(F32_TENTH, 100.0), projection)
    next_near = float(np.nextafter(np.float32(0.1), np.float32(1)))
    assert not np.array_equal(camera.getProjectionMatrixOpenGL(next_near, 100.0), projection)
    with pytest.raises(TypeError):
        qv.Camera(np.eye(4), 640, 400)


def test_camera_conversions(qv):
    camera = qv.Camera(K, 640, 400)
    ray = camera.pixelToRay(qv.PixelCoordinates(320, 200))
    assert isinstance(ray, qv.Vector3d)
    assert (ray.x / ray.z, ray.y / ray.z) == pytest.approx((0.0, 0.0))
    pixel = camera.rayToPixel(qv.Vector3d(0.1, -0.2, 1.0))
    assert (pixel.x, pixel.y) == pytest.approx((360.0, 118.0), abs=1e-3)
    # Behind the camera: no pixel, no exception.
    assert camera.rayToPixel(qv.Vector3d(0.0, 0.0, -1.0)) is None


def test_docstrings_of_conversions(qv):
    assert qv.Camera.pixelToRay.__doc__.endswith(
        "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 "
        ":class:`.PixelCoordinates`: pixel coordinates.\nReturns:\n   :class:`.Vector3d` ray in "
        "camera coordinates on successful conversion. None otherwise. \n")
    assert "point in world coordinates.\n" in qv.CameraPose.worldToPixel.__doc__
    assert ":class:`.Camera`: camera parameters" in qv.CameraPose.camera.__doc__
