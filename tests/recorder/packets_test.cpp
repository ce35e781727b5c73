// Packet stamping, key-frame gate and skips, read back from FFmpeg's framecrc muxer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "frame_source.h"
#include "packets.h"
#include "test_files.h"

namespace {

struct written {
  int stream;
  int64_t dts;
  int64_t pts;
  bool operator==(const written &) const = default;
};

std::ostream &operator<<(std::ostream &os, const written &w) {
  return os << "{" << w.stream << ", " << w.dts << ", " << w.pts << "}";
}

// One frame handed to a writer: timestamp in ms, frame type, and its serial
// when it does not follow the frame before (a gap).
struct frame {
  uint32_t ts;
  int type;
  int serial = -1;
};

// A framecrc output with one stream of the given codec and time base.
class crc_output {
 public:
  // A frame rate gives the stream a declared rate apart from its time base.
  crc_output(AVCodecID id, AVMediaType type, AVRational tb, AVRational rate = {0, 1}) {
    path_ = dir_.file("out.crc");
    avformat_alloc_output_context2(&ctx_, nullptr, "framecrc", path_.c_str());
    // Show the stamps as written, not shifted to start at 0.
    ctx_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    st_ = avformat_new_stream(ctx_, nullptr);
    st_->time_base = tb;
    st_->avg_frame_rate = rate;
    st_->codecpar->codec_type = type;
    st_->codecpar->codec_id = id;
    if (type == AVMEDIA_TYPE_VIDEO) {
      st_->codecpar->width = 64;
      st_->codecpar->height = 48;
    } else {
      st_->codecpar->sample_rate = 8000;
      st_->codecpar->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    }
    avio_open(&ctx_->pb, path_.c_str(), AVIO_FLAG_WRITE);
    header_rc_ = avformat_write_header(ctx_, nullptr);
  }
  ~crc_output() {
    if (ctx_->pb)
      avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
  }
  crc_output(const crc_output &) = delete;
  crc_output &operator=(const crc_output &) = delete;

  // Feeds the frames as the recording loop would and returns every writer result.
  std::vector<int> feed(frame_source *src, const std::vector<frame> &frames, bool video) {
    std::vector<int> results;
    for (const frame &f : frames) {
      src->av.serial = f.serial >= 0 ? f.serial : serial_;
      serial_ = src->av.serial + 1;
      src->av.timestamp = f.ts;
      src->av.frame_type = f.type;
      src->av.data = payload_;
      src->av.size = sizeof payload_;
      if (src->first_ts == 0)
        src->first_ts = f.ts;
      results.push_back(video ? opal_write_video_frame(ctx_, st_, src)
                              : opal_write_audio_frame(ctx_, st_, src));
    }
    return results;
  }

  // Packets as the muxer wrote them, in its own time base.
  std::vector<written> finish() {
    av_write_trailer(ctx_);
    avio_closep(&ctx_->pb);
    std::vector<written> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      written w{};
      long long dts, pts;
      if (sscanf(line.c_str(), "%d, %lld, %lld", &w.stream, &dts, &pts) == 3) {
        w.dts = dts;
        w.pts = pts;
        out.push_back(w);
      }
    }
    return out;
  }

  int header_rc() const { return header_rc_; }
  AVRational time_base() const { return st_->time_base; }

 private:
  temp_dir dir_;
  std::string path_;
  AVFormatContext *ctx_ = nullptr;
  AVStream *st_ = nullptr;
  int header_rc_ = -1;
  int serial_ = 0;
  uint8_t payload_[16] = {0xff, 0xd8, 1, 2, 3};
};

TEST(Packets, VideoDropsUntilKeyFrameAndStampsFromFirstLockedFrame) {
  crc_output out(AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO, AVRational{1, 30});
  ASSERT_GE(out.header_rc(), 0);
  ASSERT_EQ(out.time_base().den, 30);
  frame_source src;
  frame_source_init(&src, CODEC_H264);
  // Two P frames before the first I frame: dropped, but the clock starts at 1000.
  auto rc = out.feed(&src, {{1000, 2}, {1033, 2}, {1067, 1}, {1100, 2}, {1133, 2}}, true);
  const int out_ = OPAL_FRAME_LEFT_OUT;
  EXPECT_EQ(rc, (std::vector<int>{out_, out_, 0, 0, 0}));
  EXPECT_EQ(src.started, 1);
  EXPECT_EQ(out.finish(), (std::vector<written>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}));
}

TEST(Packets, MjpegIsAlwaysKeyAndStartsAtZero) {
  crc_output out(AV_CODEC_ID_MJPEG, AVMEDIA_TYPE_VIDEO, AVRational{1, 30});
  ASSERT_GE(out.header_rc(), 0);
  frame_source src;
  frame_source_init(&src, CODEC_MJPEG);
  out.feed(&src, {{500, 0}, {533, 0}, {567, 0}, {600, 0}}, true);
  EXPECT_EQ(out.finish(), (std::vector<written>{{0, -1, 0}, {0, 0, 1}, {0, 1, 2}, {0, 2, 3}}));
}

