#pragma once
// Hands URLs and files to the desktop's default handler (xdg-open). Only http(s) URLs are
// opened; the handler runs as a plain argument list, never through a shell, and is reaped in
// the background so the caller never waits on it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantorelle::framework {

class Opener {
public:
    // `program` is looked up on PATH.
    explicit Opener(std::string program = "xdg-open") : m_program(std::move(program)) {}

    // Fails for anything other than an absolute http or https URL, or when the handler cannot start.
    Result<void, std::string> open_url(std::string_view url) const;

    // Opens a file or folder with its default application; relative paths are made absolute.
    Result<void, std::string> open_path(const std::filesystem::path& path) const;

    // Asks the desktop's file manager to show the item selected (org.freedesktop.FileManager1
    // over D-Bus, waiting up to 5 s), else opens the folder that holds it.
    Result<void, std::string> reveal(const std::filesystem::path& path) const;

private:
    Result<void, std::string> spawn(const std::string& argument) const;

    std::string m_program;
};

}  // namespace vantorelle::framework
