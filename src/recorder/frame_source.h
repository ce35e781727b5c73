// Per-stream frame reader: follows a stream's serials, one locked frame at a time.
#pragma once

#include <cstdint>

#include "av_access.h"

typedef struct frame_source {
  int32_t first_serial;   // first serial the stream obtained; -1 until known
  int32_t held_serial;    // serial locked and handed out; -1 when none
  int32_t next_serial;    // serial to lock next; -1: resynchronise first
  int32_t last_serial;    // serial handed out last in this run of the camera; -1: none
  frame_codec codec;
  AV_DATA av;             // the held frame (or the newest one after the first wait)
  uint32_t first_ts;      // timestamp of the first frame locked; 0 while unset
  uint32_t prev_ts;       // timestamp of the frame locked last
  uint32_t ts_delta;      // prev_ts minus the timestamp before it, modulo 2^32
  int32_t started;        // video: written from a key frame on, with no gap since
  int32_t next_written;   // video: the serial that continues what was written
  int64_t last_pts;       // pts of the last packet written, stream time base;
                          // FRAME_SOURCE_NO_PTS before the first
  int64_t retry_usec;     // after failed resynchronisations: no lock before this (monotonic)
} frame_source;

constexpr int64_t FRAME_SOURCE_NO_PTS = INT64_MIN;

void frame_source_init(frame_source *src, frame_codec codec);
int frame_source_wait_first(frame_source *src);
int frame_source_next(frame_source *src);
void frame_source_release(frame_source *src);
// Leaves what the reader holds to the camera library, which lets it go with
// a camera that has gone or at the process's exit; nothing is unlocked.
void frame_source_forget(frame_source *src);
void frame_source_close(frame_source *src);