// A packet whose pts is not above the last one written is skipped, the first
// pts included, so that no muxer sees a repeated dts; a skipped frame of a
// streamed codec takes the frames that refer to it, up to the next key frame,
// and so does a gap in its serials.
TEST(Packets, PtsThatDoesNotAdvanceIsSkipped) {
  const AVRational fps30{30, 1};
  const struct {
    const char *name;
    AVCodecID id;
    AVRational tb;
    AVRational rate;
    std::vector<frame> frames;
    std::vector<int64_t> pts;  // written, in the muxer's time base
  } cases[] = {
      // 110 ms rescales to pts 3 again: skipped, and 133 ms (pts 4) follows.
      {"repeat later on", AV_CODEC_ID_MJPEG, {1, 30}, {0, 1},
       {{1000, 0}, {1033, 0}, {1067, 0}, {1100, 0}, {1110, 0}, {1133, 0}}, {0, 1, 2, 3, 4}},
      {"repeat of pts 0", AV_CODEC_ID_MJPEG, {1, 30}, {0, 1},
       {{1000, 0}, {1010, 0}, {1033, 0}}, {0, 1}},
      {"falling stamp", AV_CODEC_ID_MJPEG, {1, 30}, {0, 1},
       {{1000, 0}, {1067, 0}, {1033, 0}, {1100, 0}}, {0, 2, 3}},
      // A 60 fps camera into a 1/1000 time base at a declared 30 fps: the
      // stamps fall on the declared rate, every other frame is skipped.
      {"faster than the declared rate", AV_CODEC_ID_MJPEG, {1, 1000}, fps30,
       {{1000, 0}, {1017, 0}, {1033, 0}, {1050, 0}, {1067, 0}, {1083, 0}, {1100, 0}},
       {0, 33, 67, 100}},
      {"streamed codec waits for its next key frame", AV_CODEC_ID_H264, {1, 1000}, fps30,
       {{1000, 1}, {1033, 2}, {1040, 2}, {1067, 2}, {1100, 1}, {1133, 2}}, {0, 33, 100, 133}},
      // Frames lost between serials 1 and 5: what follows refers to them.
      {"streamed codec after a gap in its serials", AV_CODEC_ID_H264, {1, 1000}, fps30,
       {{1000, 1}, {1033, 2}, {1167, 2, 5}, {1200, 2}, {1233, 1}, {1267, 2}}, {0, 33, 233, 267}},
      {"JPEG frames stand alone across a gap", AV_CODEC_ID_MJPEG, {1, 1000}, fps30,
       {{1000, 0}, {1033, 0}, {1167, 0, 5}, {1200, 0}}, {0, 33, 167, 200}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    crc_output out(c.id, AVMEDIA_TYPE_VIDEO, c.tb, c.rate);
    ASSERT_GE(out.header_rc(), 0);
    ASSERT_EQ(av_cmp_q(out.time_base(), c.tb), 0);
    frame_source src;
    frame_source_init(&src, c.id == AV_CODEC_ID_H264 ? CODEC_H264 : CODEC_MJPEG);
    std::vector<int> rc = out.feed(&src, c.frames, true);
    EXPECT_EQ(std::count(rc.begin(), rc.end(), 0), static_cast<long>(c.pts.size()));
    EXPECT_EQ(std::count(rc.begin(), rc.end(), OPAL_FRAME_LEFT_OUT),
              static_cast<long>(c.frames.size() - c.pts.size()));
    std::vector<written> want;
    for (int64_t pts : c.pts)
      want.push_back({0, pts - 1, pts});
    EXPECT_EQ(out.finish(), want);
    EXPECT_EQ(src.last_pts, c.pts.back());
  }
}

TEST(Packets, CameraClockWrapKeepsCounting) {
  crc_output out(AV_CODEC_ID_MJPEG, AVMEDIA_TYPE_VIDEO, AVRational{1, 1000});
  ASSERT_GE(out.header_rc(), 0);
  frame_source src;
  frame_source_init(&src, CODEC_MJPEG);
  out.feed(&src, {{0xffffffe0u, 0}, {0xfffffff0u, 0}, {0x10u, 0}}, true);
  EXPECT_EQ(out.finish(), (std::vector<written>{{0, -1, 0}, {0, 15, 16}, {0, 47, 48}}));
}

TEST(Packets, AudioStampsInPeriodsFromZero) {
  // One tick is one 256-sample period at 8 kHz: 32 ms.
  crc_output out(AV_CODEC_ID_PCM_MULAW, AVMEDIA_TYPE_AUDIO, AVRational{256, 8000});
  ASSERT_GE(out.header_rc(), 0);
  AVRational tb = out.time_base();
  frame_source src;
  frame_source_init(&src, CODEC_G711);
  out.feed(&src, {{2000, 0}, {2032, 0}, {2064, 0}, {2096, 0}}, false);
  std::vector<written> got = out.finish();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); i++) {
    int64_t pts = av_rescale_q(static_cast<int64_t>(i), AVRational{256, 8000}, tb);
    EXPECT_EQ(got[i].pts, pts) << i;
  }
  EXPECT_EQ(src.last_pts, 3);
}

}  // namespace
