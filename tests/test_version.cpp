// The project's one version number as integrators see it: the definitions the build hands to
// tools and tests, and on Windows the version resource of qtvmm.dll, read back as an installer
// or a host engine reads it (GetFileVersionInfo / VerQueryValue).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "host/reference_host.h"

#if !defined(QTVMM_VERSION) || !defined(QTVMM_VERSION_MAJOR) || !defined(QTVMM_VERSION_MINOR) ||   \
    !defined(QTVMM_VERSION_PATCH)
#error "the build defines QTVMM_VERSION and its three parts"
#endif

namespace {

// The text is compared whole, so parts 1, 2 and 3 must read exactly "1.2.3"; a suffix or a
// zero-padded part fails.
TEST(Version, TextMatchesItsParts) {
    EXPECT_EQ(std::string(QTVMM_VERSION), std::to_string(QTVMM_VERSION_MAJOR) + "." +
                                              std::to_string(QTVMM_VERSION_MINOR) + "." +
                                              std::to_string(QTVMM_VERSION_PATCH));
}

#if defined(_WIN32)

// The driver's version resource, read from the built DLL.
class VersionResource : public ::testing::Test {
protected:
    // VerQueryValueA hands out pointers into this buffer, so it must not be resized while a test
    // still holds one.
    std::vector<char> block_;

    void SetUp() override {
        std::string path = qtvhost::ReferenceHost::DefaultLibraryPath();
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
        // A size of 0 means the call failed. A fatal assertion in SetUp keeps the test body from
        // running, so no test queries an empty block.
        ASSERT_GT(size, 0u) << path << " has no version resource (error " << GetLastError() << ")";
        block_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block_.data()));
    }

    // A string of the U.S. English Unicode table, as VerQueryValue gives it; empty if absent.
    std::string Value(const char *name) {
        // The table's name is the language and the code page in hex: 0409 is U.S. English and 04B0
        // is 1200, the same pair the Translation test reads as numbers.
        std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
        char *text = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(block_.data(), key.c_str(), reinterpret_cast<void **>(&text),
                            &length) ||
            !text || length == 0)
            return std::string();
        // The result is a copy, so it does not depend on the block staying in place.
        return std::string(text);
    }
};

TEST_F(VersionResource, FixedFileInfoCarriesTheVersion) {
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    // The root path "\\" selects the fixed, language-independent part of the resource.
    ASSERT_TRUE(VerQueryValueA(block_.data(), "\\", reinterpret_cast<void **>(&info), &length));
    ASSERT_NE(info, nullptr);
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    // Each DWORD holds two 16-bit parts, the more significant one in the high half: version 1.2.3
    // gives 0x00010002 here and 0x00030000 in the low DWORD, whose fourth part is zero.
    const DWORD high = (DWORD)QTVMM_VERSION_MAJOR << 16 | QTVMM_VERSION_MINOR;
    const DWORD low = (DWORD)QTVMM_VERSION_PATCH << 16;
    EXPECT_EQ(info->dwFileVersionMS, high);
    EXPECT_EQ(info->dwFileVersionLS, low);
    EXPECT_EQ(info->dwProductVersionMS, high);
    EXPECT_EQ(info->dwProductVersionLS, low);
    EXPECT_EQ(info->dwFileType, (DWORD)VFT_DLL);
}

TEST_F(VersionResource, StringsNameTheProductAndVersion) {
    struct Case {
        const char *name;
        std::string expected;
    };
    const Case cases[] = {
        {"ProductName", "qtvmm"},
        {"ProductVersion", QTVMM_VERSION},
        {"FileVersion", QTVMM_VERSION},
        {"OriginalFilename", "qtvmm.dll"},
        {"InternalName", "qtvmm"},
        {"FileDescription", "qtvmm multimedia virtual-channel driver"},
    };
    for (const Case &c : cases) EXPECT_EQ(Value(c.name), c.expected) << c.name;
    EXPECT_NE(Value("LegalCopyright").find("the qtvmm developers"), std::string::npos);
}

TEST_F(VersionResource, TranslationIsEnglishUnicode) {
    WORD *pair = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block_.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&pair), &length));
    // Four bytes are one language and code page pair; pairs after the first are not checked.
    ASSERT_GE(length, 4u);
    EXPECT_EQ(pair[0], 0x0409);
    // Code page 1200 is UTF-16, 0x04B0 in hex.
    EXPECT_EQ(pair[1], 1200);
}

#endif  // _WIN32

}  // namespace
