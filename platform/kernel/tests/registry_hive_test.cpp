// The registry tree on its own: paths, names, order, and the hive file.
#include "registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

using platform::RegistryHive;
using platform::RegistryValue;
using ::testing::ElementsAre;

// Tests the registry tree without a kernel around it: path lookup, key creation, names that ignore
// case, enumeration order, the corruption hooks and the file that Save writes and Load reads. Path
// cases run against a small tree, starting from the services key or from no base at all. The file
// tests share a fixture that gives each test its own temporary file and raw access to its bytes.
// They cut, extend or patch what Save wrote and expect Load to return null rather than a partial
// tree.
constexpr std::u16string_view kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

// When relativeToServices is false there is no base key, and the path has to be absolute to be
// accepted.
struct PathCase {
    const char* label;
    bool relativeToServices;
    std::u16string_view path;
    NTSTATUS status;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the label in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.label;
}

class HivePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(HivePathTest, OpensWhatExistsAndRejectsBadSyntax)
{
    RegistryHive hive;
    hive.EnsureKey(std::u16string(kServices) + u"\\Lumo\\Parameters");
    RegistryHive::Key* base = GetParam().relativeToServices ? hive.FindKey(kServices) : nullptr;
    RegistryHive::Key* key = nullptr;
    EXPECT_EQ(hive.OpenKey(base, GetParam().path, &key), GetParam().status);
    // The key must be set exactly when the call succeeds, so the failing rows also check that it
    // stays null.
    EXPECT_EQ(key != nullptr, NT_SUCCESS(GetParam().status));
}

