// Host sessions with one effect, started once and reused: the frontends
// that render frames in bands on several threads at once (the GStreamer
// element, the frei0r plug-in) take a session for each band, so that no
// Host is ever used by two threads at once, and give it back for the next
// band or frame, so that an effect is started only as often as bands run
// at the same time.
#ifndef HUEVANE_RUNTIME_SESSION_POOL_H
#define HUEVANE_RUNTIME_SESSION_POOL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/host_interface.h"
#include "runtime/host.h"
#include "runtime/worker_pool.h"

namespace huevane::runtime {

// One host session with the effect, started (GlobalInit, DefineParams) by
// its pool and released (GlobalRelease) when the pool ends. Its iterates
// run on the calling thread: the bands are the parallel work. input and
// output hold one band in the host's layout.
class Session {
 public:
  explicit Session(EffectMainFunc entry) : host(entry) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes input and output width x height pixels at depth. Images that
  // already are keep their memory, so that a stream of equal bands
  // allocates nothing; throws std::bad_alloc, both left as they were.
  void FitImages(int width, int height, Depth depth);

  Host host;
  Image input, output;

 private:
  friend class SessionPool;
  bool started_ = false;  // GlobalInit succeeded: GlobalRelease is owed
};

// The sessions of one effect. Every member may be called from any thread.
class SessionPool {
 public:
  // owner, when given, is kept until every session has been released: the
  // host the caller read the effect's records on, whose texts belong to
  // the effect's globals, stays started as long as any session of the
  // effect runs.
  explicit SessionPool(EffectMainFunc entry, std::shared_ptr<const Host> owner = nullptr);
  // Releases every session. All leases must have ended.
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // A session held by one caller, returned to the pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : pool_(other.pool_), session_(std::move(other.session_)) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Return(); }

    explicit operator bool() const { return session_ != nullptr; }
    Session& operator*() const { return *session_; }
    Session* operator->() const { return session_.get(); }

   private:
    friend class SessionPool;
    Lease(SessionPool* pool, std::unique_ptr<Session> session) : pool_(pool), session_(std::move(session)) {}
    void Return() noexcept;
    SessionPool* pool_ = nullptr;
    std::unique_ptr<Session> session_;
  };

  // A session no other lease holds: an idle one, else one started now. An
  // empty lease when the effect does not start (GlobalInit or DefineParams
  // fails); throws std::bad_alloc.
  Lease Take();

  // Sessions started so far, idle or leased.
  std::size_t sessions() const;

  // Renders bands [0, bands) by render(session, band) -> error code, each
  // band on a session leased for it alone: on `workers` and the calling
  // thread when workers is given, else on the calling thread in order.
  // Once a band has failed, bands not yet begun are skipped. The first
  // failure's code is returned: the band's own, or kErrOutOfMemory when no
  // session could be started or the band threw; kErrNone when every band
  // rendered. render must be callable from several threads at once.
  template <typename Render>
  int32_t RenderBands(int bands, WorkerPool* workers, const Render& render) noexcept {
    return RenderBands(
        bands, workers,
        [](const void* context, Session& session, int band) -> int32_t {
          return (*static_cast<const Render*>(context))(session, band);
        },
        &render);
  }

 private:
  // RenderBands without a callable object to copy, so that a frame's bands
  // allocate nothing.
  using BandFunc = int32_t (*)(const void* context, Session& session, int band);
  int32_t RenderBands(int bands, WorkerPool* workers, BandFunc render, const void* context) noexcept;
  int32_t RenderBand(BandFunc render, const void* context, int band) noexcept;

  // Declared first, so that it is let go after the sessions are released.
  const std::shared_ptr<const Host> owner_;
  const EffectMainFunc entry_;
  mutable std::mutex mutex_;  // guards idle_ and started_
  // Room for every started session, reserved as each starts, so that a
  // lease's return never allocates.
  std::vector<std::unique_ptr<Session>> idle_;
  std::size_t started_ = 0;
};

// The worker pool `pool` holds, made anew when it has other than `threads`
// threads; null, the pool reset, when its threads cannot be started (the
// caller then renders on its own thread, and the next call tries again).
// Callers serialise their use of one pool.
WorkerPool* PoolWithThreads(std::unique_ptr<WorkerPool>& pool, int threads) noexcept;

}  // namespace huevane::runtime

#endif  // HUEVANE_RUNTIME_SESSION_POOL_H
