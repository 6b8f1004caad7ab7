"""The submodule mapping over the engine's own mapping records: the output,
map, key frames, frame sets, frames, markers, point clouds and meshes, and a
mapper callback reached through a replay's output delivery."""
import gc

import numpy as np
import pytest


def xyz(v):
    return (v.x, v.y, v.z)


def test_mapper_output_and_map(qv, records):
    output = records.mapperOutput(finalMap=True)
    assert isinstance(output, qv.mapping.MapperOutput)
    assert output.updatedKeyFrames == [7, 5, 2]
    assert output.updatedMapPoints == [10, 20, 30]
    assert output.updatedKeyFrames is not output.updatedKeyFrames
    assert output.mesh is None and output.finalMap is True
    assert records.mapperOutput().finalMap is False
    key_frames = output.map.keyFrames
    assert list(key_frames) == [2, 5, 7]
    assert key_frames is not output.map.keyFrames
    assert all(isinstance(k, qv.mapping.KeyFrame) for k in key_frames.values())
    assert [k.id for k in key_frames.values()] == [2, 5, 7]
    points = output.map.mapPoints
    assert list(points) == [10, 20, 30]
    assert xyz(points[20]) == (20.0, 40.0, 60.0)
    for name in ("map", "updatedKeyFrames", "mesh", "finalMap"):
        with pytest.raises(AttributeError):
            setattr(output, name, None)


def test_map_point_views_outlive_the_output(records):
    output = records.mapperOutput()
    point = output.map.mapPoints[30]
    del output
    gc.collect()
    assert xyz(point) == (30.0, 60.0, 90.0)


def test_key_frames(qv, records):
    key_frames = records.mapperOutput().map.keyFrames
    bare = key_frames[7]
    assert bare.frameSet is None and bare.pointCloud is None
    assert xyz(bare.angularVelocity) == pytest.approx((0.7, 0.0, 0.0))
    velocity = bare.angularVelocity
    velocity.x = 5.0
    assert bare.angularVelocity.x == pytest.approx(0.7)
    assert isinstance(key_frames[2].frameSet, qv.mapping.FrameSet)
    assert isinstance(key_frames[2].pointCloud, qv.mapping.PointCloud)


def test_frame_sets_and_frames(qv, records):
    key_frames = records.mapperOutput().map.keyFrames
    stereo = key_frames[2].frameSet
    assert stereo.depthFrame is None
    for name in ("primaryFrame", "secondaryFrame", "rgbFrame"):
        frame = getattr(stereo, name)
        assert isinstance(frame, qv.mapping.Frame) and not isinstance(frame, qv.Frame)
        assert frame.depthScale == -1.0
        assert isinstance(frame.image, qv.Bitmap)
        assert frame.image.toArray().shape == (480, 640)
    primary = stereo.primaryFrame
    assert isinstance(primary.cameraPose, qv.CameraPose)
    assert primary.cameraPose.camera is not None
    features = primary.sparseFeatures
    assert isinstance(features, qv.FeaturePointVector)
    assert [f.id for f in features] == [10, 20]
    assert xyz(features[1].position) == (20.0, 40.0, 60.0)
    assert stereo.secondaryFrame.visualMarkers == []

    depth_set = key_frames[5].frameSet
    assert depth_set.secondaryFrame is None
    assert depth_set.depthFrame.depthScale == pytest.approx(0.001)
    assert depth_set.depthFrame.image.getColorFormat() == qv.ColorFormat.GRAY16
    assert depth_set.rgbFrame.depthScale == -1.0
    aligned = depth_set.getAlignedDepthFrame(depth_set.rgbFrame)
    assert isinstance(aligned, qv.mapping.Frame)
    assert aligned.image.getWidth() == 640
    assert depth_set.getUndistortedFrame(depth_set.primaryFrame) is not None


