#pragma once
// For tests: a fresh folder below the system's temporary folder (canonical, so links in the
// temporary folder's own path do not show), removed with everything in it when dropped.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantorelle::test_support {

class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "vantorelle-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        m_path = std::filesystem::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return m_path / relative; }

    // Writes a file below the folder (its folders must exist).
    void write(const std::filesystem::path& relative, std::string_view text = "x") const {
        std::ofstream(m_path / relative, std::ios::binary) << text;
    }
    // Runs a shell script with the folder as its working folder; true when it succeeded.
    bool sh(const std::string& script) const {
        const std::string command = "cd '" + m_path.string() + "' && ( " + script + " ) >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

private:
    std::filesystem::path m_path;
};

}  // namespace vantorelle::test_support
