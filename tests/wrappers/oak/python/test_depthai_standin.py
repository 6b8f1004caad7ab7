"""The stand-in depthai package that the plug-in's tests run against."""
import datetime

import pytest


def test_enumerations_convert_to_int_and_carry_value_and_name(dai):
    sockets = [dai.CameraBoardSocket.CAM_A, dai.CameraBoardSocket.CAM_B,
               dai.CameraBoardSocket.CAM_C, dai.CameraBoardSocket.CAM_D,
               dai.CameraBoardSocket.CAM_E]
    assert [int(s) for s in sockets] == [0, 1, 2, 3, 4]
    assert dai.CameraBoardSocket.RGB is dai.CameraBoardSocket.CAM_A
    slow = dai.UsbSpeed.HIGH
    assert (slow.name, slow.value) == ("HIGH", 3)
    assert slow.value < dai.UsbSpeed.SUPER.value
    assert dai.UsbSpeed.UNKNOWN is dai.UsbSpeed(0)
    for path in ["IMUSensor.ACCELEROMETER_RAW", "IMUSensor.GYROSCOPE_RAW",
                 "ColorCameraProperties.SensorResolution.THE_1080_P",
                 "ColorCameraProperties.ColorOrder.RGB",
                 "MonoCameraProperties.SensorResolution.THE_400_P",
                 "StereoDepthProperties.MedianFilter.MEDIAN_OFF",
                 "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT",
                 "VideoEncoderProperties.Profile.H264_MAIN", "ImgFrame.Type.GRAY8"]:
        value = dai
        for part in path.split("."):
            value = getattr(value, part)
        assert value.name == path.split(".")[-1]


def test_nodes_have_ports_and_record_setters_and_links(dai):
    pipeline = dai.Pipeline()
    imu = pipeline.createIMU()
    xout = pipeline.createXLinkOut()
    imu.enableIMUSensor(dai.IMUSensor.ACCELEROMETER_RAW, 500)
    imu.setMaxBatchReports(15)
    xout.setStreamName("quorvex_imu")
    imu.out.link(xout.input)
    assert imu.called("enableIMUSensor") == [(dai.IMUSensor.ACCELEROMETER_RAW, 500)]
    assert [name for name, _ in imu.calls] == ["enableIMUSensor", "setMaxBatchReports"]
    assert pipeline.links == [(imu.out, xout.input)]
    assert pipeline.linksTo(xout.input) == [imu.out]
    assert pipeline.outputStreams() == ["quorvex_imu"]
    # Unknown setters, ports linked the wrong way round and foreign ports fail.
    with pytest.raises(AttributeError):
        imu.setNoSuchThing(1)
    with pytest.raises(TypeError):
        imu.out.link(imu.out)
    with pytest.raises(AttributeError):
        xout.input.link(imu.out)
    with pytest.raises(RuntimeError):
        imu.out.link(dai.Pipeline().createXLinkOut().input)

    stereo = pipeline.createStereoDepth()
    stereo.initialConfig.setMedianFilter(dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF)
    assert stereo.initialConfig.called("setMedianFilter") == [(0,)]
    for port in ["left", "right", "syncedLeft", "syncedRight", "depth", "rectifiedLeft",
                 "rectifiedRight"]:
        assert getattr(stereo, port).node is stereo
    color = pipeline.createColorCamera()
    assert isinstance(color.initialControl, dai.CameraControl)
    script = pipeline.create(dai.node.Script)
    out = script.outputs["out"]
    assert script.outputs["out"] is out and isinstance(out, dai.Node.Output)
    assert isinstance(script.inputs["in"], dai.Node.Input)
    encoder = pipeline.create(dai.node.VideoEncoder)
    assert encoder.bitstream.node is encoder
    with pytest.raises(TypeError):
        pipeline.create(int)
    assert pipeline.getAllNodes() == [imu, xout, stereo, color, script, encoder]


