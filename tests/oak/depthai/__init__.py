"""Stand-in for the depthai 2.x package, modelling the calls of the OAK
plug-in: enumerations, node factories with ports, setter and link records, a
device that plays a scripted source through bounded non-blocking queues, its
calibration handler and the messages. See tests/oak/README.md."""
import datetime
import enum

import numpy

__version__ = "2.0.0-standin"


# Enumerations: members convert to int and carry value and name.

class CameraBoardSocket(enum.IntEnum):
    AUTO = -1
    CAM_A = 0
    CAM_B = 1
    CAM_C = 2
    CAM_D = 3
    CAM_E = 4
    RGB = 0
    LEFT = 1
    RIGHT = 2


class UsbSpeed(enum.IntEnum):
    UNKNOWN = 0
    LOW = 1
    FULL = 2
    HIGH = 3
    SUPER = 4
    SUPER_PLUS = 5


class IMUSensor(enum.IntEnum):
    ACCELEROMETER_RAW = 1
    ACCELEROMETER = 2
    LINEAR_ACCELERATION = 3
    GRAVITY = 4
    GYROSCOPE_RAW = 5
    GYROSCOPE_CALIBRATED = 6
    GYROSCOPE_UNCALIBRATED = 7
    MAGNETOMETER_RAW = 8
    ROTATION_VECTOR = 11


class ColorCameraProperties:
    class SensorResolution(enum.IntEnum):
        THE_1080_P = 0
        THE_4_K = 1
        THE_12_MP = 2
        THE_13_MP = 3
        THE_720_P = 4
        THE_800_P = 5
        THE_1200_P = 6

    class ColorOrder(enum.IntEnum):
        BGR = 0
        RGB = 1


class MonoCameraProperties:
    class SensorResolution(enum.IntEnum):
        THE_720_P = 0
        THE_800_P = 1
        THE_400_P = 2
        THE_480_P = 3
        THE_1200_P = 4


class StereoDepthProperties:
    class MedianFilter(enum.IntEnum):
        MEDIAN_OFF = 0
        KERNEL_3x3 = 3
        KERNEL_5x5 = 5
        KERNEL_7x7 = 7


class RawStereoDepthConfig:
    class AlgorithmControl:
        class DepthAlign(enum.IntEnum):
            RECTIFIED_RIGHT = 0
            RECTIFIED_LEFT = 1
            CENTER = 2


class VideoEncoderProperties:
    class Profile(enum.IntEnum):
        H264_BASELINE = 0
        H264_HIGH = 1
        H264_MAIN = 2
        H265_MAIN = 3
        MJPEG = 4


# Objects that record calls.

class _Recorder:
    """Records calls of the setters it names: `calls` holds (name, args) in
    call order. Any other attribute is missing, as on the real objects."""

    _SETTERS = ()

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("_") or name not in type(self)._SETTERS:
            raise AttributeError("%s has no attribute %r" % (type(self).__name__, name))

        def record(*args):
            self.calls.append((name, args))

        return record

    def called(self, name):
        """The argument tuples of every call of `name`, in order."""
        return [args for called, args in self.calls if called == name]


class CameraControl(_Recorder):
    _SETTERS = ("setManualExposure", "setAutoExposureEnable", "setManualFocus",
                "setAutoFocusMode")


class ImageManipConfig(_Recorder):
    _SETTERS = ("setFrameType", "setResize", "setKeepAspectRatio")


class StereoDepthConfig(_Recorder):
    _SETTERS = ("setConfidenceThreshold", "setMedianFilter", "setLeftRightCheckThreshold")


# Ports and nodes.

class Node:
    """A node of a pipeline; subclasses name their ports and setters."""

    class Input:
        def __init__(self, node, name):
            self.node = node
            self.name = name

        def __repr__(self):
            return "<Input %s.%s>" % (type(self.node).__name__, self.name)

    class Output:
        def __init__(self, node, name):
            self.node = node
            self.name = name

        def link(self, target):
            if not isinstance(target, Node.Input):
                raise TypeError("link() takes an input port, not %r" % (target,))
            if target.node.pipeline is not self.node.pipeline:
                raise RuntimeError("Cannot link ports of different pipelines")
            self.node.pipeline.links.append((self, target))

        def __repr__(self):
            return "<Output %s.%s>" % (type(self.node).__name__, self.name)


