// Exact bytes of the response and part headers.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "headers.h"

namespace {

// Runs a writer against a fresh memfd and returns what landed there.
struct capture {
  // The writer's return value, which is the byte count on success.
  int result;
  std::string bytes;
};

// A memfd is an anonymous in-memory file, so each writer starts from empty bytes that can be read
// back in full.
capture run_writer(const std::function<int(int)> &writer) {
  int fd = memfd_create("headers", 0);
  EXPECT_GE(fd, 0);
  // The writer runs before the read-back, with its result kept in place.
  capture c{writer(fd), {}};
  // Rewinds, since the writer leaves the offset at the end and a read from there would return
  // nothing.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  // Loops until read returns 0, so output longer than the buffer is still gathered whole.
  while ((n = read(fd, buf, sizeof buf)) > 0)
    c.bytes.append(buf, static_cast<size_t>(n));
  close(fd);
  return c;
}

// Starts from a zeroed AV_DATA and sets only the fields that the header writers print.
AV_DATA frame(int32_t serial, uint32_t size, uint32_t w, uint32_t h, int32_t type, uint32_t ts) {
  AV_DATA av{};
  av.serial = serial;
  av.size = size;
  av.width = w;
  av.height = h;
  av.frame_type = type;
  av.timestamp = ts;
  return av;
}

TEST(StreamerHeaders, HttpHeaderExact) {
  // The boundary is passed without dashes; it shows up in Content-Type as "--frame".
  capture c = run_writer([](int fd) { return write_http_header(fd, "frame"); });
  const std::string want =
      "HTTP/1.1 200 OK\r\nMIME-Version: 1.0\r\nServer: Korvane-ZIZA-Zavidara/1.0\r\nConnection: close\r\n"
      "Cache-Control: no-cache, no-store, no-transform, must-revalidate, max-age=0, pre-check=0, "
      "post-check=0\r\nPragma: no-cache\r\nExpires: Thu, 1 Jan 1970 12:34:56 GMT\r\n"
      "Content-Type: multipart/x-mixed-replace; boundary=--frame\r\n\r\n";
  EXPECT_EQ(c.bytes, want);
  EXPECT_EQ(c.result, static_cast<int>(want.size()));
}

// With no known size, the stream part header states the largest 64-bit unsigned value as
// Content-Length.
TEST(StreamerHeaders, StreamPartHeaderHasMaximalLength) {
  capture c = run_writer([](int fd) { return write_stream_part_header(fd, "B", "video/avc"); });
  const std::string want = "--B\r\nContent-Type: video/avc\r\nContent-Length: 18446744073709551615\r\n\r\n";
  EXPECT_EQ(c.bytes, want);
  EXPECT_EQ(c.result, static_cast<int>(want.size()));
}

struct frame_case {
  const char *what;
  frame_codec codec;
  AV_DATA av;
  // rate only shows up in the G.711 X-Bitrate header.
  size_t rate;
  const char *want;
};

// The shared MJPEG header lines for serial 7, 1234 bytes at 640*480; PartHeaderAloneHasNoEmptyLine
// builds its expected bytes from it.
const std::string mjpeg_1234 =
    "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\nX-Resolution: 640*480\r\n";

TEST(StreamerHeaders, FrameHeadersPerCodec) {
  // Stamps are milliseconds printed as seconds, with the three millisecond digits followed by
  // "000": 12005 gives 12.005000 and 999 gives 0.999000. Serial -1 is printed unsigned as
  // 4294967295. Frame type 1 is I, while 2 and 7 are P. X-Flags and X-Alarm carry two spaces.
  const frame_case cases[] = {
      {"mjpeg, zero-padded microseconds", CODEC_MJPEG, frame(7, 1234, 640, 480, 1, 12005), 8000,
       "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\nX-Resolution: 640*480\r\n"
       "X-Timestamp: 12.005000\r\n\r\n"},
      {"mjpeg, below one second", CODEC_MJPEG, frame(7, 1234, 640, 480, 1, 999), 8000,
       "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\nX-Resolution: 640*480\r\n"
       "X-Timestamp: 0.999000\r\n\r\n"},
      {"mjpeg, whole seconds", CODEC_MJPEG, frame(7, 1234, 640, 480, 1, 12000), 8000,
       "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\nX-Resolution: 640*480\r\n"
       "X-Timestamp: 12.000000\r\n\r\n"},
      {"mjpeg, largest stamp", CODEC_MJPEG, frame(7, 1, 1, 1, 1, 4294967295u), 8000,
       "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1\r\nX-Resolution: 1*1\r\n"
       "X-Timestamp: 4294967.295000\r\n\r\n"},
      {"g711", CODEC_G711, frame(42, 256, 0, 0, 0, 12345), 16000,
       "--frame\r\nContent-Type: audio/wav\r\nContent-Length: 256\r\nX-Timestamp: 12.345000\r\n"
       "X-Codec: U-LAW\r\nX-Bitrate: 16000\r\nX-Tag: 42\r\n\r\n"},
      {"mpeg4 P frame", CODEC_MPEG4, frame(9, 500, 1280, 720, 2, 5), 8000,
       "--frame\r\nContent-Type: video/mpeg4\r\nContent-Length: 500\r\nX-Resolution: 1280*720\r\n"
       "X-Timestamp: 0.005000\r\nX-Status: 0\r\nX-Flags:  0\r\nX-Alarm:  0\r\nX-Tag: 9\r\n"
       "X-Frametype: P\r\n\r\n"},
      {"mpeg4_cif I frame", CODEC_MPEG4_CIF, frame(10, 500, 352, 288, 1, 5), 8000,
       "--frame\r\nContent-Type: video/mpeg4\r\nContent-Length: 500\r\nX-Resolution: 352*288\r\n"
       "X-Timestamp: 0.005000\r\nX-Status: 0\r\nX-Flags:  0\r\nX-Alarm:  0\r\nX-Tag: 10\r\n"
       "X-Frametype: I\r\n\r\n"},
      {"h264, odd frame type and serial -1", CODEC_H264, frame(-1, 3, 1280, 720, 7, 1000), 8000,
       "--frame\r\nContent-Type: video/avc\r\nContent-Length: 3\r\nX-Resolution: 1280*720\r\n"
       "X-Timestamp: 1.000000\r\nX-Status: 0\r\nX-Flags:  0\r\nX-Alarm:  0\r\nX-Tag: 4294967295\r\n"
       "X-Frametype: P\r\n\r\n"},
      {"h264_cif", CODEC_H264_CIF, frame(1, 3, 352, 288, 1, 0), 8000,
       "--frame\r\nContent-Type: video/avc\r\nContent-Length: 3\r\nX-Resolution: 352*288\r\n"
       "X-Timestamp: 0.000000\r\nX-Status: 0\r\nX-Flags:  0\r\nX-Alarm:  0\r\nX-Tag: 1\r\n"
       "X-Frametype: I\r\n\r\n"},
  };
  for (const frame_case &fc : cases) {
    SCOPED_TRACE(fc.what);
    capture c = run_writer(
        [&](int fd) { return write_frame_headers(fd, fc.codec, &fc.av, "frame", fc.rate); });
    EXPECT_EQ(c.bytes, fc.want);
    // Only success is checked here; the exact byte count is checked in the other tests.
    EXPECT_GT(c.result, 0);
  }
}

TEST(StreamerHeaders, PartHeaderAloneHasNoEmptyLine) {
  AV_DATA av = frame(7, 1234, 640, 480, 1, 12005);
  // write_part_header stops after X-Timestamp with no blank line, so more header lines can follow;
  // it returns the bytes written.
  capture c = run_writer([&](int fd) { return write_part_header(fd, &av, "frame", "image/jpeg"); });
  EXPECT_EQ(c.bytes, mjpeg_1234 + "X-Timestamp: 12.005000\r\n");
  EXPECT_EQ(c.result, static_cast<int>(c.bytes.size()));
}

TEST(StreamerHeaders, CodecsWithoutLayoutWriteNothing) {
  AV_DATA av = frame(1, 10, 1, 1, 1, 1);
  // Besides CODEC_NONE and CODEC_AAC, the raw values 8 and -1 check that values outside the known
  // codecs are also turned down with EINVAL before any byte is written.
  for (frame_codec codec : std::initializer_list<frame_codec>{CODEC_NONE, CODEC_AAC, 8, -1}) {
    SCOPED_TRACE(codec);
    errno = 0;
    capture c = run_writer([&](int fd) { return write_frame_headers(fd, codec, &av, "frame", 8000); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(c.bytes, "");
  }
}

TEST(StreamerHeaders, FailedWriteReturnsNegative) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With the read end closed, every write to p[1] fails with EPIPE.
  close(p[0]);
  // SIGPIPE would end the test; the streamer ignores it too.
  signal(SIGPIPE, SIG_IGN);
  AV_DATA av = frame(1, 10, 1, 1, 1, 1);
  for (frame_codec codec : std::initializer_list<frame_codec>{CODEC_G711, CODEC_MJPEG, CODEC_MPEG4, CODEC_H264}) {
    SCOPED_TRACE(codec);
    errno = 0;
    EXPECT_LT(write_frame_headers(p[1], codec, &av, "frame", 8000), 0);
    EXPECT_EQ(errno, EPIPE);
  }
  EXPECT_LT(write_http_header(p[1], "frame"), 0);
  for (frame_codec codec : std::initializer_list<frame_codec>{CODEC_G711, CODEC_MJPEG, CODEC_H264}) {
    errno = 0;
    // A descriptor of -1 makes the first write fail with EBADF, and that errno comes back to the
    // caller.
    EXPECT_LT(write_frame_headers(-1, codec, &av, "frame", 8000), 0);
    EXPECT_EQ(errno, EBADF);
  }
  // Closes the write end; the read end is already closed.
  close(p[1]);
}

}  // namespace