def test_frame_set_errors(qv, records):
    key_frames = records.mapperOutput().map.keyFrames
    stereo = key_frames[2].frameSet
    cases = [
        (lambda: stereo.getUndistortedFrame(None),
         "Quorvex error: getUndistortedFrame called with null distortedFrame"),
        (lambda: stereo.getAlignedDepthFrame(None),
         "Quorvex error: getAlignedDepthFrame called with null target"),
        (lambda: stereo.getAlignedDepthFrame(stereo.primaryFrame),
         "Quorvex error: getAlignedDepthFrame called with null depth frame"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == text
    for argument in (qv.Vector3d(), 1, "frame"):
        with pytest.raises(TypeError):
            stereo.getUndistortedFrame(argument)
    with pytest.raises(TypeError):
        stereo.getAlignedDepthFrame(records.frame(0, None))


def test_visual_markers(qv, records):
    frame = records.mapperOutput().map.keyFrames[2].frameSet.primaryFrame
    markers = frame.visualMarkers
    assert markers is not frame.visualMarkers
    assert len(markers) == 1
    marker = markers[0]
    del frame, markers
    gc.collect()
    assert isinstance(marker, qv.mapping.VisualMarker)
    assert (marker.id, marker.size, marker.hasPose) == (42, 0.25, True)
    assert (marker.center.x, marker.center.y) == (320.0, 240.0)
    corners = marker.corners
    assert [(c.x, c.y) for c in corners] == [(300, 260), (340, 260), (340, 220), (300, 220)]
    corners[0].x = -1.0
    corners.append(None)
    assert len(marker.corners) == 4 and marker.corners[0].x == 300.0
    assert xyz(marker.pose.position) == (0.0, 0.0, 1.5)


def test_point_cloud_arrays(qv, records):
    cloud = records.mapperOutput().map.keyFrames[2].pointCloud
    assert (cloud.size(), cloud.empty(), cloud.hasNormals(), cloud.hasColors()) == \
        (2, False, False, True)
    positions = cloud.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (2, 3)
    assert positions.flags["C_CONTIGUOUS"] and positions.flags["OWNDATA"]
    assert positions.tolist() == [[1, 2, 3], [4, 5, 6]]
    colors = cloud.getRGB24Data()
    assert colors.dtype == np.uint8 and colors.tolist() == [[10, 20, 30], [40, 50, 60]]
    positions[0, 0] = 99.0
    colors[0, 0] = 99
    assert cloud.getPositionData()[0, 0] == 1.0 and cloud.getRGB24Data()[0, 0] == 10
    assert xyz(cloud.getPosition(1)) == (4.0, 5.0, 6.0)
    assert isinstance(cloud.getPosition(0), qv.Vector3f)
    assert cloud.getRGB24(1) == [40, 50, 60]
    # No normals: a zero row per point.
    normals = cloud.getNormalData()
    assert normals.shape == (2, 3) and normals.dtype == np.float32 and not normals.any()


@pytest.mark.parametrize("method", ["getPosition", "getNormal", "getRGB24"])
def test_point_index_errors(records, method):
    cloud = records.pointCloud([[1, 2, 3], [4, 5, 6]], normals=[[0, 0, 1], [0, 1, 0]],
                               colors=[[1, 2, 3], [4, 5, 6]])
    getattr(cloud, method)(1)
    for index in (2, 2 ** 31, 2 ** 63):
        with pytest.raises(IndexError):
            getattr(cloud, method)(index)
    for index in (-1, 0.5, "0"):
        with pytest.raises(TypeError):
            getattr(cloud, method)(index)


def test_point_cloud_variants(records):
    empty = records.pointCloud([])
    assert (empty.size(), empty.empty()) == (0, True)
    for array in (empty.getPositionData(), empty.getNormalData(), empty.getRGB24Data()):
        assert array.shape == (0, 3)
    with pytest.raises(IndexError):
        empty.getPosition(0)

    grey = records.pointCloud([[0, 0, 0], [1, 1, 1]], colors=[[7], [200]])
    assert grey.getRGB24(1) == [200, 200, 200]
    assert grey.getRGB24Data().tolist() == [[7, 7, 7], [200, 200, 200]]

    plain = records.pointCloud([[0, 0, 0], [1, 1, 1]], normals=[[0, 0, 1], [0, 1, 0]])
    assert plain.hasNormals() and not plain.hasColors()
    assert plain.getNormalData().tolist() == [[0, 0, 1], [0, 1, 0]]
    assert (plain.getNormal(1).x, plain.getNormal(1).y) == (0.0, 1.0)
    assert plain.getRGB24(1) == [0, 0, 0]
    colors = plain.getRGB24Data()
    assert colors.shape == (2, 3) and colors.dtype == np.uint8 and not colors.any()


def test_mesh(qv, records):
    mesh = records.mapperOutput(mesh=True).mesh
    assert isinstance(mesh, qv.mapping.Mesh)
    assert (mesh.empty(), mesh.vertexCount(), mesh.normalCount(), mesh.faceCount(),
            mesh.hasNormals()) == (False, 4, 0, 2, False)
    vertices = mesh.getPositionData()
    assert vertices.dtype == np.float32 and vertices.shape == (4, 3)
    assert vertices[3].tolist() == [1, 1, 0]
    faces = mesh.getFaceVertices()
    assert faces.dtype == np.uint32 and faces.tolist() == [[0, 1, 2], [1, 3, 2]]
    assert mesh.getNormalData().shape == (0, 3)
    face_normals = mesh.getFaceNormals()
    assert face_normals.shape == (2, 3) and face_normals.dtype == np.uint32
    assert not face_normals.any()

    normals = records.mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], normals=[[0, 0, 1]],
                           faces=[[0, 1, 2]], faceNormals=[[0, 0, 0]])
    assert normals.hasNormals() and normals.normalCount() == 1
    assert normals.getNormalData().tolist() == [[0, 0, 1]]
    assert normals.getFaceNormals().tolist() == [[0, 0, 0]]

    empty = records.mesh([])
    assert empty.empty() and empty.vertexCount() == 0
    for array in (empty.getPositionData(), empty.getFaceVertices(), empty.getFaceNormals()):
        assert array.shape == (0, 3)


