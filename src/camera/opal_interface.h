// The camera interface library: start-up calls, frame access and the frame semaphore.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Frame descriptor filled by GetAVData. Fourteen 32-bit words on the camera
// (32-bit pointers); on a 64-bit host the pointer widens the record.
typedef struct AV_DATA {
  int32_t serial;        // negative: no frame
  uint32_t size;
  uint32_t width;
  uint32_t height;
  uint32_t quality;
  uint32_t flags;        // bit 0: a reader may start at this frame
  int32_t frame_type;    // 1 = I, 2 = P
  uint32_t timestamp;    // milliseconds on the camera's clock
  uint32_t reserved[5];
  unsigned char *data;   // frame bytes in the camera's frame memory
} AV_DATA;

int VexorDrvInit(int mode);
int VexorInterfaceExit(void);
int VexorPollingMsg(void);
int func_get_mem(void *arg);
int avsem_init(void);
int avsem_lock(int id);
int avsem_unlock(int id);
int GetAVData(int command, int serial, AV_DATA *av);

#ifdef __cplusplus
}
#endif
