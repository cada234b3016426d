// Helpers of the broker tests: temporary directories and files, and a log
// target that collects messages.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tnvlog.h"

namespace tnvtest {

// Gives tests a scratch directory that goes with its object, and a log target whose messages can
// be searched. The log callback is handed no object of its own, so it finds the capture through
// one static pointer, set by the constructor and cleared by the destructor; keep one LogCapture
// alive at a time.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tnvbrokerXXXXXX";
        const char *d = ::mkdtemp(tmpl);
        // If mkdtemp() fails the path stays empty, and the destructor then runs no rm.
        if (d)
            path_ = d;
    }
    ~TempDir() {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const {
        std::string p = file(name);
        // The stream is a temporary, so the file is flushed and closed before its path is
        // returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects every logged text (without prefixes) while it lives.
class LogCapture {
public:
    LogCapture() {
        // Set before the target is opened, so that emit() has a place for the very first message.
        current() = this;
        target_ = tnv::log_open_callback(&LogCapture::emit, nullptr, 7, 0xFFFFFFFFu, 0);
    }
    ~LogCapture() {
        // Closed before the pointer is cleared.
        tnv::log_close(target_);
        current() = nullptr;
    }
    const std::vector<std::string> &lines() const { return lines_; }
    bool contains(const std::string &text) const {
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear() { lines_.clear(); }

private:
    static LogCapture *&current() {
        static LogCapture *c;
        return c;
    }
    static void emit(tnv::log_target *, int, const char *text) {
        if (!current())
            return;
        std::string s = text;
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        current()->lines_.push_back(s);
    }
    tnv::log_target *target_;
    std::vector<std::string> lines_;
};

}  // namespace tnvtest