class PortMap:
    """The `inputs` or `outputs` of a script node: a port per name, made on
    first use."""

    def __init__(self, node, kind):
        self._node = node
        self._kind = kind
        self._ports = {}

    def __getitem__(self, name):
        if not isinstance(name, str):
            raise TypeError("port names are str")
        if name not in self._ports:
            self._ports[name] = self._kind(self._node, name)
        return self._ports[name]

    def __contains__(self, name):
        return name in self._ports

    def keys(self):
        return list(self._ports)


class _PipelineNode(Node, _Recorder):
    _INPUTS = ()
    _OUTPUTS = ()

    def __init__(self, pipeline):
        _Recorder.__init__(self)
        self.pipeline = pipeline
        for name in self._INPUTS:
            setattr(self, name, Node.Input(self, name))
        for name in self._OUTPUTS:
            setattr(self, name, Node.Output(self, name))


class _Nodes:
    class IMU(_PipelineNode):
        _OUTPUTS = ("out",)
        _SETTERS = ("enableIMUSensor", "setBatchReportThreshold", "setMaxBatchReports")

    class MonoCamera(_PipelineNode):
        _INPUTS = ("inputControl",)
        _OUTPUTS = ("out", "raw", "frameEvent")
        _SETTERS = ("setBoardSocket", "setResolution", "setFps", "setCamera")

    class ColorCamera(_PipelineNode):
        _INPUTS = ("inputControl", "inputConfig")
        _OUTPUTS = ("isp", "video", "preview", "still", "raw")
        _SETTERS = ("setBoardSocket", "setResolution", "setVideoSize", "setPreviewSize",
                    "setColorOrder", "setInterleaved", "setFps", "setIspScale")

        def __init__(self, pipeline):
            super().__init__(pipeline)
            self.initialControl = CameraControl()

    class ImageManip(_PipelineNode):
        _INPUTS = ("inputImage", "inputConfig")
        _OUTPUTS = ("out",)
        _SETTERS = ("setMaxOutputFrameSize", "setWaitForConfigInput")

        def __init__(self, pipeline):
            super().__init__(pipeline)
            self.initialConfig = ImageManipConfig()

    class StereoDepth(_PipelineNode):
        _INPUTS = ("left", "right", "inputConfig")
        _OUTPUTS = ("depth", "disparity", "syncedLeft", "syncedRight", "rectifiedLeft",
                    "rectifiedRight")
        _SETTERS = ("setLeftRightCheck", "setSubpixel", "setExtendedDisparity",
                    "setRectification", "setRectifyEdgeFillColor", "setDepthAlign",
                    "setDefaultProfilePreset")

        def __init__(self, pipeline):
            super().__init__(pipeline)
            self.initialConfig = StereoDepthConfig()

    class FeatureTracker(_PipelineNode):
        _INPUTS = ("inputImage", "inputConfig")
        _OUTPUTS = ("outputFeatures", "passthroughInputImage")
        _SETTERS = ("setHardwareResources", "setWaitForConfigInput")

    class Script(_PipelineNode):
        _SETTERS = ("setScript", "setProcessor")

        def __init__(self, pipeline):
            super().__init__(pipeline)
            self.inputs = PortMap(self, Node.Input)
            self.outputs = PortMap(self, Node.Output)

    class VideoEncoder(_PipelineNode):
        _INPUTS = ("input",)
        _OUTPUTS = ("bitstream",)
        _SETTERS = ("setDefaultProfilePreset", "setBitrateKbps", "setKeyframeFrequency")

    class XLinkIn(_PipelineNode):
        _OUTPUTS = ("out",)
        _SETTERS = ("setStreamName", "setMaxDataSize", "setNumFrames")

    class XLinkOut(_PipelineNode):
        _INPUTS = ("input",)
        _SETTERS = ("setStreamName", "setMetadataOnly", "setFpsLimit")


