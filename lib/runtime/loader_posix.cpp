// The effect library loader for Linux: dlopen/dlsym.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "runtime/host.h"

namespace huevane::runtime {
namespace {

class PosixEffectLibrary final : public EffectLibrary {
 public:
  PosixEffectLibrary(void* module, EffectMainFunc entry, std::string path)
      : module_(module), entry_(entry), path_(std::move(path)) {}
  ~PosixEffectLibrary() override { dlclose(module_); }
  PosixEffectLibrary(const PosixEffectLibrary&) = delete;
  PosixEffectLibrary& operator=(const PosixEffectLibrary&) = delete;

  EffectMainFunc entry() const override { return entry_; }
  const std::string& path() const override { return path_; }

 private:
  void* module_;
  EffectMainFunc entry_;
  std::string path_;
};

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

std::unique_ptr<EffectLibrary> EffectLibrary::Load(const std::string& path, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    SetError(error, path + ": no such file");
    return nullptr;
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    SetError(error, path + ": not a loadable library: " + (reason ? reason : "unknown reason"));
    return nullptr;
  }
  void* symbol = dlsym(module, "EffectMain");
  if (symbol == nullptr) {
    dlclose(module);
    SetError(error, path + ": no EffectMain export");
    return nullptr;
  }
  return std::make_unique<PosixEffectLibrary>(module, reinterpret_cast<EffectMainFunc>(symbol), path);
}

std::string DefaultEffectPath() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (program.parent_path() / "huevane.so").string();
}

}  // namespace huevane::runtime
