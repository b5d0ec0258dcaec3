/*
 * Checks the line format and the logger's file handling against real files in temporary folders.
 * The format tests pass fixed UTC instants to format_log_line and compare whole strings, one of
 * them under a foreign time zone. The logger tests use local Logger objects with stdout off
 * instead of the process-wide one, so no logger state carries over between them, and judge the
 * result by file size, content and permissions.
 */
#include "framework/logger.h"
#include "base/temp_folder.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace vantorelle::framework {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// timegm reads the fields as UTC whatever TZ says, where mktime would apply the local zone. struct
// tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0.
Clock::time_point utc_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return Clock::from_time_t(timegm(&tm));
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using test_support::TempFolder;

// Sets TZ for the lifetime of the guard.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        // An unset TZ and an empty one mean different things, so a variable that was absent is
        // removed rather than set to an empty string.
        if (m_old) setenv("TZ", m_old->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

TEST(LogLineTest, FormatsEachFieldExactly) {
    struct Case {
        Clock::time_point when;
        const char* target;
        LogLevel level;
        const char* message;
        const char* expected;
    };
    // Covers the last second of a year, a leap day, an empty message, which still leaves the space
    // after the level, and brackets in the message, which pass through unescaped.
    const Case cases[] = {
        {utc_time(2024, 1, 2, 3, 4, 5), "vantorelle", LogLevel::Error, "boom",
         "[2024-01-02][03:04:05][vantorelle][ERROR] boom\n"},
        {utc_time(2023, 12, 31, 23, 59, 59), "vantorelle::auth", LogLevel::Warn, "token expires soon",
         "[2023-12-31][23:59:59][vantorelle::auth][WARN] token expires soon\n"},
        {utc_time(2024, 2, 29, 0, 0, 0), "t", LogLevel::Info, "", "[2024-02-29][00:00:00][t][INFO] \n"},
        {utc_time(2024, 6, 1, 12, 0, 0), "t", LogLevel::Debug, "a [b] c", "[2024-06-01][12:00:00][t][DEBUG] a [b] c\n"},
        {utc_time(2024, 6, 1, 12, 0, 0), "t", LogLevel::Trace, "x", "[2024-06-01][12:00:00][t][TRACE] x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_line(c.when, c.target, c.level, c.message), c.expected);
}

TEST(LogLineTest, PrintsUtcNotLocalTime) {
    TimeZone tokyo("Asia/Tokyo");
    // 23:59:59 on 9 March in Tokyo (UTC+9) is 14:59:59 UTC the same day; 08:30 on 1 January in
    // Tokyo is still 31 December in UTC.
    EXPECT_EQ(format_log_line(utc_time(2024, 3, 9, 14, 59, 59), "t", LogLevel::Info, "m"),
              "[2024-03-09][14:59:59][t][INFO] m\n");
    EXPECT_EQ(format_log_line(utc_time(2023, 12, 31, 23, 30, 0), "t", LogLevel::Info, "m"),
              "[2023-12-31][23:30:00][t][INFO] m\n");
}

TEST(LoggerTest, DropsRecordsBelowTheMinimumLevel) {
    TempFolder folder;
    // The logs folder does not exist yet, so this also makes init create it.
    const fs::path file = folder.path() / "logs" / "Vantorelle.log";
    Logger logger;
    logger.init({.min_level = LogLevel::Info, .file = file, .to_stdout = false});

    EXPECT_TRUE(logger.enabled(LogLevel::Error));
    EXPECT_TRUE(logger.enabled(LogLevel::Info));
    EXPECT_FALSE(logger.enabled(LogLevel::Debug));
    EXPECT_FALSE(logger.enabled(LogLevel::Trace));

    logger.write(LogLevel::Error, "t", "e");
    logger.write(LogLevel::Warn, "t", "w");
    logger.write(LogLevel::Info, "t", "i");
    logger.write(LogLevel::Debug, "t", "d");
    logger.write(LogLevel::Trace, "t", "tr");
    logger.close();

    const std::string text = read_all(file);
    EXPECT_NE(text.find("[ERROR] e\n"), std::string::npos);
    EXPECT_NE(text.find("[WARN] w\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] i\n"), std::string::npos);
    EXPECT_EQ(text.find("DEBUG"), std::string::npos);
    EXPECT_EQ(text.find("TRACE"), std::string::npos);
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LoggerTest, InitEmptiesAFileAlreadyOverTheLimit) {
    TempFolder folder;
    const fs::path file = folder.path() / "Vantorelle.log";
    struct Case {
        std::size_t existing;
        std::size_t after_init;
    };
    // The comparison with the limit is strict: one byte over empties the file, exactly 40000 bytes
    // are kept.
    for (const Case c : {Case{40001, 0}, Case{40000, 40000}, Case{10, 10}}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(c.existing, 'x');
        Logger logger;
        logger.init({.file = file, .max_file_bytes = 40000, .to_stdout = false});
        logger.close();
        EXPECT_EQ(fs::file_size(file), c.after_init) << "existing " << c.existing;
    }
}

TEST(LoggerTest, GrowthPastTheLimitStartsOneNewFile) {
    TempFolder folder;
    const fs::path file = folder.path() / "Vantorelle.log";
    // Date and time have a fixed width, so a line measured now is as long as the later ones with a
    // ten-character message. Here that is 43 bytes, which makes the limit 129 + 21 = 150; a fourth
    // line would reach 172.
    const std::size_t line_size = format_log_line(Clock::now(), "t", LogLevel::Info, "0123456789").size();
    const std::uint64_t limit = line_size * 3 + line_size / 2;  // three lines fit, a fourth does not

    Logger logger;
    logger.init({.file = file, .max_file_bytes = limit, .to_stdout = false});
    for (int i = 0; i < 3; ++i) logger.write(LogLevel::Info, "t", "0123456789");
    EXPECT_EQ(fs::file_size(file), 3 * line_size);

    // Other text of the same length, so finding it shows that the fresh file holds the line that
    // caused the replacement.
    logger.write(LogLevel::Info, "t", "abcdefghij");
    EXPECT_EQ(fs::file_size(file), line_size);
    EXPECT_NE(read_all(file).find("abcdefghij"), std::string::npos);

    for (int i = 0; i < 20; ++i) {
        logger.write(LogLevel::Info, "t", "0123456789");
        EXPECT_LE(fs::file_size(file), limit);
    }
    logger.close();
    // Counts folder entries, so an old file kept under another name would fail the test.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(LoggerTest, UnopenableFileTurnsFileOutputOff) {
    TempFolder folder;
    // A regular file stands where the log folder should be, so no path below it can be created,
    // whatever rights the test runs with.
    const fs::path blocker = folder.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    Logger logger;
    logger.init({.file = blocker / "Vantorelle.log", .to_stdout = false});
    logger.write(LogLevel::Error, "t", "still fine");  // must neither throw nor crash
    EXPECT_FALSE(fs::exists(blocker / "Vantorelle.log"));
}

}  // namespace
}  // namespace vantorelle::framework