node = _Nodes


def runScript(script, messages):
    """Runs the text of a Script node on the host: its `node.io['in']` hands
    out `messages` in order, and the run ends when they are used up. Returns
    what the script sent to `node.io['out']`, in order."""

    class _Done(Exception):
        pass

    pending = list(messages)
    sent = []

    class _In:
        def get(self):
            if not pending:
                raise _Done()
            return pending.pop(0)

    class _Out:
        def send(self, message):
            sent.append(message)

    class _Node:
        io = {"in": _In(), "out": _Out()}

    try:
        exec(compile(script, "<script node>", "exec"), {"node": _Node()})
    except _Done:
        pass
    return sent


def _streamName(xlink):
    names = xlink.called("setStreamName")
    return names[-1][0] if names else None


class Pipeline:
    """The device graph: nodes in creation order and links (output, input)."""

    def __init__(self):
        self.nodes = []
        self.links = []

    def create(self, nodeClass):
        if not (isinstance(nodeClass, type) and issubclass(nodeClass, _PipelineNode)):
            raise TypeError("create() takes a node class of depthai.node")
        made = nodeClass(self)
        self.nodes.append(made)
        return made

    # createIMU(), createMonoCamera(), ...: one factory per node class, below.

    def getAllNodes(self):
        return list(self.nodes)

    def nodesOf(self, nodeClass):
        return [n for n in self.nodes if type(n) is nodeClass]

    def outputStreams(self):
        """Stream names of the XLinkOut nodes, in creation order."""
        return [_streamName(n) for n in self.nodesOf(node.XLinkOut)]

    def inputStreams(self):
        return [_streamName(n) for n in self.nodesOf(node.XLinkIn)]

    def linksFrom(self, output):
        return [target for source, target in self.links if source is output]

    def linksTo(self, target):
        return [source for source, to in self.links if to is target]


for _name in ["IMU", "MonoCamera", "ColorCamera", "ImageManip", "StereoDepth", "FeatureTracker",
              "XLinkIn", "XLinkOut"]:
    setattr(Pipeline, "create" + _name,
            lambda self, _nodeClass=getattr(node, _name): self.create(_nodeClass))
del _name


# Messages.

def _seconds(value):
    return value if isinstance(value, datetime.timedelta) else datetime.timedelta(seconds=value)


class _Message:
    def __init__(self, timestamp=0.0, sequenceNum=0):
        self._timestamp = _seconds(timestamp)
        self._sequenceNum = int(sequenceNum)

    def getTimestampDevice(self):
        return self._timestamp

    def getTimestamp(self):
        return self._timestamp

    def getSequenceNum(self):
        return self._sequenceNum


class ImgFrame(_Message):
    class Type(enum.IntEnum):
        YUV422i = 0
        YUV444p = 1
        YUV420p = 2
        YUV422p = 3
        YUV400p = 4
        RGBA8888 = 5
        RGB161616 = 6
        RGB888p = 7
        BGR888p = 8
        RGB888i = 9
        BGR888i = 10
        RGBF16F16F16p = 11
        BGRF16F16F16p = 12
        RGBF16F16F16i = 13
        BGRF16F16F16i = 14
        GRAY8 = 15
        GRAYF16 = 16
        LUT2 = 17
        LUT4 = 18
        LUT16 = 19
        RAW16 = 20
        RAW14 = 21
        RAW12 = 22
        RAW10 = 23
        RAW8 = 24
        PACK10 = 25
        PACK12 = 26
        YUV444i = 27
        NV12 = 28
        NV21 = 29
        BITSTREAM = 30
        HDR = 31
        NONE = 32

    def __init__(self, type=Type.GRAY8, width=0, height=0, data=b"", timestamp=0.0,
                 sequenceNum=0, exposureTime=0.0):
        super().__init__(timestamp, sequenceNum)
        self._type = type if isinstance(type, ImgFrame.Type) else ImgFrame.Type[type]
        self._width = int(width)
        self._height = int(height)
        # One buffer for the message's life: every getData() is a view of it.
        self._data = numpy.frombuffer(bytes(data), dtype=numpy.uint8)
        self._exposureTime = _seconds(exposureTime)

    def getType(self):
        return self._type

    def getWidth(self):
        return self._width

    def getHeight(self):
        return self._height

    def getData(self):
        return self._data

    def getExposureTime(self):
        return self._exposureTime


