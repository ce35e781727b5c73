// Commands that a second camera-sim invocation sends to a running camera
// through its control area: status, fault injection, pause, clean-up.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "cam_shm.h"
#include "cam_sim.h"

namespace {

// Unmaps exactly the sizeof(cam_ctl) bytes that open_ctl maps, so the area is released whenever
// its ctl_ptr goes out of scope.
struct ctl_unmap {
  void operator()(cam_ctl *c) const { munmap(c, sizeof(cam_ctl)); }
};
using ctl_ptr = std::unique_ptr<cam_ctl, ctl_unmap>;

ctl_ptr open_ctl(const std::string &instance) {
  // Opens an existing area only; without O_CREAT a missing instance fails here.
  int fd = shm_open(cam_ctl_name(instance).c_str(), O_RDWR | O_CLOEXEC, 0);
  void *p = MAP_FAILED;
  if (fd >= 0) {
    struct stat sb;
    // The size is checked before mapping, since touching a mapping past the end of the object
    // raises SIGBUS.
    if (fstat(fd, &sb) == 0 && static_cast<size_t>(sb.st_size) >= sizeof(cam_ctl))
      p = mmap(nullptr, sizeof(cam_ctl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The descriptor closes at once; the mapping stays valid without it.
    close(fd);
  }
  if (p == MAP_FAILED) {
    fprintf(stderr, "camera-sim: no camera instance %s\n", instance.c_str());
    return nullptr;
  }
  ctl_ptr ctl(static_cast<cam_ctl *>(p));
  // The acquire load orders the reads of version and later fields after the magic check. Returning
  // nullptr destroys ctl, which unmaps the area.
  if (__atomic_load_n(&ctl->magic, __ATOMIC_ACQUIRE) != CAM_MAGIC || ctl->version != CAM_VERSION) {
    fprintf(stderr, "camera-sim: camera instance %s is not usable\n", instance.c_str());
    return nullptr;
  }
  return ctl;
}

const char *codec_text(int32_t codec) {
  static const char *const names[] = {"NONE",  "G711",      "AAC",  "MJPEG",
                                      "MPEG4", "MPEG4_CIF", "H264", "H264_CIF"};
  // Any code outside 0..7, such as -1 or 8, prints as "NONE".
  return codec >= 0 && codec < 8 ? names[codec] : "NONE";
}

const char *state_text(uint32_t state) {
  switch (state) {
    case CAM_STATE_STARTING:
      return "starting";
    case CAM_STATE_READY:
      return "ready";
    default:
      // Every state other than starting and ready prints as stopped.
      return "stopped";
  }
}

// Runs fn on the control area under its mutex.
template <typename Fn>
int with_ctl(const std::string &instance, Fn fn) {
  // Gives 1 when the area cannot be opened or locked, and 0 once fn has run. The mutex is released
  // before ctl unmaps the area.
  ctl_ptr ctl = open_ctl(instance);
  if (!ctl) return 1;
  if (cam_mutex_lock(ctl.get()) != 0) {
    fprintf(stderr, "camera-sim: control area of %s is busy\n", instance.c_str());
    return 1;
  }
  fn(*ctl);
  cam_mutex_unlock(ctl.get());
  return 0;
}

}  // namespace

int cam_control_status(const std::string &instance) {
  return with_ctl(instance, [&](cam_ctl &ctl) {
    cam_reclaim_dead_readers(&ctl);
    printf("instance %s pid %d state %s paused %u\n", instance.c_str(), ctl.pid,
           state_text(ctl.state), ctl.paused);
    for (int i = 0; i < CAM_STREAMS; i++) {
      const cam_stream &st = ctl.streams[i];
      unsigned locked = 0;
      // Sums lockcount over the stream's nslots slots.
      for (uint32_t k = 0; k < st.nslots; k++) locked += st.slots[k].lockcount;
      printf("stream %s codec %s newest %d published %u lost %u locked %u\n", cam_stream_names[i],
             codec_text(st.codec), st.newest, st.published, st.lost, locked);
    }
    for (const cam_reader &r : ctl.readers) {
      // Entries with pid 0 are skipped.
      if (r.pid == 0) continue;
      int counts[CAM_STREAMS] = {};
      for (const cam_lock_rec &l : r.locks)
        if (l.stream >= 0 && l.stream < CAM_STREAMS) counts[l.stream]++;
      printf("reader %d", r.pid);
      for (int i = 0; i < CAM_STREAMS; i++) printf(" %s %d", cam_stream_names[i], counts[i]);
      printf("\n");
    }
    fflush(stdout);
  });
}

int cam_control_inject_lock(const std::string &instance, int stream, int count, int code) {
  return with_ctl(instance, [&](cam_ctl &ctl) {
    // stream indexes streams directly, so it must already lie in 0..CAM_STREAMS-1.
    ctl.streams[stream].inject_locks = count;
    ctl.streams[stream].inject_code = code;
  });
}

int cam_control_drop(const std::string &instance, int stream, int count) {
  return with_ctl(instance, [&](cam_ctl &ctl) { ctl.streams[stream].drop = count; });
}

int cam_control_pause(const std::string &instance, bool paused) {
  return with_ctl(instance, [&](cam_ctl &ctl) {
    // The atomic release store lets code that reads paused without the mutex see a whole value.
    __atomic_store_n(&ctl.paused, paused ? 1u : 0u, __ATOMIC_RELEASE);
  });
}

int cam_control_cleanup(const std::string &instance) {
  pid_t pid = cam_release_instance(instance);
  // A non-zero pid from cam_release_instance means the instance is still running: a message and 1;
  // otherwise 0.
  if (pid) {
    fprintf(stderr, "camera-sim: instance %s is running (pid %d)\n", instance.c_str(), pid);
    return 1;
  }
  return 0;
}
