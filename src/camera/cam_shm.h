// Shared-memory layout between camera-sim and the camera interface library.
//
// Two objects per camera instance: the frame memory (the camera writes it,
// readers map it read-only) and the control area (stream and slot tables,
// reader lock records, fault injection), mapped writable by both sides and
// guarded by a robust process-shared mutex.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

enum : uint32_t {
  CAM_MAGIC = 0x4f43414d,  // "OCAM"
  CAM_VERSION = 3,
};

enum cam_state : uint32_t {
  CAM_STATE_STARTING = 0,  // control area exists, no frames published yet
  CAM_STATE_READY = 1,     // publishing
  CAM_STATE_STOPPED = 2,   // the camera has ended; every call answers errors
};

// The four frame sources the command numbers address.
enum cam_stream_id : int {
  CAM_STREAM_G711 = 0,
  CAM_STREAM_MJPEG = 1,
  CAM_STREAM_MAIN = 2,  // MPEG-4 or H.264, as configured
  CAM_STREAM_CIF = 3,   // MPEG-4 or H.264 at CIF size, as configured
  CAM_STREAMS = 4,
};

enum cam_op : int {
  CAM_OP_NEWEST = 0,
  CAM_OP_SERIAL = 1,
  CAM_OP_UNLOCK = 2,
  CAM_OP_LOCK = 3,
};

constexpr int CAM_MAX_SLOTS = 512;
constexpr int CAM_MIN_SLOTS = 4;
constexpr int CAM_MAX_READERS = 64;
constexpr int CAM_MAX_LOCKS = 32;  // per reader process

struct cam_slot {
  int32_t serial;  // -1: empty or being written
  uint32_t size;
  uint32_t width;
  uint32_t height;
  uint32_t quality;
  uint32_t flags;
  int32_t frame_type;
  uint32_t timestamp;
  uint64_t offset;    // of the bytes in the frame memory
  uint32_t lockcount;
  uint32_t pad;
};

struct cam_stream {
  int32_t codec;          // frame_codec id served (G711, MJPEG, MPEG4 or H264, ...)
  uint32_t width;
  uint32_t height;
  uint32_t interval_us;   // nominal frame interval, for the pacing of the current-serial command
  uint32_t nslots;
  uint32_t pad0;
  uint64_t slot_size;
  uint64_t base;          // offset of slot 0 in the frame memory
  int32_t newest;         // futex word: newest published serial, -1 before the first
  int32_t next_serial;    // serial of the next frame captured
  // Fault injection, written by control commands.
  int32_t inject_locks;   // next N locks answer inject_code
  int32_t inject_code;
  int32_t drop;           // next N captured frames are lost
  uint32_t published;
  uint32_t lost;          // frames not published (dropped or no free slot)
  uint32_t pad1;
  cam_slot slots[CAM_MAX_SLOTS];
};

struct cam_lock_rec {
  int32_t stream;  // -1: free
  int32_t serial;
  int32_t slot;
};

struct cam_reader {
  int32_t pid;  // 0: free
  int32_t nlocks;
  cam_lock_rec locks[CAM_MAX_LOCKS];
};

struct cam_ctl {
  uint32_t magic;
  uint32_t version;
  uint32_t state;       // cam_state
  int32_t pid;          // of camera-sim
  uint64_t heartbeat_ms;  // CLOCK_MONOTONIC, refreshed by the camera's loop
  uint64_t frames_size;
  int32_t semid;
  uint32_t paused;
  pthread_mutex_t mutex;  // robust, process-shared
  cam_stream streams[CAM_STREAMS];
  cam_reader readers[CAM_MAX_READERS];
};

// The frame memory starts with this header; two areas for the frames
// follow. A camera started on frame memory that an earlier camera of its
// name left behind (readers still map it) takes it up and writes the area
// that the earlier one did not, so that frames those readers still hold stay
// as they were.
struct cam_frames_header {
  uint32_t magic;
  uint32_t generation;  // of the last camera started on it; its area is generation % 2
};
constexpr size_t CAM_FRAMES_HEADER_SIZE = 4096;

// A camera that has not refreshed its heartbeat for this long counts as dead.
constexpr uint64_t CAM_HEARTBEAT_STALE_MS = 3000;
// Longest wait for the control area's mutex before a call gives up.
constexpr int CAM_MUTEX_TIMEOUT_MS = 2000;

// Instance names: 1..64 of [A-Za-z0-9_.-].
bool cam_instance_valid(const char *name);
std::string cam_ctl_name(const std::string &instance);
std::string cam_frames_name(const std::string &instance);
key_t cam_sem_key(const std::string &instance);

// CLOCK_MONOTONIC.
uint64_t cam_now_us(void);
uint64_t cam_now_ms(void);
// 0 when locked; -1 on timeout or error. Repairs the mutex of a dead owner.
int cam_mutex_lock(cam_ctl *ctl);
void cam_mutex_unlock(cam_ctl *ctl);
// The camera process is alive and its heartbeat fresh.
bool cam_alive(const cam_ctl *ctl);
// The process exists and is not a zombie.
bool cam_pid_alive(pid_t pid);
// The pid of a live camera that holds the instance name, or 0 after removing
// what a dead one left (control area, semaphore and, unless kept for the
// next camera of the name, the frame memory).
pid_t cam_release_instance(const std::string &instance, bool keep_frames = false);

// Slot of a published serial, or -1.
int cam_find_slot(const cam_stream *st, int32_t serial);
// Drops every lock of readers whose process is gone. Mutex held.
void cam_reclaim_dead_readers(cam_ctl *ctl);
// Stream index by name ("g711", "mjpeg", "main", "cif" or a codec name), or -1.
int cam_stream_from_name(const char *name);
extern const char *const cam_stream_names[CAM_STREAMS];
