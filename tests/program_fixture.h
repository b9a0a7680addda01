// What the tests that run real programs share (the GStreamer tools,
// Audacious): running a command, the bundled songs, a folder of its own for
// each test, and the samples of `kvt render --engine`, which every player
// built on libkvt must give.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "read_file.h"

namespace kvt::test {

struct Outcome {
    int status = -1;    // exit code, or 128 + signal
    std::string output; // standard output and standard error
};

// Runs a shell command line, its standard error with its standard output.
inline Outcome run(const std::string& command) {
    Outcome outcome;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return outcome;
    }
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        outcome.output.append(chunk, n);
    }
    const int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

inline std::string song_path(const std::string& name) {
    return std::string(KVT_TEST_BINARY_DIR) + "/songs/" + name + ".kvt";
}

// A folder of its own for each test, removed with it.
class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kvt-program-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { run("rm -rf '" + dir_ + "'"); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The build installed into a prefix of the test's folder that is then
    // moved to `moved`: what is installed must find its own parts from
    // wherever it lies.
    void install_and_move(const std::string& moved) {
        const std::string prefix = path("prefix");
        const Outcome install = run(
            "'" KVT_TEST_CMAKE "' --install '" KVT_TEST_BINARY_DIR "' --prefix '" + prefix + "'");
        ASSERT_EQ(install.status, 0) << install.output;
        ASSERT_EQ(rename(prefix.c_str(), moved.c_str()), 0);
    }

    // The samples of `kvt render --engine SONG` with these options, raw.
    std::vector<int16_t> rendered(const std::string& song, const std::string& options = "") {
        const std::string out = path("reference.raw");
        const Outcome outcome = run(std::string(KVT_TEST_BINARY_DIR) + "/kvt render --engine '" +
                                    song + "' -o '" + out + "' " + options);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return samples_of(read_file(out));
    }

    // Writes a file of the test's folder and gives its path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

  private:
    std::string dir_;
};

} // namespace kvt::test
