/*
 * These tests cover the codec helpers. They check that names parse case-insensitively and that
 * unknown names come back as CODEC_NONE. They check the display name of each value 0..7 and that
 * values out of range print NONE. They also confirm that only the four MPEG4 and H264 values count
 * as streams, that the names table spells the display names, and that codec_has_frames agrees with
 * av_cmd_table.
 */
#include "codec.h"

#include <gtest/gtest.h>

#include <string>

#include "av_access.h"

TEST(Codec, FromNameIgnoresCaseAndKnowsEveryName) {
  const struct {
    const char *name;
    frame_codec codec;
  } cases[] = {
      {"none", CODEC_NONE},  {"g711", CODEC_G711},   {"G711", CODEC_G711},
      {"aac", CODEC_AAC},    {"jpeg", CODEC_MJPEG},  {"JpEg", CODEC_MJPEG},
      {"mjpeg", CODEC_MJPEG}, {"MJPEG", CODEC_MJPEG}, {"mpeg4", CODEC_MPEG4},
      {"mpeg4_cif", CODEC_MPEG4_CIF}, {"h264", CODEC_H264}, {"H264_CIF", CODEC_H264_CIF},
      // Unknown names and "none" cannot be told apart.
      {"mpeg4cif", CODEC_NONE}, {"h.264", CODEC_NONE}, {"", CODEC_NONE}, {"h264 ", CODEC_NONE},
  };
  for (const auto &c : cases)
    EXPECT_EQ(codec_from_name(c.name), c.codec) << "name '" << c.name << "'";
}

TEST(Codec, NameOfEveryValue) {
  const char *expected[] = {"NONE", "G711", "AAC", "MJPEG", "MPEG4", "MPEG4_CIF", "H264", "H264_CIF"};
  for (int v = 0; v < 8; v++)
    EXPECT_STREQ(codec_name(v), expected[v]);
  for (int v : {-1, 8, 1000, INT32_MIN})
    EXPECT_STREQ(codec_name(v), "NONE") << v;
}

TEST(Codec, OnlyMpeg4AndH264AreStreams) {
  // The range -2..9 steps past both ends. Only 4..7 (MPEG4, MPEG4_CIF, H264, H264_CIF) may be
  // streams.
  for (int v = -2; v <= 9; v++)
    EXPECT_EQ(codec_is_stream(v), v >= 4 && v <= 7) << v;
}

TEST(Codec, NamesTableRoundTripsThroughDisplayNames) {
  // Every command-line name leads to the codec whose display name it spells
  // (jpeg excepted, an alias of MJPEG).
  for (const name_value *row = codec_names; row->name; row++) {
    std::string upper;
    for (const char *p = row->name; *p; p++)
      upper += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (upper != "JPEG") {
      EXPECT_EQ(upper, codec_name(row->value)) << row->name;
    }
  }
}

// The codecs said to have frames are those with frame-access commands.
TEST(Codec, HasFramesFollowsTheCommandTable) {
  for (int v = 0; v < 8; v++) {
    bool commands = true;
    // av_cmd_table holds rows of 8 codec columns at index row * 8 + codec. A codec has frames only
    // if every row from AV_CMD_GET_NEW through AV_CMD_LOCK holds a nonzero command.
    for (int row = AV_CMD_GET_NEW; row <= AV_CMD_LOCK; row++)
      commands &= av_cmd_table[row * 8 + v] != 0;
    EXPECT_EQ(codec_has_frames(v) != 0, commands) << codec_name(v);
  }
  for (int v : {-1, 8})
    EXPECT_EQ(codec_has_frames(v), 0) << v;
}
