#include "tools/ctl/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace ctl {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkHops = 40;
constexpr int kTemporaryNameTries = 100;
// Enough of the target's name to tell whose temporary file it is, short of the name limit.
constexpr std::size_t kTemporaryNameStem = 64;

// What a path names when that is not a regular file; "" for a regular file, for nothing and
// for what cannot be inspected (opening it gives the reason).
std::string OtherKind(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::regular:
        case fs::file_type::not_found:
        case fs::file_type::none:
            return "";
        case fs::file_type::directory:
            return "a directory";
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::character:
        case fs::file_type::block:
            return "a device";
        case fs::file_type::socket:
            return "a socket";
        default:
            return "a file of another kind";
    }
}

// The reason a stream call failed; a short write is a failure even when it sets none.
int Reason() {
    return errno != 0 ? errno : EIO;
}

bool CheckFile(const char* verb, const std::string& path, std::string& error) {
    std::error_code ignored;
    const std::string kind = OtherKind(fs::status(path, ignored));
    if (kind.empty()) {
        return true;
    }
    error = std::string(verb) + " " + path + ": it is " + kind + ", not a regular file";
    return false;
}

// Where a chain of links ends, so that writing replaces the file and keeps the links.
fs::path FinalTarget(fs::path path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) {
            return path;
        }
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            return path;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// A new file of a name nobody else uses, in the target's directory; nullptr with errno set.
FILE* OpenTemporary(const fs::path& target, std::string& temporary) {
    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
    // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) about "." + a temporary.
    std::string stem = ".";
    stem += target.filename().string().substr(0, kTemporaryNameStem);
    stem += '.';
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        temporary = (target.parent_path() / (stem + suffix + ".tmp")).string();
        FILE* file = std::fopen(temporary.c_str(), "wbx");
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    return nullptr;
}

}  // namespace

bool CheckInputFile(const std::string& path, std::string& error) {
    return CheckFile("cannot read", path, error);
}

bool CheckOutputFile(const std::string& path, std::string& error) {
    return CheckFile("cannot write", path, error);
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error) {
    const auto fail = [&](int code) {
        error = "cannot write " + path + ": " + std::strerror(code);
        return false;
    };
    if (!CheckOutputFile(path, error)) {
        return false;
    }
    const fs::path target = FinalTarget(path);
    std::error_code ignored;
    const fs::file_status existing = fs::status(target, ignored);
    const bool replacing = fs::is_regular_file(existing);
    if (replacing) {
        // Renaming would get past a file that its owner made read-only; opening it does not.
        FILE* probe = std::fopen(target.c_str(), "rb+");
        if (probe == nullptr) {
            return fail(errno);
        }
        std::fclose(probe);
    }
    std::string temporary;
    FILE* file = OpenTemporary(target, temporary);
    if (file == nullptr) {
        return fail(errno);
    }
    if (replacing) {
        fs::permissions(temporary, existing.permissions(), ignored);
    }
    errno = 0;
    int failure = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        failure = Reason();
    }
    if (std::fflush(file) != 0 && failure == 0) {
        failure = Reason();
    }
    if (std::fclose(file) != 0 && failure == 0) {
        failure = Reason();
    }
    if (failure == 0) {
        std::error_code renamed;
        fs::rename(temporary, target, renamed);
        failure = renamed.value();
    }
    if (failure != 0) {
        std::remove(temporary.c_str());
        return fail(failure);
    }
    return true;
}

bool WriteStdout(const std::vector<uint8_t>& bytes, std::string& error) {
    errno = 0;
    int failure = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        failure = Reason();
    }
    if (std::fflush(stdout) != 0 && failure == 0) {
        failure = Reason();
    }
    if (failure != 0) {
        error = std::string("cannot write the picture to stdout: ") + std::strerror(failure);
        return false;
    }
    return true;
}

}  // namespace ctl
