// Streamed video (MPEG-4, H.264) decodes only in unbroken serial order from a
// key frame: a frame after a gap refers to frames its reader never got.
#pragma once

#include "opal_interface.h"

// Whether the frame may go out to a reader that has written up to, not
// including, next_serial; got_key_frame tells whether that reader's output
// began at a key frame with no gap since. A gap clears it, a key frame sets it.
inline bool key_gate_due(int *got_key_frame, int next_serial, const AV_DATA *av) {
  if (*got_key_frame && av->serial != next_serial)
    *got_key_frame = 0;
  if (!*got_key_frame && av->frame_type == 1)
    *got_key_frame = 1;
  return *got_key_frame != 0;
}
