// The DLL's resources as the host and Windows read them: the descriptor
// byte for byte and parsed from its header, the version record under both
// languages, and the manifest.

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host.h"

namespace {

using huevane::runtime::DefaultEffectPath;

constexpr WORD kNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
constexpr WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr int kPiplId = 16000;

// The DLL's path for the wide Windows API (the loader's paths are UTF-8).
std::wstring EffectPathW() {
  const std::string path = DefaultEffectPath();
  std::wstring wide(path.size(), L'\0');
  int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                   wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(length));
  return wide;
}

// The DLL mapped as a data file, as a host reads the descriptor before it
// runs any of the library's code.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(EffectPathW().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << DefaultEffectPath() << ": error " << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }

  // The bytes of one resource in one language; empty if there is none.
  std::span<const uint8_t> Bytes(const wchar_t* type, int id, WORD language) const {
    HRSRC info = FindResourceExW(module_, type, MAKEINTRESOURCEW(id), language);
    if (info == nullptr) return {};
    HGLOBAL data = LoadResource(module_, info);
    if (data == nullptr) return {};
    return {static_cast<const uint8_t*>(LockResource(data)), SizeofResource(module_, info)};
  }

  std::vector<WORD> Languages(const wchar_t* type, int id) const {
    std::vector<WORD> languages;
    EnumResourceLanguagesW(
        module_, type, MAKEINTRESOURCEW(id),
        [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) -> BOOL {
          reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&languages));
    return languages;
  }

  HMODULE module_ = nullptr;
};

// The descriptor built from its field table: four-character codes are
// 32-bit words with the first character most significant, stored
// little-endian; text data is padded with zeros to a multiple of 4.
class PiplWriter {
 public:
  void U16(uint16_t v) {
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Code(std::string_view code) {
    U32(static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
        static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
        static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 |
        static_cast<uint32_t>(static_cast<uint8_t>(code[3])));
  }
  void Property(std::string_view key, const std::vector<uint8_t>& data, uint32_t length) {
    Code("QV7K");
    Code(key);
    U32(0);
    U32(length);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    while ((bytes_.size() - kHeaderSize) % 4 != 0) bytes_.push_back(0);
  }
  void Property32(std::string_view key, uint32_t value) {
    PiplWriter data;
    data.U32(value);
    Property(key, data.bytes_, 4);
  }
  static std::vector<uint8_t> Padded(std::vector<uint8_t> data) {
    while (data.size() % 4 != 0) data.push_back(0);
    return data;
  }
  void CountedString(std::string_view key, std::string_view text) {
    std::vector<uint8_t> data{static_cast<uint8_t>(text.size())};
    data.insert(data.end(), text.begin(), text.end());
    data = Padded(data);
    Property(key, data, static_cast<uint32_t>(data.size()));
  }
  void CString(std::string_view key, std::string_view text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    data = Padded(data);
    Property(key, data, static_cast<uint32_t>(data.size()));
  }

  static constexpr std::size_t kHeaderSize = 10;
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> ExpectedPipl() {
  PiplWriter w;
  w.U16(1);
  w.U32(0);
  w.U32(12);
  PiplWriter kind;
  kind.Code("eFKT");
  w.Property("kind", kind.bytes_, 4);
  w.CountedString("name", "$$$/Vantorel/QXEffect/Name/Huevane=Huevane");
  w.CountedString("catg", "$$$/Vantorel/QXEffect/Category/ColorCorrection=Color Correction");
  w.CString("8664", "EffectMain");
  w.Property32("ePVR", 2);
  w.Property32("eSVR", 13);
  w.Property32("eVER", 0x00080E00);
  w.Property("eINF", {0, 0}, 2);
  w.Property32("eGLO", 0x02000440);
  w.Property32("eGL2", 0x00000048);
  w.CountedString("eMNA", "KRVO Huevane");
  w.Property32("qxFL", 0);
  return w.bytes_;
}

uint32_t ReadU32(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// A four-character code as text, first character from the most significant
// byte.
std::string CodeText(uint32_t code) {
  return {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
          static_cast<char>(code >> 8), static_cast<char>(code)};
}

struct PiplProperty {
  std::string vendor, key;
  uint32_t id, length;
  std::size_t offset;  // of the property, from the start of the resource
  std::span<const uint8_t> data;
};

// Walks the descriptor from its header; each property's data is followed by
// padding to the next multiple of 4 from the first property. Fails the test
// if a property runs past the end.
std::vector<PiplProperty> ParsePipl(std::span<const uint8_t> bytes) {
  std::vector<PiplProperty> properties;
  EXPECT_GE(bytes.size(), 10u);
  if (bytes.size() < 10) return properties;
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 1);
  EXPECT_EQ(ReadU32(bytes, 2), 0u);
  const uint32_t count = ReadU32(bytes, 6);
  std::size_t at = 10;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 16 > bytes.size()) {
      ADD_FAILURE() << "property " << i + 1 << " header runs past the end";
      break;
    }
    PiplProperty p{CodeText(ReadU32(bytes, at)), CodeText(ReadU32(bytes, at + 4)),
                   ReadU32(bytes, at + 8), ReadU32(bytes, at + 12), at, {}};
    std::size_t padded = (p.length + 3) / 4 * 4;
    if (at + 16 + padded > bytes.size()) {
      ADD_FAILURE() << "property " << p.key << " data runs past the end";
      break;
    }
    p.data = bytes.subspan(at + 16, p.length);
    properties.push_back(p);
    at += 16 + padded;
  }
  EXPECT_EQ(at, bytes.size()) << "the last property does not end on the last byte";
  return properties;
}

