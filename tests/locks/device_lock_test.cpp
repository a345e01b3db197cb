/*
 * Checks the per-device lock from its texts to its files: the lock file's name, the record that
 * says who holds it, and taking, awaiting and releasing the lock. On POSIX systems a second
 * fixture makes a folder with a file that must never change. Its tests plant a link, a file or a
 * folder with other rights or another owner, ask for the lock, and check both the refusal and that
 * file.
 */
#include "device_lock.h"

#include "test_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;

TEST(LockNames, EscapeEveryByteButLettersDigitsDotsAndDashes)
{
    // Other bytes become a percent sign and two upper-case hex digits: the colon, 0x3A, gives %3A.
    // A slash left as it is could lead out of the lock folder; as %2F it makes the two dots after
    // it just part of a file name.
    static constexpr struct {
        const char* device;
        const char* name;
    } cases[] = {
        {"127.0.0.1:8899", "127.0.0.1%3A8899.lock"},
        {"[::1]:9000", "%5B%3A%3A1%5D%3A9000.lock"},
        {"lab_rack-2.local:8899", "lab%5Frack-2.local%3A8899.lock"},
        {"\xC3\xA9/..", "%C3%A9%2F...lock"},
        {"", ".lock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LockFileName(c.device), c.name) << c.device;
}

TEST(HolderRecords, DescribeWhatVelmoraWroteAndDistrustTheRest)
{
    const std::string record = MakeHolderRecord("127.0.0.1:8899", "test_boot", R"({"token": "ab12"})");
    // The age is counted from the start time in the record, so one made just now reads 0 s. The
    // extra JSON goes into the record but not into this description.
    const std::string expected = "pid " + std::to_string(LockProcessId()) + " of " + LockUserName() + " on " +
                                 LockHostName() + ", test_boot, for 0 s";
    EXPECT_EQ(DescribeHolder(record), expected);
    EXPECT_NE(record.find(R"("token":"ab12")"), std::string::npos) << record;

    const std::string distrusted = "an unknown holder (its record is not one velmora writes)";
    // Each entry spoils a record in one way: a start time out of range, a negative pid, a pid
    // given as a string, a control character, no host, an array, JSON cut short. The control
    // character is written as a JSON escape, so the check must look at the decoded name; printed
    // raw, ESC [2J would clear the reader's terminal.
    static constexpr const char* forged[] = {
        // A start far in the future: "for 1799012232 s" is what trusting it showed.
        R"({"pid": 1, "user": "victim", "host": "h", "since": 99999999999})",
        R"({"pid": 1, "user": "victim", "host": "h", "since": 0})",
        R"({"pid": -4, "user": "victim", "host": "h", "since": 1700000000})",
        R"({"pid": "1", "user": "victim", "host": "h", "since": 1700000000})",
        R"({"pid": 1, "user": "a\u001b[2Jb", "host": "h", "since": 1700000000})",
        R"({"pid": 1, "user": "victim", "since": 1700000000})",
        R"([1, 2])",
        "{\"pid\": 1, \"us",
    };
    for (const char* text : forged)
        EXPECT_EQ(DescribeHolder(text), distrusted) << text;
    EXPECT_EQ(DescribeHolder(""), "an unknown holder (its record is empty)");
}

class DeviceLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Shared by the tests of one process, so each gets its own path: locks-1, locks-2 and so
        // on. The folder itself is not made here.
        static int count = 0;
        m_base = testdevice::TestPath("locks-" + std::to_string(++count));
    }
    std::string m_base;
};

TEST_F(DeviceLockTest, HoldsWritesTheRecordAndLetsGo)
{
    std::string error;
    auto held = DeviceLock::acquire("file:" + m_base + "/made/on/the/way", "dev:1", 1s, &error);
    ASSERT_TRUE(held) << error;
    auto folder = OpenLockFolder(m_base + "/made/on/the/way", &error);
    ASSERT_TRUE(folder) << error;
    const auto record = ReadLockHolder(*folder, LockFileName("dev:1"));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(DescribeHolder(*record).starts_with("pid " + std::to_string(LockProcessId()) + " of ")) << *record;
    EXPECT_EQ(ListLockFiles(*folder), std::vector<std::string>{"dev%3A1.lock"});

    // Held: a second try fails at once without an error, and a wait names the holder every time it reports.
    std::vector<std::string> reports;
    // This try comes from the process that already holds the lock, so the lock must keep out its
    // own process too, which POSIX record locks taken with fcntl would not do. Waiting 250 ms with
    // a report every 100 ms leaves room for 2 or 3 reports, hence the range checked below.
    EXPECT_FALSE(DeviceLock::acquire(
        "file:" + m_base + "/made/on/the/way", "dev:1", 250ms, &error,
        [&](const std::string& holder) { reports.push_back(holder); }, 100ms));
    EXPECT_TRUE(error.starts_with("dev:1 is held by pid " + std::to_string(LockProcessId()))) << error;
    ASSERT_GE(reports.size(), 2u);
    ASSERT_LE(reports.size(), 3u);
    EXPECT_TRUE(reports[0].starts_with("pid " + std::to_string(LockProcessId()))) << reports[0];

    held.reset();
    EXPECT_EQ(ReadLockHolder(*folder, LockFileName("dev:1")), std::nullopt) << "a free device reads as free";
    EXPECT_TRUE(DeviceLock::acquire("file:" + m_base + "/made/on/the/way", "dev:1", 0ms, &error)) << error;
}

#ifndef _WIN32

namespace {

std::string contents(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so a deleted file fails the
    // comparison with its old text too.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

} // namespace

// What another local user could have prepared in a shared place, and what velmora must say about it.
class PreparedFolderTest : public DeviceLockTest {
protected:
    void SetUp() override
    {
        DeviceLockTest::SetUp();
        // Mode 0700 leaves this folder to its owner, so a refusal comes from what the test itself
        // planted. If this assertion fails, gtest does not run the test body.
        ASSERT_EQ(::mkdir(m_base.c_str(), 0700), 0);
        m_victim = m_base + "/precious.txt";
        std::ofstream(m_victim) << "keep me";
    }
    // The device is refused with a message containing expected, and the victim's file is as it was.
    void expectRefused(const std::string& folder, const std::string& expected)
    {
        std::string error;
        EXPECT_FALSE(DeviceLock::acquire("file:" + folder, "127.0.0.1:9300", 0ms, &error));
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        EXPECT_EQ(contents(m_victim), "keep me");
    }
    std::string m_victim;
};

TEST_F(PreparedFolderTest, ALinkedLockFileIsRefusedAndItsTargetKept)
{
    const std::string folder = m_base + "/locks";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(m_victim.c_str(), (folder + "/127.0.0.1%3A9300.lock").c_str()), 0);
    expectRefused(folder, "127.0.0.1%3A9300.lock is a symbolic link, which velmora never makes: remove it");
}

TEST_F(PreparedFolderTest, AHardLinkedLockFileIsRefusedAndItsTargetKept)
{
    const std::string folder = m_base + "/locks";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A hard link opens like any plain file; what gives it away is that the file now has two
    // names.
    ASSERT_EQ(::link(m_victim.c_str(), (folder + "/127.0.0.1%3A9300.lock").c_str()), 0);
    expectRefused(folder, "is not a plain file of yours with one name: remove it");
}

TEST_F(PreparedFolderTest, ALinkOrAFileInPlaceOfTheFolderIsRefused)
{
    const std::string linked = m_base + "/linked";
    ASSERT_EQ(::symlink(m_base.c_str(), linked.c_str()), 0);
    expectRefused(linked, linked + " is a symbolic link, which another user may have placed there");
    expectRefused(linked + "/locks", linked + " is a symbolic link");
    const std::string file = m_base + "/file";
    std::ofstream(file) << "x";
    expectRefused(file, file + " is not a folder: remove it, or name another folder (file:DIR)");
}

TEST_F(PreparedFolderTest, AFolderOfOursThatOthersCouldReadIsMadePrivate)
{
    const std::string folder = m_base + "/open";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir masks its mode with the umask and chmod does not, so only chmod is sure to give 0777.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    std::string error;
    ASSERT_TRUE(DeviceLock::acquire("file:" + folder, "d", 0ms, &error)) << error;
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A folder on the way that anyone may change, without the sticky bit /tmp has, is refused.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    // The folder that was made private as the lock folder is refused, not repaired, when it stands
    // above the lock folder.
    expectRefused(folder + "/inner", folder + " can be changed by other users");
}

TEST_F(PreparedFolderTest, AFolderSwappedAfterItWasOpenedIsNotWrittenThrough)
{
    const std::string folder = m_base + "/locks";
    std::string error;
    auto opened = OpenLockFolder(folder, &error);
    ASSERT_TRUE(opened) << error;
    // Moved away and replaced by one whose lock file leads to the victim's file.
    ASSERT_EQ(::rename(folder.c_str(), (m_base + "/moved").c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(m_victim.c_str(), (folder + "/d.lock").c_str()), 0);
    // The file must be reached through the open folder, not by its path again: the path now leads
    // to the planted link, while the handle still means the folder that was moved away.
    HeldLockFile* held = TryLockFile(*opened, "d.lock", &error);
    ASSERT_NE(held, nullptr) << error;
    EXPECT_TRUE(WriteLockRecord(*held, "record"));
    EXPECT_EQ(contents(m_base + "/moved/d.lock"), "record");
    ReleaseLockFile(held);
    EXPECT_EQ(contents(m_victim), "keep me");
}

// Another user's folders: only root can make them here, so these run where the tests run as root.
TEST_F(PreparedFolderTest, AFolderAnotherUserMadeIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a folder of another user needs root";
    const uid_t nobody = 65534;
    // The lock folder itself, open to all, with a link to the victim's file ready.
    const std::string folder = m_base + "/theirs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::symlink(m_victim.c_str(), (folder + "/127.0.0.1%3A9300.lock").c_str()), 0);
    // lchown changes the link itself; chown would follow it and give the precious file to the
    // other user.
    ASSERT_EQ(::lchown((folder + "/127.0.0.1%3A9300.lock").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    expectRefused(folder, folder + " belongs to ");
    expectRefused(folder, ", not to you, who may have prepared it: remove it, or name another folder (file:DIR)");
    // The folder above ours, as /tmp/velmora-UID would be: the lock folder below it is refused too.
    expectRefused(folder + "/velmora-locks", folder + " belongs to ");
    // A lock file of theirs in a folder of ours.
    const std::string ours = m_base + "/ours";
    ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
    std::ofstream(ours + "/127.0.0.1%3A9300.lock") << "";
    // The file has one name and lies in a private folder, so its owner alone is the reason for the
    // refusal.
    ASSERT_EQ(::chown((ours + "/127.0.0.1%3A9300.lock").c_str(), nobody, nobody), 0);
    expectRefused(ours, "is not a plain file of yours with one name");
}

#endif
