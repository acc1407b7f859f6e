// The image libraries' pools of threads, started once per run, and the
// check that threads can start.
#ifndef HUEVANE_MEDIA_IMAGE_THREADS_H
#define HUEVANE_MEDIA_IMAGE_THREADS_H

namespace huevane::media {

// Starts the threads of OpenImageIO's shared pool and of OpenEXR's, once
// per process; later calls do nothing. Call it at start-up, before anything
// else starts threads. Neither pool survives a thread that fails to start
// (OpenImageIO's then hangs, or ends the process), so the threads each will
// hold are first started here, all at once, and stopped: when every one
// starts, the pool is started straight away, in their place. Without
// OpenImageIO's pool every image read or write refuses as out of memory
// before it reaches the library; without OpenEXR's, OpenEXR files are
// decoded and encoded on the calling thread.
void StartImageThreads() noexcept;

// Whether `count` threads can run at once now: they are started, each
// taking memory from the allocator as a worker does, then stopped and gone
// from the process before this returns.
bool CanStartThreads(int count);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_IMAGE_THREADS_H