def test_mapping_classes_have_no_constructor(qv):
    for name in ("MapperOutput", "Map", "KeyFrame", "Mesh", "FrameSet", "Frame", "PointCloud",
                 "VisualMarker"):
        with pytest.raises(TypeError):
            getattr(qv.mapping, name)()


def test_mapper_callback_through_a_replay(qv, records, small_folder, null_engine):
    received = []

    def mapper(output):
        received.append(output)

    # Positionally, the callback selects the first constructor.
    replay = qv.Replay(small_folder, mapper)
    assert records.pushMapperOutput(replay, records.mapperOutput(mesh=True))
    # Destroying the replay delivers what its engine still holds.
    del replay
    assert len(received) == 1
    output = received[0]
    assert isinstance(output, qv.mapping.MapperOutput)
    assert list(output.map.keyFrames) == [2, 5, 7]
    assert output.mesh.faceCount() == 2

    replay = qv.Replay(small_folder, mapperCallback=mapper, configuration={"aeEnabled": False})
    records.pushMapperOutput(replay, records.mapperOutput(finalMap=True))
    del replay
    assert len(received) == 2 and received[1].finalMap


def test_a_raising_mapper_callback_stops_the_replay_and_reaches_the_caller(qv, records,
                                                                           small_folder,
                                                                           null_engine, capfd):
    calls = []
    raised = []

    def mapper(output):
        calls.append(output.finalMap)
        raised.append(RuntimeError("mapper failed"))
        raise raised[-1]

    replay = qv.Replay(small_folder, mapperCallback=mapper)
    records.pushMapperOutput(replay, records.mapperOutput())
    # Not called again, also not with the final map.
    records.pushMapperOutput(replay, records.mapperOutput(finalMap=True))
    with pytest.raises(RuntimeError) as error:
        replay.runReplay()
    assert error.value is raised[0]
    assert calls == [False]
    assert replay.close() is None
    assert "Traceback" not in capfd.readouterr().err
