// The effect library loader on Windows: LoadLibraryW and GetProcAddress, as
// the application loads the DLL. Paths are UTF-8 on the C++ side and wide
// for the Windows API.

#include <windows.h>

#include <memory>
#include <string>

#include "runtime/host.h"

namespace huevane::runtime {
namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                      length, nullptr, nullptr);
  return text;
}

// The system's text for an error code, without the trailing line break.
std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return Narrow(text);
}

class WindowsEffectLibrary final : public EffectLibrary {
 public:
  WindowsEffectLibrary(HMODULE module, EffectMainFunc entry, std::string path)
      : module_(module), entry_(entry), path_(std::move(path)) {}
  ~WindowsEffectLibrary() override { FreeLibrary(module_); }
  WindowsEffectLibrary(const WindowsEffectLibrary&) = delete;
  WindowsEffectLibrary& operator=(const WindowsEffectLibrary&) = delete;

  EffectMainFunc entry() const override { return entry_; }
  const std::string& path() const override { return path_; }

 private:
  HMODULE module_;
  EffectMainFunc entry_;
  std::string path_;
};

}  // namespace

std::unique_ptr<EffectLibrary> EffectLibrary::Load(const std::string& path,
                                                   std::string* error) {
  std::wstring widePath = Widen(path);
  if (GetFileAttributesW(widePath.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (error) *error = path + ": no such file";
    return nullptr;
  }
  // No error dialog boxes: a failed load is reported to the caller.
  UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryW(widePath.c_str());
  DWORD loadError = GetLastError();
  SetErrorMode(previousMode);
  if (module == nullptr) {
    if (error) *error = path + ": not a loadable library: " + SystemMessage(loadError);
    return nullptr;
  }
  FARPROC symbol = GetProcAddress(module, "EffectMain");
  if (symbol == nullptr) {
    FreeLibrary(module);
    if (error) *error = path + ": no EffectMain export";
    return nullptr;
  }
  // GetProcAddress returns a generic function pointer; EffectMain's type is
  // the host's.
  auto entry = reinterpret_cast<EffectMainFunc>(reinterpret_cast<void (*)()>(symbol));
  return std::make_unique<WindowsEffectLibrary>(module, entry, path);
}

std::string DefaultEffectPath() {
  // The running program's own path, grown until it fits.
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0) return "huevane.dll";
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  std::size_t slash = self.find_last_of(L"\\/");
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : self.substr(0, slash + 1);
  return Narrow(folder + L"huevane.dll");
}

}  // namespace huevane::runtime
