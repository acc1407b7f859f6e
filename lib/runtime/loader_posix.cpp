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
  const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  // Beside the program, as the build tree has it; else where an install
  // puts it, the private library folder relative to the program's own
  // folder, so that an installed tree works wherever it is unpacked.
  const std::filesystem::path beside = folder / "huevane.so";
  if (std::filesystem::exists(beside, ec)) return beside.string();
  const std::filesystem::path installed = (folder / HUEVANE_EFFECT_FROM_PROGRAM / "huevane.so").lexically_normal();
  if (std::filesystem::exists(installed, ec)) return installed.string();
  return beside.string();
}

}  // namespace huevane::runtime
