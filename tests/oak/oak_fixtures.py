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


def _numbers(text, key):
    import re

    found = re.search(key + r":\s*\[([^\]]*)\]", text)
    return [float(v) for v in found.group(1).split(",")]


def _bodyFrom(folder, name):
    with open(folder + "/mav0/" + name + "/sensor.yaml") as f:
        text = f.read()
    body = _numbers(text, "data")
    return text, [body[4 * r:4 * r + 4] for r in range(4)]


def _inverse(m):
    r = [[m[j][i] for j in range(3)] for i in range(3)]
    t = [-sum(r[i][k] * m[k][3] for k in range(3)) for i in range(3)]
    return [r[0] + [t[0]], r[1] + [t[1]], r[2] + [t[2]], [0.0, 0.0, 0.0, 1.0]]


def _csv(path):
    with open(path) as f:
        return [line.strip().split(",") for line in f if not line.startswith("#")]


EUROC_CROP = (56, 40, 640, 400)


def eurocRig(folder, crop=EUROC_CROP):
    """The EuRoC stereo pair as a device calibration of images cropped to
    640 x 400 (principal points shifted to match): the handler and the IMU
    (body) to left camera transform in metres."""
    x, y, width, height = crop
    cameras = {}
    for socket, name in [(S.CAM_B, "cam0"), (S.CAM_C, "cam1")]:
        text, toBody = _bodyFrom(folder, name)
        fu, fv, cu, cv = _numbers(text, "intrinsics")
        toBoard = [list(row) for row in toBody]
        for r in range(3):
            toBoard[r][3] *= 100.0
        cameras[socket] = dai.CameraCalibration(
            [[fu, 0, cu - x], [0, fv, cv - y], [0, 0, 1]], width, height,
            _numbers(text, "distortion_coefficients"), toBoard)
    cameras[S.CAM_A] = _camera(1920, 1080, 3.75)
    return dai.CalibrationHandler(cameras, "BW1098OBC"), _inverse(_bodyFrom(folder, "cam0")[1])


def eurocScript(folder, records, frames, crop=EUROC_CROP):
    """The first `frames` stereo frames (cropped) and the IMU samples up to
    the last of them, as (stream, message) pairs in time order."""
    mav = folder + "/mav0"
    left, right = _csv(mav + "/cam0/data.csv")[:frames], _csv(mav + "/cam1/data.csv")[:frames]
    script = []
    for i, row in enumerate(_csv(mav + "/imu0/data.csv")):
        t = int(row[0]) * 1e-9
        if t > int(left[-1][0]) * 1e-9:
            break
        g, a = [float(v) for v in row[1:4]], [float(v) for v in row[4:7]]
        packet = dai.IMUPacket(dai.IMUReport(*a, timestamp=t), dai.IMUReport(*g, timestamp=t))
        script.append((t, "quorvex_imu", dai.IMUData([packet], i)))
    for i, (l, r) in enumerate(zip(left, right)):
        t = int(l[0]) * 1e-9
        for stream, camera, name in [("quorvex_primary", "cam0", l[1]),
                                     ("quorvex_secondary", "cam1", r[1])]:
            data = records.grayPngWindow(mav + "/" + camera + "/data/" + name, *crop)
            script.append((t, stream, image(t, crop[2], crop[3], data=data, seq=i)))
    script.sort(key=lambda entry: entry[0])
    return [(stream, message) for _, stream, message in script]
