#pragma once

// Files a test writes live in a folder of this test process's own, so two copies of the suite running at
// once on one machine never write over each other's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace testdevice {

// This process's folder: made on first use with a name no other process can have chosen (two copies of
// the suite in separate PID namespaces have the same PIDs), removed with what is in it when the process
// ends.
class TestFolder {
public:
    TestFolder()
    {
        const std::filesystem::path base(testing::TempDir());
#ifdef _WIN32
        // NOTE: mingw has no mkdtemp; create_directory fails on a name that exists, which is the same
        // guarantee.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const auto candidate = base / ("velmora-test-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error))
                m_path = candidate;
        }
#else
        std::string pattern = (base / "velmora-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
#endif
        if (m_path.empty())
            throw std::runtime_error("cannot make a test folder in " + base.string());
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
