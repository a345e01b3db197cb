#pragma once

// Files a test writes live in a folder of this test process's own, so two copies of the suite running at
// once on one machine never write over each other's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace testdevice {

// This process's folder: made on first use, removed with what is in it when the process ends.
class TestFolder {
public:
    TestFolder()
    {
#ifdef _WIN32
        const int process = _getpid();
#else
        const int process = static_cast<int>(::getpid());
#endif
        m_path = std::filesystem::path(testing::TempDir()) / ("velmora-test-" + std::to_string(process));
        std::filesystem::create_directories(m_path);
    }
    ~TestFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string path() const
    {
        return m_path.string() + "/";
    }

private:
    std::filesystem::path m_path;
};

// The path of name in this process's folder.
inline std::string TestPath(const std::string& name)
{
    static const TestFolder folder;
    return folder.path() + name;
}

} // namespace testdevice
