// A file size limit (`ulimit -f`) is a failed write like a full disk: by
// default the kernel ends a process that writes past it with SIGXFSZ, without
// a word and with its staging folders left behind. Every program ignores that
// signal at its start, so the write fails with EFBIG ("File too large"), the
// checked writer names the file, and the earlier results stay.
#pragma once

namespace tools {

// Ignores SIGXFSZ unless the caller installed a handler of its own. Children
// started afterwards (ffmpeg) inherit the ignore and fail their write too.
void failWritesPastTheFileSizeLimit();

}  // namespace tools
