// What the sanitizer builds must not report: code inside OpenImageIO and
// libx265, which are not built with the sanitizers. Linked into each
// program that reads or writes images (the sanitizers call these hooks at
// start-up), so that the program is checked the same way wherever it runs;
// empty in other builds. The tests' own ThreadSanitizer suppressions, for
// the libraries their programs use besides, are in tsan.supp beside this
// file.

// GCC names the sanitizers with macros, clang with __has_feature.
#if defined(__SANITIZE_THREAD__)
#define HUEVANE_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HUEVANE_ASAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HUEVANE_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define HUEVANE_ASAN 1
#endif
#endif

#if defined(HUEVANE_TSAN)
// The synchronisation of OpenImageIO's own worker threads (pixel conversions
// while writing) is invisible to ThreadSanitizer.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libOpenImageIO_Util.so\n"
         "race:libOpenImageIO.so\n"
         "called_from_lib:libOpenImageIO_Util.so\n"
         "called_from_lib:libOpenImageIO.so\n";
}
#endif

#if defined(HUEVANE_ASAN)
// OpenImageIO 2.4 keeps a copy of a reader's error text that it never frees
// once the message has been fetched after a failed read. libx265's encoders
// keep one block of their own to the end of the process.
// GLib and GStreamer keep type, log and registry data of their own to the
// end of the process (the GStreamer element's tests).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:OpenImageIO_v2_4::ImageInput::geterror\n"
         "leak:x265_malloc\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n";
}
// The summary of suppressions used would add lines to the program's one-line
// error messages.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
