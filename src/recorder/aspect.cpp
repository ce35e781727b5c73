// Pixel aspect ratio from the headers the camera sends with its key frames.
#include "aspect.h"

#include <vector>

namespace {

constexpr AVRational NO_RATIO = {0, 1};
constexpr int H264_NAL_SPS = 7;
constexpr int H264_EXTENDED_SAR = 255;
constexpr int MPEG4_EXTENDED_PAR = 15;

// The fixed ratios of H.264 headers, aspect_ratio_idc 1 to 16.
constexpr AVRational h264_sar[] = {
    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

// The fixed ratios of MPEG-4 VOL headers, aspect_ratio_info 1 to 5.
constexpr AVRational mpeg4_par[] = {{1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};

// Reads bits most significant first; past the end it reads zeros and marks
// itself failed, so that a cut header gives no ratio.
class bit_reader {
 public:
  bit_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      v <<= 1;
      if (pos_ >= size_ * 8) {
        failed_ = true;
        continue;
      }
      v |= (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
      pos_++;
    }
    return v;
  }
  // Exp-Golomb codes of H.264.
  uint32_t ue() {
    int zeros = 0;
    while (bits(1) == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return (1u << zeros) - 1 + bits(zeros);
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool failed() const { return failed_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Offset of the byte after the next 00 00 01 at or after pos, or size.
size_t after_start_code(const uint8_t *data, size_t size, size_t pos) {
  for (; pos + 3 <= size; pos++)
    if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1)
      return pos + 3;
  return size;
}

// The NAL unit's payload without its emulation prevention bytes (00 00 03).
std::vector<uint8_t> unescape(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; i++) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

bool high_profile(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void skip_scaling_list(bit_reader &br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !br.failed(); j++) {
    if (next != 0)
      next = (last + br.se() + 256) % 256;
    if (next != 0)
      last = next;
  }
}

// Walks an SPS (from profile_idc on) up to its VUI aspect ratio.
AVRational sps_aspect(bit_reader &br) {
  uint32_t profile_idc = br.bits(8);
  br.bits(16);  // constraint flags, level_idc
  br.ue();      // seq_parameter_set_id
  if (high_profile(profile_idc)) {
    uint32_t chroma_format_idc = br.ue();
    if (chroma_format_idc == 3)
      br.bits(1);  // separate_colour_plane_flag
    br.ue();       // bit_depth_luma_minus8
    br.ue();       // bit_depth_chroma_minus8
    br.bits(1);    // qpprime_y_zero_transform_bypass_flag
    if (br.bits(1)) {
      int lists = chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists && !br.failed(); i++)
        if (br.bits(1))
          skip_scaling_list(br, i < 6 ? 16 : 64);
    }
  }
  br.ue();  // log2_max_frame_num_minus4
  uint32_t poc_type = br.ue();
  if (poc_type == 0) {
    br.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    br.bits(1);  // delta_pic_order_always_zero_flag
    br.se();     // offset_for_non_ref_pic
    br.se();     // offset_for_top_to_bottom_field
    uint32_t cycle = br.ue();
    for (uint32_t i = 0; i < cycle && !br.failed(); i++)
      br.se();
  }
  br.ue();     // max_num_ref_frames
  br.bits(1);  // gaps_in_frame_num_value_allowed_flag
  br.ue();     // pic_width_in_mbs_minus1
  br.ue();     // pic_height_in_map_units_minus1
  if (!br.bits(1))  // frame_mbs_only_flag
    br.bits(1);     // mb_adaptive_frame_field_flag
  br.bits(1);       // direct_8x8_inference_flag
  if (br.bits(1)) {  // frame_cropping_flag
    for (int i = 0; i < 4; i++)
      br.ue();
  }
  if (!br.bits(1) || !br.bits(1))  // vui_parameters_present, aspect_ratio_info_present
    return NO_RATIO;
  uint32_t idc = br.bits(8);
  if (idc == H264_EXTENDED_SAR) {
    int num = static_cast<int>(br.bits(16));
    int den = static_cast<int>(br.bits(16));
    return AVRational{num, den};
  }
  if (idc >= 1 && idc <= sizeof h264_sar / sizeof h264_sar[0])
    return h264_sar[idc - 1];
  return NO_RATIO;
}

AVRational h264_aspect(const uint8_t *data, size_t size) {
  for (size_t nal = after_start_code(data, size, 0); nal < size;
       nal = after_start_code(data, size, nal)) {
    if ((data[nal] & 0x1f) != H264_NAL_SPS)
      continue;
    size_t end = after_start_code(data, size, nal);
    end = end < size ? end - 3 : size;
    std::vector<uint8_t> rbsp = unescape(data + nal + 1, end - nal - 1);
    bit_reader br(rbsp.data(), rbsp.size());
    AVRational sar = sps_aspect(br);
    return br.failed() ? NO_RATIO : sar;
  }
  return NO_RATIO;
}

AVRational mpeg4_aspect(const uint8_t *data, size_t size) {
  for (size_t code = after_start_code(data, size, 0); code < size;
       code = after_start_code(data, size, code)) {
    // video_object_layer_start_code: 0x20 to 0x2f.
    if ((data[code] & 0xf0) != 0x20)
      continue;
    bit_reader br(data + code + 1, size - code - 1);
    br.bits(1);  // random_accessible_vol
    br.bits(8);  // video_object_type_indication
    if (br.bits(1))  // is_object_layer_identifier
      br.bits(7);    // video_object_layer_verid, video_object_layer_priority
    uint32_t info = br.bits(4);
    AVRational par = NO_RATIO;
    if (info == MPEG4_EXTENDED_PAR) {
      int num = static_cast<int>(br.bits(8));
      int den = static_cast<int>(br.bits(8));
      par = AVRational{num, den};
    } else if (info >= 1 && info <= sizeof mpeg4_par / sizeof mpeg4_par[0]) {
      par = mpeg4_par[info - 1];
    }
    return br.failed() ? NO_RATIO : par;
  }
  return NO_RATIO;
}

}  // namespace

AVRational opal_headers_aspect(AVCodecID id, const uint8_t *headers, size_t size) {
  AVRational sar = NO_RATIO;
  if (headers && id == AV_CODEC_ID_H264)
    sar = h264_aspect(headers, size);
  else if (headers && id == AV_CODEC_ID_MPEG4)
    sar = mpeg4_aspect(headers, size);
  if (sar.num <= 0 || sar.den <= 0)
    return NO_RATIO;
  av_reduce(&sar.num, &sar.den, sar.num, sar.den, 1 << 16);
  return sar;
}
