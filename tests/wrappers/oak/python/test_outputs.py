"""VioOutput and GnssVioOutput over native records: copies, covariance types,
camera poses, the pose trail, the JSON text, and outputs of a real run."""
import gc
import json

import numpy as np
import pytest

NUMBERED = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]


def numbered(first):
    return [[first + 3 * r + c for c in range(3)] for r in range(3)]


def xyz(v):
    return (v.x, v.y, v.z)


def test_output_attributes(qv, records):
    out = records.output(status=1, time=10.0)
    assert out.status == qv.TrackingStatus.TRACKING
    assert out.pose.time == 10.0 and xyz(out.pose.position) == (1.0, 2.0, 3.0)
    assert xyz(out.velocity) == (0.5, 0.0, 0.0)
    assert xyz(out.angularVelocity) == (0.0, 0.0, 0.0)
    for name, first in (("positionCovariance", 1), ("velocityCovariance", 11)):
        covariance = getattr(out, name)
        assert isinstance(covariance, np.ndarray)
        assert covariance.shape == (3, 3) and covariance.dtype == np.float64
        assert covariance.tolist() == numbered(first)
        covariance[0, 0] = -1.0
        assert getattr(out, name)[0, 0] == first
    assert out.tag == 0 and records.output(tag=17).tag == 17
    assert out.globalPose is None


def test_output_is_read_only_and_reads_are_copies(records):
    out = records.output()
    out.pose.position.x = 100.0
    assert out.pose.position.x == 1.0
    out.velocity.x = 100.0
    assert out.velocity.x == 0.5
    for name in ("status", "pose", "positionCovariance", "velocityCovariance", "velocity",
                 "angularVelocity", "poseTrail", "tag", "globalPose"):
        with pytest.raises(AttributeError):
            setattr(out, name, getattr(out, name))


def test_pose_trail(qv, records):
    out = records.output(time=10.0, trail=3)
    trail = out.poseTrail
    assert isinstance(trail, list) and trail is not out.poseTrail
    assert [p.time for p in trail] == [9.0, 8.0, 7.0]
    assert all(isinstance(p, qv.Pose) for p in trail)
    # The items are copies: writing one leaves the shared record alone.
    trail[0].time = -1.0
    assert out.poseTrail[0].time == 9.0
    del out
    gc.collect()
    assert [p.position.x for p in trail] == [0.0, 1.0, 2.0]
    assert records.output(trail=0).poseTrail == []


def test_camera_poses(qv, records):
    out = records.output(cameras=2)
    for index in (0, 1):
        pose = out.getCameraPose(index)
        assert isinstance(pose, qv.CameraPose)
        assert pose.pose.position.x == pytest.approx(1.0 + 0.1 * index)
        assert isinstance(pose.camera, qv.Camera)
        assert pose.camera.getIntrinsicMatrix()[0, 2] == 300 + index
        assert np.allclose(pose.getCameraToWorldMatrix() @ pose.getWorldToCameraMatrix(),
                           np.eye(4))
        assert xyz(pose.getPosition()) == xyz(pose.pose.position)
    for index in (-1, 2):
        with pytest.raises(IndexError):
            out.getCameraPose(index)
    with pytest.raises(TypeError):
        out.getCameraPose("0")


def test_camera_pose_world_conversions(qv, records):
    pose = records.output().getCameraPose(0)
    # Straight ahead of camera 0 (identity orientation, at (1, 2, 3)).
    pixel = pose.worldToPixel(qv.Vector3d(1.0, 2.0, 5.0))
    assert (pixel.x, pixel.y) == pytest.approx((300.0, 200.0))
    origin, direction = pose.pixelToWorld(pixel)
    assert xyz(origin) == (1.0, 2.0, 3.0)
    assert direction.x / direction.z == pytest.approx(0.0, abs=1e-6)


