// The configuration file: only a regular file is read, never waiting and never without end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "platform/Config.h"

namespace {

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quibb_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    void Write(const std::string& path, const std::string& contents) const {
        std::ofstream(path, std::ios::binary) << contents;
    }

    std::string m_dir;
};

// Every kind of file that may stand where the configuration should be. Each read must come back
// at once; the ones that are no regular file give no value.
TEST_F(ConfigFile, ReadsOnlyARegularFileAndOnlyAsFarAsTheBound) {
    const std::string value = "FoundQuibbBoxes=10.1.2.3\n";
    const std::string binary = std::string("\x00\xFF\x7F\n\x01\x02\r\n", 8) + value;
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Path("directory").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/zero", Path("link-to-zero").c_str()), 0);
    Write(Path("binary"), binary);
    Write(Path("value-first-of-huge"), value);
    ASSERT_EQ(truncate(Path("value-first-of-huge").c_str(), off_t{1} << 30), 0);
    Write(Path("value-past-the-bound"), std::string(platform::kMaxConfigBytes, '#') + "\n" + value);
    Write(Path("empty"), "");

    struct Case {
        const char* name;
        std::string path;
        bool found;
    };
    const Case cases[] = {
        {"FIFO", Path("fifo"), false},
        {"endless device", "/dev/zero", false},
        {"empty device", "/dev/null", false},
        {"symbolic link to a device", Path("link-to-zero"), false},
        {"directory", Path("directory"), false},
        {"missing", Path("missing"), false},
        {"empty file", Path("empty"), false},
        {"binary before the value", Path("binary"), true},
        {"value at the start of a 1 GiB file", Path("value-first-of-huge"), true},
        {"value past the bound", Path("value-past-the-bound"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[50] = "untouched";
        auto read = std::async(std::launch::async, [&] {
            return platform::ReadConfigValueFrom(c.path.c_str(), "FoundQuibbBoxes", buffer,
                                                 sizeof buffer);
        });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let a reader blocked on the FIFO go, so the failure is reported.
            close(open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "the read waited";
        }
        EXPECT_EQ(read.get(), c.found);
        EXPECT_STREQ(buffer, c.found ? "10.1.2.3" : "untouched");
    }
}

}  // namespace
