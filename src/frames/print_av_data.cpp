// One log line describing a frame record.
#include "av_access.h"
#include "log.h"

// The pieces build one buffered log line, which the closing newline sends out; a null prev_ts
// leaves out the fps part.
void print_av_data(const AV_DATA *av, const uint32_t *prev_ts) {
  log_append(3, "AV_DATA: ser: %5u", static_cast<unsigned>(av->serial));
  log_append(3, ", size: %6u", av->size);
  log_append(3, ", %4ux%u", av->width, av->height);
  log_append(3, ", quality: %u", av->quality);
  log_append(3, ", flags: 0x%X", av->flags);
  if (av->frame_type == 1)
    log_append(3, ", type: I");
  else if (av->frame_type == 2)
    log_append(3, ", type: P");
  else
    log_append(3, ", type: %d", av->frame_type);
  log_append(3, ", ts: %u", av->timestamp);
  if (prev_ts) {
    // Unsigned subtraction keeps the difference right across a wrap: 5 - 4294967291 gives 10.
    uint32_t diff = av->timestamp - *prev_ts;
    log_append(3, ", fps: %6.3f", 1000.0 / static_cast<double>(diff));
  }
  log_append(3, "\n");
}