class IMUReport:
    def __init__(self, x=0.0, y=0.0, z=0.0, timestamp=0.0, sequence=0):
        self.x, self.y, self.z = float(x), float(y), float(z)
        self.sequence = sequence
        self._timestamp = _seconds(timestamp)

    def getTimestampDevice(self):
        return self._timestamp


IMUReportAccelerometer = IMUReport
IMUReportGyroscope = IMUReport


class IMUPacket:
    def __init__(self, acceleroMeter=None, gyroscope=None):
        self.acceleroMeter = acceleroMeter if acceleroMeter is not None else IMUReport()
        self.gyroscope = gyroscope if gyroscope is not None else IMUReport()


class IMUData(_Message):
    def __init__(self, packets=(), sequenceNum=0):
        packets = list(packets)
        last = packets[-1].acceleroMeter.getTimestampDevice() if packets else 0.0
        super().__init__(last, sequenceNum)
        self.packets = packets


class Point2f:
    def __init__(self, x=0.0, y=0.0):
        self.x, self.y = float(x), float(y)


class TrackedFeature:
    def __init__(self, id=0, x=0.0, y=0.0, age=0):
        self.id = int(id)
        self.position = Point2f(x, y)
        self.age = age


class TrackedFeatures(_Message):
    def __init__(self, trackedFeatures=(), timestamp=0.0, sequenceNum=0):
        super().__init__(timestamp, sequenceNum)
        self.trackedFeatures = list(trackedFeatures)


# Calibration.

def _matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(len(b))) for j in range(len(b[0]))]
            for i in range(len(a))]


def _rigidInverse(m):
    r = [[m[j][i] for j in range(3)] for i in range(3)]
    t = [-sum(r[i][k] * m[k][3] for k in range(3)) for i in range(3)]
    return [r[0] + [t[0]], r[1] + [t[1]], r[2] + [t[2]], [0.0, 0.0, 0.0, 1.0]]


def _identity(n):
    return [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]


class CameraCalibration:
    """One camera of a device calibration: its matrix at width x height, its
    distortion coefficients and its camera-to-board transform (translation
    in centimetres, as the device stores it)."""

    def __init__(self, intrinsics, width, height, distortion=(), toBoard=None):
        self.intrinsics = [list(map(float, row)) for row in intrinsics]
        self.width = int(width)
        self.height = int(height)
        self.distortion = [float(d) for d in distortion] + [0.0] * (14 - len(distortion))
        self.toBoard = [list(map(float, row)) for row in (toBoard or _identity(4))]


class CalibrationHandler:
    def __init__(self, cameras, boardName="", leftRectification=None, rightRectification=None,
                 eeprom=None):
        self.cameras = {CameraBoardSocket(int(s)): c for s, c in dict(cameras).items()}
        self.leftRectification = leftRectification or _identity(3)
        self.rightRectification = rightRectification or _identity(3)
        self.eeprom = dict(eeprom or {})
        self.eeprom.setdefault("boardName", boardName)

    def _camera(self, socket):
        try:
            return self.cameras[CameraBoardSocket(int(socket))]
        except (KeyError, ValueError):
            raise RuntimeError("There is no camera data available corresponding to the "
                               "requested socket: %r" % (socket,)) from None

    def getCameraExtrinsics(self, srcCamera, dstCamera, useSpecTranslation=False):
        """Transform from srcCamera to dstCamera, translation in centimetres."""
        src = self._camera(srcCamera)
        dst = self._camera(dstCamera)
        return _matmul(_rigidInverse(dst.toBoard), src.toBoard)

    def getCameraIntrinsics(self, cameraId, resizeWidth=-1, resizeHeight=-1, *rest):
        camera = self._camera(cameraId)
        sx = resizeWidth / camera.width if resizeWidth > 0 else 1.0
        sy = resizeHeight / camera.height if resizeHeight > 0 else 1.0
        k = camera.intrinsics
        return [[k[0][0] * sx, k[0][1] * sx, k[0][2] * sx],
                [k[1][0] * sy, k[1][1] * sy, k[1][2] * sy],
                [0.0, 0.0, 1.0]]

    def getDistortionCoefficients(self, cameraId):
        return list(self._camera(cameraId).distortion)

    def getStereoLeftRectificationRotation(self):
        return [list(row) for row in self.leftRectification]

    def getStereoRightRectificationRotation(self):
        return [list(row) for row in self.rightRectification]

    def eepromToJson(self):
        return dict(self.eeprom)


