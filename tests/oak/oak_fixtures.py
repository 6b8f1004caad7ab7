"""Scripted stand-in devices for the OAK session tests: a device calibration
of a 640 x 400 stereo pair with a colour camera, and the messages a device
sends (images, IMU packets, tracked features)."""
import depthai as dai

S = dai.CameraBoardSocket


def _camera(width, height, xCentimetres):
    f = 0.7 * width
    toBoard = [[1, 0, 0, xCentimetres], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    return dai.CameraCalibration([[f, 0, width / 2], [0, f, height / 2], [0, 0, 1]], width,
                                 height, toBoard=toBoard)


def calibration(width=640, height=400, boardName="BW1098OBC"):
    """Left camera at the board origin, right 7.5 cm to its right, colour
    camera (1920 x 1080) between them."""
    return dai.CalibrationHandler({S.CAM_A: _camera(1920, 1080, 3.75),
                                   S.CAM_B: _camera(width, height, 0.0),
                                   S.CAM_C: _camera(width, height, 7.5)}, boardName)


def device(pipeline, script=(), usbSpeed=dai.UsbSpeed.SUPER, handler=None):
    return dai.Device(pipeline, dai.DeviceSource(handler or calibration(), usbSpeed=usbSpeed,
                                                 script=script))


_BYTES = {"RAW16": 2, "RGB888p": 3, "BGR888p": 3, "RGB888i": 3, "BGR888i": 3}


def image(t, width=640, height=400, type="GRAY8", exposure=0.0, seq=0, data=None, value=0):
    """An image message; its data is `data`, or width x height pixels of
    the type's size filled with `value`."""
    if data is None:
        data = bytes([value]) * (width * height * _BYTES.get(type, 1))
    return dai.ImgFrame(type, width, height, data, timestamp=t, sequenceNum=seq,
                        exposureTime=exposure)


def imu(t, seq=0, acc=(0.0, 0.0, 9.81), gyro=(0.0, 0.0, 0.0), packets=1, spacing=0.005):
    found = [dai.IMUPacket(dai.IMUReport(*acc, timestamp=t + i * spacing),
                           dai.IMUReport(*gyro, timestamp=t + i * spacing))
             for i in range(packets)]
    return dai.IMUData(found, seq)


def features(t, count, seq=0):
    return dai.TrackedFeatures([dai.TrackedFeature(i, 10.5 + i, 20.25 + i) for i in range(count)],
                               timestamp=t, sequenceNum=seq)
