/*
 * Records, for each frame the camera publishes on one stream, the monotonic time at which the
 * watch thread saw it become the newest. These times go into a table keyed by the frame's
 * millisecond timestamp, where the client looks them up for each part it receives. The constructor
 * maps the control area read-only and starts the thread; when shm_open or mmap fails, no thread
 * runs and ok() is false. Only the thread writes the table; readers only load from it. The
 * destructor stops and joins the thread before it unmaps the area.
 */
#include "publish_watch.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "cam_shm.h"

uint64_t mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

publish_watch::publish_watch(const std::string &instance, int stream)
    : stream_(stream), table_(new entry[ENTRIES]) {
  int fd = shm_open(cam_ctl_name(instance).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return;
  void *p = mmap(nullptr, sizeof(cam_ctl), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return;
  ctl_ = p;
  thread_ = std::thread([this] { run(); });
}

publish_watch::~publish_watch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (ctl_) munmap(ctl_, sizeof(cam_ctl));
  delete[] table_;
}

uint64_t publish_watch::published_us(uint32_t ts_ms) const {
  const entry &e = table_[ts_ms % ENTRIES];
  // The stored timestamp must match exactly; a slot that holds another frame with the same key
  // modulo 65536 gives 0. The acquire pairs with the release in run, so t_us is the value written
  // before that release.
  if (e.ts.load(std::memory_order_acquire) != ts_ms) return 0;
  return e.t_us.load(std::memory_order_relaxed);
}

void publish_watch::run() {
  const cam_ctl *ctl = static_cast<const cam_ctl *>(ctl_);
  const cam_stream *st = &ctl->streams[stream_];
  int32_t last = __atomic_load_n(&st->newest, __ATOMIC_ACQUIRE);
  while (!stop_) {
    // The camera wakes every waiter on this word after each publish.
    timespec timeout{0, 100 * 1000 * 1000};
    // Sleeps only while newest still equals last, and at most 100 ms, so stop_ is checked at least
    // every 100 ms.
    syscall(SYS_futex, &st->newest, FUTEX_WAIT, last, &timeout, nullptr, 0);
    // The time is taken at wake-up, before the slot lookup, and serves as the publish time.
    const uint64_t now = mono_us();
    int32_t newest = __atomic_load_n(&st->newest, __ATOMIC_ACQUIRE);
    if (newest == last) continue;
    // A serial that jumped, e.g. from 10 to 13, counts frames 11 and 12 as missed.
    if (last >= 0 && newest > last + 1) missed_ += static_cast<uint64_t>(newest - last - 1);
    last = newest;
    // The newest slot is never reused while it is the newest; a later publish
    // changes the serial, which the check below notices.
    int slot = cam_find_slot(st, newest);
    if (slot < 0) continue;
    uint32_t ts = st->slots[slot].timestamp;
    if (st->slots[slot].serial != newest) continue;
    entry &e = table_[ts % ENTRIES];
    e.t_us.store(now, std::memory_order_relaxed);
    // t_us is stored first and ts is released after it, so a reader that sees the new ts also sees
    // its time.
    e.ts.store(ts, std::memory_order_release);
  }
}
