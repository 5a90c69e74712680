// Test support for the program front: each test runs in a fresh temporary
// directory and gets the working directory, HOME, XDG_CONFIG_HOME and the log
// level restored afterwards.
#pragma once

#include "log/logger.hpp"
#include "os/working_directory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace brenvale::app::testing {

namespace fs = std::filesystem;

// Escapes `text` for a POSIX extended regular expression.
inline std::string ere_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

inline std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

inline void put_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

class FrontFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cwd_ = fs::current_path();
        saved_home_ = get_env("HOME");
        saved_xdg_ = get_env("XDG_CONFIG_HOME");
        std::string pattern = (fs::temp_directory_path() / "brenvale-front-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = fs::canonical(pattern);
        ASSERT_TRUE(os::change_working_directory(dir_.string()));
    }
    void TearDown() override {
        EXPECT_TRUE(os::change_working_directory(saved_cwd_.string()));
        put_env("HOME", saved_home_);
        put_env("XDG_CONFIG_HOME", saved_xdg_);
        log::set_level(log::kError);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes `content` to `relative` under the test's directory, making the
    // directories on the way; returns the file's path.
    std::string write(const fs::path& relative, std::string_view content) {
        const fs::path path = dir_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path saved_cwd_;
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_xdg_;
    fs::path dir_;
};

} // namespace brenvale::app::testing