def test_device_queues_are_bounded_and_never_block(dai):
    pipeline = dai.Pipeline()
    for name in ["quorvex_imu", "quorvex_depth"]:
        pipeline.createXLinkOut().setStreamName(name)
    pipeline.createXLinkIn().setStreamName("quorvex_control")
    frames = [dai.ImgFrame("RAW16", 2, 1, bytes([i, 0, 0, 0]), timestamp=i * 0.1,
                           sequenceNum=i, exposureTime=0.004) for i in range(5)]
    source = dai.DeviceSource(usbSpeed=dai.UsbSpeed.HIGH,
                              script=[("quorvex_depth", f) for f in frames] +
                              [("quorvex_unopened", frames[0])])
    with dai.Device(pipeline, source) as device:
        assert device.getUsbSpeed() is dai.UsbSpeed.HIGH
        queue = device.getOutputQueue("quorvex_depth", 3, False)
        assert device.getOutputQueue("quorvex_depth", 3, False) is queue
        with pytest.raises(RuntimeError):
            device.getOutputQueue("quorvex_primary", 8, False)
        assert not queue.has()
        with pytest.raises(RuntimeError):
            queue.get()
        assert device.advance(2) == 4
        assert queue.has()
        assert queue.get() is frames[0]
        assert device.advance() == 0
        # Three places: the oldest waiting messages were dropped.
        assert [queue.get().getSequenceNum() for _ in range(3)] == [2, 3, 4]
        assert queue.dropped == 1 and queue.tryGet() is None
        control = device.getInputQueue("quorvex_control")
        message = dai.CameraControl()
        message.setManualExposure(8000, 400)
        control.send(message)
        assert control.sent == [message] and message.called("setManualExposure") == [(8000, 400)]
    assert device.isClosed()

    frame = frames[3]
    assert frame.getTimestampDevice() == datetime.timedelta(seconds=0.3)
    assert frame.getExposureTime().total_seconds() == pytest.approx(0.004)
    assert (frame.getWidth(), frame.getHeight(), frame.getType().name) == (2, 1, "RAW16")
    data = frame.getData()
    assert str(data.dtype) == "uint8" and list(data) == [3, 0, 0, 0]
    assert data.__array_interface__["data"][0] == frame.getData().__array_interface__["data"][0]


def test_imu_and_feature_messages(dai):
    packet = dai.IMUPacket(dai.IMUReport(1, 2, 9.8, timestamp=1.5),
                           dai.IMUReport(0.1, 0, 0, timestamp=1.5))
    imu = dai.IMUData([packet], sequenceNum=7)
    report = imu.packets[0].acceleroMeter
    assert (report.x, report.y, report.z) == (1.0, 2.0, 9.8)
    assert report.getTimestampDevice().total_seconds() == 1.5
    assert imu.getSequenceNum() == 7
    features = dai.TrackedFeatures([dai.TrackedFeature(4, 10.5, 20.25)], timestamp=2.0)
    feature = features.trackedFeatures[0]
    assert (feature.id, feature.position.x, feature.position.y) == (4, 10.5, 20.25)


def test_calibration_handler(dai):
    cam = dai.CameraBoardSocket
    k = [[400.0, 0.0, 320.0], [0.0, 401.0, 200.0], [0.0, 0.0, 1.0]]
    right = [[0.0, -1.0, 0.0, 7.5], [1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0],
             [0.0, 0.0, 0.0, 1.0]]
    handler = dai.CalibrationHandler(
        {cam.CAM_B: dai.CameraCalibration(k, 640, 400, [0.1, -0.2]),
         cam.CAM_C: dai.CameraCalibration(k, 640, 400, toBoard=right)},
        boardName="OAK-D-PRO")
    there = handler.getCameraExtrinsics(cam.CAM_B, cam.CAM_C)
    back = handler.getCameraExtrinsics(cam.CAM_C, cam.CAM_B)
    product = [[sum(there[i][k] * back[k][j] for k in range(4)) for j in range(4)]
               for i in range(4)]
    for i in range(4):
        assert product[i] == pytest.approx([1.0 if i == j else 0.0 for j in range(4)])
    # A point at the right camera's origin lies 7.5 cm along x from the left one.
    assert [back[i][3] for i in range(3)] == pytest.approx([7.5, 0.0, 0.0])
    assert handler.getCameraIntrinsics(cam.CAM_B, 1280, 800)[0] == [800.0, 0.0, 640.0]
    assert handler.getCameraIntrinsics(cam.CAM_B, 1280, 800)[1] == [0.0, 802.0, 400.0]
    distortion = handler.getDistortionCoefficients(cam.CAM_B)
    assert len(distortion) == 14 and distortion[:3] == [0.1, -0.2, 0.0]
    assert handler.eepromToJson().get("boardName", "") == "OAK-D-PRO"
    assert handler.getStereoLeftRectificationRotation()[1] == [0.0, 1.0, 0.0]
    with pytest.raises(RuntimeError):
        handler.getCameraIntrinsics(cam.CAM_A, 640, 400)
    device = dai.Device(dai.Pipeline(), dai.DeviceSource(handler, [cam.CAM_B, cam.CAM_C]))
    assert device.readCalibration() is handler
    assert [int(s) for s in device.getConnectedCameras()] == [1, 2]