def test_json(records):
    text = records.output().asJson()
    assert isinstance(text, str)
    document = json.loads(text)
    assert document["time"] == 10.0 and document["status"] == "TRACKING"
    assert document["positionCovariance"] == NUMBERED
    assert "poseTrail" not in document and "globalPose" not in document
    extended = json.dumps({"poseTrail": [{"time": 9.0}], "trackingQuality": 0.5, "time": 0})
    document = json.loads(records.output(extended=extended).asJson())
    assert document["poseTrail"] == [{"time": 9.0}] and document["time"] == 10.0
    assert document["trackingQuality"] == 0.5
    with pytest.raises(RuntimeError, match="^Quorvex error: invalid tracking status$"):
        records.output(status=3).asJson()


def test_global_pose(qv, records):
    out = records.output(gnss=True)
    gnss = out.globalPose
    assert isinstance(gnss, qv.GnssVioOutput) and type(gnss) is qv.GnssVioOutput
    c = gnss.coordinates
    assert (c.latitude, c.longitude, c.altitude) == (60.17, 24.94, 12.5)
    assert gnss.orientation.w == 1.0 and xyz(gnss.velocity) == (1.0, 2.0, 0.0)
    assert xyz(gnss.angularVelocity) == (0.0, 0.0, 0.0)
    assert gnss.status == qv.GnssVioOutputStatus.GNSS
    for name, first in (("enuPositionCovariance", 21), ("velocityCovariance", 31)):
        covariance = getattr(gnss, name)
        assert type(covariance) is list and all(type(row) is list for row in covariance)
        assert covariance == numbered(first)
    assert "List[List[float[3]][3]]" in qv.GnssVioOutput.enuPositionCovariance.fget.__doc__
    with pytest.raises(AttributeError):
        gnss.status = gnss.status
    assert "globalPose" in json.loads(out.asJson())

    origin = qv.WgsCoordinates()
    origin.latitude, origin.longitude, origin.altitude = 60.17, 24.94, 12.5
    pose = gnss.getEnuCameraPose(0, origin)
    assert isinstance(pose.camera, qv.Camera)
    assert xyz(pose.pose.position) == pytest.approx((0.0, 0.0, 0.0), abs=1e-6)
    for index in (5, -1):
        with pytest.raises(IndexError):
            gnss.getEnuCameraPose(index, origin)
    with pytest.raises(TypeError):
        gnss.getEnuCameraPose(0, (60.17, 24.94, 12.5))


def test_global_pose_without_its_output(qv, records):
    gnss = records.orphanGnssOutput()
    pose = gnss.getEnuCameraPose(7, qv.WgsCoordinates())
    assert pose.camera is None
    assert xyz(pose.velocity) == (0.0, 0.0, 0.0)
    assert pose.pixelToWorld(qv.PixelCoordinates(1, 1)) is None
    assert pose.worldToPixel(qv.Vector3d(0, 0, 1)) is None


def test_outputs_of_a_real_run(qv, records, euroc_dir):
    outputs = records.runEuroc(euroc_dir, 10)
    assert len(outputs) >= 5
    times = [out.pose.time for out in outputs]
    assert times == sorted(times)
    for out in outputs:
        assert isinstance(out, qv.VioOutput)
        assert isinstance(out.status, qv.TrackingStatus)
        assert out.positionCovariance.shape == (3, 3)
        assert np.allclose(out.positionCovariance, out.positionCovariance.T)
        assert out.globalPose is None
        assert json.loads(out.asJson())["time"] == out.pose.time
    last = outputs[-1]
    for index in (0, 1):
        assert isinstance(last.getCameraPose(index).camera, qv.Camera)
    for index in (-1, 2):
        with pytest.raises(IndexError):
            last.getCameraPose(index)
    trail = last.poseTrail
    del outputs, last
    gc.collect()
    assert all(isinstance(p.time, float) for p in trail)


def test_kept_outputs_are_all_delivered(sample_folder, qv, capfd):
    # Keeping every output empties the engine's pool of output objects: the
    # outputs after that are allocated, with one warning, and none is lost.
    replay = qv.Replay(sample_folder)
    replay.setPlaybackSpeed(-1.0)
    kept = []
    replay.setOutputCallback(kept.append)
    replay.runReplay()
    replay.close()
    err = capfd.readouterr().err
    assert err.count("Quorvex WARN: The application holds 100 VioOutput objects") == 1, err
    assert len(kept) > 100
    times = [out.pose.time for out in kept]
    assert times == sorted(times) and len(set(times)) == len(times)