TEST_F(Resources, DescriptorIsByteForByteTheFieldTable) {
  std::vector<uint8_t> expected = ExpectedPipl();
  ASSERT_EQ(expected.size(), 370u);
  std::span<const uint8_t> pipl = Bytes(L"PIPL", kPiplId, kNeutral);
  ASSERT_EQ(pipl.size(), 370u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(pipl[i], expected[i]) << "first difference at byte " << i;
  }
}

TEST_F(Resources, DescriptorParsesIntoTwelveAlignedProperties) {
  std::vector<PiplProperty> properties = ParsePipl(Bytes(L"PIPL", kPiplId, kNeutral));
  ASSERT_EQ(properties.size(), 12u);
  struct Expected {
    const char* key;
    uint32_t length;
  };
  const Expected expected[] = {{"kind", 4}, {"name", 44}, {"catg", 64}, {"8664", 12},
                               {"ePVR", 4}, {"eSVR", 4},  {"eVER", 4},  {"eINF", 2},
                               {"eGLO", 4}, {"eGL2", 4},  {"eMNA", 16}, {"qxFL", 4}};
  for (std::size_t i = 0; i < properties.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(properties[i].vendor, "QV7K");
    EXPECT_EQ(properties[i].key, expected[i].key);
    EXPECT_EQ(properties[i].id, 0u);
    EXPECT_EQ(properties[i].length, expected[i].length);
    EXPECT_EQ((properties[i].offset - properties[0].offset) % 4, 0u);
  }
  // The entry point the host resolves is the DLL's export.
  EXPECT_STREQ(reinterpret_cast<const char*>(properties[3].data.data()), "EffectMain");
  // The raw bytes of "kind" hold eFKT reversed.
  EXPECT_EQ(std::string(properties[0].data.begin(), properties[0].data.end()), "TKFe");
}

// The version and flag words the descriptor announces are the ones the
// library declares when the host runs GlobalInit.
TEST_F(Resources, DescriptorWordsEqualWhatGlobalInitWrites) {
  std::vector<PiplProperty> properties = ParsePipl(Bytes(L"PIPL", kPiplId, kNeutral));
  ASSERT_EQ(properties.size(), 12u);
  std::string error;
  auto library = huevane::runtime::EffectLibrary::Load(DefaultEffectPath(), &error);
  ASSERT_TRUE(library) << error;
  huevane::runtime::Host host(library->entry());
  ASSERT_EQ(host.GlobalInit(), 0);
  EXPECT_EQ(ReadU32(properties[6].data, 0), host.out().version);
  EXPECT_EQ(ReadU32(properties[8].data, 0), host.out().outFlags);
  EXPECT_EQ(ReadU32(properties[9].data, 0), host.out().outFlags2);
  EXPECT_EQ(host.GlobalRelease(), 0);
  EXPECT_EQ(host.liveHandles(), 0);
}