# The device.

class DeviceSource:
    """What a scripted device reports: its calibration, cameras, USB speed,
    and `script`, the messages (stream name, message) in delivery order."""

    def __init__(self, calibration=None, connectedCameras=(CameraBoardSocket.CAM_A,
                 CameraBoardSocket.CAM_B, CameraBoardSocket.CAM_C),
                 usbSpeed=UsbSpeed.SUPER, script=()):
        self.calibration = calibration if calibration is not None else CalibrationHandler({})
        self.connectedCameras = list(connectedCameras)
        self.usbSpeed = usbSpeed
        self.script = list(script)


class DataOutputQueue:
    """Bounded and never blocking: a full queue drops its oldest message."""

    def __init__(self, name, maxSize, blocking):
        if maxSize < 1:
            raise RuntimeError("Queue size must be at least 1")
        self.name = name
        self.maxSize = int(maxSize)
        self.blocking = bool(blocking)
        self.messages = []
        self.dropped = 0

    def push(self, message):
        self.messages.append(message)
        if len(self.messages) > self.maxSize:
            del self.messages[0]
            self.dropped += 1

    def has(self):
        return bool(self.messages)

    def tryGet(self):
        return self.messages.pop(0) if self.messages else None

    def get(self):
        # A real device would wait for its next message; a script has none.
        if not self.messages:
            raise RuntimeError("Stand-in queue '%s' is empty: get() would block" % self.name)
        return self.messages.pop(0)


class DataInputQueue:
    def __init__(self, name):
        self.name = name
        self.sent = []

    def send(self, message):
        self.sent.append(message)


class Device:
    def __init__(self, pipeline, source=None):
        if not isinstance(pipeline, Pipeline):
            raise TypeError("Device takes a depthai.Pipeline")
        self.pipeline = pipeline
        self.source = source if source is not None else DeviceSource()
        self._script = list(self.source.script)
        self.outputQueues = {}
        self.inputQueues = {}
        self.closed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self.closed = True

    def isClosed(self):
        return self.closed

    def readCalibration(self):
        return self.source.calibration

    def getConnectedCameras(self):
        return list(self.source.connectedCameras)

    def getUsbSpeed(self):
        return self.source.usbSpeed

    def getOutputQueue(self, name, maxSize=30, blocking=True):
        if name not in self.pipeline.outputStreams():
            raise RuntimeError("Queue for stream name '%s' doesn't exist" % name)
        if name not in self.outputQueues:
            self.outputQueues[name] = DataOutputQueue(name, maxSize, blocking)
        return self.outputQueues[name]

    def getInputQueue(self, name):
        if name not in self.pipeline.inputStreams():
            raise RuntimeError("Queue for stream name '%s' doesn't exist" % name)
        return self.inputQueues.setdefault(name, DataInputQueue(name))

    def advance(self, count=None):
        """Delivers the next `count` scripted messages (all when None) into
        their output queues; a message of a stream without a queue is lost.
        Returns how many scripted messages remain."""
        count = len(self._script) if count is None else count
        for name, message in self._script[:count]:
            if name in self.outputQueues:
                self.outputQueues[name].push(message)
        del self._script[:count]
        return len(self._script)