// A leading separator is required without a base and forbidden with one, and breaking either rule
// is a path syntax error. An empty component is a name error instead, whether it lies in the
// middle or comes from a trailing separator. The empty path as a whole is allowed with a base and
// opens the base itself.
INSTANTIATE_TEST_SUITE_P(
    Paths, HivePathTest,
    ::testing::Values(
        PathCase{"Absolute", false, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Lumo",
                 STATUS_SUCCESS},
        PathCase{"OtherCase", false, u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\LUMO\\parameters",
                 STATUS_SUCCESS},
        PathCase{"Relative", true, u"Lumo\\Parameters", STATUS_SUCCESS},
        PathCase{"EmptyRelativeIsTheBase", true, u"", STATUS_SUCCESS},
        PathCase{"Missing", false, u"\\Registry\\Machine\\Software\\Lumo", STATUS_OBJECT_NAME_NOT_FOUND},
        PathCase{"OutsideTheRegistry", false, u"\\Device\\Lumo", STATUS_OBJECT_NAME_NOT_FOUND},
        PathCase{"RelativeWithoutBase", false, u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        PathCase{"AbsoluteWithBase", true, u"\\Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        PathCase{"EmptyComponent", false, u"\\Registry\\Machine\\\\Software", STATUS_OBJECT_NAME_INVALID},
        PathCase{"TrailingSeparator", true, u"Lumo\\", STATUS_OBJECT_NAME_INVALID}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RegistryHive, CreatesOnlyTheLastComponentUnlessAskedForParents)
{
    RegistryHive hive;
    // A new hive already contains the services key, so creation can start there.
    RegistryHive::Key* services = hive.FindKey(kServices);
    RegistryHive::Key* key = nullptr;
    bool created = false;

    // The false argument asks for no missing parents. Lumo does not exist yet, so Parameters
    // cannot be created under it.
    EXPECT_EQ(hive.CreateKey(services, u"Lumo\\Parameters", false, &key, &created), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(hive.FindKey(std::u16string(kServices) + u"\\Lumo"), nullptr) << "a failed create leaves nothing";

    ASSERT_EQ(hive.CreateKey(services, u"Lumo", false, &key, &created), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    // Differs from the existing key only in case, so the call succeeds by opening that key and
    // created turns false.
    ASSERT_EQ(hive.CreateKey(services, u"LUMO", false, &key, &created), STATUS_SUCCESS);
    EXPECT_FALSE(created);
    // With true, the missing Parameters is made on the way to Deep.
    ASSERT_EQ(hive.CreateKey(services, u"Lumo\\Parameters\\Deep", true, &key, &created), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    EXPECT_EQ(hive.PathOf(key), std::u16string(kServices) + u"\\Lumo\\Parameters\\Deep");

    // \Registry holds only the machine and the user hives.
    EXPECT_EQ(hive.CreateKey(nullptr, u"\\Registry\\Other", true, &key), STATUS_ACCESS_DENIED);
}

TEST(RegistryHive, NamesIgnoreCaseButKeepTheFirstSpelling)
{
    RegistryHive hive;
    RegistryHive::Key* key = hive.EnsureKey(u"\\Registry\\User\\.Default\\Software\\ZOV\\LUMOi2_USB");
    hive.SetValue(key, u"InstallationPath", RegistryValue::String(u"C:\\Lumo"));
    // Finds the value set above despite the other case. The data is replaced and the first
    // spelling is kept, so just one name is listed.
    hive.SetValue(key, u"INSTALLATIONPATH", RegistryValue::String(u"D:\\Lumo"));

    EXPECT_THAT(hive.ValueNames(key), ElementsAre(u"InstallationPath"));
    EXPECT_EQ(hive.ReadValue(u"\\registry\\user\\.default\\software\\zov\\lumoi2_usb", u"installationpath"),
              RegistryValue::String(u"D:\\Lumo"));
    // The path comes back in the spelling used at creation, whatever spelling found the key.
    EXPECT_EQ(hive.PathOf(hive.FindKey(u"\\REGISTRY\\USER\\.DEFAULT\\SOFTWARE\\ZOV\\LUMOI2_USB")),
              u"\\Registry\\User\\.Default\\Software\\ZOV\\LUMOi2_USB");

    EXPECT_TRUE(hive.DeleteValue(key, u"installationPATH"));
    EXPECT_FALSE(hive.DeleteValue(key, u"InstallationPath"));
    EXPECT_EQ(hive.ReadValue(u"\\Registry\\User\\.Default\\Software\\ZOV\\LUMOi2_USB", u"InstallationPath"),
              std::nullopt);
}

TEST(RegistryHive, EnumeratesSubkeysSortedAndValuesInTheOrderSet)
{
    RegistryHive hive;
    RegistryHive::Key* key = hive.EnsureKey(u"\\Registry\\Machine\\Software\\Lumo");
    // Created as beta, Alpha, GAMMA and expected as Alpha, beta, GAMMA. A plain comparison of
    // character codes would put GAMMA before beta, so the sort has to ignore case.
    for (std::u16string_view name : {u"beta", u"Alpha", u"GAMMA"}) {
        RegistryHive::Key* child = nullptr;
        hive.CreateKey(key, name, false, &child);
    }
    for (std::u16string_view name : {u"Zulu", u"alpha", u"Mike"}) {
        hive.SetValue(key, name, RegistryValue::Dword(1));
    }
    EXPECT_THAT(hive.SubkeyNames(key), ElementsAre(u"Alpha", u"beta", u"GAMMA"));
    EXPECT_THAT(hive.ValueNames(key), ElementsAre(u"Zulu", u"alpha", u"Mike"));
}

TEST(RegistryHive, CorruptionHooksChangeOnlyExistingValues)
{
    RegistryHive hive;
    const std::u16string key = std::u16string(kServices) + u"\\Lumo";
    hive.SeedValue(key, u"Gain", RegistryValue::Dword(0x11223344));

    const UCHAR shortData[] = {0xAB, 0xCD};
    // Only the data changes: the value remains a REG_DWORD but now has two bytes, a mismatch that
    // normal writers would not store.
    EXPECT_TRUE(hive.CorruptValueData(key, u"Gain", shortData));
    EXPECT_EQ(hive.ReadValue(key, u"Gain"), (RegistryValue{REG_DWORD, {0xAB, 0xCD}}));
    EXPECT_TRUE(hive.CorruptValueType(key, u"Gain", REG_SZ));
    EXPECT_EQ(hive.ReadValue(key, u"Gain"), (RegistryValue{REG_SZ, {0xAB, 0xCD}}));

    // A missing value and a missing key both give false, and the read afterwards shows that the
    // hook did not create the value.
    EXPECT_FALSE(hive.CorruptValueData(key, u"Missing", shortData));
    EXPECT_FALSE(hive.CorruptValueType(key + u"\\Missing", u"Gain", REG_BINARY));
    EXPECT_EQ(hive.ReadValue(key, u"Missing"), std::nullopt);
}

class HiveFileTest : public ::testing::Test {
protected:
    // Runs whether the test passed or failed. std::filesystem::remove does not treat an absent
    // file as an error, so a test that never saved is fine too.
    ~HiveFileTest() override { std::filesystem::remove(m_file); }

    std::vector<char> ReadFile() const
    {
        // Binary mode and istreambuf_iterator keep every byte; formatted extraction would skip
        // those that look like white space.
        std::ifstream in(m_file, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    void WriteFile(std::span<const char> bytes) const
    {
        // Truncating matters because one test writes the same file again and again, and the tail
        // of an earlier write must not remain. The stream closes on return, so Load sees the
        // complete content.
        std::ofstream out(m_file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // The process id and the test name keep runs in parallel from sharing a file.
    std::filesystem::path m_file = std::filesystem::temp_directory_path() /
                                   ("lumo-registry-" + std::to_string(::getpid()) + "-" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".hive");
};

TEST_F(HiveFileTest, SaveAndLoadKeepKeysValuesAndOrder)
{
    RegistryHive hive;
    const std::u16string lumo = std::u16string(kServices) + u"\\Lumo";
    hive.SeedValue(lumo, u"Zeta", RegistryValue::Dword(7));
    // The empty name is the key's default value. It must survive the file and keep its place
    // between Zeta and Odd.
    hive.SeedValue(lumo, u"", RegistryValue::String(u"default"));
    const UCHAR blob[] = {0, 1, 2, 0xFF};
    hive.SeedValue(lumo + u"\\Parameters", u"Blob", RegistryValue::Binary(blob));
    // A type number that is no standard REG_ type, with no data at all: both have to be stored as
    // they are.
    hive.SeedValue(lumo, u"Odd", RegistryValue{0x1234, {}});
    // A key without values or subkeys must be written too, not only those that hold something.
    hive.EnsureKey(lumo + u"\\Empty");
    ASSERT_TRUE(hive.Save(m_file));

    auto loaded = RegistryHive::Load(m_file);
    ASSERT_NE(loaded, nullptr);
    RegistryHive::Key* key = loaded->FindKey(lumo);
    ASSERT_NE(key, nullptr);
    EXPECT_THAT(loaded->ValueNames(key), ElementsAre(u"Zeta", u"", u"Odd"));
    EXPECT_THAT(loaded->SubkeyNames(key), ElementsAre(u"Empty", u"Parameters"));
    EXPECT_EQ(loaded->GetValue(key, u"Zeta"), RegistryValue::Dword(7));
    EXPECT_EQ(loaded->GetValue(key, u""), RegistryValue::String(u"default"));
    EXPECT_EQ(loaded->GetValue(key, u"Odd"), (RegistryValue{0x1234, {}}));
    EXPECT_EQ(loaded->ReadValue(lumo + u"\\parameters", u"BLOB"), RegistryValue::Binary(blob));
    // The test never adds this key, so it belongs to the keys a hive has from the start, and a
    // loaded hive must have it as well.
    EXPECT_NE(loaded->FindKey(u"\\Registry\\Machine\\Hardware\\DeviceMap"), nullptr);
}

TEST_F(HiveFileTest, LoadRejectsEveryTruncationAndTrailingBytes)
{
    RegistryHive hive;
    hive.SeedValue(std::u16string(kServices) + u"\\Lumo", u"Gain", RegistryValue::Dword(3));
    ASSERT_TRUE(hive.Save(m_file));
    const std::vector<char> whole = ReadFile();

    // Tries each prefix from 0 bytes up to one byte short of the whole, so a cut inside or between
    // fields has to be noticed.
    for (size_t size = 0; size < whole.size(); ++size) {
        WriteFile(std::span(whole).first(size));
        EXPECT_EQ(RegistryHive::Load(m_file), nullptr) << "truncated to " << size << " bytes";
    }
    std::vector<char> longer = whole;
    // A single extra byte after a complete hive is enough for a refusal.
    longer.push_back(0);
    WriteFile(longer);
    EXPECT_EQ(RegistryHive::Load(m_file), nullptr);

    EXPECT_EQ(RegistryHive::Load(m_file.string() + ".missing"), nullptr);
}

TEST_F(HiveFileTest, LoadRejectsLengthsBeyondTheFile)
{
    RegistryHive hive;
    ASSERT_TRUE(hive.Save(m_file));
    std::vector<char> bytes = ReadFile();
    // The first key's path length (just after the magic and the key count).
    const ULONG huge = 0x7FFFFFFF;
    // Only the length field changes and the file keeps its size, so Load has to compare the length
    // with the bytes that remain before it uses it.
    std::memcpy(bytes.data() + 12, &huge, sizeof(huge));
    WriteFile(bytes);
    EXPECT_EQ(RegistryHive::Load(m_file), nullptr);
}

}  // namespace