TEST_F(Resources, LanguagesOfEachResource) {
  EXPECT_EQ(Languages(L"PIPL", kPiplId), std::vector<WORD>{kNeutral});
  EXPECT_EQ(Languages(MAKEINTRESOURCEW(16) /* RT_VERSION */, 1),
            (std::vector<WORD>{kNeutral, kUsEnglish}));
  EXPECT_EQ(Languages(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 2), std::vector<WORD>{kUsEnglish});
}

// One field of a version record's string block; found is false when the
// block has no such field.
struct VersionString {
  bool found;
  std::wstring text;
};

VersionString QueryString(const void* record, const std::wstring& block, const wchar_t* name) {
  std::wstring query = L"\\StringFileInfo\\" + block + L"\\" + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(record, query.c_str(), &value, &length) || value == nullptr) {
    return {false, {}};
  }
  return {true, std::wstring(static_cast<const wchar_t*>(value))};
}

TEST_F(Resources, VersionRecordThroughTheVersionApi) {
  const std::wstring path = EffectPathW();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> record(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, record.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  const std::string version = HUEVANE_TEST_PROJECT_VERSION;  // "major.minor.patch"
  const std::string fileVersion = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                  std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                  std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(fileVersion, version);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
}

// Each copy of the version record on its own: its translation, its string
// block and the build number only the US English copy has.
TEST_F(Resources, VersionRecordInEachLanguage) {
  struct Copy {
    WORD language;
    const wchar_t* block;
    WORD codePage;
    bool buildNumber;
  };
  const Copy copies[] = {{kNeutral, L"040904E4", 1252, false},
                         {kUsEnglish, L"040904B0", 1200, true}};
  const std::wstring version = L"" HUEVANE_TEST_PROJECT_VERSION;
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.language);
    std::span<const uint8_t> raw = Bytes(MAKEINTRESOURCEW(16) /* RT_VERSION */, 1, copy.language);
    ASSERT_FALSE(raw.empty());
    // The version API may write into the record; it gets a copy with room,
    // as GetFileVersionInfo makes.
    std::vector<uint8_t> record(raw.begin(), raw.end());
    record.resize(raw.size() * 2);

    struct Translation {
      WORD language, codePage;
    }* translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    ASSERT_EQ(length, sizeof(Translation));
    EXPECT_EQ(translation->language, kUsEnglish);
    EXPECT_EQ(translation->codePage, copy.codePage);

    const wchar_t* fields[] = {L"CompanyName",      L"FileDescription", L"FileVersion",
                               L"InternalName",     L"LegalCopyright",  L"OriginalFilename",
                               L"ProductName",      L"ProductVersion"};
    for (const wchar_t* field : fields) {
      VersionString value = QueryString(record.data(), copy.block, field);
      EXPECT_TRUE(value.found && !value.text.empty()) << "missing field " << field;
    }
    EXPECT_EQ(QueryString(record.data(), copy.block, L"ProductName").text, L"Huevane");
    EXPECT_EQ(QueryString(record.data(), copy.block, L"OriginalFilename").text, L"huevane.dll");
    EXPECT_EQ(QueryString(record.data(), copy.block, L"FileVersion").text, version);
    EXPECT_EQ(QueryString(record.data(), copy.block, L"Build Number").found, copy.buildNumber);
  }
}

TEST_F(Resources, ManifestRunsAsInvoker) {
  std::span<const uint8_t> manifest = Bytes(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 2, kUsEnglish);
  ASSERT_FALSE(manifest.empty());
  std::string text(manifest.begin(), manifest.end());
  EXPECT_NE(text.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
            std::string::npos)
      << text;
}

}  // namespace
